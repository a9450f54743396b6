/*
 * Serves the native writes of product models: creating a model with its variants, updating it, and
 * deactivating it, while OwnsModelWrite tells which requests these handlers claim. Each handler
 * reads the body, builds the model's column list with modelHeader and each variant's with
 * variantFields, and sends anything those refuse with ErrUnsupported to the legacy path. Checks
 * and writes share one transaction through inTx, which returns an Outcome. After it the handler
 * either answers a 400, or writes the audit row and change notice and rereads the model with
 * writeModel. Link patterns live in one lazily built, mutex-guarded LinkRules that setLinkHosts
 * rebuilds.
 */
#include "catalog/models/modelwrite.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>
#include <mutex>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/shortcode.h"
#include "catalog/core/guard.h"
#include "catalog/core/handover.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/prismarows.h"
#include "catalog/core/registrars.h"
#include "catalog/core/stockops.h"
#include "catalog/exports/xlsxanswer.h"
#include "catalog/models/modelcodes.h"
#include "catalog/models/modelread.h"
#include "catalog/models/modelsplit.h"
#include "catalog/product/columnsfit.h"
#include "catalog/product/modelform.h"
#include "catalog/product/productmove.h"
#include "catalog/product/productplan.h"
#include "catalog/product/producttree.h"
#include "mysqldb/ids.h"
#include "net/body.h"
#include "net/router.h"

namespace catalog {

// True when the request is one of the model writes routed below, so these handlers answer it. Id
// segments go through recordID, so a path whose id recordID rejects is not claimed.
bool OwnsModelWrite(const net::Request& r) {
  constexpr std::string_view head = "/api/product-models";
  if (r.method == "POST") {
    // The bare collection path, with or without its trailing slash, is a create.
    if (r.path == head || r.path == "/api/product-models/") return true;
    // The split of a product and the merge of a model.
    const std::string_view path = r.path;
    constexpr std::string_view split = "/api/product-models/from-product/", merge = "/merge";
    if (startsWith(path, split)) return recordID(path.substr(split.size()));
    // The length test keeps the id between the prefix and "/merge" non-empty. The prefix with its
    // slash is 20 characters and "/merge" is 6, so "/api/product-models/x/merge" (27) passes and
    // gives "x" to recordID, while "/api/product-models//merge" (26) is refused.
    if (path.size() > head.size() + 1 + merge.size() && startsWith(path, "/api/product-models/") &&
        path.substr(path.size() - merge.size()) == merge)
      return recordID(path.substr(head.size() + 1, path.size() - head.size() - 1 - merge.size()));
    return false;
  }
  // PUT and DELETE take everything after "/api/product-models/" as the id.
  if (r.method != "PUT" && r.method != "DELETE") return false;
  if (!startsWith(r.path, "/api/product-models/")) return false;
  return recordID(std::string_view(r.path).substr(head.size() + 1));
}

void routeModelWrite(Products& p) {
  p.mux->handle("POST /api/product-models", auth(p, "products.create", modelCreate));
  p.mux->handle("POST /api/product-models/{$}", auth(p, "products.create", modelCreate));
  p.mux->handle("PUT /api/product-models/{id}", auth(p, "products.edit", modelUpdate));
  p.mux->handle("DELETE /api/product-models/{id}", auth(p, "products.delete", modelDeactivate));
  // "from-product/{product}" splits a product; "{model}/merge" merges a model.
  net::Handler split = auth(p, "products.create", modelConvert), merge = auth(p, "products.edit", modelMerge);
  // Both POST forms share one pattern, so the first segment picks the handler. "from-product" goes
  // to the split, and every other value goes to the merge handler whatever the second segment
  // holds. Each branch keeps its own permission check from auth.
  p.mux->handle("POST /api/product-models/{id}/{action}", [split, merge](net::ResponseWriter& w, net::Request& r) {
    if (r.pathValue("id") == "from-product")
      split(w, r);
    else
      merge(w, r);
  });
}

namespace {

// A falsy value (null, missing, empty text, zero, false) becomes SQL NULL. A truthy value that is
// not a string is refused, which sends the request to the legacy path. Example: "" gives NULL, and
// 5 throws.
sqlitedb::Arg textOrNull(const json::Value& v) {
  if (!truthy(v)) return sqlitedb::Arg();
  if (!v.isString()) throw ErrUnsupported();
  return sqlitedb::Arg(v.asString());
}

// Refuses, with ErrUnsupported, any value for which jsStringOr yields no text.
std::string simpleText(const json::Value& v) {
  auto s = jsStringOr(v);
  if (!s) throw ErrUnsupported();
  return *s;
}

// Unlike member, gives nullptr for an absent key, which the callers use to tell "not sent" from
// "sent as null".
const json::Value* memberOf(const json::Value& o, const char* k) { return o.get(k); }

// "2024-03-01 05:00:00.000" of an RFC 3339 text.
std::string storedDate(const json::Value& v) {
  if (!v.isString()) throw ErrUnsupported();
  auto t = parseRFC3339(v.asString());
  if (!t) throw ErrUnsupported();
  using namespace std::chrono;
  // The time is cut to whole milliseconds and split into its day and the time of day. floor keeps
  // days before the epoch correct, so the time-of-day part never goes negative.
  const auto ms = time_point_cast<milliseconds>(*t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{ms - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     tod.subseconds().count());
}

// The model's axes come from an array, or from JSON text of one (stored rows give it raw),
// filtered to "size" and "color". A missing, unparsable or empty list gives ["size"]; a non-empty
// list with no known axis gives [], not the default.
json::Value axesList(const json::Value& src) {
  json::Value list;
  if (const json::Value* a = src.get("axes")) {
    if (a->isArray()) {
      list = *a;
    } else if (a->isRaw() || a->isString()) {
      auto parsed = json::tryParse(a->isRaw() ? std::string(a->text()) : a->asString());
      if (parsed && parsed->isArray()) list = *parsed;
    }
  }
  json::Array out;
  if (!list.isArray() || list.asArray().empty()) return json::Value(json::Array{json::Value("size")});
  for (const auto& x : list.asArray())
    if (x.isString() && (x.asString() == "size" || x.asString() == "color")) out.push_back(x);
  return json::Value(std::move(out));
}

// mu guards hosts and both patterns. The patterns are held by shared_ptr so linkOk can match with
// its own copy outside the lock while setLinkHosts replaces them.
struct LinkRules {
  std::mutex mu;
  LinkHosts hosts;
  std::shared_ptr<RE2> instagram, varad;
  void build() {
    const std::string ig = "(?i)https://(www\\.)?" + RE2::QuoteMeta(hosts.instagram) +
                           "/(p|reel|reels|tv)/[A-Za-z0-9_-]{5,}/?(\\?\\S*)?";
    const std::string vr = "(?i)https://(www\\.)?" + RE2::QuoteMeta(hosts.varad) +
                           "/shop/p/[A-Za-z0-9._%-]+/?(\\?\\S*)?";
    instagram = std::make_shared<RE2>(ig);
    varad = std::make_shared<RE2>(vr);
  }
};
// Built on first use by a thread-safe static initializer and never freed, so it outlives every
// caller at exit.
LinkRules& linkRules() {
  static LinkRules* r = [] {
    auto* x = new LinkRules();
    x->build();
    return x;
  }();
  return *r;
}

// The 400 message naming the expected link form for the current host.
std::string linkHint(bool instagram) {
  auto& lr = linkRules();
  std::lock_guard l(lr.mu);
  return instagram ? "Ссылка на пост Instagram должна быть вида https://www." + lr.hosts.instagram +
                         "/p/… или /reel/…"
                   : "Ссылка на товар Varad должна быть вида https://" + lr.hosts.varad + "/shop/p/…";
}

// The pointer is copied under the lock and the match runs after it, so a match does not hold the
// lock. FullMatch means the whole text must fit the pattern, not just a part of it.
bool linkOk(bool instagram, const std::string& s) {
  auto& lr = linkRules();
  std::shared_ptr<RE2> re;
  {
    std::lock_guard l(lr.mu);
    re = instagram ? lr.instagram : lr.varad;
  }
  return RE2::FullMatch(s, *re);
}

// ECMAScript Number of a member, refused for what is not a number.
double numberOf(const json::Value& v) {
  auto n = jsNumber(v);
  if (!n) throw ErrUnsupported();
  return *n;
}

// Exactly "#" and six hex digits: "#a1B2c3" passes, while "#abc" and "a1b2c3f" do not.
bool hexColor(const std::string& s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (size_t i = 1; i < 7; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Trims the text, then turns each run of ECMAScript whitespace into one space. It decodes whole
// runes, so a multibyte space counts too. Example: "  Coat   M " gives "Coat M".
std::string collapse(const std::string& s) {
  std::string out;
  bool space = false;
  const std::string t = jsTrim(s);
  for (size_t i = 0; i < t.size();) {
    size_t len = 1;
    const char32_t c = xlsxnum::decodeRune(t, i, len);
    if (isJSSpace(c)) {
      space = true;
    } else {
      if (space) out += ' ';
      space = false;
      out.append(t, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace

// Column names of a header, in order, paired with headerValues for columnsFit.
std::vector<std::string> headerCols(const Header& h) {
  std::vector<std::string> out;
  for (const auto& c : h) out.push_back(c.col);
  return out;
}

std::vector<json::Value> headerValues(const Header& h) {
  sqlitedb::Args args;
  for (const auto& c : h) args.push_back(c.val);
  return fitValues(args);
}

// Rebuilds both patterns under the lock; a match already holding an old pattern finishes with it.
void setLinkHosts(const LinkHosts& h) {
  auto& lr = linkRules();
  std::lock_guard l(lr.mu);
  lr.hosts = h;
  lr.build();
}

// Turns the request object into the ordered column list for product_models. The name must be text,
// and fields the code does not take throw ErrUnsupported. inBody tells whether a key came in the
// request itself. Create passes one that is always true; update passes its body test, because its
// source also holds every stored column.
ModelHeader modelHeader(Products& p, const json::Value& src, const std::function<bool(const std::string&)>& inBody) {
  ModelHeader out;
  const json::Value name = member(src, "name");
  out.name = jsTrim(simpleText(name));
  Header& h = out.header;
  h.push_back({"name", out.name});
  std::shared_ptr<const CatTree> t;
  // The category tree is loaded only when catalogKey or audience is sent, and at most once. A
  // failure to load turns into ErrUnsupported.
  auto treeNow = [&]() -> const CatTree& {
    if (!t) {
      try {
        t = tree(p);
      } catch (const std::exception&) {
        throw ErrUnsupported();
      }
    }
    return *t;
  };
  h.push_back({"category_id", textOrNull(member(src, "categoryId"))});
  h.push_back({"brand", textOrNull(member(src, "brand"))});
  h.push_back({"season", textOrNull(member(src, "season"))});
  // A key not found among the tree's paths is stored as NULL rather than refused. A truthy
  // non-string key is refused.
  if (const json::Value* k = memberOf(src, "catalogKey")) {
    sqlitedb::Arg v;
    if (k->isString() && !k->asString().empty()) {
      if (treeNow().paths.count(k->asString())) v = sqlitedb::Arg(k->asString());
    } else if (truthy(*k)) {
      throw ErrUnsupported();
    }
    h.push_back({"catalog_key", v});
  }
  // Unlike catalogKey, any audience that is not a listed string, of any type, is stored as NULL.
  if (const json::Value* a = memberOf(src, "audience")) {
    sqlitedb::Arg v;
    if (a->isString() && !a->asString().empty()) {
      const auto& aud = treeNow().audiences;
      if (std::find(aud.begin(), aud.end(), a->asString()) != aud.end()) v = sqlitedb::Arg(a->asString());
    }
    h.push_back({"audience", v});
  }
  h.push_back({"supplier_id", textOrNull(member(src, "supplierId"))});
  h.push_back({"product_type_key", textOrNull(member(src, "productTypeKey"))});
  h.push_back({"marking_required", truthy(member(src, "markingRequired"))});
  h.push_back({"gtin", textOrNull(member(src, "gtin"))});
  // The barcode column is written only when the member is present. An empty trimmed code becomes
  // NULL, which the create and update handlers replace with a fresh internal code.
  if (const json::Value* b = memberOf(src, "barcode")) {
    const std::string code = jsTrim(simpleText(*b));
    h.push_back({"barcode", code.empty() ? sqlitedb::Arg() : sqlitedb::Arg(code)});
  }
  h.push_back({"axes", json::marshal(axesList(src))});
  static const char* const nkt[] = {"ntin",        "ntinAssignedAt",  "xtin",         "xtinAssignedAt", "xtinExpiresAt",
                                    "nktRequestId", "nktStatus",      "nktComment",   "nktFields",      "nktCategoryCode",
                                    "nktCategoryName", "nktCategoryPath", "codeConflict", "codeCheckedAt"};
  for (const char* k : nkt) {
    const json::Value* v = memberOf(src, k);
    if (!v) continue;
    const std::string key(k), col = snake(key);
    const bool date = key == "ntinAssignedAt" || key == "xtinAssignedAt" || key == "xtinExpiresAt" ||
                      key == "codeCheckedAt";
    const bool js = key == "nktFields" || key == "nktCategoryPath";
    // A date is written only when it is null or the request carries it, so on update a stored date
    // merged into the source is not rewritten. A falsy date becomes NULL.
    if (date) {
      if (v->isNull()) {
        h.push_back({col, sqlitedb::Arg()});
      } else if (inBody(key)) {
        h.push_back({col, truthy(*v) ? sqlitedb::Arg(storedDate(*v)) : sqlitedb::Arg()});
      }
    } else if (js) {
      if (v->isRaw()) {  // a stored JSON text, written back when it is truthy
        auto d = json::tryParse(v->text());
        h.push_back({col, d && truthy(*d) ? sqlitedb::Arg(std::string(v->text())) : sqlitedb::Arg()});
      } else {
        // A parsed value is stored as its JSON text, and a falsy one as NULL.
        h.push_back({col, truthy(*v) ? sqlitedb::Arg(json::marshal(*v)) : sqlitedb::Arg()});
      }
    } else {
      h.push_back({col, textOrNull(*v)});
    }
  }
  return out;
}

// The header's barcode as text; empty when the column is absent or NULL.
std::string headerBarcode(const Header& h) {
  for (const auto& c : h)
    if (c.col == "barcode") return c.val.isNull() ? std::string() : c.val.textValue();
  return {};
}

// Takes the header by value and returns it with the barcode replaced in place, or appended when
// absent.
Header setBarcode(Header h, const std::string& code) {
  for (auto& c : h)
    if (c.col == "barcode") {
      c.val = sqlitedb::Arg(code);
      return h;
    }
  h.push_back({"barcode", code});
  return h;
}

// Builds one variant's writes: the columns go in data.set, while gtin, qty and an optional id are
// kept apart for insertVariant. A bad Instagram or Varad link stops early with out.hint set and
// the set unfinished, so callers check hint before using data.
VariantRead variantFields(const json::Value& v, const std::string& modelName) {
  VariantRead out;
  variantData& d = out.data;
  Header& s = d.set;
  const std::string size = jsTrim(simpleText(member(v, "size"))), color = jsTrim(simpleText(member(v, "color")));
  s.push_back({"size", size.empty() ? sqlitedb::Arg() : sqlitedb::Arg(size)});
  s.push_back({"color", color.empty() ? sqlitedb::Arg() : sqlitedb::Arg(color)});
  // The variant name joins the model name, size and color with spaces and collapses it: "Coat",
  // "M" and "" give "Coat M".
  std::string name = modelName;
  for (const auto* part : {&size, &color})
    if (!part->empty()) name += (name.empty() ? "" : " ") + *part;
  s.push_back({"name", collapse(name)});
  const std::string hex = simpleText(member(v, "colorHex"));
  s.push_back({"color_hex", hexColor(hex) ? sqlitedb::Arg(jsLower(hex)) : sqlitedb::Arg()});
  const std::string barcode = jsTrim(simpleText(member(v, "barcode")));
  s.push_back({"barcode", barcode.empty() ? sqlitedb::Arg() : sqlitedb::Arg(barcode)});
  // Prices must be numbers. Infinity is refused, NaN counts as 0, and the margin is derived from
  // the two prices.
  auto price = [&](const char* k) {
    double n = numberOf(member(v, k));
    if (std::isinf(n)) throw ErrUnsupported();
    return std::isnan(n) ? 0.0 : n;
  };
  const double in = price("priceIn"), outp = price("priceOut");
  s.push_back({"price_in", decimalArg(in)});
  s.push_back({"price_out", decimalArg(outp)});
  s.push_back({"margin_percent", decimalArg(calcMargin(in, outp))});
  if (const json::Value* ws = v.get("priceWholesale")) {
    const double n = numberOf(*ws);
    if (std::isinf(n)) throw ErrUnsupported();
    // A wholesale price of zero or below is stored as NULL.
    s.push_back({"price_wholesale", n > 0 ? sqlitedb::Arg(decimalArg(n)) : sqlitedb::Arg()});
  }
  if (const json::Value* dp = v.get("discountPercent")) {
    double n = numberOf(*dp);
    if (std::isinf(n)) throw ErrUnsupported();
    s.push_back({"discount_percent", decimalArg(std::isnan(n) ? 0.0 : n)});
  }
  if (const json::Value* qm = v.get("qtyMin")) {
    double n = numberOf(*qm);
    if (std::isinf(n)) throw ErrUnsupported();
    // Truncated toward zero and held at 0 or above, and anything beyond the 32-bit signed range is
    // refused. So 3.9 stores 3 and -2 stores 0.
    n = std::isnan(n) ? 0 : std::max(0.0, std::trunc(n));
    if (n > 2147483647) throw ErrUnsupported();
    s.push_back({"qty_min", int64_t(n)});
  }
  if (const json::Value* sh = v.get("shopHidden")) s.push_back({"shop_hidden", truthy(*sh)});
  // Each link is trimmed and cut to 300 characters by jsSlice before matching. An absent member
  // leaves the column untouched, and an empty one clears it.
  for (auto [key, col, ig] : {std::tuple{"instagramUrl", "instagram_url", true}, {"varadUrl", "varad_url", false}}) {
    const json::Value* link = v.get(key);
    if (!link) continue;
    const std::string text = jsSlice(jsTrim(simpleText(*link)), 300);
    if (text.empty()) {
      s.push_back({col, sqlitedb::Arg()});
    } else if (!linkOk(ig, text)) {
      out.hint = linkHint(ig);
      return out;
    } else {
      s.push_back({col, text});
    }
  }
  s.push_back({"is_active", true});
  const json::Value id = member(v, "id");
  // A client id is kept only as text; saveVariants uses it only when it names a variant of this
  // model in the branch.
  if (truthy(id)) {
    if (!id.isString()) throw ErrUnsupported();
    d.id = id.asString();
  }
  const std::string gtin = jsTrim(simpleText(member(v, "gtin")));
  d.gtin = gtin.empty() ? sqlitedb::Arg() : sqlitedb::Arg(gtin);
  // Unlike the prices, an infinite qty counts as 0 here instead of being refused.
  double q = numberOf(member(v, "qty"));
  if (std::isnan(q) || std::isinf(q)) q = 0;
  q = std::max(0.0, std::trunc(q));
  if (q > 2147483647) throw ErrUnsupported();
  d.qty = int64_t(q);
  return out;
}

// A non-array gives an empty list, which create then refuses as having no variants. A nullopt, for
// a non-object entry or a truthy non-string id, sends the request to the legacy path.
std::optional<json::Array> variantList(const json::Value& variants) {
  if (!variants.isArray()) return json::Array();
  for (const auto& v : variants.asArray()) {
    if (!v.isAnyObject()) return std::nullopt;
    const json::Value id = member(v, "id");
    if (truthy(id) && !id.isString()) return std::nullopt;
  }
  return variants.asArray();
}

// Force comes from a JSON true in the body or the query "force=true"; any other form does not
// force.
bool forced(const net::Request& r, const json::Value& body) {
  const json::Value f = member(body, "force");
  if (f.isBool() && f.asBool()) return true;
  return r.hasQuery("force") && r.query("force") == "true";
}

namespace {

// A message for the user (400), or nothing.
std::string preflightModel(Products& p, const platform::Context& ctx, const Header& h, const json::Array& variants) {
  // Checks that every model and variant value fits its column before the handler's writes. A value
  // that does not fit sends the request to the legacy path. Variants are read here with an empty
  // model name, so their names lack the model part.
  if (!columnsFit(p, ctx, "product_models", headerCols(h), headerValues(h))) throw ErrUnsupported();
  for (const auto& v : variants) {
    VariantRead vr = variantFields(v, "");
    if (!vr.hint.empty()) return vr.hint;
    if (!columnsFit(p, ctx, "products", headerCols(vr.data.set), headerValues(vr.data.set))) throw ErrUnsupported();
  }
  return {};
}

// Writes the list. A variant whose id already belongs to this model in the branch is updated in
// place; any other gets a fresh id, and a positive starting qty is recorded as a "model" stock
// move. Every other variant of the model in the branch is then set inactive.
void saveVariants(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& modelId, const std::string& name,
                  const json::Array& variants, const std::string& branch) {
  std::vector<std::string> written;
  for (const auto& v : variants) {
    VariantRead vr = variantFields(v, name);
    // preflightModel has already returned any hint to the caller; a hint here aborts the
    // transaction as an error.
    if (!vr.hint.empty()) throw std::runtime_error(vr.hint);
    const variantData& d = vr.data;
    if (!d.id.empty() &&
        tx.queryRow(ctx, "SELECT id FROM products WHERE id = ? AND branch_id = ? AND model_id = ? LIMIT 1", d.id,
                    branch, modelId)) {
      writeVariantRow(ctx, tx, modelId, d.id, d.set);
      written.push_back(d.id);
      continue;
    }
    const std::string id = insertVariant(ctx, tx, modelId, branch, d);
    if (d.qty > 0) addMove(ctx, tx, branch, id, d.qty, "model", modelId, "");
    written.push_back(id);
  }
  sqlitedb::Args args{modelId, branch};
  // NOT IN () is not valid SQL, so when nothing was written a single "-" fills the list.
  if (written.empty()) written.push_back("-");
  for (const auto& id : written) args.emplace_back(id);
  tx.execv(ctx,
           "UPDATE products SET is_active = 0, updated_at = UTC_TIMESTAMP(3) WHERE model_id = ? AND branch_id = ? AND "
           "id NOT IN (" + marks(written.size()) + ")",
           args);
}

// Answers 409 when active variants with stock (outside keep) would go.
bool stockRefusal(const platform::Context& ctx, const dbtx& q, net::ResponseWriter& w, const std::string& branch,
                  const std::string& modelId, const std::vector<std::string>& keep) {
  // Active variants with stock, except those in keep: these are the ones the write would set
  // inactive.
  std::string sql = "SELECT id, name, size, color, qty FROM products WHERE model_id = ? AND branch_id = ? AND "
                    "is_active = 1 AND qty > 0";
  sqlitedb::Args args{modelId, branch};
  if (!keep.empty()) {
    sql += " AND id NOT IN (" + marks(keep.size()) + ")";
    for (const auto& k : keep) args.emplace_back(k);
  }
  json::Array rows = rowsAsMapsv(ctx, q, sql + " ORDER BY id", args);
  if (rows.empty()) return false;
  int64_t total = 0;
  std::string parts;
  // The total counts every row, but the message names only the first five by id and adds " и др."
  // from the sixth row on. So seven rows give five labels and the sum of all seven. Each label is
  // the size and color, or the name when both are empty.
  for (size_t i = 0; i < rows.size(); ++i) {
    const int64_t stock = asInt(member(rows[i], "qty"));
    total += stock;
    if (i >= 5) continue;
    std::string label = joinTruthy({member(rows[i], "size"), member(rows[i], "color")});
    if (label.empty()) label = textOf(rows[i], "name");
    parts += (i ? ", " : "") + fmt::format("{} — {} шт", label, stock);
  }
  json::Map body{{"success", false},
                 {"message", fmt::format("У {} вариантов остаток {} шт ({}{}) — подтвердите отключение или сначала "
                                         "спишите остаток",
                                         rows.size(), total, parts, rows.size() >= 6 ? " и др." : "")},
                 {"errors", json::Map{{"variants", json::Value(std::move(rows))}}}};
  writeJSON(w, 409, json::Value(std::move(body)));
  return true;
}

// After a committed write: its audit row and the branch's change notice.
void written(Products& p, net::ResponseWriter&, net::Request& r, const User& u, const std::string& id,
             const std::string& action, const std::optional<json::Value>& details = std::nullopt) {
  audit(p, r.ctx, action, "product_model", id, u, details);
  changed(p, u.BranchID);
}

// What the checks inside a write transaction decided.
struct Outcome {
  int status = 0;  // 400: message; 0: written
  std::string message;
  bool answered = false;  // the stock refusal answered
};

}  // namespace

// Rewrites one variant through a join with its model. Inherited columns are copied from the model
// row and marking_required defaults to 0; the given columns, any extra SET clauses and updated_at
// follow. Arguments are appended in that same order, so each "?" meets its value.
void writeVariantRow(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& modelId,
                     const std::string& productId, const Header& set, const std::vector<std::string>& extra,
                     const sqlitedb::Args& extraArgs) {
  std::vector<std::string> sets;
  for (auto c : inheritedCols()) sets.push_back("p." + std::string(c) + " = m." + std::string(c));
  sets.push_back("p.marking_required = COALESCE(m.marking_required, 0)");
  sqlitedb::Args setArgs;
  for (const auto& c : set) {
    sets.push_back("p." + c.col + " = ?");
    setArgs.push_back(c.val);
  }
  sets.insert(sets.end(), extra.begin(), extra.end());
  setArgs.insert(setArgs.end(), extraArgs.begin(), extraArgs.end());
  sets.push_back("p.updated_at = UTC_TIMESTAMP(3)");
  const sqlitedb::Arg on[] = {sqlitedb::Arg(modelId)}, where[] = {sqlitedb::Arg(productId)};
  updateJoin(ctx, tx, true, "products", "p", "product_models", "m", "m.id = ?", on, sets, setArgs, "p.id = ?", where);
}

// Inserts through INSERT ... SELECT from product_models, so the inherited columns come from the
// model row; if that row is absent, nothing is inserted. gtin and qty are explicit columns, and
// the model id is appended last for the WHERE.
std::string insertVariant(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& modelId,
                          const std::string& branch, const variantData& v) {
  const std::string id = mysqldb::NewID();
  std::string cols = "id, branch_id, model_id, gtin, qty", vals = "?, ?, ?, ?, ?";
  sqlitedb::Args args{id, branch, modelId, v.gtin, v.qty};
  for (auto c : inheritedCols()) {
    cols += ", " + std::string(c);
    vals += ", m." + std::string(c);
  }
  cols += ", marking_required";
  vals += ", COALESCE(m.marking_required, 0)";
  for (const auto& c : v.set) {
    cols += ", " + c.col;
    vals += ", ?";
    args.push_back(c.val);
  }
  cols += ", created_at, updated_at";
  vals += ", UTC_TIMESTAMP(3), UTC_TIMESTAMP(3)";
  args.emplace_back(modelId);
  tx.execv(ctx, "INSERT INTO products (" + cols + ") SELECT " + vals + " FROM product_models m WHERE m.id = ?", args);
  return id;
}

// Rereads the model and its active variants, ordered by size, color and id, and answers with them.
// A failed reread is answered through fail with the model-not-reread message.
void writeModel(Products& p, net::ResponseWriter& w, const platform::Context& ctx, const std::string& id, int status,
                const std::string& message) {
  try {
    auto m = rowsAsMaps(ctx, p.db(), "SELECT * FROM product_models WHERE id = ?", id);
    if (m.empty()) throw std::runtime_error("модель не перечитана: нет строки");
    json::Array variants;
    for (const auto& v : rowsAsMaps(ctx, p.db(),
                                    "SELECT * FROM products WHERE model_id = ? AND is_active = 1 ORDER BY " +
                                        sizeOrder("") + ", color, id",
                                    id))
      variants.push_back(serializeVariant(v));
    ok(w, status, serializeModel(m.front(), {}, json::Map{{"variants", json::Value(std::move(variants))}}), message);
  } catch (const std::exception& e) {
    fail(p, w, std::runtime_error(std::string("модель не перечитана: ") + e.what()));
  }
}

// Creates a model. Anything unreadable or unsupported in the body goes to the legacy path, and the
// 400 checks for a name and at least one variant come before the transaction.
void modelCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body body = readBody(r);
  if (!body.ok) return toLegacy(p, w, r, body.raw);
  ModelHeader mh;
  if (legacyIfUnsupported(p, w, r, body.raw, [&] { mh = modelHeader(p, body.obj, [](const std::string&) { return true; }); }))
    return;
  if (mh.name.empty()) return bad(w, 400, "Укажите название модели");
  auto variants = variantList(member(body.obj, "variants"));
  if (!variants) return toLegacy(p, w, r, body.raw);
  if (variants->empty()) return bad(w, 400, "Добавьте хотя бы один вариант (размер или цвет)");
  // The code checks, the choice of a fresh code and the writes share one
  // immediate transaction, so two requests cannot take one code.
  std::string id;
  Outcome out;
  // Each attempt draws a new model id and, inside the transaction, a new short code. A duplicate
  // short code retries, up to four attempts in all; any other failure, or a fourth duplicate, is
  // answered by fail.
  for (int attempt = 1;; ++attempt) {
    id = mysqldb::NewID();
    std::exception_ptr err;
    try {
      out = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
        Outcome o;
        Header header = mh.header;
        std::string general = headerBarcode(header);
        // A barcode sent by the client is checked for use in the branch. When none is sent, a
        // fresh internal one is chosen inside the same transaction.
        if (!general.empty()) {
          o.message = generalCodeInUse(r.ctx, dbtx(tx), u.BranchID, general, "", "");
        } else {
          general = freshInternalBarcode(p, r.ctx, dbtx(tx), u.BranchID);
          header = setBarcode(std::move(header), general);
        }
        if (o.message.empty()) o.message = checkBarcodes(r.ctx, dbtx(tx), u.BranchID, *variants, "", "", general);
        if (o.message.empty()) o.message = preflightModel(p, r.ctx, header, *variants);
        // Every refusal is decided before this handler's first INSERT.
        if (!o.message.empty()) {
          o.status = 400;
          return o;
        }
        std::string cols = "id, branch_id, short_code";
        // marks(args.size()) below yields one mark per value here, so the three fixed columns and
        // the header stay aligned.
        sqlitedb::Args args{id, u.BranchID, shortCode()};
        for (const auto& c : header) {
          cols += ", " + c.col;
          args.push_back(c.val);
        }
        tx.execv(r.ctx,
                 "INSERT INTO product_models (" + cols + ", created_at, updated_at) VALUES (" + marks(args.size()) +
                     ", UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                 args);
        saveVariants(r.ctx, tx, id, mh.name, *variants, u.BranchID);
        return o;
      });
    } catch (const ErrUnsupported&) {
      return toLegacy(p, w, r, body.raw);
    } catch (const std::exception& e) {
      if (attempt < 4 && duplicateShortCode(e)) continue;
      return fail(p, w, e);
    }
    break;
  }
  // The audit row and change notice come only when the transaction returned no refusal; the audit
  // details carry the variant count.
  if (out.status) return bad(w, out.status, out.message);
  written(p, w, r, u, id, "product_model.create", json::Value(json::Map{{"variants", double(variants->size())}}));
  writeModel(p, w, r.ctx, id, 201, "Модель создана");
}

// Updates a model of the user's branch. Body members override the stored row, so modelHeader sees
// every stored column with the request's changes on top.
void modelUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body body = readBody(r);
  if (!body.ok) return toLegacy(p, w, r, body.raw);
  const std::string id = r.pathValue("id");
  std::optional<json::Value> stored;
  try {
    stored = one(r.ctx, p.db(), "SELECT * FROM product_models WHERE id = ? AND branch_id = ? LIMIT 1", id, u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  if (!stored) return bad(w, 404, "Модель не найдена");
  json::Map src = stored->asMap();
  if (body.obj.isAnyObject())
    for (const auto& kv : body.obj.asMap()) src[kv.K] = kv.V;
  const json::Value source(std::move(src));
  auto inBody = [&](const std::string& k) { return body.obj.get(k) != nullptr; };
  ModelHeader mh;
  if (legacyIfUnsupported(p, w, r, body.raw, [&] { mh = modelHeader(p, source, inBody); })) return;
  if (mh.name.empty()) return bad(w, 400, "Укажите название модели");
  // An unchanged barcode is not checked for use, so the model's own code does not count against
  // it.
  const std::string storedCode = textOf(*stored, "barcode");
  const json::Value listed = member(body.obj, "variants");
  const bool withList = listed.isArray();
  json::Array variants;
  if (withList) {
    auto vl = variantList(listed);
    if (!vl) return toLegacy(p, w, r, body.raw);
    variants = std::move(*vl);
  } else {
    // The active variants written back as they are, renamed after the model.
    try {
      // The stored rows pass back through variantFields, so a stored value it refuses sends the
      // whole update to the legacy path.
      for (auto& v : rowsAsMaps(r.ctx, p.db(),
                                "SELECT id, size, color, color_hex, barcode, price_in, price_out FROM products WHERE "
                                "model_id = ? AND branch_id = ? AND is_active = 1 ORDER BY " +
                                    sizeOrder("") + ", color, id",
                                id, u.BranchID))
        variants.push_back(v);
    } catch (const std::exception& e) {
      return fail(p, w, e);
    }
  }
  const bool force = forced(r, body.obj);
  Outcome out;
  try {
    out = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      Outcome o;
      Header header = mh.header;
      std::string general = headerBarcode(header);
      if (!general.empty()) {
        if (general != storedCode) o.message = generalCodeInUse(r.ctx, dbtx(tx), u.BranchID, general, id, "");
      } else {
        general = freshInternalBarcode(p, r.ctx, dbtx(tx), u.BranchID);
        header = setBarcode(std::move(header), general);
      }
      // Only an explicit list can be refused as empty; without one, the stored variants are used
      // as they are.
      if (o.message.empty() && withList && variants.empty()) o.message = "У модели должен остаться хотя бы один вариант";
      if (o.message.empty() && withList) o.message = checkBarcodes(r.ctx, dbtx(tx), u.BranchID, variants, id, "", general);
      if (!o.message.empty()) {
        o.status = 400;
        return o;
      }
      // Without force, a list that drops stocked variants is answered with 409 by stockRefusal.
      // keep holds the listed ids, and the check is skipped when no list is sent.
      if (withList && !force) {
        std::vector<std::string> keep;
        for (const auto& v : variants)
          if (const json::Value* vid = v.get("id"); vid && vid->isString() && !vid->asString().empty())
            keep.push_back(vid->asString());
        if (stockRefusal(r.ctx, dbtx(tx), w, u.BranchID, id, keep)) {
          o.answered = true;
          return o;
        }
      }
      // The fit check runs after the stock check, so a stock refusal is answered first.
      o.message = preflightModel(p, r.ctx, header, variants);
      if (!o.message.empty()) {
        o.status = 400;
        return o;
      }
      std::string sets;
      sqlitedb::Args args;
      for (const auto& c : header) {
        sets += (sets.empty() ? "" : ", ") + c.col + " = ?";
        args.push_back(c.val);
      }
      args.emplace_back(id);
      // Every header column is set, so columns absent from the body are written back with their
      // stored values.
      tx.execv(r.ctx, "UPDATE product_models SET " + sets + ", updated_at = UTC_TIMESTAMP(3) WHERE id = ?", args);
      saveVariants(r.ctx, tx, id, mh.name, variants, u.BranchID);
      return o;
    });
  } catch (const ErrUnsupported&) {
    return toLegacy(p, w, r, body.raw);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // The 409 was already written inside the transaction, so nothing more is answered.
  if (out.answered) return;
  if (out.status) return bad(w, out.status, out.message);
  written(p, w, r, u, id, "product_model.update");
  writeModel(p, w, r.ctx, id, 200, "Модель сохранена");
}

// Deactivates a model of the user's branch and all its variants there. Without force, an active
// variant with stock makes it answer the 409 instead.
void modelDeactivate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body body = readBody(r);
  if (!body.ok) return toLegacy(p, w, r, body.raw);
  const std::string id = r.pathValue("id");
  const bool force = forced(r, body.obj);
  bool found = false, answered = false;
  try {
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      // The branch lookup runs inside the same transaction as the updates. The model update, which
      // filters by id alone, relies on this check.
      found = tx.queryRow(r.ctx, "SELECT id FROM product_models WHERE id = ? AND branch_id = ? LIMIT 1", id, u.BranchID)
                  .has_value();
      if (!found) return;
      if (!force && stockRefusal(r.ctx, dbtx(tx), w, u.BranchID, id, {})) {
        answered = true;
        return;
      }
      tx.exec(r.ctx, "UPDATE product_models SET is_active = 0, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", id);
      tx.exec(r.ctx, "UPDATE products SET is_active = 0, updated_at = UTC_TIMESTAMP(3) WHERE model_id = ? AND branch_id = ?",
              id, u.BranchID);
    });
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // A 409 answered inside the transaction comes first; a missing model then gives 404.
  if (answered) return;
  if (!found) return bad(w, 404, "Модель не найдена");
  written(p, w, r, u, id, "product_model.deactivate");
  writeJSON(w, 200, json::Value(json::Map{{"success", true}, {"message", "Модель убрана из списка"}, {"data", nullptr}}));
}

}  // namespace catalog

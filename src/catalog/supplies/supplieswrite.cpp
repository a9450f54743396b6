// Supply creation, line replacement and the write route table of supplies.
#include "catalog/supplies/supplieswrite.h"

#include <cmath>
#include <regex>

#include "catalog/arrivals/arrivalcards.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/product/columnsfit.h"
#include "catalog/supplies/suppliesread.h"
#include "catalog/supplies/supplyapprove.h"
#include "catalog/supplies/supplyrecords.h"
#include "catalog/supplies/supplystatus.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

namespace {

// Creates supplies and replaces their lines. supplyCreate and supplyUpdateItems check the body's
// shape, cleanSupplyItems turns raw lines into SupplyItemIn values, supplyItemsFit checks them
// against their columns and named products, and the rows are written in one inTx transaction.
// createSupply fills missing names and prices from the named product or the distributor's catalog
// before the fit check. A value this code does not read raises ErrUnsupported, which the handlers
// answer by passing the raw body to toLegacy. Quantities whose absolute value exceeds kQtyMax are
// refused with a 400 carrying kQtyBig.
constexpr double kQtyMax = 2147483647;
const char* const kQtyBig = "Количество слишком большое — проверьте, не отсканирован ли штрихкод в поле количества";
const char* const kPayMethods[] = {"owner", "cash", "cash_unaccounted", "qr", "transfer", "account"};

// A missing value, null, or an empty string counts as blank. 0 and false do not count as blank.
bool blankOrAbsent(const json::Value* v) { return !v || v->isNull() || (v->isString() && v->asString().empty()); }

// Every caller ends in toLegacy with the original body, through the handlers' catch or their
// explicit checks.
[[noreturn]] void unsupported() { throw ErrUnsupported(); }

// The code rule: falsy → none; a scalar's String form, trimmed.
std::optional<std::string> code(const json::Value* v) {
  // Falsy values (null, false, 0, "") give none, and objects and arrays are unsupported. Any other
  // value is turned into text and trimmed, so the number 123 becomes "123". A string of spaces is
  // truthy and therefore yields an empty string rather than none.
  if (!v || !truthy(*v)) return std::nullopt;
  if (v->isAnyObject() || v->isArray()) unsupported();
  auto s = jsStr(*v);
  if (!s) unsupported();
  return jsTrim(*s);
}

std::optional<std::string> truthyText(const json::Value* v) {
  // Only strings pass. A truthy number, such as 5, is unsupported, and the text is not trimmed.
  if (!v || !truthy(*v)) return std::nullopt;
  if (!v->isString()) unsupported();
  return v->asString();
}

double number(const json::Value& v) {
  auto n = jsNumber(v);
  if (!n) unsupported();
  return *n;
}

std::optional<double> markupOf(const json::Value* v, std::optional<double> fallback) {
  // A blank value takes the fallback, which is the header markup on creation. isfinite is false
  // for NaN as well as infinities, so both are unsupported.
  if (blankOrAbsent(v)) return fallback;
  double m = number(*v);
  if (!std::isfinite(m)) unsupported();
  return m;
}

// Negative zero compares equal to 0, so it is replaced by positive zero before formatting.
std::string decimalText(double x) { return decimalArg(x == 0 ? 0.0 : x); }
sqlitedb::Arg decimalOrNull(const std::optional<double>& x) {
  return x ? sqlitedb::Arg(decimalText(*x)) : sqlitedb::Arg();
}
sqlitedb::Arg textOrNull(const std::optional<std::string>& s) { return s ? sqlitedb::Arg(*s) : sqlitedb::Arg(); }

const std::regex& attrKeyRE() {
  // Compiled once. Keys are 1 to 40 characters of lowercase Latin letters, digits and underscore.
  static const std::regex re("^[a-z0-9_]{1,40}$");
  return re;
}

// Must run inside the caller's transaction. Each line gets a fresh id, absent optionals become SQL
// NULL, the JSON columns go in as RawJson, and price_in is always written.
void insertItems(const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& supplyId,
                 const std::vector<SupplyItemIn>& items) {
  for (const auto& it : items)
    tx.exec(ctx,
            "INSERT INTO supply_items (id, supply_id, name, barcode, external_code, qty, price_in, price_out, "
            "markup_percent, gtin, ntin, nkt_category, card_data, photo_url, product_id) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            mysqldb::NewID(), supplyId, it.name, textOrNull(it.barcode), textOrNull(it.externalCode), it.qty,
            decimalText(it.priceIn), decimalOrNull(it.priceOut), decimalOrNull(it.markup), textOrNull(it.gtin),
            textOrNull(it.ntin), it.nktCategory ? sqlitedb::Arg(sqlitedb::RawJson{*it.nktCategory}) : sqlitedb::Arg(),
            it.cardData ? sqlitedb::Arg(sqlitedb::RawJson{*it.cardData}) : sqlitedb::Arg(), textOrNull(it.photoURL),
            textOrNull(it.productID));
}

// Sums quantity and qty × priceIn. For example, lines (3, 10.5) and (2, 4) give {5, 39.5}.
std::pair<std::int64_t, double> totals(const std::vector<SupplyItemIn>& items) {
  std::int64_t q = 0;
  double cost = 0;
  for (const auto& it : items) {
    q += it.qty;
    cost += static_cast<double>(it.qty) * it.priceIn;
  }
  return {q, cost};
}

}  // namespace

std::optional<std::string> sanitizeCardData(Products&, const json::Value& v) {
  // A non-object gives none. Only the keys handled below are copied, and nested objects or arrays
  // inside them are unsupported.
  if (!v.isMap()) return std::nullopt;
  json::Map out;
  auto text = [](const json::Value& x) {
    if (x.isAnyObject() || x.isArray()) unsupported();
    auto s = jsStr(x);
    if (!s) unsupported();
    return *s;
  };
  if (const json::Value* t = v.get("productTypeKey"); t && truthy(*t)) out.set("productTypeKey", text(*t));
  // Each value is trimmed and cut to 100 characters; one that is empty afterwards is dropped.
  for (const char* k : {"brand", "season", "size", "color"})
    if (const json::Value* x = v.get(k); x && !x->isNull()) {
      std::string s = jsSlice(jsTrim(text(*x)), 100);
      if (!s.empty()) out.set(k, s);
    }
  if (const json::Value* c = v.get("categoryId"); c && truthy(*c)) out.set("categoryId", text(*c));
  // The value is truncated, a non-finite one becomes 0, and a negative one is clamped to 0. For
  // example, 7.9 becomes 7 and -3 becomes 0.
  if (const json::Value* q = v.get("qtyMin"); !blankOrAbsent(q)) {
    double n = number(*q);
    n = std::isfinite(n) ? std::trunc(n) : 0;
    if (std::fabs(n) > kQtyMax) throw HttpError(400, kQtyBig);
    out.set("qtyMin", static_cast<std::int64_t>(std::max(0.0, n)));
  }
  if (const json::Value* m = v.get("markingRequired"); m && !m->isNull()) out.set("markingRequired", truthy(*m));
  if (const json::Value* o = v.get("oktru"); o && truthy(*o)) out.set("oktru", jsSlice(text(*o), 40));
  if (const json::Value* a = v.get("attributes"); a && a->isMap()) {
    json::Map attrs;
    for (const auto& kv : a->asMap()) {
      // At most 60 attributes are kept. Keys that fail the pattern are skipped and do not count
      // toward the limit. Strings are trimmed and cut to 200 characters; numbers and booleans are
      // kept as they are; other types are dropped.
      if (attrs.size() >= 60) break;
      if (!std::regex_match(kv.K, attrKeyRE())) continue;
      if (kv.V.isString()) {
        std::string s = jsSlice(jsTrim(kv.V.asString()), 200);
        if (!s.empty()) attrs.set(kv.K, s);
      } else if (kv.V.isNumber() || kv.V.isBool()) {
        attrs.set(kv.K, kv.V);
      }
    }
    if (!attrs.empty()) out.set("attributes", std::move(attrs));
  }
  if (const json::Value* n = v.get("nktFields")) {
    json::Map f = cleanNktFields(*n);
    if (!f.empty()) out.set("nktFields", std::move(f));
  }
  // An empty result gives none, so the card_data column stays NULL.
  if (out.empty()) return std::nullopt;
  return json::marshal(out);
}

std::vector<SupplyItemIn> cleanSupplyItems(Products& p, const json::Value& raw, std::optional<double> headMarkup,
                                           bool creation) {
  std::vector<SupplyItemIn> out;
  // Null entries are unsupported, while other non-object entries are skipped without notice.
  for (const auto& x : raw.asArray()) {
    if (x.isNull()) unsupported();
    if (!x.isMap()) continue;
    SupplyItemIn it;
    // The header markup is a fallback only on creation; edits keep only each line's own markup.
    it.markup = markupOf(x.get("markupPercent"), creation ? headMarkup : std::nullopt);
    if (const json::Value* po = x.get("priceOut"); !blankOrAbsent(po)) {
      double v = number(*po);
      // On creation, a non-finite or negative priceOut becomes 0. On edit, a non-finite one is
      // unsupported and a negative one is kept.
      if (creation)
        it.priceOut = (!std::isfinite(v) || v < 0) ? 0 : v;
      else if (!std::isfinite(v))
        unsupported();
      else
        it.priceOut = v;
    }
    const json::Value* pi = x.get("priceIn");
    // Creation also reads "price" when "priceIn" is missing or null.
    if (creation && (!pi || pi->isNull())) pi = x.get("price");
    if (pi && !pi->isNull()) {
      double v = number(*pi);
      // Infinity is unsupported and NaN becomes 0. A negative price becomes 0 only on creation.
      if (std::isinf(v)) unsupported();
      if (std::isnan(v) || (creation && v < 0)) v = 0;
      it.priceIn = v;
    }
    const json::Value name = member(x, "name");
    auto n = jsStringOr(name);
    if (!n) unsupported();
    it.name = jsTrim(*n);
    it.barcode = code(x.get("barcode"));
    it.externalCode = code(x.get("externalCode"));
    if (creation && !it.externalCode) it.externalCode = code(x.get("sku"));
    if (const json::Value* q = x.get("qty")) {
      double v = number(*q);
      // The quantity is truncated toward zero, so 2.7 becomes 2 and -1.5 becomes -1; the -1 line
      // is dropped further down.
      if (std::isnan(v)) v = 0;
      v = std::trunc(v);
      if (std::fabs(v) > kQtyMax) throw HttpError(400, kQtyBig);
      it.qty = static_cast<std::int64_t>(v);
    }
    it.gtin = code(x.get("gtin"));
    it.ntin = code(x.get("ntin"));
    if (const json::Value* c = x.get("nktCategory"); c && truthy(*c)) it.nktCategory = json::marshal(*c);
    if (const json::Value* c = x.get("cardData")) it.cardData = sanitizeCardData(p, *c);
    it.photoURL = truthyText(x.get("photoUrl"));
    it.productID = truthyText(x.get("productId"));
    // A zero priceIn is derived from priceOut and markup, rounded half up. For example, priceOut
    // 1500 with markup 50 gives 1500/1.5 = 1000. A markup above -100 keeps the divisor positive.
    if (it.priceIn == 0 && it.priceOut && *it.priceOut != 0 && it.markup && *it.markup > -100) {
      double d = std::floor(*it.priceOut / (1 + *it.markup / 100) + 0.5);
      it.priceIn = d == 0 ? 0 : d;
    }
    // A line survives only with a quantity above 0 and a name, barcode or external code. Other
    // lines vanish without an error, so the result can be empty.
    if (it.qty > 0 && (!it.name.empty() || it.barcode || it.externalCode)) out.push_back(std::move(it));
  }
  return out;
}

bool supplyItemsFit(Products& p, const platform::Context& ctx, const std::vector<SupplyItemIn>& items) {
  auto opt = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); };
  for (const auto& it : items) {
    // The first line with a value that does not fit its column returns false.
    if (!columnsFit(p, ctx, "supply_items",
                    {"name", "barcode", "external_code", "gtin", "ntin", "photo_url", "product_id", "price_in"},
                    {it.name, opt(it.barcode), opt(it.externalCode), opt(it.gtin), opt(it.ntin), opt(it.photoURL),
                     opt(it.productID), decimalText(it.priceIn)}))
      return false;
    // The product lookup does not filter by branch; it only checks that the product still exists.
    if (it.productID && !p.db().queryRow(ctx, "SELECT id FROM products WHERE id = ?", *it.productID))
      throw HttpError(400, "Товар удалён — уберите позицию");
  }
  return true;
}

std::string createSupply(Products& p, const platform::Context& ctx, const std::string& branch, const json::Value& raw,
                         const SupplyHead& head) {
  std::vector<SupplyItemIn> items = cleanSupplyItems(p, raw, head.markup, true);
  // Creation mode: header markup, "price" and "sku" fallbacks, negative prices set to 0.
  if (items.empty()) throw ErrNoItems();
  // Products the lines name: their prices fill what the lines lack.
  for (auto& it : items) {
    // Only products of this branch fill prices. The markup is dropped, so a line that names a
    // product does not keep the header markup.
    if (!it.productID) continue;
    auto pr = p.db().queryRow(ctx, "SELECT price_in, price_out FROM products WHERE id = ? AND branch_id = ?",
                              *it.productID, branch);
    if (!pr) continue;
    double in = (*pr)[0].asDouble(), outp = (*pr)[1].asDouble();
    if (it.priceIn == 0) it.priceIn = std::isnan(in) ? 0 : in;
    if (!it.priceOut && outp != 0) it.priceOut = outp;
    it.markup.reset();
  }
  if (!head.distributorID.empty()) {
    for (auto& it : items) {
      // Only nameless lines with an external code are filled. They take the name, plus a missing
      // product id or barcode, from the distributor's catalog row with the lowest id for that
      // code.
      if (!it.name.empty() || !it.externalCode) continue;
      auto dp = p.db().queryRow(ctx,
                                "SELECT name, product_id, barcode FROM distributor_products WHERE distributor_id = ? "
                                "AND external_code = ? ORDER BY id LIMIT 1",
                                head.distributorID, *it.externalCode);
      if (!dp) continue;
      it.name = (*dp)[0].asText();
      if (!it.productID && !(*dp)[1].asText().empty()) it.productID = (*dp)[1].asText();
      if (!it.barcode && !(*dp)[2].asText().empty()) it.barcode = (*dp)[2].asText();
    }
  }
  for (auto& it : items)
    if (it.name.empty()) it.name = it.barcode ? *it.barcode : it.externalCode ? *it.externalCode : "Без названия";
  // The fit check runs after the filling, so names and ids taken from the catalog are checked too.
  if (!supplyItemsFit(p, ctx, items)) unsupported();
  auto [totalQty, totalCost] = totals(items);
  sqlitedb::Arg pay;
  // Only a string listed in kPayMethods is stored; anything else leaves payment_method NULL.
  if (head.payMethod.isString())
    for (const char* k : kPayMethods)
      if (head.payMethod.asString() == k) pay = k;
  auto textArg = [](const json::Value& v) {
    // Null becomes SQL NULL, strings pass as they are, and other JSON values are turned into text
    // through jsString.
    return v.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(v.isString() ? v.asString() : jsString(v));
  };
  // Header values are checked before the transaction opens, so a misfit never leaves a partial
  // write.
  if (!columnsFit(p, ctx, "supplies", {"number", "comment", "client_ref", "total_cost"},
                  {head.number, head.comment, head.clientRef, decimalText(totalCost)}))
    unsupported();
  // The id is made before the transaction so it can be returned after the commit.
  const std::string id = mysqldb::NewID();
  inTx(p, ctx, [&](sqlitedb::Tx& tx) {
    // The number is taken under the write lock of this transaction.
    std::string number = head.number.empty() ? nextSupplyNumber(ctx, tx, branch, head.distributorID) : head.number;
    tx.exec(ctx,
            "INSERT INTO supplies (id, branch_id, distributor_id, number, source, mode, markup_percent, rep_name, "
            "rep_id, comment, client_ref, payment_method, total_qty, total_cost, created_by_user_id, status, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', "
            "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
            id, branch, nullable(head.distributorID), number, head.source, head.mode, decimalOrNull(head.markup),
            textArg(head.repName), textArg(head.repID), textArg(head.comment), textArg(head.clientRef), pay, totalQty,
            decimalText(totalCost), nullable(head.createdBy));
    insertItems(ctx, tx, id, items);
  });
  return id;
}

SupplyRead supplyWithItems(Products& p, const platform::Context& ctx, const std::string& id, bool withProducts,
                           bool withSupplier) {
  SupplyRead out;
  try {
    // The lookup is by id alone, with no branch filter. Callers pass an id they have already
    // checked or just created.
    auto row = withSupplier ? one(ctx, p.db(),
                                  "SELECT s.*, d.name AS distributor_name FROM supplies s "
                                  "LEFT JOIN distributors d ON d.id = s.distributor_id WHERE s.id = ?",
                                  id)
                            : one(ctx, p.db(), "SELECT * FROM supplies WHERE id = ?", id);
    if (!row) throw std::runtime_error("поставка не найдена");
    out.row = std::move(*row);
    out.lines = withProducts ? supplyLinesJoined(p, ctx, id)
                             : rowsAsMaps(ctx, p.db(), "SELECT * FROM supply_items WHERE supply_id = ? ORDER BY id", id);
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("поставка не перечитана: ") + e.what());
  }
  // Matching runs outside the try block, so its errors are not wrapped.
  if (withProducts) matchPendingItems(p, ctx, out.row, out.lines);
  return out;
}

void supplyCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value dist = member(b.obj, "distributorId");
  // A missing or falsy distributor is answered with 400 before any type check.
  if (!truthy(dist)) return bad(w, 400, "Укажите дистрибьютора");
  const json::Value number = member(b.obj, "number"), comment = member(b.obj, "comment"), items = member(b.obj, "items");
  auto numberText = jsStringOr(number);
  // The distributor must be a string, the number text, a truthy comment a string, and items null
  // or an array. Any other shape goes to toLegacy.
  if (!dist.isString() || !numberText || (truthy(comment) && !comment.isString()) ||
      (!items.isNull() && !items.isArray()))
    return toLegacy(p, w, r, b.raw);
  try {
    // The distributor must belong to the caller's branch.
    if (!p.db().queryRow(r.ctx, "SELECT id FROM distributors WHERE id = ? AND branch_id = ?", dist.asString(),
                         u.BranchID))
      return bad(w, 400, "Дистрибьютор не найден");
    SupplyHead head;
    head.distributorID = dist.asString();
    head.number = jsTrim(*numberText);
    head.comment = truthy(comment) ? comment : json::Value();
    head.createdBy = u.ID;
    // Null items become an empty array; that ends in ErrNoItems and a 400.
    std::string id = createSupply(p, r.ctx, u.BranchID, items.isNull() ? json::Value(json::Array{}) : items, head);
    // The audit entry and the "supply:new" event follow the commit, and the re-read skips the
    // product join.
    audit(p, r.ctx, "supply.create", "supply", id, u);
    emit(p, u.BranchID, "supply:new", json::Map{{"id", id}, {"source", "manual"}});
    SupplyRead s = supplyWithItems(p, r.ctx, id, false, false);
    ok(w, 201, supplySerialize(s.row, &s.lines, static_cast<std::int64_t>(s.lines.size())),
       "Поставка создана и отправлена на модерацию");
  } catch (const ErrUnsupported&) {
    toLegacy(p, w, r, b.raw);
  } catch (const ErrNoItems& e) {
    bad(w, 400, e.what());
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void supplyUpdateItems(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  const json::Value items = b.ok ? member(b.obj, "items") : json::Value();
  if (!b.ok || (!items.isNull() && !items.isArray())) return toLegacy(p, w, r, b.raw);
  const std::string id = r.pathValue("id");
  const char* const kNotPending = "Редактировать можно только поставку на модерации";
  try {
    auto s = p.db().queryRow(r.ctx, "SELECT id, status FROM supplies WHERE id = ? AND branch_id = ?", id, u.BranchID);
    if (!s) return bad(w, 400, "Поставка не найдена");
    // This early check only gives a quick answer; the real guard is repeated inside the
    // transaction.
    if ((*s)[1].asText() != "pending") return bad(w, 400, kNotPending);
    std::vector<SupplyItemIn> lines;
    try {
      // Edit mode: no header markup, no "price" or "sku" fallback, and negative prices are kept.
      lines = cleanSupplyItems(p, items.isNull() ? json::Value(json::Array{}) : items, std::nullopt, false);
      if (lines.empty()) return bad(w, 400, "Нужна хотя бы одна позиция с количеством > 0");
      if (!supplyItemsFit(p, r.ctx, lines)) return toLegacy(p, w, r, b.raw);
    } catch (const ErrUnsupported&) {
      return toLegacy(p, w, r, b.raw);
    }
    auto [totalQty, totalCost] = totals(lines);
    if (!columnsFit(p, r.ctx, "supplies", {"total_cost"}, {decimalText(totalCost)})) return toLegacy(p, w, r, b.raw);
    // The status is tested again under the write lock: an approval or a
    // rejection that committed in between is never overwritten.
    bool stillPending = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      auto st = tx.queryRow(r.ctx, "SELECT status FROM supplies WHERE id = ? AND branch_id = ?", id, u.BranchID);
      if (!st || (*st)[0].asText() != "pending") return false;
      // All old lines are deleted and the new set is inserted, so the edit replaces every line
      // rather than merging.
      tx.exec(r.ctx, "DELETE FROM supply_items WHERE supply_id = ?", id);
      tx.exec(r.ctx, "UPDATE supplies SET total_qty = ?, total_cost = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
              totalQty, decimalText(totalCost), id);
      insertItems(r.ctx, tx, id, lines);
      return true;
    });
    if (!stillPending) return bad(w, 400, kNotPending);
    audit(p, r.ctx, "supply.edit", "supply", id, u);
    // The re-read includes products and the supplier, so the pending match appears on unlinked
    // lines.
    SupplyRead back = supplyWithItems(p, r.ctx, id, true, true);
    ok(w, 200, supplySerialize(back.row, &back.lines, static_cast<std::int64_t>(back.lines.size())),
       "Позиции обновлены");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Accepts POST /api/supplies, PUT /api/supplies/{id}/items, and POST to approve, reject or reopen,
// where the id must pass recordID.
bool OwnsSuppliesWrite(const net::Request& r) {
  std::string_view path = oneSlash(r.path);
  if (r.method == "POST" && (path == "/api/supplies")) return true;
  const std::string_view pre = "/api/supplies/";
  if (!startsWith(path, pre)) return false;
  auto seg = segments(path.substr(pre.size()));
  if (seg.size() != 2 || !recordID(seg[0])) return false;
  if (r.method == "PUT") return seg[1] == "items";
  return r.method == "POST" && oneOf(seg[1], {"approve", "reject", "reopen"});
}

void routeSuppliesWrite(Products& p) {
  // Creation is registered both with and without a trailing slash.
  for (const char* pat : {"POST /api/supplies", "POST /api/supplies/{$}"})
    p.mux->handle(pat, auth(p, "stock.arrival", supplyCreate));
  for (std::string end : {"", "/{$}"}) {
    p.mux->handle("PUT /api/supplies/{id}/items" + end, auth(p, "stock.arrival", supplyUpdateItems));
    p.mux->handle("POST /api/supplies/{id}/approve" + end, auth(p, "stock.arrival", supplyApprove));
    p.mux->handle("POST /api/supplies/{id}/reject" + end, auth(p, "stock.arrival", supplyReject));
    p.mux->handle("POST /api/supplies/{id}/reopen" + end, auth(p, "stock.arrival", supplyReopen));
  }
}

}  // namespace catalog

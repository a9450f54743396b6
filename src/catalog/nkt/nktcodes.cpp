/*
 * Writes national-catalogue codes and card data onto product rows. applyCodes validates the three
 * codes and compares them with the stored row. It gathers the column changes in Sets and the
 * code-history rows, writes both in one transaction (the caller's or its own), journals any GTIN
 * or NTIN change, and returns the refreshed row with its history. applyFound chains applyCodes,
 * the card's fields, its category and the TN VED memory, and stops when the product is missing.
 * The NktService methods forward to these free functions, and nktService installs the service into
 * p.nkt on first use.
 */
#include "catalog/nkt/nktcodes.h"

#include <re2/re2.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "catalog/core/answers.h"
#include "catalog/core/dbtx.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/nkt/nktservice.h"
#include "catalog/nktdict/oktrumap.h"
#include "catalog/nktdict/tnvedmemory.h"
#include "catalog/product/productattrs.h"
#include "catalog/product/productjournal.h"
#include "catalog/product/productplan.h"
#include "catalog/sales/saleview.h"
#include "catalog/nkt/nktvals.h"
#include "mysqldb/ids.h"
#include "platform/log.h"
#include "sqlitedb/value.h"

namespace catalog {

namespace {

using nktvals::at;

// The length must lie in [lo, hi] inclusive, and every character must be an ASCII digit.
bool digits(const std::string& s, size_t lo, size_t hi) {
  if (s.size() < lo || s.size() > hi) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

const RE2& badStatusRe() {
  // With hasComment set, a status matching this pattern keeps the request's comment in
  // nkt_comment; any other status clears it.
  static const RE2 re("(?i)reject|revision|отклон|доработ");
  return re;
}
const RE2& withoutOktru() {
  // rememberFromCard skips a leaf category whose name matches this pattern.
  static const RE2 re("(?i)без\\s*октру");
  return re;
}

// The product's current code of a kind; a value that is not a text is none.
std::string current(const json::Value& row, const char* k) {
  const json::Value& v = at(row, k);
  return v.isString() ? v.asString() : std::string();
}

// The column assignments of one UPDATE; a column set twice keeps the later
// value in the earlier place.
struct Sets {
  // Columns stay in the order they were first set.
  std::vector<std::pair<std::string, sqlitedb::Arg>> cols;
  // Example: set("a",1), set("b",2), set("a",3) gives "a = ?, b = ?" with the values 3 and 2.
  void set(const std::string& c, sqlitedb::Arg a) {
    for (auto& [name, arg] : cols)
      if (name == c) {
        arg = std::move(a);
        return;
      }
    cols.emplace_back(c, std::move(a));
  }
  // Callers must ensure cols is non-empty, since an empty list would leave "SET" with nothing
  // after it.
  void run(const platform::Context& ctx, const dbtx& q, const std::string& id) const {
    std::string sql = "UPDATE products SET ";
    sqlitedb::Args args;
    for (size_t i = 0; i < cols.size(); ++i) {
      sql += (i ? ", " : "") + cols[i].first + " = ?";
      args.push_back(cols[i].second);
    }
    sql += " WHERE id = ?";
    args.push_back(sqlitedb::Arg(id));
    q.execv(ctx, sql, args);
  }
};

// Every floating-point value of a row as a decimal text.
json::Value decimalsAsText(json::Value row) {
  // A row that is not a map gives an empty map.
  json::Map out;
  if (const json::Map* m = row.ifMap())
    for (const auto& kv : *m) out.set(kv.K, kv.V.isDouble() ? prismaDec(kv.V.asDouble()) : kv.V);
  return out;
}

}  // namespace

// Returns an empty string for no code or a rejected code, and nullopt only when the value is not
// text, which applyCodes turns into ErrUnsupported. Example: " 4600000000000 " as ntin is trimmed
// to 13 digits and accepted; "12345" as gtin is logged and skipped.
std::optional<std::string> validCode(const std::string& kind, const json::Value& v) {
  if (!truthy(v)) return std::string();
  auto text = jsStr(v);
  if (!text) return std::nullopt;
  std::string code = jsTrim(*text);
  // GTIN accepts 8 to 14 digits; XTIN and NTIN need exactly 13.
  const bool fits = kind == "gtin" ? digits(code, 8, 14) : digits(code, 13, 13);
  if (fits) return code;
  platform::logf("[НКТ] код {}={} не записан: не похож на код Нацкаталога", kind, platform::quote(code));
  return std::string();
}

void logCodeJournal(Products& p, const platform::Context& ctx, const CodeJournal& j) {
  // logDiff gets a User that carries only the branch.
  User u;
  u.BranchID = j.branchID;
  logDiff(p, ctx, u, j.productID, j.before, j.after);
}

std::optional<json::Value> applyCodes(Products& p, const platform::Context& ctx, const std::string& productID,
                                      const json::Map& codes, const CodeOpts& opts, sqlitedb::Tx* tx,
                                      std::optional<CodeJournal>* later) {
  // Reads and writes go through the caller's transaction when one is given.
  const dbtx q = tx ? dbtx(*tx) : dbtx(p.db());
  // The branch filter applies only when opts.branchID is non-empty.
  std::optional<json::Value> old =
      opts.branchID.empty()
          ? one(ctx, q, "SELECT * FROM products WHERE id = ? LIMIT 1", productID)
          : one(ctx, q, "SELECT * FROM products WHERE id = ? AND branch_id = ? LIMIT 1", productID, opts.branchID);
  if (!old) return std::nullopt;

  // All three codes are validated before anything is written, so an ErrUnsupported leaves the row
  // untouched.
  auto code = [&](const char* kind) {
    const json::Value* v = codes.get(kind);
    auto c = validCode(kind, v ? *v : json::Value());
    if (!c) throw ErrUnsupported();
    return *c;
  };
  const std::string gtin = code("gtin"), xtin = code("xtin"), ntin = code("ntin");
  // A code is new only when it is non-empty and differs from the stored text. Resending the same
  // code writes no column and no history row.
  const bool newGtin = !gtin.empty() && gtin != current(*old, "gtin");
  const bool newXtin = !xtin.empty() && xtin != current(*old, "xtin");
  const bool newNtin = !ntin.empty() && ntin != current(*old, "ntin");

  // The XTIN's lifetime is read before anything is written, so a setting
  // that is not a number leaves no trace.
  int64_t days = 30;
  if (newXtin) {
    const std::string env = p.env("NKT_XTIN_EXPIRE_DAYS");
    if (!env.empty()) {
      auto n = jsParseInt10(env);
      // A setting that does not parse as a number throws. A value of 7 gives an expiry 7 × 24
      // hours after now; without the setting, the expiry is 30 days.
      if (!n || std::isnan(*n)) throw ErrUnsupported();
      days = static_cast<int64_t>(std::trunc(*n));
    }
  }

  const auto now = std::chrono::system_clock::now();
  const std::string nowText = mysqldb::DBTime(now);
  const sqlitedb::Arg statusArg = truthy(opts.status) ? argOf(opts.status) : sqlitedb::Arg();
  const sqlitedb::Arg sourceArg = nullable(opts.source);
  Sets sets;
  std::vector<std::pair<const char*, std::string>> history;
  if (newGtin) {
    sets.set("gtin", sqlitedb::Arg(gtin));
    sets.set("gtin_source", sqlitedb::Arg(opts.source.empty() ? std::string("nkt") : opts.source));
    history.emplace_back("gtin", gtin);
  }
  if (newXtin) {
    sets.set("xtin", sqlitedb::Arg(xtin));
    sets.set("xtin_assigned_at", sqlitedb::Arg(nowText));
    sets.set("xtin_expires_at", sqlitedb::Arg(mysqldb::DBTime(now + std::chrono::hours(24 * days))));
    // When XTIN and NTIN are both new, Sets keeps the later value, so needs_nkt_reg ends up false.
    sets.set("needs_nkt_reg", sqlitedb::Arg(true));
    history.emplace_back("xtin", xtin);
  }
  if (newNtin) {
    sets.set("ntin", sqlitedb::Arg(ntin));
    sets.set("ntin_assigned_at", sqlitedb::Arg(nowText));
    sets.set("needs_nkt_reg", sqlitedb::Arg(false));
    history.emplace_back("ntin", ntin);
  }
  if (truthy(opts.status)) sets.set("nkt_status", argOf(opts.status));
  if (opts.hasComment) {
    const std::string st = opts.status.isNull() ? std::string() : jsAnyString(opts.status);
    // The comment is kept only for a matching status with a non-empty comment; otherwise the
    // column becomes NULL.
    const bool keep = RE2::PartialMatch(st, badStatusRe()) && !opts.comment.empty();
    sets.set("nkt_comment", keep ? sqlitedb::Arg(opts.comment) : sqlitedb::Arg());
  }

  // History rows go in first, then one UPDATE with updated_at added. Every timestamp comes from
  // the same now.
  auto write = [&](const dbtx& w) {
    for (const auto& [kind, value] : history)
      w.exec(ctx,
             "INSERT INTO nkt_code_history (id, product_id, code_type, value, status, source, created_at) "
             "VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
             mysqldb::NewID(), productID, kind, value, statusArg, sourceArg);
    if (!sets.cols.empty()) {
      Sets all = sets;
      all.set("updated_at", sqlitedb::Arg(nowText));
      all.run(ctx, w, productID);
    }
  };
  // Inside a caller's transaction, write runs even when there is nothing to write, which is
  // harmless. Without one, a transaction opens only when there is something to write.
  if (tx) {
    write(q);
  } else if (!history.empty() || !sets.cols.empty()) {
    inTx(p, ctx, [&](sqlitedb::Tx& t) { write(dbtx(t)); });
  }

  // The journal covers only GTIN and NTIN, so a change of the XTIN alone is not journaled.
  const json::Value oldGtin = at(*old, "gtin"), oldNtin = at(*old, "ntin");
  const json::Value nowGtin = newGtin ? json::Value(gtin) : oldGtin;
  const json::Value nowNtin = newNtin ? json::Value(ntin) : oldNtin;
  if (nowGtin != oldGtin || nowNtin != oldNtin) {
    CodeJournal j{productID, current(*old, "branchId"), json::Map{{"gtin", oldGtin}, {"ntin", oldNtin}},
                  json::Map{{"gtin", nowGtin}, {"ntin", nowNtin}}};
    // Inside a transaction, the journal is handed back through later for the caller to log after
    // the transaction ends. When later is null, it is not logged.
    if (!tx) logCodeJournal(p, ctx, j);
    else if (later) *later = std::move(j);
  }

  // The re-read has no branch filter; the branch was already checked by the first read.
  auto row = one(ctx, q, "SELECT * FROM products WHERE id = ? LIMIT 1", productID);
  if (!row) return std::nullopt;
  json::Value out = decimalsAsText(std::move(*row));
  out["nktCodeHistory"] = rowsAsMaps(
      ctx, q, "SELECT * FROM nkt_code_history WHERE product_id = ? ORDER BY created_at DESC, id ASC", productID);
  return out;
}

// A missing card or product is a silent no-op. Write errors are logged, not thrown.
void applyCardFields(Products& p, const platform::Context& ctx, const std::string& productID, const json::Value* card) {
  if (!card) return;
  auto row = p.db().queryRow(ctx, "SELECT brand, nkt_fields FROM products WHERE id = ? LIMIT 1", productID);
  if (!row) return;
  Sets sets;
  const json::Value& brand = at(*card, "brand");
  const std::string own = (*row)[0].isNull() ? std::string() : (*row)[0].asText();
  // The card's brand fills only a blank own brand.
  if (truthy(brand) && jsTrim(own).empty()) sets.set("brand", argOf(brand));
  json::Map fields;
  if (!(*row)[1].isNull())
    if (auto v = json::tryParse((*row)[1].asText()); v && v->isMap()) fields = v->asMap();
  // Maps card keys to keys in the stored nkt_fields JSON.
  static const std::pair<const char*, const char*> kPairs[] = {{"country", "country"},           {"tnved", "tnved"},
                                                               {"article", "article"},           {"measure", "measure_unit"},
                                                               {"packageQty", "a0238c5b"},       {"manufacturer", "a4282e5d"}};
  for (const auto& [from, to] : kPairs) {
    const json::Value& v = at(*card, from);
    const json::Value* have = fields.get(to);
    // A card value fills a key only when the stored value is missing or falsy, so existing entries
    // are never overwritten.
    if (truthy(v) && !(have && truthy(*have))) fields.set(to, v);
  }
  // Any non-empty field set is written back, even when the merge changed nothing.
  if (!fields.empty()) sets.set("nkt_fields", sqlitedb::Arg(sqlitedb::RawJson{json::marshal(fields)}));
  if (sets.cols.empty()) return;
  sets.set("updated_at", sqlitedb::Arg(mysqldb::DBTime(std::chrono::system_clock::now())));
  try {
    sets.run(ctx, p.db(), productID);
  } catch (const std::exception& e) {
    platform::logf("[НКТ] поля карточки {} не записаны: {}", productID, e.what());
  }
}

void applyNktCategory(Products& p, const platform::Context& ctx, const std::string& productID,
                      const std::optional<json::Map>& fields) {
  if (!fields) return;
  const json::Value* code = fields->get("nktCategoryCode");
  // Nothing is written without a truthy category code.
  if (!code || !truthy(*code)) return;
  const json::Value* name = fields->get("nktCategoryName");
  const json::Value* path = fields->get("nktCategoryPath");
  try {
    p.db().exec(ctx,
                "UPDATE products SET nkt_category_code = ?, nkt_category_name = ?, nkt_category_path = ?, updated_at = "
                "UTC_TIMESTAMP(3) WHERE id = ?",
                argOf(*code), name ? argOf(*name) : sqlitedb::Arg(),
                sqlitedb::RawJson{json::marshal(path ? *path : json::Value())}, productID);
  } catch (const std::exception& e) {
    platform::logf("[НКТ] категория {} не записана: {}", productID, e.what());
  }
  // Runs even when the UPDATE above failed and was only logged.
  autoCatalogFromNkt(p, ctx, p.db(), productID, *code);
}

void rememberFromCard(Products& p, const platform::Context& ctx, const std::string& branch, const json::Value& result) {
  const json::Value& tnved = at(at(result, "card"), "tnved");
  if (!truthy(tnved)) return;
  const json::Value& anc = at(at(result, "raw"), "categoryAncestors");
  // Uses the last ancestor as the leaf; its code is taken first, falling back to its id.
  if (!anc.isArray() || anc.size() == 0) return;
  const json::Value& leaf = anc[anc.size() - 1];
  const json::Value code = truthy(at(leaf, "code")) ? at(leaf, "code") : at(leaf, "id");
  if (!truthy(code)) return;
  const json::Value& ru = at(leaf, "nameRu");
  const json::Value name = truthy(ru) ? ru : at(leaf, "name");
  if (truthy(name) && RE2::PartialMatch(jsAnyString(name), withoutOktru())) return;
  tnvedRemember(p, ctx, branch, code, tnved, "catalog");
}

void applyFound(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& productID,
                const json::Value& result, const json::Map& codes, const std::string& status,
                const std::string& source) {
  CodeOpts o;
  o.status = status;
  o.source = source;
  o.branchID = branch;
  // Stops when the product is not found; an ErrUnsupported from applyCodes reaches the caller.
  if (!applyCodes(p, ctx, productID, codes, o)) return;
  const json::Value& card = at(result, "card");
  applyCardFields(p, ctx, productID, card.isAnyObject() ? &card : nullptr);
  applyNktCategory(p, ctx, productID, nktCategoryFields(at(at(result, "raw"), "categoryAncestors")));
  rememberFromCard(p, ctx, branch, result);
}

// ---- the service's side of the product card

NktService& nktService(Products& p) {
  // Reuses p.nkt when it already is an NktService; otherwise whatever p.nkt held is replaced.
  if (auto* s = dynamic_cast<NktService*>(p.nkt.get())) return *s;
  auto s = std::make_shared<NktService>();
  NktService& ref = *s;
  p.nkt = std::move(s);
  return ref;
}

void NktService::applyCodes(Products& p, const platform::Context& ctx, const std::string& productID,
                            const json::Map& codes, const CodeOpts& opts) {
  // The refreshed row that applyCodes returns is discarded here.
  catalog::applyCodes(p, ctx, productID, codes, opts);
}

void NktService::addSelectedOktruQuiet(Products&, const platform::Context&, const std::string&, const std::string&) {
  throw std::runtime_error("выбор категорий ОКТРУ ядро пока не пополняет");
}

std::string NktService::catalogKeyForOktru(Products& p, const json::Value& code) {
  return catalog::catalogKeyForOktru(p, code);
}

void NktService::autoCatalogFromNkt(Products& p, const platform::Context& ctx, sqlitedb::Tx* tx,
                                    const std::string& productID, const json::Value& oktru) {
  // Uses the caller's transaction when one is given, or the plain database otherwise.
  if (tx) catalog::autoCatalogFromNkt(p, ctx, dbtx(*tx), productID, oktru);
  else catalog::autoCatalogFromNkt(p, ctx, dbtx(p.db()), productID, oktru);
}

}  // namespace catalog

// The stock read API (module "stock-read").
#include "catalog/arrivals/stockread.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>

#include "catalog/arrivals/arrivalwrite.h"
#include "catalog/arrivals/supplierpay.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/jsmap.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/rowmaps.h"
#include "catalog/product/productlist.h"
#include "catalog/refdata/offlinecatalog.h"
#include "catalog/sales/saleview.h"
#include "catalog/shifts/cashbook.h"
#include "net/router.h"

namespace catalog {

namespace {

// Every double member of a row map as its decimal text.
void decify(json::Value& row) {
  // Gathers the member names into a vector before any value is replaced, so the loop walks that
  // copy rather than the map while its values are rewritten; a row that is not a map is left as it
  // is, and members that are not doubles keep their value.
  if (json::Map* m = row.ifMap()) {
    for (const auto& k : std::vector<std::string>([&] {
           std::vector<std::string> ks;
           for (const auto& kv : m->members()) ks.push_back(kv.K);
           return ks;
         }()))
      if (json::Value* v = m->get(k); v && v->isDouble()) *v = prismaDec(v->asDouble());
  }
}

// Every read handler here answers through this: status 200 with the payload under "data", next to
// "message" "OK" and "success" true.
void okData(net::ResponseWriter& w, json::Value data) {
  writeJSON(w, 200, json::Map{{"data", std::move(data)}, {"message", "OK"}, {"success", true}});
}

// The lines of the arrivals with their products (product columns as given).
std::map<std::string, json::Array> arrivalItems(const platform::Context& ctx, const sqlitedb::DB& db,
                                                const std::vector<std::string>& ids, const std::string& productCols) {
  // Result is keyed by arrival id, each holding that arrival's lines; ids with no lines get no
  // entry, so callers fall back to an empty array.
  std::map<std::string, json::Array> out;
  json::Array lines;
  // Ids are bound in batches of at most 1000 placeholders; 2500 ids run three queries of 1000,
  // 1000 and 500, and an empty id list runs none and returns an empty map. Lines are ordered by id
  // within each batch, and batches follow the order of the ids.
  for (size_t at = 0; at < ids.size(); at += 1000) {
    const size_t n = std::min<size_t>(1000, ids.size() - at);
    sqlitedb::Args args(ids.begin() + static_cast<long>(at), ids.begin() + static_cast<long>(at + n));
    for (auto& l : rowsAsMapsv(ctx, db, "SELECT * FROM stock_arrival_items WHERE arrival_id IN (" + marks(n) + ") ORDER BY id", args))
      lines.push_back(std::move(l));
  }
  std::vector<std::string> pids;
  for (const auto& l : lines) pids.push_back(textOf(l, "productId"));
  // One look-up fetches every referenced product at once with the caller's column list instead of
  // one query per line.
  auto products = byID(ctx, db, "products", productCols, pids);
  for (auto& l : lines) {
    decify(l);
    // Set to null first so a line whose product row is gone still carries a "product" member, as
    // null.
    l["product"] = json::Value();
    if (auto it = products.find(textOf(l, "productId")); it != products.end()) {
      json::Value prod = it->second;
      decify(prod);
      l["product"] = std::move(prod);
    }
    // Lines are appended to their arrival's array in query order, after their own doubles and the
    // product's doubles went through decify.
    out[textOf(l, "arrivalId")].push_back(std::move(l));
  }
  return out;
}

// Takes the local calendar day of arrivalNow() and returns that day's midnight on the UTC timeline
// in milliseconds, so the result depends on the local date but not on the local offset.
JsTime utcToday() {
  const std::time_t t = std::chrono::system_clock::to_time_t(arrivalNow());
  std::tm tm{};
  localtime_r(&t, &tm);
  const auto day = std::chrono::year{tm.tm_year + 1900} / std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                   std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::sys_days{day});
}

// Any value that truthy rejects comes back as null; others are returned unchanged.
json::Value orNull(const json::Value& v) { return truthy(v) ? v : json::Value(); }

// Null stays null; anything else is passed through num.
json::Value numOrNull(const json::Value& v) { return v.isNull() ? json::Value() : json::Value(num(v)); }

}  // namespace

// JSON text built by hand in the order supplierPayMethods() yields, each key mapped to
// {"cash","ofd","title"}; an empty list gives "{}". supplierDebts embeds it raw.
std::string payMethodsJSON() {
  std::string out = "{";
  bool first = true;
  for (const auto& m : supplierPayMethods()) {
    if (!first) out += ",";
    first = false;
    out += json::marshal(json::Value(std::string(m.key))) + ":{\"cash\":" + (m.cash ? "true" : "false") +
           ",\"ofd\":" + (m.ofd ? "true" : "false") + ",\"title\":" + json::marshal(json::Value(std::string(m.title))) + "}";
  }
  return out + "}";
}

// Only GET requests can belong to this module.
bool OwnsStockRead(const net::Request& r) {
  if (r.method != "GET") return false;
  if (oneOf(oneSlash(r.path), {"/api/stock/debts", "/api/stock/arrivals", "/api/stock/expiring",
                               "/api/stock/supplier-payments", "/api/stock/arrivals/next-number"}))
    return true;
  const std::string_view path = r.path;
  constexpr std::string_view arr = "/api/stock/arrivals/", hist = "/api/stock/product-history/";
  // The arrival detail path counts only when recordID accepts the rest of the path; "next-number"
  // is matched by the exact list above.
  if (path.substr(0, arr.size()) == arr && recordID(path.substr(arr.size()))) return true;
  // A product-history path needs exactly one non-empty segment after the prefix:
  // ".../product-history/abc" is owned, while ".../product-history/" and
  // ".../product-history/abc/x" are not.
  if (path.substr(0, hist.size()) == hist) {
    const std::string_view rest = path.substr(hist.size());
    return !rest.empty() && rest.find('/') == std::string_view::npos;
  }
  return false;
}

void routeStockRead(Products& p) {
  // Registers each route twice, plain and with "/{$}" appended, both behind the same permission
  // key and alternative keys, so the trailing-slash form is served the same way.
  auto both = [&](const std::string& pattern, const std::string& key, RouteFn fn, std::vector<std::string> alts = {}) {
    p.mux->handle(pattern, auth(p, key, fn, alts));
    p.mux->handle(pattern + "/{$}", auth(p, key, fn, alts));
  };
  both("GET /api/stock/arrivals", "products.view", arrivalList);
  // Users who hold "stock.quick_arrival" instead of "stock.arrival" may also ask for the next
  // number.
  both("GET /api/stock/arrivals/next-number", "stock.arrival", arrivalNextNumber, {"stock.quick_arrival"});
  // The detail and history routes are registered once, without the trailing-slash twin.
  p.mux->handle("GET /api/stock/arrivals/{id}", auth(p, "products.view", arrivalGet));
  both("GET /api/stock/expiring", "products.view", expiring);
  p.mux->handle("GET /api/stock/product-history/{productId}", auth(p, "products.view", productHistory));
  both("GET /api/stock/debts", "stock.supplier_debt", supplierDebts);
  both("GET /api/stock/supplier-payments", "stock.supplier_debt", supplierPayments);
  // The offline catalogue feed sends the tills the same expiring batches
  // (a slot someone already filled is kept).
  OfflineParts parts = offlineParts();
  // The expiring feed is installed only when no one filled that slot; the lambda keeps its own
  // copy of the handle from p.db() and wraps it in a dbtx on each call.
  if (!parts.expiringRows) {
    parts.expiringRows = [db = p.db()](const platform::Context& ctx, const std::string& branch, int days) {
      return expiringRows(ctx, dbtx(db), branch, days);
    };
    setOfflineParts(std::move(parts));
  }
}

void arrivalList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    // Scoped to the user's branch; arrivals of kind 'supply' are never listed.
    std::string where = "a.branch_id = ? AND a.kind <> 'supply'";
    sqlitedb::Args args{sqlitedb::Arg(u.BranchID)};
    // "from" binds the start of its day (00:00:00.000) and "to" the end of its day (23:59:59.999),
    // both through localDay, so a single-day range covers the whole day.
    for (auto [key, h, m, s, ms, cond] : {std::tuple{"from", 0, 0, 0, 0, " AND a.created_at >= ?"},
                                          std::tuple{"to", 23, 59, 59, 999, " AND a.created_at <= ?"}}) {
      const std::string v = r.query(key);
      if (v.empty()) continue;
      // Requires the dddd-dd-dd shape before parsing: a nine-character value, or one with a letter
      // among the digit positions, is rejected with 400 without reaching localDay.
      bool shape = v.size() == 10 && v[4] == '-' && v[7] == '-';
      for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) shape = shape && i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]));
      auto t = shape ? localDay(v, h, m, s, ms) : std::nullopt;
      // A value of the right shape that localDay still refuses also answers 400, and the handler
      // stops there.
      if (!t) return bad(w, 400, "Неверная дата");
      where += cond;
      args.emplace_back(*t);
    }
    // These three filters are exact matches, added only when the parameter is non-empty.
    for (auto [key, cond] : {std::pair{"supplierId", " AND a.supplier_id = ?"}, {"supplier", " AND a.supplier = ?"},
                             {"paymentMethod", " AND a.payment_method = ?"}}) {
      const std::string v = r.query(key);
      if (!v.empty()) {
        where += cond;
        args.emplace_back(v);
      }
    }
    // The trimmed search matches the invoice number, the supplier text, or the name or barcode of
    // any product on one of the arrival's lines; the same %q% pattern is bound four times, once
    // per placeholder.
    if (const std::string q = jsTrim(r.query("q")); !q.empty()) {
      const std::string like = "%" + q + "%";
      where += " AND (a.invoice_no LIKE ? OR a.supplier LIKE ? OR EXISTS (SELECT 1 FROM stock_arrival_items i JOIN "
               "products pr ON pr.id = i.product_id WHERE i.arrival_id = a.id AND (pr.name LIKE ? OR pr.barcode LIKE ?)))";
      for (int i = 0; i < 4; ++i) args.emplace_back(like);
    }
    std::int64_t limit = 100;
    // The limit is read only when it is an optional sign followed by digits; anything else, "1.5"
    // included, keeps the default 100.
    if (const std::string l = r.query("limit"); !l.empty()) {
      size_t i = (l[0] == '+' || l[0] == '-') ? 1 : 0;
      bool digits = i < l.size();
      for (size_t k = i; k < l.size(); ++k) digits = digits && std::isdigit(static_cast<unsigned char>(l[k]));
      if (digits) {
        const double v = std::stod(l);
        // Below 1 falls back to 100 and above 500 is capped: "-5" gives 100, "900" gives 500,
        // "250" gives 250.
        limit = v < 1 ? 100 : v > 500 ? 500 : static_cast<std::int64_t>(v);
      }
    }
    args.emplace_back(limit);
    // Newest arrivals first, with id ascending as the tie-break so equal timestamps come in a
    // stable order.
    json::Array rows = rowsAsMapsv(r.ctx, p.db(),
                                   "SELECT a.* FROM stock_arrivals a WHERE " + where +
                                       " ORDER BY a.created_at DESC, a.id ASC LIMIT ?",
                                   args);
    std::vector<std::string> ids, users;
    for (const auto& a : rows) {
      ids.push_back(textOf(a, "id"));
      users.push_back(textOf(a, "userId"));
    }
    // List lines carry only the product's id, name and barcode; the detail view asks for every
    // column.
    auto items = arrivalItems(r.ctx, p.db(), ids, "id, name, barcode");
    auto people = byID(r.ctx, p.db(), "users", "id, name", users);
    for (auto& a : rows) {
      decify(a);
      auto us = people.find(textOf(a, "userId"));
      // The user is null when no users row matches the arrival's userId.
      a["user"] = us == people.end() ? json::Value() : us->second;
      auto it = items.find(textOf(a, "id"));
      a["items"] = it == items.end() ? json::Array{} : std::move(it->second);
    }
    okData(w, std::move(rows));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void arrivalGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    // Both the id and the user's branch must match, so an arrival of another branch answers 404
    // like a missing one.
    auto a = one(r.ctx, p.db(), "SELECT * FROM stock_arrivals WHERE id = ? AND branch_id = ? LIMIT 1", r.pathValue("id"),
                 u.BranchID);
    if (!a) return bad(w, 404, "Поступление не найдено");
    const std::string id = textOf(*a, "id");
    auto items = arrivalItems(r.ctx, p.db(), {id}, "*");
    auto user = p.db().queryRow(r.ctx, "SELECT name FROM users WHERE id = ? LIMIT 1", textOf(*a, "userId"));
    // Runs before "user" and "items" are added, so it touches only the arrival's own columns.
    decify(*a);
    (*a)["user"] = user ? json::Value(json::Map{{"name", (*user)[0].isNull() ? json::Value() : json::Value((*user)[0].asText())}})
                        : json::Value();
    auto it = items.find(id);
    (*a)["items"] = it == items.end() ? json::Array{} : std::move(it->second);
    okData(w, std::move(*a));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void arrivalNextNumber(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    // Takes the highest number that numberAfter finds after the prefix among the branch's
    // invoices; rows where it finds none are skipped.
    std::uint64_t best = 0;
    for (const auto& row : p.db().query(r.ctx,
                                        "SELECT invoice_no FROM stock_arrivals WHERE branch_id = ? AND invoice_no LIKE 'ПН-%'",
                                        u.BranchID)) {
      if (auto v = numberAfter(row[0].isNull() ? "" : row[0].asText(), "ПН-")) best = std::max(best, *v);
    }
    std::string n = std::to_string(best + 1);
    // Zero-padded to at least five digits: a highest of 41 answers "ПН-00042", no numbered
    // invoices answers "ПН-00001", and 123456 gives "ПН-123457" unpadded.
    if (n.size() < 5) n = std::string(5 - n.size(), '0') + n;
    okData(w, json::Map{{"number", "ПН-" + n}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

json::Array expiringRows(const platform::Context& ctx, const dbtx& q, const std::string& branch, int days) {
  const JsTime today = utcToday();
  // The cutoff is today's midnight plus whole days. The query has no lower bound, so already
  // expired batches are always included.
  const JsTime cutoff = today + std::chrono::hours{24} * days;
  // Only batches with stock left, a set expiry and an active product, the soonest expiry first,
  // then oldest receipt and id, capped at 5000 rows.
  json::Array rows = rowsAsMaps(ctx, q,
                                "SELECT b.id, b.product_id, b.qty_remaining, b.price_in, b.expires_at, p.name, p.barcode, "
                                "p.size, p.color, p.price_out FROM product_batches b JOIN products p ON p.id = b.product_id "
                                "WHERE b.branch_id = ? AND b.qty_remaining > 0 AND b.expires_at IS NOT NULL AND "
                                "b.expires_at <= ? AND p.is_active = 1 ORDER BY b.expires_at ASC, b.received_at ASC, "
                                "b.id ASC LIMIT 5000",
                                branch, cutoff);
  json::Array out;
  for (const auto& b : rows) {
    auto exp = jsTime(member(b, "expiresAt"));
    // Days from today's midnight to the expiry as a fraction; an expiry that jsTime cannot read
    // counts as 0.
    const double x = exp ? static_cast<double>((*exp - today).count()) / 86400000.0 : 0;
    double left = jsRound(x);
    // Rounding a small negative such as -0.4 gives negative zero; assigning 0 turns it into plain
    // zero before the cast.
    if (left == 0) left = 0;
    // A batch that expires 36 hours after today's midnight shows 2 days (1.5 rounded). One that
    // expired six hours before it gives -0.25, rounds to 0 and is not marked expired.
    const auto daysLeft = static_cast<std::int64_t>(left);
    out.push_back(json::Map{{"barcode", member(b, "barcode")},
                            {"batchId", member(b, "id")},
                            {"color", member(b, "color")},
                            {"daysLeft", daysLeft},
                            {"expired", daysLeft < 0},
                            {"expiresAt", member(b, "expiresAt")},
                            {"name", member(b, "name")},
                            {"priceIn", num(member(b, "priceIn"))},
                            {"priceOut", num(member(b, "priceOut"))},
                            {"productId", member(b, "productId")},
                            {"qty", asInt(member(b, "qtyRemaining"))},
                            {"size", member(b, "size")}});
  }
  return out;
}

void expiring(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // When expressQuery cannot read the raw query, the request is handed to toLegacy with an empty
  // string and nothing below runs.
  auto q = expressQuery(r.rawQuery);
  if (!q) return toLegacy(p, w, r, std::string());
  try {
    auto it = q->find("days");
    // A missing or empty "days" means 7.
    const std::string text = it == q->end() || it->second.empty() ? "7" : it->second;
    // Text that jsParseInt10 refuses, or a NaN result, becomes 0 days; the result is clamped to
    // 0..365, so "1000" asks for 365. With 0 the cutoff is today's midnight.
    double d = jsParseInt10(text).value_or(0);
    if (std::isnan(d)) d = 0;
    d = std::clamp(d, 0.0, 365.0);
    okData(w, expiringRows(r.ctx, dbtx(p.db()), u.BranchID, static_cast<int>(d)));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void productHistory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    // The product must belong to the user's branch, otherwise 404 and no history is read.
    auto prod = one(r.ctx, p.db(),
                    "SELECT id, name, barcode, qty, price_in, price_out FROM products WHERE id = ? AND branch_id = ? LIMIT 1",
                    r.pathValue("productId"), u.BranchID);
    if (!prod) return bad(w, 404, "Товар не найден");
    const std::string id = textOf(*prod, "id");
    json::Array arrivals;
    // Sums the quantity of every arrival line for this product in the branch; this list has no row
    // limit, unlike the two below.
    std::int64_t received = 0;
    for (const auto& l : rowsAsMaps(r.ctx, p.db(),
                                    "SELECT i.id, i.qty, i.price_in, i.price_out, i.landed_cost, a.created_at, a.invoice_no, "
                                    "a.kind, a.supplier, us.name AS user_name FROM stock_arrival_items i JOIN "
                                    "stock_arrivals a ON a.id = i.arrival_id LEFT JOIN users us ON us.id = a.user_id WHERE "
                                    "i.product_id = ? AND a.branch_id = ? ORDER BY a.created_at DESC, i.id ASC",
                                    id, u.BranchID)) {
      const std::int64_t qty = asInt(member(l, "qty"));
      received += qty;
      const json::Value& landed = member(l, "landedCost");
      arrivals.push_back(json::Map{{"date", member(l, "createdAt")},
                                   {"id", member(l, "id")},
                                   {"invoiceNo", member(l, "invoiceNo")},
                                   {"kind", truthy(member(l, "kind")) ? member(l, "kind") : json::Value("invoice")},
                                   {"landedCost", landed.isNull() ? numOrNull(member(l, "priceIn")) : json::Value(num(landed))},
                                   {"priceIn", numOrNull(member(l, "priceIn"))},
                                   {"priceOut", numOrNull(member(l, "priceOut"))},
                                   {"qty", qty},
                                   {"supplier", member(l, "supplier")},
                                   {"user", orNull(member(l, "userName"))}});
    }
    json::Array inventories;
    // Only counted items of the branch's inventories, the newest 200.
    for (const auto& it : rowsAsMaps(r.ctx, p.db(),
                                     "SELECT it.id, it.count_started_at, it.diff, it.qty_fact, it.qty_system, it.scanned, "
                                     "inv.id AS inv_id, inv.name AS inv_name, inv.status, inv.type, inv.created_at, "
                                     "inv.confirmed_at, us.name AS user_name FROM inventory_items it JOIN inventories inv ON "
                                     "inv.id = it.inventory_id LEFT JOIN users us ON us.id = inv.user_id WHERE "
                                     "it.product_id = ? AND it.counted = 1 AND inv.branch_id = ? ORDER BY inv.created_at "
                                     "DESC, it.id ASC LIMIT 200",
                                     id, u.BranchID))
      inventories.push_back(json::Map{
          {"countedAt", truthy(member(it, "countStartedAt")) ? member(it, "countStartedAt") : orNull(member(it, "createdAt"))},
          {"date", truthy(member(it, "confirmedAt")) ? member(it, "confirmedAt") : orNull(member(it, "createdAt"))},
          {"diff", asInt(member(it, "diff"))},
          {"id", member(it, "id")},
          {"inventoryId", member(it, "invId")},
          {"name", member(it, "invName")},
          {"qtyFact", asInt(member(it, "qtyFact"))},
          {"qtySystem", asInt(member(it, "qtySystem"))},
          {"scanned", truthy(member(it, "scanned"))},
          {"status", member(it, "status")},
          {"type", member(it, "type")},
          {"user", orNull(member(it, "userName"))}});
    json::Array adjustments;
    // The newest 200 adjustments, reverted ones included with their revertedAt.
    for (const auto& a : rowsAsMaps(r.ctx, p.db(),
                                    "SELECT adj.id, adj.inventory_id, adj.qty_after, adj.qty_before, adj.reverted_at, "
                                    "adj.created_at FROM inventory_adjustments adj JOIN inventories inv ON inv.id = "
                                    "adj.inventory_id WHERE adj.product_id = ? AND inv.branch_id = ? ORDER BY "
                                    "adj.created_at DESC, adj.id ASC LIMIT 200",
                                    id, u.BranchID))
      adjustments.push_back(json::Map{{"date", member(a, "createdAt")},
                                      {"id", member(a, "id")},
                                      {"inventoryId", member(a, "inventoryId")},
                                      {"qtyAfter", asInt(member(a, "qtyAfter"))},
                                      {"qtyBefore", asInt(member(a, "qtyBefore"))},
                                      {"revertedAt", member(a, "revertedAt")}});
    json::Value product = json::Map{{"barcode", member(*prod, "barcode")},
                                    {"id", id},
                                    {"name", member(*prod, "name")},
                                    {"priceIn", num(member(*prod, "priceIn"))},
                                    {"priceOut", num(member(*prod, "priceOut"))},
                                    {"qty", asInt(member(*prod, "qty"))}};
    okData(w, json::Map{{"adjustments", std::move(adjustments)},
                        {"arrivals", std::move(arrivals)},
                        {"inventories", std::move(inventories)},
                        {"product", std::move(product)},
                        {"totalReceived", received}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void supplierDebts(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    // Totals per supplier: total and paid cover every arrival, debt and overdue only those still
    // owed, credit comes from returns, and nextDue holds the earliest due text seen.
    struct Agg {
      json::Value supplier;
      double total = 0, paid = 0, debt = 0, overdue = 0, credit = 0;
      std::string nextDue;
      json::Array arrivals;
    };
    jsMap<Agg> aggs;
    const JsTime now = arrivalNow();
    double overdueAll = 0;
    std::string nextDueAll;
    for (const auto& a : rowsAsMaps(r.ctx, p.db(),
                                    "SELECT a.id, a.invoice_no, a.created_at, a.kind, a.total_cost, a.paid_amount, "
                                    "a.debt_due_date, d.id AS d_id, d.name AS d_name, d.bin AS d_bin, d.phone AS d_phone "
                                    "FROM stock_arrivals a LEFT JOIN distributors d ON d.id = a.supplier_id WHERE "
                                    "a.branch_id = ? AND a.supplier_id IS NOT NULL ORDER BY a.created_at DESC, a.id ASC",
                                    u.BranchID)) {
      // Arrivals whose supplier_id matches no distributors row are left out of every sum.
      if (member(a, "dId").isNull()) continue;
      const double total = num(member(a, "totalCost")), paid = num(member(a, "paidAmount"));
      // Debt never goes below zero: total 1000 and paid 400 owe 600, while paid 1200 owes 0. Such
      // an arrival still adds to total and paid but is not listed.
      const double debt = std::max(0.0, total - paid);
      const std::string sid = textOf(a, "dId");
      const bool fresh = !aggs.contains(sid);
      Agg& g = aggs.add(sid);
      if (fresh)
        g.supplier = json::Map{{"bin", member(a, "dBin")}, {"id", sid}, {"name", member(a, "dName")}, {"phone", member(a, "dPhone")}};
      g.total += total;
      g.paid += paid;
      if (debt <= 0) continue;
      g.debt += debt;
      const json::Value& due = member(a, "debtDueDate");
      // Only a due date that jsTime can read counts towards overdue and nextDue; otherwise the
      // arrival is listed with a null dueDate and not overdue.
      auto dueAt = jsTime(due);
      bool over = false;
      if (dueAt) {
        over = *dueAt < now;
        if (over) {
          g.overdue += debt;
          overdueAll += debt;
        }
        const std::string text = due.asString();
        // The earliest due date is picked by comparing the stored text, per supplier and for the
        // whole branch.
        if (g.nextDue.empty() || text < g.nextDue) g.nextDue = text;
        if (nextDueAll.empty() || text < nextDueAll) nextDueAll = text;
      }
      g.arrivals.push_back(json::Map{{"createdAt", member(a, "createdAt")},
                                     {"debt", debt},
                                     {"dueDate", dueAt ? due : json::Value()},
                                     {"id", member(a, "id")},
                                     {"invoiceNo", member(a, "invoiceNo")},
                                     {"kind", member(a, "kind")},
                                     {"overdue", over},
                                     {"paid", paid},
                                     {"total", total}});
    }
    double creditTotal = 0;
    // Credit is what returns left owed by each distributor with at least one return in the branch,
    // minus what was already settled through 'credit' payments.
    for (const auto& c : rowsAsMaps(r.ctx, p.db(),
                                    "SELECT d.id, d.name, d.bin, d.phone, (SELECT COALESCE(SUM(sr.owed), 0) FROM "
                                    "supplier_returns sr WHERE sr.branch_id = ? AND sr.supplier_id = d.id) - (SELECT "
                                    "COALESCE(SUM(sp.amount), 0) FROM supplier_payments sp WHERE sp.branch_id = ? AND "
                                    "sp.supplier_id = d.id AND sp.method = 'credit') AS credit FROM distributors d WHERE "
                                    "EXISTS (SELECT 1 FROM supplier_returns sr WHERE sr.branch_id = ? AND sr.supplier_id = "
                                    "d.id) ORDER BY d.id",
                                    u.BranchID, u.BranchID, u.BranchID)) {
      const double credit = round2(num(member(c, "credit")));
      // After rounding to cents, only a positive credit counts; zero or negative is dropped.
      if (credit <= 0) continue;
      const std::string sid = textOf(c, "id");
      const bool fresh = !aggs.contains(sid);
      // A supplier with credit but no open arrival still gets an entry, with zero debt.
      Agg& g = aggs.add(sid);
      if (fresh)
        g.supplier = json::Map{{"bin", member(c, "bin")}, {"id", sid}, {"name", member(c, "name")}, {"phone", member(c, "phone")}};
      g.credit = credit;
      creditTotal += credit;
    }
    std::vector<const Agg*> list;
    // Entries come in the order that aggs.ordered() yields; the stable sort then orders them by
    // debt descending and keeps that order among equal debts.
    for (const auto& k : aggs.ordered()) list.push_back(aggs.find(k));
    std::stable_sort(list.begin(), list.end(), [](const Agg* a, const Agg* b) { return a->debt > b->debt; });
    json::Array suppliers;
    double total = 0;
    for (const Agg* g : list) {
      // The overall total adds debts only; credits are reported separately in creditTotal.
      total += g->debt;
      suppliers.push_back(json::Map{{"arrivals", g->arrivals},
                                    {"balance", round2(g->debt - g->credit)},
                                    {"credit", round2(g->credit)},
                                    {"debt", g->debt},
                                    {"nextDue", g->nextDue.empty() ? json::Value() : json::Value(g->nextDue)},
                                    {"overdue", g->overdue},
                                    {"paid", g->paid},
                                    {"supplier", g->supplier},
                                    {"total", g->total}});
    }
    okData(w, json::Map{{"creditTotal", round2(creditTotal)},
                        {"methods", json::Value::raw(payMethodsJSON())},
                        {"nextDue", nextDueAll.empty() ? json::Value() : json::Value(nextDueAll)},
                        {"overdue", overdueAll},
                        {"suppliers", std::move(suppliers)},
                        {"total", total}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void supplierPayments(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  // As in expiring, a query that expressQuery cannot read goes to toLegacy.
  if (!q) return toLegacy(p, w, r, std::string());
  try {
    std::string where = "p.branch_id = ?";
    sqlitedb::Args args{sqlitedb::Arg(u.BranchID)};
    // An optional supplier filter, applied only when the parameter is non-empty.
    if (auto it = q->find("supplierId"); it != q->end() && !it->second.empty()) {
      where += " AND p.supplier_id = ?";
      args.emplace_back(it->second);
    }
    json::Array out;
    // Newest 200 payments of the branch; the joined names and the arrival's invoice number and
    // kind are null when their rows are missing.
    for (const auto& row : rowsAsMapsv(r.ctx, p.db(),
                                       "SELECT p.*, d.name AS supplier_name, us.name AS user_name, a.invoice_no AS "
                                       "arrival_invoice_no, a.kind AS arrival_kind FROM supplier_payments p LEFT JOIN "
                                       "distributors d ON d.id = p.supplier_id LEFT JOIN users us ON us.id = p.user_id "
                                       "LEFT JOIN stock_arrivals a ON a.id = p.arrival_id WHERE " + where +
                                           " ORDER BY p.created_at DESC, p.id ASC LIMIT 200",
                                       args)) {
      const json::Value& method = member(row, "method");
      json::Value title;
      // 'credit' and 'return' get their own titles, a known method its configured title, an
      // unknown code itself; a falsy method leaves the title null.
      if (truthy(method)) {
        const std::string m = method.asString();
        if (m == "credit") title = "Зачёт долга поставщика";
        else if (m == "return") title = "Зачёт возврата товара";
        else if (const SupplierPayMethod* pm = supplierPayMethod(m)) title = std::string(pm->title);
        else title = m;
      }
      out.push_back(json::Map{{"amount", num(member(row, "amount"))},
                              {"arrivalKind", orNull(member(row, "arrivalKind"))},
                              {"comment", member(row, "comment")},
                              {"createdAt", member(row, "createdAt")},
                              {"id", member(row, "id")},
                              {"invoiceNo", orNull(member(row, "arrivalInvoiceNo"))},
                              {"method", method},
                              {"methodName", title},
                              {"supplier", orNull(member(row, "supplierName"))},
                              {"user", orNull(member(row, "userName"))}});
    }
    okData(w, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

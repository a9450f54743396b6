// The back office's sale reads: the sale list with its filters, count and
// sum, and one sale with its cashier, returns and parcel link.
#include <cmath>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/productread.h"
#include "catalog/sales/saleview.h"
#include "catalog/shifts/cashbook.h"
#include "catalog/shifts/moneyread.h"
#include "catalog/shifts/salereads.h"
#include "sqlitedb/saletotals.h"

namespace catalog {

namespace {

// Status values the list accepts; any other status makes the list fall back. Built once on first
// call. The transparent std::less<> comparator allows lookups without building a new key.
const std::set<std::string, std::less<>>& saleStatusSet() {
  static const std::set<std::string, std::less<>> s = {"open", "completed", "returned", "partial_returned", "layaway", "debt"};
  return s;
}
// Payment types the paymentType filter accepts; any other value makes the list fall back.
const std::set<std::string, std::less<>>& payTypeSet() {
  static const std::set<std::string, std::less<>> s = {"cash", "transfer", "varad_qr", "varad_red", "varad_credit",
                                                       "varad_card", "multi_qr", "halyk", "halyk_qr", "halyk_instalment"};
  return s;
}

// Every DECIMAL member of the rows of a grouped read as decimal text,
// except amount.
void decPayments(json::Array& rows) {
  // Rows that are not maps are left as they are. Only double members change, so strings and
  // integers pass through untouched.
  for (auto& row : rows)
    if (auto* m = row.ifMap())
      for (auto& kv : *m)
        if (kv.K != "amount" && kv.V.isDouble()) kv.V = prismaDec(kv.V.asDouble());
}

// Copies only the listed keys from the matching row. Null is returned when the id is not a
// non-empty string or has no row, so sales without a user or client answer null.
json::Value person(const std::map<std::string, json::Value>& rows, const json::Value& id,
                   std::initializer_list<const char*> keys) {
  if (!id.isString() || id.asString().empty()) return json::Value();
  auto it = rows.find(id.asString());
  if (it == rows.end()) return json::Value();
  json::Map m;
  for (const char* k : keys) m.set(k, it->second[k]);
  return m;
}

}  // namespace

// Parses the query and builds one WHERE clause and its argument list in placeholder order. It
// reads one page of sales, takes the count and net sum, then attaches users, clients, payments and
// counts. An unparseable query or an unknown filter value goes to p.fallback.
void saleList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = listQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  auto param = [&](const char* k) {
    auto it = q->find(k);
    return it == q->end() ? std::string() : it->second;
  };
  // page is raised to at least 1, and limit is capped at 200.
  int64_t page = 1, limit = 50;
  if (auto v = param("page"); !v.empty()) page = std::max<int64_t>(1, std::stoll(v));
  if (auto v = param("limit"); !v.empty()) limit = std::min<int64_t>(200, std::stoll(v));

  // Every condition is appended with " AND ", and its arguments must be pushed in the same order
  // as its ? marks.
  std::string where = "s.branch_id = ?";
  sqlitedb::Args args{u.BranchID};
  auto add = [&](const std::string& cond) { where += " AND " + cond; };
  // status wins over returnable; returnable=true applies only when no status is given.
  if (auto s = param("status"); !s.empty()) {
    if (!saleStatusSet().count(s)) return p.fallback(w, r);
    add("s.status = ?"), args.push_back(s);
  } else if (param("returnable") == "true") {
    add("s.status IN ('completed', 'returned', 'partial_returned')");
  }
  if (auto v = param("userId"); !v.empty()) add("s.user_id = ?"), args.push_back(v);
  // receiptNo and phone match anywhere in the text, e.g. "12" finds receipt "A-0123".
  if (auto v = param("receiptNo"); !v.empty()) add("s.receipt_no LIKE ?"), args.push_back("%" + v + "%");
  if (auto v = param("phone"); !v.empty())
    add("EXISTS (SELECT 1 FROM clients c WHERE c.id = s.client_id AND c.phone LIKE ?)"), args.push_back("%" + v + "%");
  // Only active sale items count, so a sale whose product line was cancelled does not match.
  if (auto v = param("productId"); !v.empty())
    add("EXISTS (SELECT 1 FROM sale_items si WHERE si.sale_id = s.id AND si.product_id = ? AND si.status = 'active')"),
        args.push_back(v);
  // Filters other than the period: the kept day totals cannot answer them.
  bool counted = where.find(" AND ") != std::string::npos;
  // The from date starts at 00:00:00.000 local time and the to date ends at 23:59:59.999. An
  // unreadable date falls back.
  const std::string from = param("from"), to = param("to");
  std::optional<JsTime> a, b;
  if (!from.empty() || !to.empty()) {
    if (!from.empty() && !(a = localDay(from, 0, 0, 0, 0))) return p.fallback(w, r);
    if (!to.empty() && !(b = localDay(to, 23, 59, 59, 999))) return p.fallback(w, r);
    // A completed sale is placed by completed_at, and a sale with no completed_at by created_at.
    // With only from set, A is "s.completed_at >= ?" and B is "s.completed_at IS NULL AND
    // s.created_at >= ?".
    std::string A, B = "s.completed_at IS NULL";
    sqlitedb::Args bounds;
    if (a) A = "s.completed_at >= ?", B += " AND s.created_at >= ?", bounds.push_back(std::chrono::system_clock::time_point(*a));
    if (b) {
      A += std::string(A.empty() ? "" : " AND ") + "s.completed_at <= ?";
      B += " AND s.created_at <= ?";
      bounds.push_back(std::chrono::system_clock::time_point(*b));
    }
    add("((" + A + ") OR (" + B + "))");
    // A and B each take the bounds in the same order, so they are appended twice. With both dates
    // the args are from, to, from, to.
    for (int i = 0; i < 2; ++i) args.insert(args.end(), bounds.begin(), bounds.end());
  }
  // Any condition added after this point grows where past periodEnd, which rules out the kept day
  // totals.
  const size_t periodEnd = where.size();
  for (const char* k : {"minTotal", "maxTotal"})
    if (auto v = param(k); !v.empty()) {
      auto n = jsNumQuery(v);
      if (!n) return p.fallback(w, r);
      // k[1] tells "minTotal" ('i', >=) from "maxTotal" ('a', <=). A value jsNumQuery cannot read
      // falls back.
      add(std::string("s.total_net ") + (k[1] == 'i' ? ">=" : "<=") + " ?"), args.push_back(*n);
    }
  // Only one flag is taken; an unknown value adds no condition.
  const std::string flags = param("flags");
  if (flags == "price") add("s.has_price_change = 1");
  if (flags == "discount") add("s.has_discount_change = 1");
  if (flags == "no_fiscal") add("s.is_fiscalized = 0");
  if (auto v = param("paymentType"); !v.empty()) {
    if (!payTypeSet().count(v)) return p.fallback(w, r);
    add("EXISTS (SELECT 1 FROM sale_payments sp WHERE sp.sale_id = s.id AND sp.payment_type = ?)"), args.push_back(v);
  }
  try {
    // A copy, so args stays free of LIMIT and OFFSET for the count query. Page 3 with limit 50
    // gives OFFSET 100.
    sqlitedb::Args pageArgs = args;
    pageArgs.push_back(limit);
    pageArgs.push_back(limit * (page - 1));
    // s.id breaks ties so paging stays stable when times are equal.
    json::Array rows = decMaps(p.db().queryv(r.ctx,
                                             "SELECT s.* FROM sales s WHERE " + where +
                                                 " ORDER BY s.completed_at DESC, s.created_at DESC, s.id DESC LIMIT ? "
                                                 "OFFSET ?",
                                             pageArgs),
                               saleNumFields());
    int64_t total = 0;
    double sum = 0;
    std::optional<sqlitedb::SaleSum> kept;
    // The stored totals are asked only when the filters are branch and period alone. If saleTotals
    // answers none, the aggregate query runs instead.
    if (!counted && where.size() == periodEnd) {
      using Time = std::chrono::system_clock::time_point;
      kept = sqlitedb::saleTotals(r.ctx, p.db(), u.BranchID, a ? std::optional<Time>(Time(*a)) : std::nullopt,
                                  b ? std::optional<Time>(Time(*b)) : std::nullopt);
    }
    if (kept) {
      total = kept->count, sum = kept->net;
    } else {
      // SUM is NULL when no sale matches, and that is read as 0.
      auto agg = p.db().queryRowv(r.ctx, "SELECT COUNT(*), SUM(s.total_net) FROM sales s WHERE " + where, args);
      total = agg ? (*agg)[0].asInt() : 0;
      sum = agg && !(*agg)[1].isNull() ? (*agg)[1].asDouble() : 0;
    }
    std::vector<std::string> ids, users, clients;
    for (const auto& row : rows) {
      ids.push_back(textOf(row, "id"));
      users.push_back(textOf(row, "userId"));
      clients.push_back(textOf(row, "clientId"));
    }
    // The per-row lookups run in batches over all ids on the page, not as one query per sale.
    auto userRows = byID(r.ctx, p.db(), "users", "id, name", users);
    auto clientRows = byID(r.ctx, p.db(), "clients", "id, name, phone", clients);
    Grouped pays = childRows(r.ctx, p.db(), "sale_payments", "sale_id", ids);
    auto items = countBy(r.ctx, p.db(), "sale_items", "sale_id", ids);
    auto rets = countBy(r.ctx, p.db(), "returns", "sale_id", ids);
    for (auto& row : rows) {
      const std::string id = textOf(row, "id");
      row["user"] = person(userRows, row["userId"], {"id", "name"});
      row["client"] = person(clientRows, row["clientId"], {"id", "name", "phone"});
      json::Array mine;
      // A sale with no payment rows gets an empty list.
      if (auto it = pays.find(id); it != pays.end()) mine = it->second;
      decPayments(mine);
      row["payments"] = std::move(mine);
      // count() is checked first so operator[] does not insert zero entries; a missing id answers
      // 0.
      row["_count"] = json::Map{{"items", items.count(id) ? items[id] : 0}, {"returns", rets.count(id) ? rets[id] : 0}};
    }
    ok(w, 200,
       json::Map{{"items", std::move(rows)}, {"total", total}, {"page", page}, {"limit", limit}, {"sumNet", sum}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// fullSale limits the lookup to the user's branch, so a sale of another branch answers 404. Each
// return gets its items and payments with two further queries, ordered by id.
void saleGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto sale = fullSale(p, r.ctx, r.pathValue("id"), u.BranchID);
    if (!sale) return bad(w, 404, "Чек не найден");
    json::Value s = std::move(*sale);
    const std::string id = textOf(s, "id");
    auto users = byID(r.ctx, p.db(), "users", "id, name", {textOf(s, "userId")});
    s["user"] = person(users, s["userId"], {"id", "name"});
    json::Array returns = decMaps(p.db().query(r.ctx, "SELECT * FROM returns WHERE sale_id = ? ORDER BY id", id), {});
    for (auto& ret : returns) {
      const std::string rid = textOf(ret, "id");
      ret["items"] = decMaps(p.db().query(r.ctx, "SELECT * FROM return_items WHERE return_id = ? ORDER BY id", rid), {});
      ret["payments"] =
          decMaps(p.db().query(r.ctx, "SELECT * FROM return_payments WHERE return_id = ? ORDER BY id", rid), {});
    }
    s["returns"] = std::move(returns);
    // Only the first linked shipment is used. postShipmentLink is {shipment: {...}} when one
    // exists and null when none does.
    auto link = one(r.ctx, p.db(),
                    "SELECT ps.seq, ps.track, ps.status FROM post_shipment_sales l JOIN post_shipments ps ON ps.id = "
                    "l.shipment_id WHERE l.sale_id = ? LIMIT 1",
                    id);
    s["postShipmentLink"] = link ? json::Value(json::Map{{"shipment", std::move(*link)}}) : json::Value();
    ok(w, 200, std::move(s));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

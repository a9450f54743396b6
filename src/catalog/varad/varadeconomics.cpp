// The marketplace economics report and its recalculation.
#include "catalog/varad/varadeconomics.h"

#include <time.h>

#include <cmath>
#include <map>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/exports/exportsources.h"
#include "catalog/exports/xlsxanswer.h"
#include "catalog/exports/xlsxexports.h"
#include "catalog/product/productlist.h"
#include "catalog/product/producttree.h"
#include "catalog/refdata/catalogmisc.h"
#include "catalog/varad/varadorders.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

namespace {

// Checks only the YYYY-MM-DD shape: four digits, a dash, two digits, a dash, two digits.
// "2024-13-45" passes here, so whether the day exists is left to the later jsTime parse in
// econPeriod.
bool ymdShape(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// duration_cast truncates toward zero when EconTime's tick is coarser than JsTime's.
EconTime fromJs(JsTime t) { return EconTime(std::chrono::duration_cast<EconTime::duration>(t.time_since_epoch())); }

// Keeps the input order, so the arguments line up one to one with the placeholders that marks()
// builds for the same vector.
std::vector<sqlitedb::Arg> argsOf(const std::vector<std::string>& v) {
  std::vector<sqlitedb::Arg> a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// Returns null for non-objects as well as for missing keys, so callers can chain lookups through
// payloads of any shape with a single null check.
const json::Value* objMember(const json::Value& v, std::string_view k) { return v.isAnyObject() ? v.get(k) : nullptr; }

// Prefers payload.attributes.creationDate, read as epoch milliseconds with the fraction cut off
// (1234.9 becomes 1234). It falls back to the row's createdAt text when the value is missing, zero
// or NaN.
std::string createdDate(const KOrder& o) {
  const json::Value* attrs = objMember(o.payload, "attributes");
  const json::Value* cd = attrs ? objMember(*attrs, "creationDate") : nullptr;
  const double n = jsNumOf(cd);
  if (n == 0 || std::isnan(n)) return rowText(o.row, "createdAt");
  return jsISO(EconTime(std::chrono::milliseconds(static_cast<int64_t>(std::trunc(n)))));
}

}  // namespace

std::string jsISO(EconTime t) { return mysqldb::JSTime(t); }

// Returns an empty string for unparseable text. Such orders of one assembler then share the key
// "id|" in the per-day counts.
std::string localDayKey(const std::string& text) {
  auto t = parseRFC3339(text);
  return t ? dayLocal(*t) : std::string();
}

// With no bounds given, the period runs from local midnight on the first of the current month up
// to now; if localDay fails, it falls back to now..now. An empty string counts as not given.
// "from" is read as midnight UTC of that day, while "to" is the local 23:59:59.999 of its day. The
// extra jsTime call on "to" rejects days that do not exist. Any bad shape or bad date yields
// nullopt rather than a default.
std::optional<EconPeriod> econPeriod(const std::string& from, const std::string& to, bool fromGiven, bool toGiven) {
  const EconTime now = varadNow();
  const time_t tt = std::chrono::system_clock::to_time_t(now);
  struct tm lt {};
  localtime_r(&tt, &lt);
  char first[16];
  std::snprintf(first, sizeof first, "%04d-%02d-01", lt.tm_year + 1900, lt.tm_mon + 1);
  auto start = localDay(first, 0, 0, 0, 0);
  EconPeriod out{start ? fromJs(*start) : now, now};
  if (fromGiven && !from.empty()) {
    if (!ymdShape(from)) return std::nullopt;
    auto t = jsTime(json::Value(from + "T00:00:00.000Z"));
    if (!t) return std::nullopt;
    out.from = fromJs(*t);
  }
  if (!toGiven || to.empty()) return out;
  if (!ymdShape(to)) return std::nullopt;
  auto end = localDay(to, 23, 59, 59, 999);
  if (!end || !jsTime(json::Value(to + "T00:00:00.000Z"))) return std::nullopt;
  out.to = fromJs(*end);
  return out;
}

// Splits a rounded amount across lines in proportion to their non-negative "total", and the last
// line absorbs the rounding rest. Example: amount 10 over totals 1,1,1 gives 3.33 each, then the
// last becomes 3.33 + round2(10 − 9.99) = 3.34. The result always has one entry per line, all zero
// when there are no lines or the amount is ≤ 0.
std::vector<double> splitByValue(const json::Array& lines, double amountIn) {
  const double amount = round2(amountIn);
  std::vector<double> out(lines.size(), 0);
  if (lines.empty() || amount <= 0) return out;
  double S = 0;
  std::vector<double> weights;
  for (const auto& l : lines) {
    const double w = std::max(0.0, num(member(l, "total")));
    weights.push_back(w);
    S += w;
  }
  const size_t n = lines.size();
  // When every weight is zero, the split is even. For 10 over three lines the share is 3.33 and
  // the last gets round2(10 − 2·3.33) = 3.34.
  if (S <= 0) {
    const double share = round2(amount / static_cast<double>(n));
    for (auto& x : out) x = share;
    out[n - 1] = round2(amount - static_cast<double>(n - 1) * share);
    return out;
  }
  double sum = 0;
  for (size_t j = 0; j < n; ++j) {
    out[j] = round2(weights[j] * amount / S);
    sum += out[j];
  }
  out[n - 1] = round2(out[n - 1] + round2(amount - sum));
  return out;
}

// The assembler's fee is a percent of totalPrice, plus a flat per-parcel sum, plus the per-day sum
// divided among that assembler's orders on the same local day. Example: percent 2, totalPrice
// 1500, per parcel 50, per day 300 with three orders that day gives 30 + 50 + 100 = 180. NaN rates
// count as 0, but a NaN totalPrice is not cleaned.
double assemblyCost(const json::Value& order, const json::Value& user, const std::map<std::string, int64_t>& dayCounts) {
  auto loose = [](const json::Value& v) {
    const double x = num(v);
    return std::isnan(x) ? 0.0 : x;
  };
  const double percent = loose(member(user, "varadPercent"));
  const double perParcel = loose(member(user, "varadPerParcel"));
  const double perDay = loose(member(user, "varadPerAssemblyDay"));
  const double percentPart = round2(num(member(order, "totalPrice")) * percent / 100);
  const double parcelPart = round2(perParcel);
  double dayPart = 0;
  const std::string at = textOf(order, "assembledAt");
  if (perDay > 0 && !at.empty()) {
    auto it = dayCounts.find(textOf(order, "assemblerId") + "|" + localDayKey(at));
    // A missing or zero count is treated as 1, so the division never divides by zero and an
    // uncounted order bears the whole day fee.
    const int64_t c = it == dayCounts.end() || it->second == 0 ? 1 : it->second;
    dayPart = round2(perDay / static_cast<double>(c));
  }
  return round2(dayPart + (percentPart + parcelPart));
}

// Groups report rows by the first ten characters of the ISO text of their "date" (the sale's
// completedAt). Rows whose date is absent or unparseable fall under "1970-01-01". Sums stay
// unrounded until output, and the std::map yields days in ascending key order.
json::Array groupPayouts(const json::Array& rows) {
  struct Day {
    int64_t orders = 0;
    double revenue = 0, commission = 0, delivery = 0;
  };
  std::map<std::string, Day> days;
  for (const auto& r : rows) {
    std::string day = "1970-01-01";
    if (const json::Value d = member(r, "date"); d.isString())
      if (auto t = parseRFC3339(d.asString())) day = jsISO(*t).substr(0, 10);
    Day& x = days[day];
    ++x.orders;
    x.revenue += num(member(r, "revenue"));
    x.commission += num(member(r, "commission"));
    x.delivery += num(member(r, "delivery"));
  }
  json::Array out;
  for (const auto& [day, x] : days)
    out.push_back(json::Map{{"date", day},
                            {"orders", x.orders},
                            {"revenue", round2(x.revenue)},
                            {"commission", round2(x.commission)},
                            {"delivery", round2(x.delivery)},
                            {"net", round2(x.revenue - x.commission - x.delivery)}});
  return out;
}

// Takes at most the 1000 newest varad orders that have a sale, whatever the period. Orders outside
// that window never appear in the report. Under the "created" basis, orders are filtered here by
// createdDate. Under any other basis, the filter is the sale's completed_at in the sales query
// below. An order whose sale is not returned by that query is dropped in the row loop.
json::Value buildVaradEconomics(Products& p, const platform::Context& ctx, const std::string& branch,
                                const EconPeriod& period, const std::string& basis) {
  const auto& db = p.db();
  std::vector<KOrder> orders;
  for (const auto& row : rowsAsMaps(ctx, db,
                                    "SELECT * FROM channel_orders WHERE branch_id = ? AND channel = 'varad' AND sale_id IS "
                                    "NOT NULL ORDER BY created_at DESC, id ASC LIMIT 1000",
                                    branch)) {
    KOrder o = parseOrder(row);
    if (basis == "created") {
      auto t = parseRFC3339(createdDate(o));
      if (!t || *t < period.from || *t > period.to) continue;
    }
    orders.push_back(std::move(o));
  }
  std::map<std::string, json::Value> sales;
  if (!orders.empty()) {
    std::vector<sqlitedb::Arg> args;
    for (const auto& o : orders) args.emplace_back(jsAnyString(member(o.row, "saleId")));
    std::string sql = "SELECT id, receipt_no, user_id, completed_at, status, total_net FROM sales WHERE id IN (" +
                      marks(orders.size()) + ")";
    if (basis != "created") {
      sql += " AND completed_at >= ? AND completed_at <= ?";
      args.emplace_back(mysqldb::DBTime(period.from));
      args.emplace_back(mysqldb::DBTime(period.to));
    }
    // Sales are keyed by the text of their id, the same form jsAnyString gives for an order's
    // saleId, so the lookups in the row loop match.
    for (auto& s : rowsAsMapsv(ctx, db, sql, args)) sales[textOf(s, "id")] = s;
  }
  std::map<std::string, json::Array> lines;
  if (!sales.empty()) {
    std::vector<std::string> ids;
    for (const auto& [id, s] : sales) ids.push_back(id);
    // Each line carries its returned quantity, summed from return_items, and the product's name,
    // category and catalogue key through a LEFT JOIN, so lines of deleted products still appear
    // with null product fields.
    for (auto& l : rowsAsMapsv(ctx, db,
                               "SELECT si.id, si.sale_id, si.qty, si.total, si.cost_in, si.status, si.product_id, p.name "
                               "p_name, p.category_id p_category_id, p.catalog_key p_catalog_key,\n       (SELECT "
                               "COALESCE(SUM(ri.qty), 0) FROM return_items ri WHERE ri.sale_item_id = si.id) returned\n  "
                               "FROM sale_items si LEFT JOIN products p ON p.id = si.product_id WHERE si.sale_id IN (" +
                                   marks(ids.size()) + ") ORDER BY si.id",
                               argsOf(ids)))
      lines[textOf(l, "saleId")].push_back(l);
  }
  std::map<std::string, json::Value> users;
  for (auto& u : rowsAsMaps(ctx, db,
                            "SELECT id, name, varad_percent, varad_per_parcel, varad_per_assembly_day FROM users WHERE "
                            "branch_id = ?",
                            branch))
    users[textOf(u, "id")] = u;
  // Counts only orders in `orders`. Under the "created" basis these are already period-filtered,
  // but under "completed" they include orders whose sale is later dropped, and those still shrink
  // the per-day share.
  std::map<std::string, int64_t> dayCounts;
  for (const auto& o : orders) {
    const std::string a = textOf(o.row, "assemblerId"), at = textOf(o.row, "assembledAt");
    if (!a.empty() && !at.empty()) ++dayCounts[a + "|" + localDayKey(at)];
  }
  const auto t = tree(p);

  json::Array rows;
  for (const auto& o : orders) {
    auto sit = sales.find(jsAnyString(member(o.row, "saleId")));
    if (sit == sales.end()) continue;
    const json::Value& sale = sit->second;
    json::Value econ;
    // Economics stored in the payload win; only when they are absent or falsy are they computed
    // live by orderEconomics.
    if (const json::Value* e = objMember(o.payload, "economics"); e && truthy(*e))
      econ = *e;
    else
      econ = orderEconomics(p, ctx, branch, o);
    const json::Value* dc = objMember(econ, "deliveryCost");
    const json::Value* cp = objMember(econ, "commissionPct");
    // A deliveryCost or commissionPct that is missing or not a number aborts the whole report with
    // ErrUnsupported, not just this row.
    if (!dc || !dc->isNumber() || !cp || !cp->isNumber()) throw ErrUnsupported();
    json::Array items;
    std::vector<double> costIn;
    double returnedValue = 0, cost = 0;
    for (const auto& l : lines[sit->first]) {
      const int64_t qty = asInt(member(l, "qty"));
      // The returned quantity is capped at the sold quantity, so neither returned value nor kept
      // cost can go past the line.
      const int64_t ret = std::min(asInt(member(l, "returned")), qty);
      const json::Value ck = member(l, "pCatalogKey");
      // The category is "grp:<group>" when the product's catalogue key maps to a catalogue group.
      // Otherwise it is the store's own category id, and otherwise null.
      auto g = t->groups.find(ck.isString() ? ck.asString() : std::string());
      const std::string group = g == t->groups.end() ? std::string() : g->second;
      json::Value category;
      if (!group.empty() && truthy(ck))
        category = "grp:" + group;
      else if (truthy(member(l, "pCategoryId")))
        category = member(l, "pCategoryId");
      const double total = num(member(l, "total")), ci = num(member(l, "costIn"));
      // Returned value is the unit price times the returned units: total 300, qty 3, returned 1
      // gives 100. A qty of 0 is skipped to avoid dividing by zero.
      if (qty != 0) returnedValue += total / static_cast<double>(qty) * static_cast<double>(ret);
      cost += static_cast<double>(qty - ret) * ci;
      items.push_back(json::Map{{"categoryId", category},
                                {"name", truthy(member(l, "pName")) ? member(l, "pName") : json::Value("—")},
                                {"productId", member(l, "productId")},
                                {"qty", qty},
                                {"returnedQty", ret},
                                {"total", total}});
    }
    returnedValue = round2(returnedValue);
    // Revenue is the sale's net total less returned value, floored at 0. Commission is then
    // charged on that reduced revenue.
    const double revenue = round2(std::max(0.0, num(member(sale, "totalNet")) - returnedValue));
    const double commission = round2(num(*cp) * revenue / 100);
    cost = round2(cost);
    const std::string st = textOf(sale, "status");
    const bool returned = st == "returned" || st == "partial_returned";
    const std::string assembler = textOf(o.row, "assemblerId");
    double assembly = 0;
    if (auto u = users.find(assembler); !assembler.empty() && u != users.end())
      assembly = assemblyCost(o.row, u->second, dayCounts);
    // The order's assembly fee is spread across its items by their totals. The per-item shares add
    // up exactly to the order's fee.
    const auto shares = splitByValue(items, assembly);
    for (size_t i = 0; i < items.size(); ++i) items[i]["assembly"] = shares[i];
    const double delivery = num(*dc);
    // The payment mode comes from the economics first, then from payload attributes, else null.
    // creditTerm is set only for a nonzero, non-NaN number.
    json::Value mode = member(econ, "paymentMode");
    if (!truthy(mode)) {
      const json::Value* attrs = objMember(o.payload, "attributes");
      const json::Value* pm = attrs ? objMember(*attrs, "paymentMode") : nullptr;
      mode = pm && truthy(*pm) ? *pm : json::Value();
    }
    json::Value creditTerm;
    if (const json::Value* attrs = objMember(o.payload, "attributes"))
      if (const json::Value* ct = objMember(*attrs, "creditTerm")) {
        const double n = jsNumOf(*ct);
        if (n != 0 && !std::isnan(n)) creditTerm = n;
      }
    const std::string soldById = jsAnyString(member(sale, "userId"));
    auto seller = users.find(soldById);
    auto asm_ = users.find(assembler);
    // Margin subtracts commission, delivery, purchase cost and assembly fee from revenue. Delivery
    // is charged even on returned orders.
    const double margin = round2(revenue - commission - delivery - cost - assembly);
    rows.push_back(json::Map{
        {"assembledBy", !assembler.empty() && asm_ != users.end() ? member(asm_->second, "name") : json::Value()},
        {"assembledById", truthy(member(o.row, "assemblerId")) ? member(o.row, "assemblerId") : json::Value()},
        {"assembly", assembly},
        {"commission", commission},
        {"commissionPct", *cp},
        {"cost", cost},
        {"createdDate", createdDate(o)},
        {"creditTerm", creditTerm},
        {"date", member(sale, "completedAt")},
        {"delivery", *dc},
        {"fullyReturned", returned && revenue <= 0},
        {"items", std::move(items)},
        {"margin", margin},
        {"orderCode", member(o.row, "externalOrderId")},
        {"paymentMode", mode},
        {"receiptNo", member(sale, "receiptNo")},
        {"returned", returned},
        {"revenue", revenue},
        {"saleId", member(sale, "id")},
        {"soldBy", seller != users.end() ? member(seller->second, "name") : json::Value()},
        {"soldById", member(sale, "userId")},
        {"state", member(o.row, "varadState")}});
  }
  // Totals.
  int64_t kept = 0, back = 0;
  // "orders" counts only rows not returned, while the six money sums run over every row, returned
  // ones included. deliveryReturned isolates the delivery spent on returned rows.
  double sums[6] = {0, 0, 0, 0, 0, 0}, deliveryReturned = 0;
  const char* keys[6] = {"revenue", "commission", "delivery", "cost", "assembly", "margin"};
  for (const auto& r : rows) {
    const bool ret = member(r, "returned").asBool();
    ret ? ++back : ++kept;
    for (int i = 0; i < 6; ++i) sums[i] += num(member(r, keys[i]));
    if (ret) deliveryReturned += num(member(r, "delivery"));
  }
  json::Map totals{{"orders", kept}, {"returned", back}, {"deliveryReturned", round2(deliveryReturned)}};
  for (int i = 0; i < 6; ++i) totals.set(keys[i], round2(sums[i]));
  // Categories: catalogue groups in Russian order, then the store's own.
  std::vector<std::string> groupIds, groupNames, ownIds;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    const json::Value items = member(r, "items");
    for (const auto& l : items.asArray()) {
      const json::Value c = member(l, "categoryId");
      // Each category id is taken once, at its first appearance. Empty and non-string ids are
      // skipped.
      if (!c.isString() || c.asString().empty() || !seen.insert(c.asString()).second) continue;
      if (startsWith(c.asString(), "grp:")) {
        groupIds.push_back(c.asString());
        groupNames.push_back(c.asString().substr(4));
      } else {
        ownIds.push_back(c.asString());
      }
    }
  }
  json::Array categories;
  // localeOrder yields indices into groupNames in Russian collation order. groupIds is indexed
  // with them because both vectors were filled in step.
  for (size_t i : localeOrder(p, ctx, groupNames, "ru"))
    categories.push_back(json::Map{{"id", groupIds[i]}, {"name", groupNames[i]}});
  // The store's own categories are looked up by id and follow the groups, ordered by name, then
  // id. Ids with no categories row drop out.
  if (!ownIds.empty())
    for (auto& c : rowsAsMapsv(ctx, db,
                               "SELECT id, name FROM categories WHERE id IN (" + marks(ownIds.size()) +
                                   ") ORDER BY name ASC, id ASC",
                               argsOf(ownIds)))
      categories.push_back(json::Map{{"id", member(c, "id")}, {"name", member(c, "name")}});
  json::Array payouts = groupPayouts(rows);
  // The payouts total sums the already rounded daily nets, so it can differ by cents from
  // totals.margin's basis.
  double net = 0;
  for (const auto& d : payouts) net += num(member(d, "net"));
  return json::Map{{"rows", std::move(rows)},
                   {"totals", std::move(totals)},
                   {"categories", std::move(categories)},
                   {"payouts", std::move(payouts)},
                   {"payoutsTotal", json::Map{{"net", round2(net)}}}};
}

namespace {

// The presence of a key, not its value, marks a bound as given. econPeriod still treats an empty
// value as absent.
std::optional<EconPeriod> periodOfQuery(const QueryValues& q) {
  auto f = q.find("from"), t = q.find("to");
  return econPeriod(f == q.end() ? "" : f->second, t == q.end() ? "" : t->second, f != q.end(), t != q.end());
}

// The economics as the spreadsheet export reads them.
class EconSource : public VaradEconomics {
 public:
  // Adapts the report to the interface the spreadsheet export calls, so the export and the JSON
  // endpoint share one period parser and one report builder.
  std::optional<Period> period(const std::map<std::string, std::string>& q) override {
    auto p = periodOfQuery(q);
    if (!p) return std::nullopt;
    return Period{p->from, p->to};
  }
  json::Value report(Products& p, const platform::Context& ctx, const std::string& branch, const Period& period,
                     const std::string& dateBy) override {
    return buildVaradEconomics(p, ctx, branch, EconPeriod{period.from, period.to}, dateBy);
  }
  json::Array payouts(const json::Array& rows) override { return groupPayouts(rows); }
  void fail(Products& p, net::ResponseWriter& w, net::Request& r, const std::exception& e, int status) override {
    varadFail(p, w, r, nullptr, e, status);
  }
};

}  // namespace

// A query string that fails to parse, or a bad period, falls through to toLegacy. Any dateBy other
// than "created" means "completed". The resolved bounds are echoed back as ISO text.
void varadEconomics(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return toLegacy(p, w, r, std::string());
  auto period = periodOfQuery(*q);
  if (!period) return toLegacy(p, w, r, std::string());
  auto d = q->find("dateBy");
  const std::string basis = d != q->end() && d->second == "created" ? "created" : "completed";
  json::Value report;
  try {
    report = buildVaradEconomics(p, r.ctx, u.BranchID, *period, basis);
  } catch (const std::exception& e) {
    return varadFail(p, w, r, nullptr, e, 500);
  }
  report["from"] = jsISO(period->from);
  report["to"] = jsISO(period->to);
  ok(w, 200, std::move(report), "OK");
}

// With a "saleIds" array, only those sales' orders are recalculated. Falsy entries are skipped, a
// non-string entry sends the request to toLegacy, and ids past the first 1000 are silently
// ignored. Without the array, the scope is sales completed within the body's from/to period.
void varadEconomicsReapply(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value body = b.obj.isAnyObject() ? b.obj : json::Value(json::Map{});
  const json::Value* idsIn = body.get("saleIds");
  const bool selected = idsIn && idsIn->isArray();
  std::vector<std::string> ids;
  if (selected)
    for (const auto& v : idsIn->asArray()) {
      if (!truthy(v)) continue;
      if (!v.isString()) return toLegacy(p, w, r, b.raw);
      if (ids.size() < 1000) ids.push_back(v.asString());
    }
  try {
    const VaradPcts pcts = varadPcts(p, r.ctx, u.BranchID);
    std::string sql = "SELECT * FROM channel_orders WHERE branch_id = ? AND channel = 'varad'";
    std::vector<sqlitedb::Arg> args{sqlitedb::Arg(u.BranchID)};
    if (selected && !ids.empty()) {
      sql += " AND sale_id IN (" + marks(ids.size()) + ")";
      for (const auto& id : ids) args.emplace_back(id);
    } else if (selected) {
      // An explicitly empty selection must match nothing, so the query is forced empty rather than
      // falling back to all orders.
      sql += " AND 1 = 0";
    } else {
      sql += " AND sale_id IS NOT NULL";
    }
    sql += " ORDER BY created_at DESC, id ASC LIMIT 1000";
    json::Array rows = rowsAsMapsv(r.ctx, p.db(), sql, args);
    if (!selected) {
      const json::Value* f = body.get("from");
      const json::Value* t = body.get("to");
      // Bounds are checked only after the orders query, and only in period scope. A truthy
      // non-string "from" or "to" goes to toLegacy.
      if ((f && truthy(*f) && !f->isString()) || (t && truthy(*t) && !t->isString())) return toLegacy(p, w, r, b.raw);
      auto period = econPeriod(f && f->isString() ? f->asString() : "", t && t->isString() ? t->asString() : "",
                               f && truthy(*f), t && truthy(*t));
      if (!period) return toLegacy(p, w, r, b.raw);
      // Keeps only orders whose sale completed inside the period. Orders fall out both when the
      // sale is out of range and when the sale row is missing.
      if (!rows.empty()) {
        std::vector<sqlitedb::Arg> sa;
        for (const auto& row : rows) sa.emplace_back(jsAnyString(member(row, "saleId")));
        sa.emplace_back(mysqldb::DBTime(period->from));
        sa.emplace_back(mysqldb::DBTime(period->to));
        std::set<std::string> in;
        for (const auto& s : p.db().queryv(r.ctx,
                                           "SELECT id FROM sales WHERE id IN (" + marks(rows.size()) +
                                               ") AND completed_at >= ? AND completed_at <= ?",
                                           sa))
          in.insert(s[0].asText());
        json::Array keptRows;
        for (auto& row : rows)
          if (in.count(jsAnyString(member(row, "saleId")))) keptRows.push_back(std::move(row));
        rows = std::move(keptRows);
      }
    }
    // All economics are computed before any write, with one set of percentages read once, so every
    // order in the run uses the same rates.
    std::vector<std::pair<std::string, json::Value>> prepared;
    for (const auto& row : rows) {
      const KOrder o = parseOrder(row);
      prepared.emplace_back(rowText(o.row, "id"), orderEconomics(p, r.ctx, u.BranchID, o, pcts));
    }
    // Each order's payload is read again when it is written and only its
    // economics change, so what another writer stored meanwhile stays.
    int64_t updated = 0;
    for (const auto& [id, econ] : prepared) {
      // Each order is written in its own transaction. A non-object payload throws ErrUnsupported,
      // which leaves the earlier orders already committed and answers through toLegacy. A row
      // deleted meanwhile is skipped without being counted.
      inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
        auto cur = tx.queryRow(r.ctx, "SELECT payload FROM channel_orders WHERE id = ?", id);
        if (!cur) return;
        json::Value payload = (*cur)[0].isNull() ? json::Value() : json::tryParse((*cur)[0].asText()).value_or(json::Value());
        if (!payload.isAnyObject()) throw ErrUnsupported();
        tx.exec(r.ctx, "UPDATE channel_orders SET payload = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                jsonArg(withKey(std::move(payload), "economics", econ)), id);
        ++updated;
      });
    }
    // The audit records the count, the scope and the rates applied, even when nothing was updated.
    audit(p, r.ctx, "varad.economics_reapply", "", "", u,
          json::Value(json::Map{{"updated", updated},
                                {"scope", selected ? "selected" : "period"},
                                {"basePct", pcts.base},
                                {"creditPct", pcts.credit}}));
    // The user message states the count and the base percent, and adds the credit percent only
    // when it is nonzero.
    std::string msg = "Заказов для пересчёта не нашлось";
    if (updated > 0) {
      msg = "Пересчитано заказов: " + std::to_string(updated) + " (комиссия " + jsNumStr(pcts.base) + "%";
      if (pcts.credit != 0) msg += " + рассрочка " + jsNumStr(pcts.credit) + "%";
      msg += ")";
    }
    ok(w, 200, json::Map{{"basePct", pcts.base}, {"creditPct", pcts.credit}, {"updated", updated}}, msg);
  } catch (const ErrUnsupported&) {
    toLegacy(p, w, r, b.raw);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Claims exactly the two economics routes registered below.
bool OwnsVaradEconomics(const net::Request& r) {
  return requestIn(r, {"GET /api/integrations/varad/economics", "POST /api/integrations/varad/economics/reapply"});
}

// Registers the export source before the handlers. Viewing needs reports.view, while
// recalculating, which rewrites stored payloads, needs settings.edit.
void routeVaradEconomics(Products& p) {
  exportSources(p).economics = std::make_shared<EconSource>();
  p.mux->handle("GET /api/integrations/varad/economics", auth(p, "reports.view", varadEconomics));
  p.mux->handle("POST /api/integrations/varad/economics/reapply", auth(p, "settings.edit", varadEconomicsReapply));
}

}  // namespace catalog

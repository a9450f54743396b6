// The product report and the staff report.
#include <algorithm>
#include <cmath>
#include <map>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/reports/reportrange.h"
#include "catalog/reports/reports.h"

namespace catalog {

namespace {

// Shared condition on the sale aliased s, with three placeholders in the order branch, from, to;
// sales with full or partial returns still count, dated by their completion.
constexpr const char* kPeriodSales =
    "s.branch_id = ? AND s.status IN ('completed', 'returned', 'partial_returned') AND s.completed_at >= ? AND "
    "s.completed_at <= ?";

}  // namespace

void reportProducts(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  ReportQuery rq = reportQuery(p, w, r);
  if (!rq.ok) return;
  const int64_t days = periodDays(rq.from, rq.to);
  // The order must match the placeholders of kPeriodSales.
  const sqlitedb::Arg a[] = {u.BranchID, rq.from, rq.to};
  const std::span<const sqlitedb::Arg> args(a, 3);
  try {
    struct Sold {
      json::Map m;
      double qty = 0;
      double revenue = 0;
    };
    std::vector<Sold> rows;
    // One row per product: net quantity and net revenue after returns, and the cost of the net
    // quantity priced by the item's cost_in, else the product's price_in, else 0. The subquery
    // sums return items per sale item first, so several returns of one line do not multiply its
    // rows.
    for (const auto& row : p.db().queryv(
             r.ctx,
             std::string("SELECT pr.id, pr.name, pr.qty, SUM(si.qty - COALESCE(rt.rq, 0)), SUM(si.total - "
                         "COALESCE(rt.rt, 0)), SUM(COALESCE(si.cost_in, pr.price_in, 0) * (si.qty - COALESCE(rt.rq, "
                         "0))) FROM sale_items si JOIN sales s ON s.id = si.sale_id JOIN products pr ON pr.id = "
                         "si.product_id LEFT JOIN (SELECT sale_item_id, SUM(qty) AS rq, SUM(total) AS rt FROM "
                         "return_items GROUP BY sale_item_id) rt ON rt.sale_item_id = si.id WHERE si.status = 'active' "
                         "AND ") +
                 kPeriodSales + " GROUP BY pr.id, pr.name, pr.qty ORDER BY pr.id",
             args)) {
      const double qty = row[3].asDouble();
      const double revenue = round2(row[4].asDouble());
      const int64_t stock = row[2].asInt();
      json::Map m;
      if (qty > 0) {
        // Days of stock at the period's daily rate: stock 30 with 20 sold over 10 days is 2 per
        // day, giving 15. A net quantity of 0 or less, as when everything was returned, gives null
        // instead of a division by zero.
        const double left = jsRound(static_cast<double>(stock) / (qty / static_cast<double>(days)));
        m.set("daysLeft", left);
      } else {
        m.set("daysLeft", json::Value());
      }
      m.set("id", row[0].asText());
      m.set("name", row[1].isNull() ? json::Value() : json::Value(row[1].asText()));
      m.set("perDay", round2(qty / static_cast<double>(days)));
      // Profit uses the unrounded revenue of the row, not the rounded value stored above.
      m.set("profit", round2(row[4].asDouble() - row[5].asDouble()));
      m.set("qtySold", qty);
      m.set("revenue", revenue);
      m.set("stock", stock);
      rows.push_back(Sold{std::move(m), qty, revenue});
    }
    // Ranks pointers into rows, which is not changed afterwards, by key from highest; stable_sort
    // keeps ties in the product id order of the query, and only the first ten are kept.
    auto top = [&](auto key) {
      std::vector<const Sold*> v;
      for (const auto& s : rows) v.push_back(&s);
      std::stable_sort(v.begin(), v.end(), [&](const Sold* x, const Sold* y) { return key(*x) > key(*y); });
      json::Array out;
      for (size_t i = 0; i < v.size() && i < 10; ++i) out.push_back(v[i]->m);
      return out;
    };
    json::Array byQty = top([](const Sold& s) { return s.qty; });
    json::Array byRevenue = top([](const Sold& s) { return s.revenue; });
    const std::string unsold =
        std::string("FROM products pr WHERE pr.branch_id = ? AND pr.is_active = 1 AND pr.id NOT IN (SELECT "
                    "si.product_id FROM sale_items si JOIN sales s ON s.id = si.sale_id WHERE si.status = 'active' AND "
                    "si.product_id IS NOT NULL AND ") +
        kPeriodSales + ")";
    // Four arguments: pr.branch_id first, then the three of kPeriodSales inside the subquery.
    const sqlitedb::Arg b[] = {u.BranchID, u.BranchID, rq.from, rq.to};
    const std::span<const sqlitedb::Arg> bargs(b, 4);
    json::Array notSold =
        rowsAsMapsv(r.ctx, p.db(), "SELECT pr.id, pr.name, pr.qty " + unsold + " ORDER BY pr.name, pr.id LIMIT 500",
                    bargs);
    // The count uses the same condition without LIMIT, so notSoldTotal can exceed the 500 listed
    // rows.
    const int64_t notSoldTotal = scanRow(r.ctx, p.db(), "SELECT COUNT(*) " + unsold, bargs)[0].asInt();
    ok(w, 200,
       json::Map{{"days", days},
                 {"notSold", std::move(notSold)},
                 {"notSoldTotal", notSoldTotal},
                 {"range", rangeOut(rq.from, rq.to)},
                 {"topByQty", std::move(byQty)},
                 {"topByRevenue", std::move(byRevenue)},
                 {"totalSoldProducts", static_cast<int64_t>(rows.size())}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void reportStaff(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  ReportQuery rq = reportQuery(p, w, r);
  if (!rq.ok) return;
  const sqlitedb::Arg a[] = {u.BranchID, rq.from, rq.to};
  const std::span<const sqlitedb::Arg> args(a, 3);
  try {
    struct Person {
      json::Map m;
      int64_t count = 0;
      double revenue = 0;
      double returns = 0;
      bool hasReturns = false;
    };
    std::vector<Person> people;
    // Maps a user id to its position in people, so returns can be charged to the seller.
    std::map<std::string, size_t> index;
    for (const auto& row : p.db().queryv(r.ctx,
                                         std::string("SELECT us.id, us.name, us.role, COUNT(*), "
                                                     "COALESCE(SUM(s.total_net), 0) FROM sales s JOIN users us ON us.id "
                                                     "= s.user_id WHERE ") +
                                             kPeriodSales + " GROUP BY us.id, us.name, us.role ORDER BY us.id",
                                         args)) {
      Person pr;
      pr.count = row[3].asInt();
      pr.revenue = row[4].asDouble();
      pr.m.set("id", row[0].asText());
      pr.m.set("name", row[1].isNull() ? json::Value() : json::Value(row[1].asText()));
      pr.m.set("role", row[2].isNull() ? json::Value() : json::Value(row[2].asText()));
      pr.m.set("count", pr.count);
      index[row[0].asText()] = people.size();
      people.push_back(std::move(pr));
    }
    // Returns are chosen by their own date and branch, not by the sale's completion date, and
    // charged to the user of the original sale; sellers without sales in the period are skipped.
    for (const auto& row : p.db().queryv(r.ctx,
                                         "SELECT r.total_return, s.user_id FROM returns r JOIN sales s ON s.id = "
                                         "r.sale_id WHERE r.branch_id = ? AND r.created_at >= ? AND r.created_at <= ? "
                                         "ORDER BY r.id",
                                         args)) {
      auto it = index.find(row[1].asText());
      if (it == index.end()) continue;
      Person& pr = people[it->second];
      const double t = row[0].asDouble();
      // Example: 4 checks totalling 1000 and a return of 200 give revenue 800 and avgCheck 200;
      // the check count is not reduced.
      pr.revenue -= t;
      pr.returns = round2(pr.returns + t);
      pr.hasReturns = true;
    }
    for (auto& pr : people) {
      pr.m.set("revenue", round2(pr.revenue));
      pr.m.set("avgCheck", pr.count > 0 ? round2(pr.revenue / static_cast<double>(pr.count)) : 0.0);
      // "returns" appears only for sellers with at least one return in the period.
      if (pr.hasReturns) pr.m.set("returns", pr.returns);
    }
    // Highest rounded net revenue first; stable, so equal revenues keep the user id order of the
    // query.
    std::stable_sort(people.begin(), people.end(),
                     [](const Person& x, const Person& y) { return round2(x.revenue) > round2(y.revenue); });
    json::Array staff;
    for (auto& pr : people) staff.push_back(std::move(pr.m));
    ok(w, 200, json::Map{{"range", rangeOut(rq.from, rq.to)}, {"staff", std::move(staff)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

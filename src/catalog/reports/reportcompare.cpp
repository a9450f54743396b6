// The comparison report, the cash-flow report and the change percentage.
#include <cmath>
#include <map>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/product/productlist.h"
#include "catalog/reports/reportrange.h"
#include "catalog/reports/reports.h"

namespace catalog {

// Change of current against previous in percent, rounded to two places, dividing by the absolute
// previous value: 150 after 100 gives 50, and 80 after -100 gives 180. A previous value of 0 gives
// 100 when current is positive and 0 otherwise.
double changePercent(double current, double previous) {
  if (previous != 0 || std::isnan(previous)) return round2((current - previous) / std::fabs(previous) * 100);
  return current > 0 ? 100.0 : 0.0;
}

void reportComparison(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  // bounds[0] and bounds[1] are period 1, bounds[2] and bounds[3] period 2; a missing or
  // unreadable date in any of the four keys hands the request to the fallback without writing.
  RTime bounds[4];
  const char* keys[4] = {"from1", "to1", "from2", "to2"};
  for (int i = 0; i < 4; ++i) {
    auto it = q->find(keys[i]);
    auto d = it == q->end() ? std::nullopt : readYMD(it->second);
    if (!d) return p.fallback(w, r);
    // Even indexes are day starts (00:00:00.000) and odd ones day ends (23:59:59.999), so each
    // period includes both of its dates.
    bounds[i] = i % 2 == 0 ? localAt(d->year, d->month, d->day) : localAt(d->year, d->month, d->day, 23, 59, 59, 999);
  }
  try {
    SalesSummary s1 = salesSummaryCh(p, r.ctx, u.BranchID, bounds[0], bounds[1], "hall");
    SalesSummary s2 = salesSummaryCh(p, r.ctx, u.BranchID, bounds[2], bounds[3], "hall");
    // The range echoes the query texts as given, not the resolved instants.
    s1.summary.set("range", json::Map{{"from", (*q)["from1"]}, {"to", (*q)["to1"]}});
    s2.summary.set("range", json::Map{{"from", (*q)["from2"]}, {"to", (*q)["to2"]}});
    json::Map change;
    // Period 1 is measured against period 2, so a rise from period 2 to period 1 is positive;
    // every key listed here is set by salesSummaryCh.
    for (const char* k : {"net", "profit", "margin", "checksCount", "avgCheck", "returnsTotal"})
      change.set(k, changePercent(s1.summary.get(k)->asDouble(), s2.summary.get(k)->asDouble()));
    ok(w, 200,
       json::Map{{"changePercent", std::move(change)},
                 {"period1", std::move(s1.summary)},
                 {"period2", std::move(s2.summary)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void reportCashFlow(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  ReportQuery rq = reportQuery(p, w, r);
  if (!rq.ok) return;
  try {
    // Keys are "direction:type" and std::map keeps them in ascending order in the answer; a
    // direction other than "in" or "out" still appears here but adds to neither total.
    std::map<std::string, double> byType;
    double in = 0, out = 0;
    for (const auto& row : p.db().query(r.ctx,
                                        "SELECT direction, type, amount FROM cash_book WHERE branch_id = ? AND "
                                        "created_at >= ? AND created_at <= ? ORDER BY created_at, id",
                                        u.BranchID, rq.from, rq.to)) {
      const std::string dir = row[0].asText();
      const double amount = row[2].asDouble();
      byType[dir + ":" + row[1].asText()] += amount;
      if (dir == "in") in += amount;
      if (dir == "out") out += amount;
    }
    json::Map types;
    for (const auto& [k, v] : byType) types.set(k, round2(v));
    ok(w, 200,
       json::Map{{"byType", std::move(types)},
                 {"net", round2(in - out)},
                 {"range", rangeOut(rq.from, rq.to)},
                 {"totalIn", round2(in)},
                 {"totalOut", round2(out)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

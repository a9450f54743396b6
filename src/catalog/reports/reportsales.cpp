// The sales report and the daily report.
#include <algorithm>
#include <map>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/reports/reportrange.h"
#include "catalog/reports/reports.h"

namespace catalog {

namespace {

// Shared period filter. Its three placeholders take branch, from and to in that order. Both bounds
// are inclusive, and returned and partly returned sales still count by their completed_at.
constexpr const char* kPeriodSales =
    "s.branch_id = ? AND s.status IN ('completed', 'returned', 'partial_returned') AND s.completed_at >= ? AND "
    "s.completed_at <= ?";

}  // namespace

// Builds the answer from salesSummaryCh plus one pass over the period's sales, which fills both a
// per-day sum and a per-device tally. When rq.ok is false, reportQuery has already answered.
void reportSales(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  ReportQuery rq = reportQuery(p, w, r);
  if (!rq.ok) return;
  try {
    SalesSummary sum = salesSummaryCh(p, r.ctx, u.BranchID, rq.from, rq.to, "hall");
    std::map<std::string, double> byDay;
    struct Dev {
      int64_t count = 0;
      double total = 0;
    };
    std::map<std::string, Dev> devs;
    std::vector<std::string> order;
    // The device name is the sale's own device_name unless it is empty. Next comes the POS
    // session's name, but only when that session is a phone. Otherwise it is an empty string,
    // which puts all unnamed sales under one entry.
    for (const auto& row : p.db().query(r.ctx,
                                        std::string("SELECT s.completed_at, s.total_net, COALESCE(NULLIF(s.device_name, "
                                                    "''), CASE WHEN ps.is_phone = 1 THEN ps.device_name END, '') FROM "
                                                    "sales s LEFT JOIN pos_sessions ps ON ps.id = s.pos_session_id WHERE ") +
                                            kPeriodSales + " ORDER BY s.id",
                                        u.BranchID, rq.from, rq.to)) {
      const double net = row[1].asDouble();
      // A row with no completed time still counts for its device but for no day. Days are local
      // dates, and std::map keeps them ascending; their sums go out unrounded.
      if (auto t = row[0].time()) byDay[localYMD(*t)] += net;
      const std::string name = row[2].asText();
      // try_emplace tells a first sighting apart, so order lists devices by their first sale in id
      // order.
      auto [it, fresh] = devs.try_emplace(name);
      if (fresh) order.push_back(name);
      it->second.count += 1;
      it->second.total += net;
    }
    // stable_sort keeps first-seen order among equal totals. For example, A 50, B 80 and C 50,
    // seen in that order, come out as B, A, C.
    std::stable_sort(order.begin(), order.end(),
                     [&](const std::string& a, const std::string& b) { return devs[a].total > devs[b].total; });
    json::Array byDevice;
    for (const auto& n : order)
      byDevice.push_back(json::Map{{"count", devs[n].count}, {"name", n}, {"total", round2(devs[n].total)}});
    json::Map days;
    for (const auto& [d, v] : byDay) days.set(d, v);
    ok(w, 200,
       json::Map{{"byDay", std::move(days)},
                 {"byDevice", std::move(byDevice)},
                 {"range", rangeOut(rq.from, rq.to)},
                 {"summary", std::move(sum.summary)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Combines the sales summary, fixed expenses, cash-book sums, encashments, a per-cashier tally and
// four flag counts, all over the same branch and range.
void reportDaily(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  ReportQuery rq = reportQuery(p, w, r);
  if (!rq.ok) return;
  try {
    SalesSummary sum = salesSummaryCh(p, r.ctx, u.BranchID, rq.from, rq.to, "hall");
    FixedExpenses fx = fixedExpenses(p, r.ctx, u.BranchID, rq.from, rq.to);
    // One argument array serves the three scalar queries and the sales query, since each has
    // branch, from and to placeholders in that order.
    const sqlitedb::Arg a[] = {u.BranchID, rq.from, rq.to};
    const std::span<const sqlitedb::Arg> args(a, 3);
    // COALESCE makes an empty period sum to 0 rather than NULL, so asDouble always reads a number.
    const double in = scanRow(r.ctx, p.db(),
                              "SELECT COALESCE(SUM(amount), 0) FROM cash_book WHERE branch_id = ? AND created_at >= ? "
                              "AND created_at <= ? AND direction = 'in'",
                              args)[0]
                          .asDouble();
    const double out = scanRow(r.ctx, p.db(),
                               "SELECT COALESCE(SUM(amount), 0) FROM cash_book WHERE branch_id = ? AND created_at >= ? "
                               "AND created_at <= ? AND direction = 'out'",
                               args)[0]
                           .asDouble();
    const double enc = scanRow(r.ctx, p.db(),
                               "SELECT COALESCE(SUM(amount_taken), 0) FROM encashments WHERE branch_id = ? AND "
                               "created_at >= ? AND created_at <= ?",
                               args)[0]
                           .asDouble();
    struct Cashier {
      std::string name;
      int64_t count = 0;
      double total = 0;
    };
    std::map<std::string, Cashier> cashiers;
    std::vector<std::string> order;
    // notFiscal counts sales whose is_fiscalized is false; the other three count sales where their
    // flag is set.
    int64_t price = 0, discount = 0, notFiscal = 0, noTerminal = 0;
    for (const auto& row : p.db().queryv(r.ctx,
                                         std::string("SELECT s.user_id, us.name, s.total_net, s.has_price_change, "
                                                     "s.has_discount_change, s.is_fiscalized, "
                                                     "s.closed_without_terminal FROM sales s LEFT JOIN users us ON us.id "
                                                     "= s.user_id WHERE ") +
                                             kPeriodSales + " ORDER BY s.id",
                                         args)) {
      const std::string uid = row[0].asText();
      // Cashiers are keyed by user id and take their name from their first sale. They keep
      // first-seen order and, unlike devices, are not sorted.
      auto [it, fresh] = cashiers.try_emplace(uid);
      if (fresh) {
        order.push_back(uid);
        it->second.name = row[1].asText();
      }
      it->second.count += 1;
      it->second.total += row[2].asDouble();
      if (row[3].asBool()) ++price;
      if (row[4].asBool()) ++discount;
      if (!row[5].asBool()) ++notFiscal;
      if (row[6].asBool()) ++noTerminal;
    }
    json::Array list;
    for (const auto& id : order) {
      const Cashier& c = cashiers[id];
      list.push_back(json::Map{{"count", c.count}, {"name", c.name}, {"total", round2(c.total)}});
    }
    // The summary must hold profit, since get's result is dereferenced. netProfit is that profit
    // minus the fixed expenses total, e.g. 1000 − 250 = 750.
    const double profit = (*sum.summary.get("profit")).asDouble();
    // The balance is in minus out only. Encashments are reported beside it and not subtracted, so
    // in 500 and out 120 give 380 whatever was taken.
    ok(w, 200,
       json::Map{{"cash", json::Map{{"balance", round2(in - out)},
                                    {"encashment", round2(enc)},
                                    {"in", round2(in)},
                                    {"out", round2(out)}}},
                 {"cashiers", std::move(list)},
                 {"fixedExpenses", std::move(fx.summary)},
                 {"flags", json::Map{{"closedWithoutTerminal", noTerminal},
                                     {"discountChanged", discount},
                                     {"notFiscalized", notFiscal},
                                     {"priceChanged", price}}},
                 {"netProfit", round2(profit - fx.total)},
                 {"range", rangeOut(rq.from, rq.to)},
                 {"sales", std::move(sum.summary)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

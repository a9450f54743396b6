// Report periods, the request front of the period reports, and the shared
// summary queries.
#include "catalog/reports/reportrange.h"

#include <cmath>
#include <ctime>
#include <fmt/format.h>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/product/productlist.h"
#include "mysqldb/ids.h"

namespace catalog {

using namespace std::chrono;

// Broken down in the process's local time zone.
LocalDate localDate(RTime t) {
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return LocalDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

int localHour(RTime t) {
  // Floors to whole seconds first, so the hour is that of the second containing t.
  const std::time_t tt = system_clock::to_time_t(floor<seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_hour;
}

std::string localYMD(RTime t) {
  const std::time_t tt = system_clock::to_time_t(floor<seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// tm_isdst -1 lets mktime decide whether daylight saving applies, and mktime normalizes
// out-of-range fields, so (2024, 3, 0) is 29 Feb 2024. The milliseconds are added after the
// conversion.
RTime localAt(int year, int month, int day, int hour, int minute, int second, int ms) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t tt = std::mktime(&tm);
  return system_clock::from_time_t(tt) + milliseconds(ms);
}

std::optional<LocalDate> readYMD(std::string_view s) {
  // Exactly ten characters with dashes at 4 and 7 and digits elsewhere; ymd.ok() then rejects
  // dates that do not exist, such as 2023-02-30 or month 13.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  auto n = [&](size_t a, size_t len) {
    int v = 0;
    for (size_t i = a; i < a + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  LocalDate d{n(0, 4), n(5, 2), n(8, 2)};
  const year_month_day ymd{year{d.year}, month{static_cast<unsigned>(d.month)}, day{static_cast<unsigned>(d.day)}};
  if (!ymd.ok()) return std::nullopt;
  return d;
}

namespace {

RTime dayStart(const LocalDate& d) { return localAt(d.year, d.month, d.day); }
RTime dayEnd(const LocalDate& d) { return localAt(d.year, d.month, d.day, 23, 59, 59, 999); }

// A "from" or "to" value: at least 10 characters, no "T", a calendar date
// in the first ten.
std::optional<LocalDate> readBound(const std::string& v) {
  // Longer texts are read by their first ten characters only, so "2024-05-01 10:00" is 1 May,
  // while any "T" rejects the value.
  if (v.find('T') != std::string::npos || v.size() < 10) return std::nullopt;
  return readYMD(std::string_view(v).substr(0, 10));
}

const std::string& value(const ReportValues& q, const char* k) {
  // Missing keys read as this empty text, which callers treat as absent; the static keeps the
  // returned reference valid.
  static const std::string none;
  auto it = q.find(k);
  return it == q.end() ? none : it->second;
}

}  // namespace

ReportRange resolveRange(const ReportValues& q, RTime now) {
  const LocalDate today = localDate(now);
  ReportRange r{dayStart(today), dayEnd(today), false};
  const std::string& from = value(q, "from");
  const std::string& to = value(q, "to");
  // Explicit dates take precedence over period. A bound that is not given keeps today's value, so
  // from=2024-05-01 alone runs to the end of today; an unreadable bound gives today's bounds with
  // ok false.
  if (!from.empty() || !to.empty()) {
    if (!from.empty()) {
      auto d = readBound(from);
      if (!d) return ReportRange{dayStart(today), dayEnd(today), false};
      r.from = dayStart(*d);
    }
    if (!to.empty()) {
      auto d = readBound(to);
      if (!d) return ReportRange{dayStart(today), dayEnd(today), false};
      r.to = dayEnd(*d);
    }
    r.ok = true;
    return r;
  }
  // Every period ends at the end of today except yesterday; an empty or unknown period keeps today
  // and still sets ok.
  const std::string& period = value(q, "period");
  const int y = today.year, m = today.month, d = today.day;
  if (period == "week") {
    // d - 6 through today covers seven days; localAt carries a day of 0 or less into the month
    // before.
    r.from = localAt(y, m, d - 6);
  } else if (period == "month") {
    r.from = localAt(y, m, 1);
  } else if (period == "quarter") {
    // Month arithmetic carries through localAt: on 15 Feb, m - 3 is -1, which mktime reads as 15
    // Nov of the year before; on 31 May it gives 31 Feb, carried into early March.
    r.from = localAt(y, m - 3, d);
  } else if (period == "year") {
    r.from = localAt(y, 1, 1);
  } else if (period == "yesterday") {
    // On the 1st of a month, d - 1 is 0, the last day of the month before.
    r.from = localAt(y, m, d - 1);
    r.to = localAt(y, m, d - 1, 23, 59, 59, 999);
  }
  r.ok = true;
  return r;
}

// On failure the request goes to the fallback and out is returned with ok false, so the caller
// must return without writing; on success the parsed values are moved into out.
ReportQuery reportQuery(Products& p, net::ResponseWriter& w, net::Request& r) {
  ReportQuery out;
  auto q = expressQuery(r.rawQuery);
  if (q) {
    auto range = resolveRange(*q, system_clock::now());
    if (range.ok) {
      out.q = std::move(*q);
      out.from = range.from;
      out.to = range.to;
      out.ok = true;
      return out;
    }
  }
  p.fallback(w, r);
  return out;
}

json::Map rangeOut(RTime from, RTime to) {
  return json::Map{{"from", mysqldb::JSTime(from)}, {"to", mysqldb::JSTime(to)}};
}

int64_t periodDays(RTime from, RTime to) {
  const int64_t ms = duration_cast<milliseconds>(to - from).count();
  // Rounded up from milliseconds: one day, 00:00:00.000 to 23:59:59.999, is 86399999 ms and gives
  // 1; a week gives 7. A to before from also gives 1.
  const int64_t days = static_cast<int64_t>(std::ceil(static_cast<double>(ms) / 86400000.0));
  return days < 1 ? 1 : days;
}

sqlitedb::Row scanRow(const platform::Context& ctx, const sqlitedb::DB& db, std::string_view sql,
                      std::span<const sqlitedb::Arg> args) {
  auto row = db.queryRowv(ctx, sql, args);
  // The error propagates to the callers' try blocks, which answer through fail.
  if (!row) throw sqlitedb::DbError("sql: no rows in result set");
  return *row;
}

FixedExpenses fixedExpenses(Products& p, const platform::Context& ctx, const std::string& branch, RTime from,
                            RTime to) {
  // Daily share of every active expense, yearly amounts over 365 and every other period over 30:
  // 3000 monthly over a 7-day period is 100 per day and a total of 700.
  double perDay = 0;
  for (const auto& row : p.db().query(
           ctx, "SELECT amount, period FROM expenses_config WHERE branch_id = ? AND is_active = 1 ORDER BY id", branch))
    perDay += row[0].asDouble() / (row[1].asText() == "yearly" ? 365.0 : 30.0);
  const int64_t days = periodDays(from, to);
  FixedExpenses out;
  out.total = round2(static_cast<double>(days) * perDay);
  out.summary = json::Map{{"total", out.total}, {"perDay", round2(perDay)}, {"days", days}};
  return out;
}

std::string channelClause(const std::string& channel) {
  constexpr const char* varad =
      "EXISTS (SELECT 1 FROM sale_payments vp WHERE vp.sale_id = s.id AND vp.method_code = 'varad_shop')";
  // The clause begins with " AND" so it can be appended after another condition; any other channel
  // adds no condition.
  if (channel == "hall") return std::string(" AND NOT ") + varad;
  if (channel == "varad") return std::string(" AND ") + varad;
  return "";
}

SalesSummary salesSummaryCh(Products& p, const platform::Context& ctx, const std::string& branch, RTime from,
                            RTime to, const std::string& channel) {
  const auto& db = p.db();
  // Same condition as kPeriodSales; every statement below has three placeholders in this order, so
  // the same args serve each of them.
  const std::string inS =
      "s.branch_id = ? AND s.status IN ('completed', 'returned', 'partial_returned') AND s.completed_at >= ? AND "
      "s.completed_at <= ?";
  const std::string ch = channelClause(channel);
  const std::string varad = channelClause("varad");
  const sqlitedb::Arg a[] = {branch, from, to};
  const std::span<const sqlitedb::Arg> args(a, 3);

  // r1: check count, gross, both discounts and net of the channel's sales completed in the period.
  auto r1 = scanRow(ctx, db,
                    "SELECT COUNT(*), COALESCE(SUM(s.total_gross), 0), COALESCE(SUM(s.total_discount), 0), "
                    "COALESCE(SUM(s.loyalty_discount), 0), COALESCE(SUM(s.total_net), 0) FROM sales s WHERE " +
                        inS + ch,
                    args);
  // r2 sums returns against those sales whenever they were made and yields netSold; r3 counts
  // returns made in the period by their own date and feeds returnsCount and returnsTotal.
  auto r2 = scanRow(ctx, db,
                    "SELECT COALESCE(SUM(r.total_return), 0) FROM returns r JOIN sales s ON s.id = r.sale_id WHERE " +
                        inS + ch,
                    args);
  const std::string madeIn = "r.branch_id = ? AND r.created_at >= ? AND r.created_at <= ?";
  auto r3 = scanRow(ctx, db,
                    "SELECT COUNT(*), COALESCE(SUM(r.total_return), 0) FROM returns r JOIN sales s ON s.id = r.sale_id "
                    "WHERE " +
                        madeIn + ch,
                    args);
  // r4 is the cost of active sold items and r5 the cost of their returned quantities, both priced
  // by cost_in, else price_in, else 0; cost is their difference.
  auto r4 = scanRow(ctx, db,
                    "SELECT COALESCE(SUM(COALESCE(si.cost_in, pr.price_in, 0) * si.qty), 0) FROM sale_items si JOIN "
                    "sales s ON s.id = si.sale_id LEFT JOIN products pr ON pr.id = si.product_id WHERE si.status = "
                    "'active' AND " +
                        inS + ch,
                    args);
  auto r5 = scanRow(ctx, db,
                    "SELECT COALESCE(SUM(COALESCE(si.cost_in, pr.price_in, 0) * ri.qty), 0) FROM return_items ri JOIN "
                    "sale_items si ON si.id = ri.sale_item_id JOIN sales s ON s.id = si.sale_id LEFT JOIN products pr "
                    "ON pr.id = si.product_id WHERE si.status = 'active' AND " +
                        inS + ch,
                    args);
  // r6 and r7 always use the varad clause, whatever the channel, so varadShop does not depend on
  // the channel.
  auto r6 = scanRow(ctx, db, "SELECT COUNT(*), COALESCE(SUM(s.total_net), 0) FROM sales s WHERE " + inS + varad, args);
  auto r7 = scanRow(ctx, db,
                    "SELECT COUNT(*), COALESCE(SUM(r.total_return), 0) FROM returns r JOIN sales s ON s.id = r.sale_id "
                    "WHERE " +
                        madeIn + varad,
                    args);
  SalesSummary out;
  std::map<std::string, double> byPayment, byMethod, commissionByMethod;
  double commission = 0;
  for (const auto& row : db.queryv(ctx,
                                   "SELECT sp.payment_type, sp.method_name, COALESCE(SUM(sp.amount), 0), "
                                   "COALESCE(SUM(sp.commission_amount), 0) FROM sale_payments sp JOIN sales s ON s.id = "
                                   "sp.sale_id WHERE " +
                                       inS + ch +
                                       " GROUP BY sp.payment_type, sp.method_name ORDER BY sp.payment_type, "
                                       "sp.method_name",
                                   args)) {
    const std::string type = row[0].asText();
    // Payments without a method name are grouped under their payment type; paymentTypes takes each
    // type when first seen, which follows the query's ascending order.
    const std::string method = row[1].asText().empty() ? type : row[1].asText();
    if (!byPayment.count(type)) out.paymentTypes.push_back(type);
    byPayment[type] += row[2].asDouble();
    byMethod[method] += row[2].asDouble();
    const double c = row[3].asDouble();
    // commissionByMethod lists only positive commissions, while the total commission sums all of
    // them.
    if (c > 0) commissionByMethod[method] += c;
    commission += c;
  }
  const int64_t checks = r1[0].asInt();
  const double net = r1[4].asDouble();
  const double cost = r4[0].asDouble() - r5[0].asDouble();
  // Example: net 1200, returns of 200 against period sales and cost 700 give netSold 1000, profit
  // 300 and margin 30; a commission of 50 gives profitNet 250 and marginNet 25.
  const double netSold = round2(net - r2[0].asDouble());
  const double profit = round2(netSold - cost);
  const double profitNet = round2(netSold - cost - commission);
  auto rounded = [](const std::map<std::string, double>& m) {
    json::Map o;
    for (const auto& [k, v] : m) o.set(k, round2(v));
    return o;
  };
  json::Map& s = out.summary;
  s.set("checksCount", checks);
  s.set("gross", round2(r1[1].asDouble()));
  s.set("discount", round2(r1[2].asDouble() + r1[3].asDouble()));
  s.set("net", round2(net));
  s.set("netSold", netSold);
  s.set("cost", round2(cost));
  s.set("profit", profit);
  s.set("profitNet", profitNet);
  s.set("commission", round2(commission));
  s.set("margin", netSold > 0 ? round2(profit / netSold * 100) : 0.0);
  s.set("marginNet", netSold > 0 ? round2(profitNet / netSold * 100) : 0.0);
  s.set("returnsCount", r3[0].asInt());
  s.set("returnsTotal", round2(r3[1].asDouble()));
  s.set("byPayment", rounded(byPayment));
  s.set("byMethod", rounded(byMethod));
  s.set("commissionByMethod", rounded(commissionByMethod));
  // avgCheck divides net before returns by the check count; with no checks it is 0.
  s.set("avgCheck", checks > 0 ? round2(net / static_cast<double>(checks)) : 0.0);
  s.set("varadShop", json::Map{{"checks", r6[0].asInt()},
                               {"total", round2(r6[1].asDouble())},
                               {"returnsCount", r7[0].asInt()},
                               {"returnsTotal", round2(r7[1].asDouble())}});
  return out;
}

}  // namespace catalog

// Partner sums: four grouped queries over counted sales and returns, the
// last purchase, the open credit, and the loose time readers.
#include "catalog/clients/partnerstats.h"

#include <cstdio>
#include <cstdlib>

#include "catalog/core/ecma.h"
#include "catalog/core/rowmaps.h"
#include "mysqldb/ids.h"
#include "sqlitedb/rewrite.h"

namespace catalog {

namespace {

constexpr const char* kCounted = "s.status IN ('completed', 'returned', 'partial_returned', 'debt')";
constexpr const char* kEffective = "COALESCE(s.debt_at, s.completed_at, s.created_at)";

// The partner filter and the period bounds of one query.
struct Filter {
  std::string where;
  sqlitedb::Args args;
};

// Builds the WHERE text and appends args in placeholder order. Both bounds are inclusive. timeExpr
// is pasted into the SQL as text, and the callers here pass only fixed expressions.
Filter partnersOf(const std::string& branch, const std::string& clientId, const std::string& timeExpr,
                  const std::optional<StatTime>& start, const std::optional<StatTime>& end) {
  Filter f;
  f.where = "c.branch_id = ? AND c.is_partner = 1";
  f.args.push_back(branch);
  if (!clientId.empty()) {
    f.where += " AND c.id = ?";
    f.args.push_back(clientId);
  }
  if (start) {
    f.where += " AND " + timeExpr + " >= ?";
    f.args.push_back(*start);
  }
  if (end) {
    f.where += " AND " + timeExpr + " <= ?";
    f.args.push_back(*end);
  }
  return f;
}

}  // namespace

// The two sales queries filter on the effective sale date and the two return queries on the
// return's own created_at. A return in the period therefore counts even when its sale is outside
// it. Entries are created through operator[], so a partner with only returns has Checks 0.
std::map<std::string, partnerStat> partnerStats(Products& p, const platform::Context& ctx, const std::string& branch,
                                                const std::string& clientId, std::optional<StatTime> start,
                                                std::optional<StatTime> end) {
  std::map<std::string, partnerStat> out;
  const Filter sf = partnersOf(branch, clientId, kEffective, start, end);
  // One shared suffix, so the check count and the line sums see the same set of sales.
  const std::string sales = std::string(" JOIN clients c ON c.id = s.client_id WHERE ") + sf.where + " AND " + kCounted;
  for (const auto& row : p.db().queryv(
           ctx, "SELECT s.client_id, COUNT(*), COALESCE(SUM(s.total_net), 0) FROM sales s" + sales + " GROUP BY s.client_id",
           sf.args)) {
    auto& st = out[row[0].asText()];
    st.Checks = row[1].asInt();
    st.Total = row[2].asDouble();
  }
  // Line profit is total minus cost times qty. Cost is the line's cost_in, else the product's
  // price_in, else 0. Example: total 100, qty 2, no cost_in, price_in 30 gives 40.
  for (const auto& row : p.db().queryv(ctx,
                                       "SELECT s.client_id, COALESCE(SUM(si.qty), 0), COALESCE(SUM(si.total - "
                                       "COALESCE(si.cost_in, pr.price_in, 0) * si.qty), 0) FROM sale_items si JOIN "
                                       "sales s ON s.id = si.sale_id LEFT JOIN products pr ON pr.id = si.product_id" +
                                           sales + " GROUP BY s.client_id",
                                       sf.args)) {
    auto& st = out[row[0].asText()];
    // The entry may already exist from the first query, so the sums are added. Units and Profit
    // start at 0.
    st.Units += row[1].asDouble();
    st.Profit += row[2].asDouble();
  }
  const Filter rf = partnersOf(branch, clientId, "r.created_at", start, end);
  const std::string rets = " JOIN sales s ON s.id = r.sale_id JOIN clients c ON c.id = s.client_id WHERE " + rf.where;
  for (const auto& row : p.db().queryv(
           ctx, "SELECT s.client_id, COALESCE(SUM(r.total_return), 0) FROM returns r" + rets + " GROUP BY s.client_id",
           rf.args)) {
    // Returns is assigned outright, since only this query sets it.
    out[row[0].asText()].Returns = row[1].asDouble();
  }
  for (const auto& row : p.db().queryv(ctx,
                                       "SELECT s.client_id, COALESCE(SUM(ri.qty), 0), COALESCE(SUM(ri.total - "
                                       "COALESCE(si.cost_in, pr.price_in, 0) * ri.qty), 0) FROM return_items ri JOIN "
                                       "returns r ON r.id = ri.return_id JOIN sale_items si ON si.id = ri.sale_item_id "
                                       "LEFT JOIN products pr ON pr.id = si.product_id" +
                                           rets + " GROUP BY s.client_id",
                                       rf.args)) {
    auto& st = out[row[0].asText()];
    // Returned lines are subtracted using the same cost rule. Units or Profit can go negative when
    // a period's returns outweigh its sales.
    st.Units -= row[1].asDouble();
    st.Profit -= row[2].asDouble();
  }
  return out;
}

std::map<std::string, StatTime> partnerLast(Products& p, const platform::Context& ctx, const std::string& branch) {
  std::map<std::string, StatTime> out;
  auto rows = rowsAsMaps(ctx, p.db(),
                         std::string("SELECT s.client_id AS id, MAX(") + kEffective +
                             ") AS last FROM sales s JOIN clients c ON c.id = s.client_id WHERE c.branch_id = ? AND "
                             "c.is_partner = 1 AND " +
                             kCounted + " GROUP BY s.client_id",
                         branch);
  // Partners whose latest time does not read are left out of the map.
  for (const auto& r : rows)
    if (auto t = exprTime(r["last"])) out[textOf(r, "id")] = *t;
  return out;
}

std::map<std::string, double> partnerDebts(Products& p, const platform::Context& ctx, const std::string& branch) {
  std::map<std::string, double> out;
  // Each sale owes total_net minus the sum of its payments. Only debt sales that were not written
  // off count, summed per partner and rounded.
  for (const auto& row :
       p.db().query(ctx,
                    "SELECT s.client_id, SUM(s.total_net - COALESCE((SELECT SUM(sp.amount) FROM sale_payments sp "
                    "WHERE sp.sale_id = s.id), 0)) FROM sales s JOIN clients c ON c.id = s.client_id WHERE "
                    "c.branch_id = ? AND c.is_partner = 1 AND s.status = 'debt' AND s.debt_write_off_at IS NULL "
                    "GROUP BY s.client_id",
                    branch))
    out[row[0].asText()] = round2(row[1].asDouble());
  return out;
}

// net = Total - Returns, and both averages answer 0 rather than divide by zero. Example: Total
// 1000, Returns 100, Checks 3 gives net 900 and avgCheck 300. units is sent unrounded.
json::Map statOut(const partnerStat* s, bool withProfit) {
  const partnerStat zero;
  const partnerStat& st = s ? *s : zero;
  const double net = st.Total - st.Returns;
  json::Map m;
  m.set("checks", st.Checks);
  m.set("total", round2(st.Total));
  m.set("returns", round2(st.Returns));
  m.set("net", round2(net));
  m.set("avgCheck", st.Checks > 0 ? round2(net / static_cast<double>(st.Checks)) : 0.0);
  m.set("units", st.Units);
  m.set("avgUnitPrice", st.Units > 0 ? round2(net / st.Units) : 0.0);
  if (withProfit) m.set("profit", round2(st.Profit));
  return m;
}

namespace {

// "2006-01-02 15:04:05.999999999 -0700 MST": date, clock with an optional
// fraction, a numeric offset and a zone abbreviation.
std::optional<StatTime> goDefaultTime(const std::string& s) {
  const size_t sp1 = s.find(' ');
  if (sp1 == std::string::npos) return std::nullopt;
  const size_t sp2 = s.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return std::nullopt;
  const size_t sp3 = s.find(' ', sp2 + 1);
  // Requires exactly four space-separated fields with a non-empty last one.
  if (sp3 == std::string::npos || sp3 + 1 >= s.size() || s.find(' ', sp3 + 1) != std::string::npos)
    return std::nullopt;
  const std::string clock = s.substr(0, sp2);
  const std::string off = s.substr(sp2 + 1, sp3 - sp2 - 1);
  // The offset must be a sign followed by four digits.
  if (off.size() != 5 || (off[0] != '+' && off[0] != '-')) return std::nullopt;
  for (size_t i = 1; i < 5; ++i)
    if (off[i] < '0' || off[i] > '9') return std::nullopt;
  for (size_t i = sp3 + 1; i < s.size(); ++i) {
    const char c = s[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-'))
      return std::nullopt;
  }
  // The clock part carries at most nine fraction digits.
  const size_t dot = clock.find('.');
  // The date and clock take 19 characters. A fraction needs its dot at index 19 and one to nine
  // digits after it, so a size of 20 means a bare dot and is rejected.
  if (clock.size() < 19 || (dot != std::string::npos && (dot != 19 || clock.size() - 20 > 9 || clock.size() == 20)))
    return std::nullopt;
  if (dot == std::string::npos && clock.size() != 19) return std::nullopt;
  // Turns "+0300" into "+03:00" and drops the zone abbreviation, so only the numeric offset sets
  // the instant.
  return sqlitedb::parseDateTime(clock + off.substr(0, 3) + ":" + off.substr(3));
}

}  // namespace

std::optional<StatTime> exprTime(const json::Value& v) {
  if (!v.isString()) return std::nullopt;
  // The data layer's reader is tried first, and the four-field form only when it fails.
  if (auto t = sqlitedb::parseDateTime(v.asString())) return *t;
  return goDefaultTime(v.asString());
}

std::string isoTime(StatTime t) { return mysqldb::JSTime(t); }

json::Value jsTimeOrNil(const json::Value& v) {
  auto t = exprTime(v);
  if (!t) return json::Value();
  return isoTime(*t);
}

}  // namespace catalog

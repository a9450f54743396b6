/*
 * Computes staff pay from a branch's sales, returns, channel orders, crew data and cash counts.
 * paySales and payReturns load a period's sales and returns and split each evenly among the sale's
 * crew, or credit the seller when the sale has no crew. varadSets and asmOrders load varad channel
 * sale ids and assembled orders. salaryParts and assemblerPay turn these into pay amounts.
 * payrollRows drives all of them for one user or every active user of a branch: it buckets figures
 * by local day, applies shift, percent and varad rates, and subtracts cash-count shortfalls.
 */
#include "catalog/staff/payroll.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "catalog/reports/reportrange.h"
#include "catalog/staff/crew.h"

namespace catalog {

namespace {

// A NULL text column reads as an empty string.
std::string textCol(const sqlitedb::Value& v) { return v.isNull() ? std::string() : v.asText(); }
// A NULL or unreadable time becomes PayTime{}.
PayTime timeCol(const sqlitedb::Value& v) { return v.time().value_or(PayTime{}); }

// "AND (s.user_id = ? OR the sale's crew holds the user)" for one user.
std::string userFilter(const std::string& saleCol, const std::string& user, std::vector<sqlitedb::Arg>& args) {
  // An empty user adds no condition and no arguments. Otherwise the user is appended twice,
  // matching the fragment's two placeholders, which follow every placeholder already in args.
  if (user.empty()) return "";
  args.emplace_back(user);
  args.emplace_back(user);
  return " AND (s.user_id = ? OR EXISTS (SELECT 1 FROM sale_crew sc WHERE sc.sale_id = " + saleCol +
         " AND sc.user_id = ?))";
}

// One person's figures of one local day.
struct PayDay {
  // asmDay marks a day with an assembled order, so the per-assembly-day rate is paid once for it;
  // worked marks a day paid one shift wage.
  int64_t salesCount = 0, itemsCount = 0, varadCount = 0;
  double salesSum = 0, returnsSum = 0, varadSum = 0;
  bool asmDay = false, worked = false;
};

}  // namespace

// Copies the whole row into m for output, and reads each rate column through num.
PayUser payUserOf(const json::Value& row) {
  PayUser u;
  u.m = row;
  u.id = textOf(row, "id");
  u.name = textOf(row, "name");
  u.role = textOf(row, "role");
  u.perShift = num(row["salaryPerShift"]);
  u.percent = num(row["salaryPercent"]);
  u.varadPct = num(row["varadPercent"]);
  u.perParcel = num(row["varadPerParcel"]);
  u.perAsmDay = num(row["varadPerAssemblyDay"]);
  u.fixed = num(row["salaryFixed"]);
  return u;
}

std::vector<PayUser> usersOf(const json::Array& rows) {
  std::vector<PayUser> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(payUserOf(r));
  return out;
}

IdSet idSet(Products& p, const platform::Context& ctx, std::string_view sql, const std::vector<sqlitedb::Arg>& args) {
  IdSet out;
  // The first column of each row is taken as text.
  for (const auto& r : p.db().queryv(ctx, sql, args)) out.insert(textCol(r[0]));
  return out;
}

VaradSets varadSets(Products& p, const platform::Context& ctx, const std::string& branch) {
  const std::string head =
      "SELECT sale_id FROM channel_orders WHERE branch_id = ? AND channel = 'varad' AND sale_id IS NOT NULL";
  VaradSets out;
  // varadIDs holds every varad channel sale linked to an order; legacyIDs is the subset whose
  // order has no assembler_id.
  out.varadIDs = idSet(p, ctx, head, {branch});
  out.legacyIDs = idSet(p, ctx, head + " AND assembler_id IS NULL", {branch});
  return out;
}

// Loads the period's sales for the whole branch, or for the sales one user sold or crewed. It
// optionally counts active units, then emits one PaySale per crew member, or one for the seller
// when the sale has no crew.
std::vector<PaySale> paySales(Products& p, const platform::Context& ctx, const std::string& branch, PayTime from,
                              PayTime to, bool withItems, const std::string& user) {
  std::vector<sqlitedb::Arg> args{branch, from, to};
  const std::string sql =
      "SELECT s.id, s.user_id, s.total_net, s.completed_at FROM sales s WHERE s.branch_id = ? AND s.status IN "
      "('completed', 'returned', 'partial_returned') AND s.completed_at >= ? AND s.completed_at <= ?" +
      userFilter("s.id", user, args) + " ORDER BY s.id";
  auto rows = p.db().queryv(ctx, sql, args);
  // No sales means the IN queries and the crew lookup are skipped.
  if (rows.empty()) return {};
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(textCol(r[0]));
  std::map<std::string, int64_t> items;
  if (withItems) {
    auto lines = groupIn(ctx, p.db(), "SELECT sale_id, qty FROM sale_items WHERE status = 'active' AND sale_id IN ",
                         ids, "", "saleId");
    for (const auto& [sale, ls] : lines)
      for (const auto& l : ls) items[sale] += asInt(l["qty"]);
  }
  auto crews = saleCrew(ctx, p, ids);
  std::vector<PaySale> out;
  for (const auto& r : rows) {
    const std::string id = textCol(r[0]), seller = textCol(r[1]);
    const double net = r[2].asDouble();
    const PayTime at = timeCol(r[3]);
    // Unit counts come from active lines only, and are 0 when withItems is false.
    const int64_t units = withItems ? items[id] : 0;
    auto crew = crews.find(id);
    if (crew != crews.end() && !crew->second.empty()) {
      const auto& members = crew->second;
      const int64_t n = static_cast<int64_t>(members.size());
      for (int64_t k = 0; k < n; ++k) {
        // The split counts every crew member even when only one user's share is wanted. A seller
        // who is missing from a non-empty crew gets nothing from that sale.
        if (!user.empty() && members[k] != user) continue;
        // Net is split evenly, while units are split by integer division with the remainder going
        // to the first member. For example, 7 units over 3 members give 3, 2 and 2.
        out.push_back(PaySale{id, members[k], net / static_cast<double>(n), at, units / n + (k == 0 ? units % n : 0)});
      }
    } else if (user.empty() || seller == user) {
      out.push_back(PaySale{id, seller, net, at, units});
    }
  }
  return out;
}

// Loads the period's returns, dated by the return rather than the sale, and splits each return
// total evenly among the sale's crew, falling back to the seller.
std::vector<PayReturn> payReturns(Products& p, const platform::Context& ctx, const std::string& branch, PayTime from,
                                  PayTime to, const std::string& user) {
  std::vector<sqlitedb::Arg> args{branch, from, to};
  const std::string sql =
      "SELECT r.sale_id, s.user_id, r.total_return, r.created_at FROM returns r JOIN sales s ON s.id = r.sale_id "
      "WHERE r.branch_id = ? AND r.created_at >= ? AND r.created_at <= ?" +
      userFilter("r.sale_id", user, args) + " ORDER BY r.id";
  auto rows = p.db().queryv(ctx, sql, args);
  if (rows.empty()) return {};
  std::vector<std::string> saleIds;
  std::set<std::string> seen;
  for (const auto& r : rows)
    if (seen.insert(textCol(r[0])).second) saleIds.push_back(textCol(r[0]));
  auto crews = saleCrew(ctx, p, saleIds);
  std::vector<PayReturn> out;
  for (const auto& r : rows) {
    const std::string sale = textCol(r[0]), seller = textCol(r[1]);
    const double total = r[2].asDouble();
    const PayTime at = timeCol(r[3]);
    auto crew = crews.find(sale);
    if (crew != crews.end() && !crew->second.empty()) {
      // The split is not rounded; for example, 100 over 3 members gives each about 33.33.
      const double share = total / static_cast<double>(crew->second.size());
      for (const auto& m : crew->second)
        if (user.empty() || m == user) out.push_back(PayReturn{sale, m, share, at});
    } else if (user.empty() || seller == user) {
      out.push_back(PayReturn{sale, seller, total, at});
    }
  }
  return out;
}

// The caller supplies the WHERE clause, and its placeholders must match args in order. A NULL
// assembled_at leaves the order without a time, and a NULL total reads as 0.
std::vector<AsmOrder> asmOrders(Products& p, const platform::Context& ctx, const std::string& where,
                                const std::vector<sqlitedb::Arg>& args) {
  std::vector<AsmOrder> out;
  for (const auto& r : p.db().queryv(
           ctx, "SELECT assembler_id, assembled_at, total_price FROM channel_orders WHERE " + where + " ORDER BY id",
           args)) {
    AsmOrder o;
    o.assembler = textCol(r[0]);
    if (!r[1].isNull()) o.at = r[1].time();
    o.total = r[2].isNull() ? 0 : r[2].asDouble();
    out.push_back(std::move(o));
  }
  return out;
}

// For a user with varad rates, sales in varadIDs leave the percent base, and sales in legacyIDs
// feed the varad part. Without varad rates, everything stays in the base. Returns follow the same
// rules, subtracting from whichever part they belong to. For example, percent 5 on a base of 10000
// gives 500.
SalaryParts salaryParts(const PayUser& u, const std::vector<PaySale>& sales, const IdSet& varadIDs,
                        const IdSet& legacyIDs, const std::vector<PayReturn>& returns) {
  const bool varad = u.varadRates();
  double base = 0, vSales = 0, vReturns = 0;
  int64_t vCount = 0;
  for (const auto& s : sales) {
    if (!(varad && varadIDs.count(s.id))) base += s.net;
    if (varad && legacyIDs.count(s.id)) {
      ++vCount;
      vSales += s.net;
    }
  }
  for (const auto& r : returns) {
    if (!(varad && varadIDs.count(r.saleID))) base -= r.total;
    if (varad && legacyIDs.count(r.saleID)) vReturns += r.total;
  }
  SalaryParts out;
  out.revenue = round2(base);
  out.percentAmount = round2(u.percent * base / 100);
  out.varadRevenue = round2(vSales - vReturns);
  // The varad pay is a percent of varad sales after returns, plus the per-parcel rate for each
  // counted sale; returns do not reduce the parcel count.
  out.varadAmount = round2(u.varadPct * (vSales - vReturns) / 100 + static_cast<double>(vCount) * u.perParcel);
  out.varadCount = vCount;
  return out;
}

// Orders without a time still add to the count and the revenue, but give no assembly day. Each
// part is rounded before summing. For example, revenue 5000 at 2% gives 100, 4 parcels at 50 give
// 200, and 2 days at 300 give 600, for a total of 900.
AssemblerPay assemblerPay(const PayUser& u, const std::vector<AsmOrder>& orders) {
  AssemblerPay out;
  double sum = 0;
  std::set<std::string> days;
  for (const auto& o : orders) {
    sum += o.total;
    if (o.at) days.insert(localYMD(*o.at));
  }
  out.count = static_cast<int64_t>(orders.size());
  out.revenue = round2(sum);
  out.days = static_cast<int64_t>(days.size());
  const double percentPart = round2(out.revenue * u.varadPct / 100);
  const double parcelPart = round2(static_cast<double>(out.count) * u.perParcel);
  out.dayAmount = round2(static_cast<double>(out.days) * u.perAsmDay);
  out.total = round2(out.dayAmount + (percentPart + parcelPart));
  return out;
}

json::Array payrollRows(Products& p, const platform::Context& ctx, const std::string& branch, PayTime from,
                        PayTime to, const std::string& user) {
  std::vector<sqlitedb::Arg> uargs{branch};
  std::string usql =
      "SELECT * FROM users WHERE branch_id = ? AND is_active = 1 AND role NOT IN ('owner', 'accountant')";
  // An empty user loads every active non-owner, non-accountant user of the branch, ordered by
  // name.
  if (!user.empty()) {
    usql += " AND id = ?";
    uargs.emplace_back(user);
  }
  usql += " ORDER BY name, id";
  const auto people = usersOf(rowsAsMapsv(ctx, p.db(), usql, uargs));
  const auto sales = paySales(p, ctx, branch, from, to, true, user);
  const auto returns = payReturns(p, ctx, branch, from, to, user);
  std::vector<sqlitedb::Arg> cargs{branch, from, to};
  std::string csql =
      "SELECT user_id, diff FROM cash_register_reports WHERE branch_id = ? AND created_at >= ? AND created_at <= ?";
  if (!user.empty()) {
    csql += " AND user_id = ?";
    cargs.emplace_back(user);
  }
  // The cash counts of the period are used below only for their negative differences.
  const auto counts = rowsAsMapsv(ctx, p.db(), csql + " ORDER BY id", cargs);
  const auto sets = varadSets(p, ctx, branch);
  std::vector<AsmOrder> orders;
  // With no people, no orders are needed. The arguments follow the SQL order: branch, one id per
  // placeholder from marks, then from and to.
  if (!people.empty()) {
    std::vector<sqlitedb::Arg> oargs{branch};
    for (const auto& u : people) oargs.emplace_back(u.id);
    oargs.emplace_back(from);
    oargs.emplace_back(to);
    orders = asmOrders(p, ctx,
                       "branch_id = ? AND channel = 'varad' AND assembler_id IN (" + marks(people.size()) +
                           ") AND assembled_at >= ? AND assembled_at <= ?",
                       oargs);
  }
  // Crew join times per user; any join marks its local day as worked even with no sales on it.
  std::map<std::string, std::vector<PayTime>> joins;
  for (const auto& r : p.db().query(ctx,
                                    "SELECT user_id, joined_at FROM shift_crew WHERE branch_id = ? AND joined_at >= ? "
                                    "AND joined_at <= ?",
                                    branch, from, to))
    joins[textCol(r[0])].push_back(timeCol(r[1]));

  json::Array out;
  for (const auto& u : people) {
    const bool varad = u.varadRates();
    std::map<std::string, PayDay> days;  // keyed by "YYYY-MM-DD": ascending dates
    // Every sale adds to the day's count and items. For a varad user, a legacy varad sale goes to
    // varadSum, another varad sale is left out (it is paid through assembly), and all other sales
    // go to salesSum.
    for (const auto& s : sales) {
      if (s.userID != u.id) continue;
      PayDay& d = days[localYMD(s.at)];
      d.worked = true;
      ++d.salesCount;
      d.itemsCount += s.items;
      if (varad && sets.legacyIDs.count(s.id)) {
        d.varadSum += s.net;
        ++d.varadCount;
      } else if (!(varad && sets.varadIDs.count(s.id))) {
        d.salesSum += s.net;
      }
    }
    // Assembled orders add to the assembly date's varad figures; unlike assemblerPay, orders
    // without a time are skipped here.
    if (varad)
      for (const auto& o : orders) {
        if (o.assembler != u.id || !o.at) continue;
        PayDay& d = days[localYMD(*o.at)];
        d.varadSum += o.total;
        ++d.varadCount;
        d.asmDay = true;
        d.worked = true;
      }
    if (auto j = joins.find(u.id); j != joins.end())
      for (const auto& t : j->second) days[localYMD(t)].worked = true;
    // Every return adds to returnsSum. A varad user's varad return reduces varadSum only when it
    // is legacy; other returns reduce salesSum. A day created here alone is not worked and gets no
    // shift wage.
    for (const auto& r : returns) {
      if (r.userID != u.id) continue;
      PayDay& d = days[localYMD(r.at)];
      d.returnsSum += r.total;
      if (varad && sets.varadIDs.count(r.saleID)) {
        if (sets.legacyIDs.count(r.saleID)) d.varadSum -= r.total;
      } else {
        d.salesSum -= r.total;
      }
    }
    int64_t workingDays = 0, items = 0;
    double returnsTotal = 0, salesTotal = 0, percentTotal = 0, varadTotal = 0;
    json::Array byDay;
    for (const auto& [date, d] : days) {
      // Amounts are rounded per day, and the totals sum those rounded values. For example, 3% of
      // 1234.56 gives 37.04.
      const double percentAmount = round2(u.percent * d.salesSum / 100);
      const double varadAmount = round2(u.varadPct * d.varadSum / 100 +
                                        static_cast<double>(d.varadCount) * u.perParcel +
                                        (d.asmDay ? u.perAsmDay : 0));
      double shiftWage = 0;
      if (d.worked) {
        ++workingDays;
        // One shift wage per worked day, however many sales, orders or joins fall on it.
        shiftWage = u.perShift;
      }
      const double salesSum = round2(d.salesSum), returnsSum = round2(d.returnsSum), varadSum = round2(d.varadSum);
      byDay.push_back(json::Map{{"date", date},
                                {"salesCount", d.salesCount},
                                {"itemsCount", d.itemsCount},
                                {"salesSum", salesSum},
                                {"returnsSum", returnsSum},
                                {"percentAmount", percentAmount},
                                {"varadSum", varadSum},
                                {"varadCount", d.varadCount},
                                {"varadAmount", varadAmount},
                                {"shiftWage", shiftWage},
                                {"dayTotal", round2(shiftWage + percentAmount + varadAmount)}});
      items += d.itemsCount;
      returnsTotal += returnsSum;
      // Total sales include the day's varad sum.
      salesTotal += salesSum + varadSum;
      percentTotal += percentAmount;
      varadTotal += varadAmount;
    }
    double penalty = 0;
    // Only counts whose userId is a string equal to the user's id are used, and only negative
    // differences add to the penalty. For example, differences -50 and +30 give a penalty of 50.
    for (const auto& c : counts) {
      const json::Value* uid = c.get("userId");
      if (!uid || !uid->isString() || uid->asString() != u.id) continue;
      const double diff = num(c["diff"]);
      if (diff < 0) penalty += std::fabs(diff);
    }
    // The shift wage is recomputed from the worked-day count, so it matches the sum of the daily
    // shift wages.
    const double wageShifts = round2(static_cast<double>(workingDays) * u.perShift);
    const double wagePercent = round2(percentTotal), wageVarad = round2(varadTotal), cashPenalty = round2(penalty);
    out.push_back(json::Map{{"userId", u.id},
                            {"name", member(u.m, "name")},
                            {"role", member(u.m, "role")},
                            {"perShift", u.perShift},
                            {"percent", u.percent},
                            {"workingDays", workingDays},
                            {"totalItems", items},
                            {"totalSales", round2(salesTotal)},
                            {"totalReturns", round2(returnsTotal)},
                            {"wageShifts", wageShifts},
                            {"wagePercent", wagePercent},
                            {"wageVarad", wageVarad},
                            {"cashPenalty", cashPenalty},
                            {"totalSalary", round2(wagePercent + wageShifts + wageVarad - cashPenalty)},
                            {"byDay", std::move(byDay)}});
  }
  return out;
}

}  // namespace catalog

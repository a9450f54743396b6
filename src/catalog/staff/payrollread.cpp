/*
 * Serves the staff pay read routes: the router claim, the route table with each route's
 * permission, and the two pay reports computed live from branch records. The summary report loads
 * the branch's sale shares, return shares, marketplace sets and assembled orders once, then
 * filters them per person and adds cash shortages from closed shifts. The detailed report hands
 * all its work to payrollRows. Both read the period through reportQuery, which has already
 * answered when it returns not ok, and any exception after that goes to fail.
 */
#include "catalog/staff/payrollread.h"

#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/reports/reportrange.h"
#include "catalog/staff/financial.h"
#include "catalog/staff/payroll.h"
#include "catalog/staff/payslip.h"
#include "net/router.h"

namespace catalog {

// Claims GET only, and only on exactly these paths; any other method or path is left to other
// modules.
bool OwnsPayrollRead(const net::Request& r) {
  return r.method == "GET" && oneOf(r.path, {"/api/payroll", "/api/payroll/", "/api/payroll/my", "/api/payroll/slip",
                                            "/api/reports/payroll", "/api/reports/financial",
                                            "/api/reports/payroll-detailed"});
}

void routePayrollRead(Products& p) {
  auto& m = *p.mux;
  m.handle("GET /api/reports/payroll", auth(p, "reports.payroll", reportPayroll));
  m.handle("GET /api/reports/payroll-detailed", auth(p, "reports.payroll", reportPayrollDetailed));
  m.handle("GET /api/reports/financial", auth(p, "reports.daily", reportFinancial));
  m.handle("GET /api/payroll", auth(p, "reports.payroll", payrollList));
  // The trailing-slash form is registered as well, matching the claim list, so both list paths
  // reach payrollList.
  m.handle("GET /api/payroll/{$}", auth(p, "reports.payroll", payrollList));
  // Any signed-in user may read their own sheets; no permission is checked beyond sign-in.
  m.handle("GET /api/payroll/my", signedIn(p, payrollMy));
  m.handle("GET /api/payroll/slip", auth(p, "reports.payroll", payrollSlip));
}

void reportPayroll(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  ReportQuery q = reportQuery(p, w, r);
  if (!q.ok) return;
  try {
    const std::string& branch = u.BranchID;
    // Every active user of the branch, owners and accountants included; those two roles are
    // skipped in the loop below.
    auto people = rowsAsMaps(r.ctx, p.db(), "SELECT * FROM users WHERE branch_id = ? AND is_active = 1 ORDER BY id",
                             branch);
    // Shares of all people at once (empty user), without item counts; they are filtered per person
    // below instead of being queried per person.
    const auto sales = paySales(p, r.ctx, branch, q.from, q.to, false, "");
    const auto returns = payReturns(p, r.ctx, branch, q.from, q.to, "");
    // The marketplace sets cover orders of any date; only sales inside the period reach
    // salaryParts, so the period still bounds this part.
    const auto sets = varadSets(p, r.ctx, branch);
    // Assembled orders are chosen by assembled_at within the period, whatever the date of their
    // sale.
    const auto orders = asmOrders(p, r.ctx,
                                  "branch_id = ? AND channel = 'varad' AND assembler_id IS NOT NULL AND assembled_at "
                                  ">= ? AND assembled_at <= ?",
                                  {branch, q.from, q.to});
    json::Array rows;
    for (const auto& row : people) {
      const std::string role = textOf(row, "role");
      if (role == "owner" || role == "accountant") continue;
      const PayUser pu = payUserOf(row);
      std::vector<PaySale> mySales;
      std::vector<PayReturn> myReturns;
      std::vector<AsmOrder> myOrders;
      // A sale split across a crew appears once per member, so each person picks up only their own
      // share here.
      for (const auto& s : sales)
        if (s.userID == pu.id) mySales.push_back(s);
      for (const auto& x : returns)
        if (x.userID == pu.id) myReturns.push_back(x);
      for (const auto& o : orders)
        if (o.assembler == pu.id) myOrders.push_back(o);
      const SalaryParts parts = salaryParts(pu, mySales, sets.varadIDs, sets.legacyIDs, myReturns);
      const AssemblerPay asmPay = assemblerPay(pu, myOrders);
      double shortage = 0;
      // Cash shortage: each closed shift in the period with a negative cash_diff adds its absolute
      // value, while surpluses and null diffs add nothing. Example: diffs -150, 40 and null give
      // 150.
      for (const auto& s : p.db().query(r.ctx,
                                        "SELECT cash_diff FROM shifts WHERE branch_id = ? AND user_id = ? AND status = "
                                        "'closed' AND closed_at >= ? AND closed_at <= ? ORDER BY id",
                                        branch, pu.id, q.from, q.to))
        if (!s[0].isNull() && s[0].asDouble() < 0) shortage += std::fabs(s[0].asDouble());
      // Marketplace pay merges assembler pay with the percent pay of orders without an assembler,
      // rounded once; the same sum feeds the total.
      const double varadAmount = round2(asmPay.total + parts.varadAmount);
      // The total is fixed + percentAmount + varadAmount − shortage, with the fixed salary taken
      // whole and not prorated. Example: 50000 + 1200.5 + 300 − 150 = 51350.5.
      rows.push_back(json::Map{{"userId", pu.id},
                               {"name", member(row, "name")},
                               {"role", member(row, "role")},
                               {"salaryType", member(row, "salaryType")},
                               {"salaryFixed", pu.fixed},
                               {"salaryPercent", pu.percent},
                               {"revenue", parts.revenue},
                               {"percentAmount", parts.percentAmount},
                               {"varadPercent", pu.varadPct},
                               {"varadPerParcel", pu.perParcel},
                               {"varadRevenue", round2(asmPay.revenue + parts.varadRevenue)},
                               {"varadCount", parts.varadCount + asmPay.count},
                               {"varadAmount", varadAmount},
                               {"varadPerAssemblyDay", pu.perAsmDay},
                               {"varadDays", asmPay.days},
                               {"varadDayAmount", asmPay.dayAmount},
                               {"deductions", round2(shortage)},
                               {"total", round2(pu.fixed + parts.percentAmount + varadAmount - shortage)}});
    }
    ok(w, 200, json::Map{{"payroll", std::move(rows)}, {"range", rangeOut(q.from, q.to)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void reportPayrollDetailed(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  ReportQuery q = reportQuery(p, w, r);
  if (!q.ok) return;
  try {
    auto it = q.q.find("userId");
    // A missing userId gives the empty text, which payrollRows reads as every eligible person of
    // the branch.
    const std::string user = it == q.q.end() ? std::string() : it->second;
    auto rows = payrollRows(p, r.ctx, u.BranchID, q.from, q.to, user);
    ok(w, 200, json::Map{{"range", rangeOut(q.from, q.to)}, {"rows", std::move(rows)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

/*
 * Reads stored payroll sheets and builds payslips on demand. Both list routes share
 * payrollRowsList, which filters the branch's sheets by person and, when both bounds are day
 * texts, by overlapping period. A payslip combines the person's pay settings, the first day-wage
 * row from payrollRows for the whole local days of the period, timesheet counts for the same days,
 * and the fixed salary prorated by fixedFor. Deductions and an advance come from the query through
 * queryNumber. The all-employees variant runs computeSlip once per person and stops at the first
 * refusal.
 */
#include "catalog/staff/payslip.h"

#include <re2/re2.h>

#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/dayclose/daytexts.h"
#include "catalog/product/productlist.h"
#include "catalog/reports/reportrange.h"
#include "catalog/staff/payroll.h"

namespace catalog {

namespace {

using QV = std::map<std::string, std::string>;

std::string firstOf(const QV& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

// Only texts the loose date pattern accepts are used as period bounds below.
bool dayText(const std::string& s) { return RE2::FullMatch(s, ymdLoose()); }

// 23:59:59.999 local of the day text (with its rollover).
PayTime localDayEnd(const std::string& s) {
  const YmdParts d = ymdParts(s);
  return localAt(d.year, d.month, d.day, 23, 59, 59, 999);
}

// Gregorian month length; month must be 1–12 because n is indexed by month − 1. Example: 2024-02
// gives 29, 1900-02 gives 28.
int daysInMonth(int year, int month) {
  static const int n[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : n[month - 1];
}

// The day rows' stand-in for an employee the pay rules leave out.
json::Value zeroRow() {
  // Holds the same keys computeSlip reads from a day row, so a person for whom payrollRows returns
  // no row still gets a payslip of zeros.
  return json::Map{{"workingDays", int64_t{0}}, {"totalItems", int64_t{0}}, {"totalSales", 0.0},
                   {"wagePercent", 0.0},        {"wageVarad", 0.0},         {"cashPenalty", 0.0},
                   {"byDay", json::Array{}}};
}

}  // namespace

json::Array payrollRowsList(Products& p, const platform::Context& ctx, const std::string& branch, const QV& q,
                            const std::string& user) {
  std::string sql =
      "SELECT p.id, p.user_id, u.name, p.period_start, p.period_end, p.salary_fixed, p.salary_percent_amount, "
      "p.deductions, p.advance, p.total, p.is_paid, p.paid_at, p.paid_via, p.note, p.details, p.created_at "
      "FROM payroll p LEFT JOIN users u ON u.id = p.user_id WHERE p.branch_id = ?";
  std::vector<sqlitedb::Arg> args{branch};
  if (!user.empty()) {
    sql += " AND p.user_id = ?";
    args.emplace_back(user);
  }
  const std::string from = firstOf(q, "from"), to = firstOf(q, "to");
  // The period filter applies only when both bounds are day texts; one missing or malformed bound
  // drops it entirely. The test is an overlap: a sheet ending on or after from and starting on or
  // before to.
  if (dayText(from) && dayText(to)) {
    sql += " AND p.period_end >= ? AND p.period_start <= ?";
    args.emplace_back(utcDay(from));
    args.emplace_back(utcDay(to));
  }
  // Newest period first; created_at and then id break ties, so the order is stable.
  sql += " ORDER BY p.period_start DESC, p.created_at DESC, p.id ASC";
  json::Array rows = rowsAsMapsv(ctx, p.db(), sql, args);
  for (auto& row : rows) {
    for (const char* k : {"periodStart", "periodEnd"}) {
      json::Value* v = row.get(k);
      // Keeps the first 10 characters of each period text, the YYYY-MM-DD part.
      if (v && v->isString()) *v = json::Value(v->asString().substr(0, 10));
    }
    // Makes sure every row carries a name key, null when the row has none.
    if (!row.get("name")) row["name"] = json::Value();
  }
  return rows;
}

void payrollList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  // An unparsable query is handed to p.fallback instead of being answered here.
  if (!q) return p.fallback(w, r);
  try {
    ok(w, 200, payrollRowsList(p, r.ctx, u.BranchID, *q, firstOf(*q, "userId")));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void payrollMy(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    // No query map means no period filter. The user is always the caller, so this route cannot
    // show another person's sheets.
    ok(w, 200, payrollRowsList(p, r.ctx, u.BranchID, {}, u.ID));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

double fixedFor(double fixed, const std::string& first, const std::string& last) {
  // A zero or NaN salary prorates to 0.
  if (fixed == 0 || std::isnan(fixed)) return 0;
  const auto a = localDayStart(first), b = localDayStart(last);
  // The span in days is rounded to the nearest whole day, so a 23- or 25-hour day across a clock
  // change still counts as one.
  const double span = static_cast<double>((b - a).count()) / 86400000.0;
  double days = std::floor(span + 0.5);
  // Turns a −0 from rounding into +0.
  if (days == 0) days = 0;
  const LocalDate d = localDate(a);
  const double inMonth = daysInMonth(d.year, d.month);
  // Both end days count, measured against the first day's month and capped at one month. Example:
  // 2024-02-01 to 2024-02-14 at 30000 gives 14/29 × 30000 = 14482.76; a 40-day span gives the
  // whole 30000.
  return round2(std::min(1.0, (days + 1) / inMonth) * fixed);
}

QueryNumber queryNumber(const QV& q, const std::string& key) {
  QueryNumber out;
  auto it = q.find(key);
  if (it == q.end()) return out;
  // Parsed by JS number rules: an unreadable text is NaN and gives 0, "-5" and -Infinity give 0,
  // and +Infinity makes the request unservable.
  const double v = jsNumberString(it->second);
  if (std::isnan(v) || v == 0) return out;
  if (std::isinf(v) && v > 0) {
    out.servable = false;
    return out;
  }
  out.value = std::max(0.0, v);
  return out;
}

Slip computeSlip(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& user,
                 const std::string& from, const std::string& to, double deductions, double advance) {
  Slip out;
  // The period must be two loose day texts with the start not after the end; a single-day period
  // is allowed.
  if (!dayText(from) || !dayText(to) || localDayStart(from) > localDayStart(to)) {
    out.status = 400;
    out.message = "Период в виде ГГГГ-ММ-ДД, начало не позже конца";
    return out;
  }
  // The employee must belong to the caller's branch; an id from another branch is refused like an
  // unknown one.
  auto row = one(ctx, p.db(), "SELECT * FROM users WHERE id = ? AND branch_id = ? LIMIT 1", user, branch);
  if (!row) {
    out.status = 400;
    out.message = "Сотрудник не найден";
    return out;
  }
  const PayUser pu = payUserOf(*row);
  // Whole local days, from the start of the first day to 23:59:59.999 of the last. Only this
  // person's row is asked for, so the front row is taken.
  auto rows = payrollRows(p, ctx, branch, localDayStart(from), localDayEnd(to), user);
  const json::Value wage = rows.empty() ? zeroRow() : rows.front();
  auto ts = p.db().queryRow(ctx,
                            "SELECT COUNT(*), COALESCE(SUM(CASE WHEN late_min > 0 THEN 1 ELSE 0 END), 0), "
                            "COALESCE(SUM(worked_min), 0) FROM timesheets WHERE branch_id = ? AND user_id = ? AND "
                            "kind = 'work' AND actual_start IS NOT NULL AND date >= ? AND date <= ?",
                            branch, user, utcDay(from), utcDay(to));
  // A missing timesheet result counts as no timesheet days.
  const int64_t sheetDays = ts ? (*ts)[0].asInt() : 0;
  const int64_t lateCount = ts ? (*ts)[1].asInt() : 0;
  const double workedMin = ts ? (*ts)[2].asDouble() : 0;
  // Timesheet days win when there are any; otherwise the wage row's workingDays is used. Example:
  // 0 timesheet days and 12 working days give 12 shifts, which at perShift 2000 pay 24000.
  const int64_t shifts = sheetDays > 0 ? sheetDays : asInt(wage["workingDays"]);
  const double wageShifts = round2(static_cast<double>(shifts) * pu.perShift);
  const double fixedPart = fixedFor(pu.fixed, from, to);
  int64_t salesCount = 0;
  // The sales count is summed over the day rows, since the row itself carries only items and sums.
  for (const auto& d : wage["byDay"].asArray()) salesCount += asInt(d["salesCount"]);
  const double wagePercent = num(wage["wagePercent"]), wageVarad = num(wage["wageVarad"]),
               cashPenalty = num(wage["cashPenalty"]);
  // Rounded once at the end. Nothing here keeps the result from going below zero.
  const double total =
      round2(fixedPart + wageShifts + wagePercent + wageVarad - cashPenalty - deductions - advance);
  out.slip = json::Map{
      {"user", json::Map{{"id", member(*row, "id")}, {"name", member(*row, "name")}, {"role", member(*row, "role")}}},
      {"period", json::Map{{"from", from}, {"to", to}}},
      {"rates", json::Map{{"salaryType", member(*row, "salaryType")},
                          {"salaryFixed", pu.fixed},
                          {"perShift", pu.perShift},
                          {"percent", pu.percent},
                          {"varadPercent", pu.varadPct},
                          {"varadPerParcel", pu.perParcel}}},
      {"shifts", shifts},
      {"hours", round2(workedMin / 60)},
      {"lateCount", lateCount},
      {"timesheetUsed", sheetDays > 0},
      {"sales", json::Map{{"count", salesCount}, {"items", member(wage, "totalItems")},
                          {"sum", member(wage, "totalSales")}}},
      {"fixedPart", fixedPart},
      {"wageShifts", wageShifts},
      {"wagePercent", wagePercent},
      {"wageVarad", wageVarad},
      {"cashPenalty", cashPenalty},
      {"deductions", deductions},
      {"advance", advance},
      {"total", total}};
  return out;
}

void payrollSlip(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  const std::string user = firstOf(*q, "userId"), from = firstOf(*q, "from"), to = firstOf(*q, "to");
  if (user.empty()) {
    // Without a userId, only all=1 asks for every slip, and any other request goes to fallback.
    // The query's deductions and advance are not applied to those slips.
    if (firstOf(*q, "all") == "1") return payrollSlipsAll(p, w, r, from, to, u);
    return p.fallback(w, r);
  }
  const QueryNumber deductions = queryNumber(*q, "deductions"), advance = queryNumber(*q, "advance");
  // +Infinity in either amount sends the request to fallback instead of answering it.
  if (!deductions.servable || !advance.servable) return p.fallback(w, r);
  try {
    Slip s = computeSlip(p, r.ctx, u.BranchID, user, from, to, deductions.value, advance.value);
    // A refusal answers with its own status and message; status 0 means a slip was built.
    if (s.status) return bad(w, s.status, s.message);
    ok(w, 200, std::move(s.slip));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void payrollSlipsAll(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& from,
                     const std::string& to, const User& u) {
  try {
    json::Map slips;
    // Only owners are left out here. An accountant gets a slip built on a zero wage row, because
    // payrollRows leaves accountants out. At most 500 people, in id order.
    for (const auto& row : p.db().query(r.ctx,
                                        "SELECT id FROM users WHERE branch_id = ? AND is_active = 1 AND role <> "
                                        "'owner' ORDER BY id LIMIT 500",
                                        u.BranchID)) {
      const std::string id = row[0].asText();
      Slip s = computeSlip(p, r.ctx, u.BranchID, id, from, to, 0, 0);
      // The first refusal, such as a malformed period, ends the whole answer with its status, and
      // the slips computed so far are dropped.
      if (s.status) return bad(w, s.status, s.message);
      slips.set(id, std::move(s.slip));
    }
    ok(w, 200, json::Map{{"slips", std::move(slips)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

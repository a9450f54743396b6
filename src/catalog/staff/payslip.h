#pragma once
// Stored payroll sheets (read side) and payslips: the pay of one employee
// for whole calendar days "YYYY-MM-DD", computed on request from the pay
// settings, the timesheet and the day wage rows.
#include <map>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

// The branch's sheets (16 keys each), of one employee when given, of the
// days overlapping "from"–"to" when both are day texts; newest period first.
json::Array payrollRowsList(Products& p, const platform::Context& ctx, const std::string& branch,
                            const std::map<std::string, std::string>& q, const std::string& user);
void payrollList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void payrollMy(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// The monthly fixed salary prorated to the days first–last (both counted)
// against the length of the first day's month, at most one month's.
double fixedFor(double fixed, const std::string& first, const std::string& last);

// An amount of the query: missing, NaN or 0 give 0, negatives 0; servable
// is false for +Infinity.
struct QueryNumber {
  double value = 0;
  bool servable = true;
};
QueryNumber queryNumber(const std::map<std::string, std::string>& q, const std::string& key);

// The payslip (16 keys), or a refusal (status 400 and the message) for a
// period that is not two day texts in order or an employee not of the
// branch. Database failures propagate.
struct Slip {
  json::Value slip;
  int status = 0;
  std::string message;
};
Slip computeSlip(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& user,
                 const std::string& from, const std::string& to, double deductions, double advance);

void payrollSlip(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// The payslips of every active employee of the branch but owners (500 at
// most) as {"slips": {id: payslip}}; the first refusal or failure answers.
void payrollSlipsAll(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& from,
                     const std::string& to, const User& u);

}  // namespace catalog

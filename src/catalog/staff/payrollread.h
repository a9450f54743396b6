#pragma once
// The read routes of staff pay (gateway module "payroll-read"):
//   GET /api/reports/payroll           summary per person ("reports.payroll")
//   GET /api/reports/payroll-detailed  day rows per person ("reports.payroll")
//   GET /api/reports/financial         profit and loss ("reports.daily")
//   GET /api/payroll, /api/payroll/    stored payroll sheets ("reports.payroll")
//   GET /api/payroll/my                the signed-in user's own sheets
//   GET /api/payroll/slip              payslips ("reports.payroll")
#include "catalog/core/products.h"
#include "net/http.h"

namespace catalog {

void reportPayroll(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void reportPayrollDetailed(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

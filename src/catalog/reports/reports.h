#pragma once
// The six period reports of the back office under "/api/reports/": sales
// and daily (reports.daily), products, staff, comparison and cash flow
// (reports.analytics). Their route table is routeReports.
#include "catalog/core/products.h"
#include "net/http.h"

namespace catalog {

void reportSales(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void reportDaily(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void reportProducts(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void reportStaff(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void reportComparison(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void reportCashFlow(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// The change of current against previous in percent: round2 of the change
// over |previous| × 100; previous 0 gives 100 for a positive current, else 0.
double changePercent(double current, double previous);

}  // namespace catalog

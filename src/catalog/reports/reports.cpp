// The route table of the period reports.
#include "catalog/reports/reports.h"

#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/dayclose/journal.h"
#include "net/router.h"

namespace catalog {

// Compares both method and path, so any other method, a trailing slash or an extra path segment
// gives false; oneOf is given the six period-report paths.
bool OwnsReports(const net::Request& r) {
  return r.method == "GET" && oneOf(r.path, {"/api/reports/daily", "/api/reports/sales", "/api/reports/staff",
                                            "/api/reports/products", "/api/reports/cash-flow",
                                            "/api/reports/comparison"});
}

void routeReports(Products& p) {
  // p.mux is dereferenced without a check, so it must be set before routing runs.
  auto& m = *p.mux;
  m.handle("GET /api/reports/sales", auth(p, "reports.daily", reportSales));
  m.handle("GET /api/reports/daily", auth(p, "reports.daily", reportDaily));
  m.handle("GET /api/reports/products", auth(p, "reports.analytics", reportProducts));
  m.handle("GET /api/reports/staff", auth(p, "reports.analytics", reportStaff));
  m.handle("GET /api/reports/comparison", auth(p, "reports.analytics", reportComparison));
  m.handle("GET /api/reports/cash-flow", auth(p, "reports.analytics", reportCashFlow));
  // The receipt journal and the daily closes (catalog/dayclose/journal.h).
  m.handle("GET /api/reports/journal", auth(p, "reports.own_sales", reportJournal, {"pos.close_shift"}));
  // Daily closes go to auth with reports.own_sales and no further list, unlike the journal route
  // above, which also passes pos.close_shift.
  m.handle("GET /api/reports/daily-closes", auth(p, "reports.own_sales", reportDailyCloses));
}

}  // namespace catalog

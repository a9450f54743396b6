// The till reads: the session list of the open shift, the till's cash
// summary and the day's register close reports.
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/shifts/possessions.h"
#include "catalog/shifts/tillcash.h"
#include "net/router.h"

namespace catalog {

bool OwnsPosRead(const net::Request& r) {
  return r.method == "GET" && oneOf(r.path, {"/api/pos/sessions", "/api/pos/cash/reports", "/api/pos/cash/summary"});
}

void routePosRead(Products& p) {
  p.mux->handle("GET /api/pos/sessions", auth(p, "pos.sell", posSessions));
  p.mux->handle("GET /api/pos/cash/summary", auth(p, "pos.sell", posCashSummary));
  p.mux->handle("GET /api/pos/cash/reports", auth(p, "pos.sell", posCashReports));
}

}  // namespace catalog

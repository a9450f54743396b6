// The till reads: the session list of the open shift. The till cash summary
// and the close reports stay with the back end until they are served here.
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/registrars.h"
#include "catalog/shifts/possessions.h"
#include "net/router.h"

namespace catalog {

bool OwnsPosRead(const net::Request& r) { return r.method == "GET" && r.path == "/api/pos/sessions"; }

void routePosRead(Products& p) { p.mux->handle("GET /api/pos/sessions", auth(p, "pos.sell", posSessions)); }

}  // namespace catalog

#pragma once
// The till's own cash: the opening float, handovers between tills and the
// register close (the routes of the cash-write group under /api/pos/cash).
#include "net/http.h"

namespace catalog {

class Products;

// Whether the request is one of the till cash routes.
bool ownsTillCash(const net::Request& r);
// Registers them on the service's route table.
void routeTillCash(Products& p);

}  // namespace catalog

#include "catalog/shifts/tillcash.h"

namespace catalog {

// The till cash routes are not served here yet: they stay with the back end.
bool ownsTillCash(const net::Request&) { return false; }

void routeTillCash(Products&) {}

}  // namespace catalog

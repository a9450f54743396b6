#pragma once
// The side reads of the settings screens (the branch's audit log, the
// permission catalogue, the marketplace commission defaults of a business
// category) and the update of the current branch's details.
#include <optional>
#include <string_view>

#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "net/http.h"

namespace catalog {

// A date of a request: "YYYY-MM-DD" is midnight UTC of that day; the day
// followed by "T", hh:mm, optional :ss and 1 to 3 fraction digits is local
// time, UTC with a final "Z", or at the given offset ("+05:00"). The
// calendar date and the time must exist; anything else is nullopt.
std::optional<JsTime> bodyDate(std::string_view s);

// Latitude 40 to 56 and longitude 46 to 88, both finite, bounds included.
bool inKazakhstan(double lat, double lng);

// GET "/api/settings/audit-log"
void auditLog(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// GET "/api/settings/permissions-catalog"
void permissionsCatalog(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// GET "/api/settings/varad-commission-defaults"
void varadCommissionDefaults(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// PUT "/api/branches/current"
void branchUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

#pragma once
// The crew routes under "/api/crew" (the till's crew screen and the back
// office's month log), carried by the timesheet write route table:
//   GET  /api/crew        the crew, the settings and who may join
//   POST /api/crew/who    identifies the person (badge, or name and password)
//   POST /api/crew/join   ... and puts them on the crew
//   POST /api/crew/leave  ... and takes them off it
//   GET  /api/crew/log    the month's memberships ("reports.payroll")
#include <string>

#include "catalog/core/products.h"
#include "net/http.h"

namespace catalog {

// Registers the five routes on the service's route table.
void routeCrew(Products& p);

void crewGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void crewLog(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// The POST handler of one action: "who", "join" or "leave".
handler crewAct(Products& p, std::string action);

}  // namespace catalog

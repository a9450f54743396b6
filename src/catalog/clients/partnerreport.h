#pragma once
// Two read-only views of the wholesale partners: one partner's purchase
// card and the partner report of a period (JSON and workbook).
#include <chrono>
#include <string>

#include "catalog/clients/partnerstats.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

struct PartnersReport {
  json::Array rows;
  json::Map total;
};
// The report rows of the branch's partners for the period (sorted by net
// descending, then name) and their total. group: "" every partner, "none"
// partners without a known group, else one group's id. Failures propagate.
PartnersReport partnersReportData(Products& p, const platform::Context& ctx, const std::string& branch, StatTime from,
                                  StatTime to, const std::string& group, bool withProfit);

void partnerPurchases(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void partnersReport(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, bool asXlsx);

// Mounts the purchase card and the report routes (called by routeClientGroups).
void routePartnerReport(Products& p);

}  // namespace catalog

namespace catalog {

// Sends the report as the "Партнёры" workbook.
void sendPartnersXlsx(Products& p, net::ResponseWriter& w, const PartnersReport& rep, StatTime from, StatTime to,
                      bool withProfit);

}  // namespace catalog

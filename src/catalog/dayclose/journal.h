#pragma once
// The receipt journal of one local day and the list of stored daily
// closes ("GET /api/reports/journal", "GET /api/reports/daily-closes"),
// served from the reports' route table.
#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

void reportJournal(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void reportDailyCloses(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// The answer form of a stored report date: a "YYYY-MM-DD…" text (not an ISO
// date-time) as the ISO text of that local midnight; anything else as it is.
json::Value reportDay(const json::Value& v);

}  // namespace catalog

#pragma once
// The analytics dashboard ("GET /api/reports/analytics") and the revenue
// forecast ("GET /api/reports/forecast"), module "analytics".
#include <map>
#include <optional>
#include <string>

#include "catalog/core/products.h"
#include "catalog/reports/reportrange.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

struct CatTree;

// Local date "YYYY-MM-DD" → summed total_net of the sold sales completed in
// [from, to] in the channel ("all", "hall", "varad").
std::map<std::string, double> dailyRevenue(Products& p, const platform::Context& ctx, const std::string& branch,
                                           RTime from, RTime to, const std::string& channel);

// The text of one attribute value: texts as they are, truth values as
// words, numbers by jsNumText, lists joined with ", " (null elements empty);
// nullopt for objects, nested lists and numbers without a plain text.
std::optional<std::string> attrString(const json::Value& v);

// The built-in category tree; a missing file reads as an empty tree
// (logged once), an unreadable one throws.
std::shared_ptr<const CatTree> treeOrEmpty(Products& p);

// The period widened to the whole calendar week, month, quarter or year
// when only "period" is given.
ReportRange forecastRange(const ReportValues& q, RTime from, RTime to, RTime now);

void reportAnalytics(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void reportForecast(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

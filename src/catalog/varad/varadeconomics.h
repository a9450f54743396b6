#pragma once
// The marketplace economics report of the orders that became sales, its
// period, payout days and assembler pay, and the recalculation of the stored
// economics. Routed by routeVaradEconomics (core/registrars.h); the
// spreadsheet export reads the same report through its VaradEconomics source.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

using EconTime = std::chrono::system_clock::time_point;

struct EconPeriod {
  EconTime from, to;
};
// The period of the texts: a start date at midnight UTC (default: local
// midnight of the first day of this month), an end date at 23:59:59.999
// local time (default: now); none for a text that is not a real
// YYYY-MM-DD date.
std::optional<EconPeriod> econPeriod(const std::string& from, const std::string& to, bool fromGiven, bool toGiven);

// The report {"rows", "totals", "categories", "payouts", "payoutsTotal"};
// basis "created" or "completed".
json::Value buildVaradEconomics(Products& p, const platform::Context& ctx, const std::string& branch,
                                const EconPeriod& period, const std::string& basis);
json::Array groupPayouts(const json::Array& rows);
// The assembler's pay of an order: percent of the order's price, per parcel
// and a share of the day rate; dayCounts keyed by assembler id + "|" + day.
double assemblyCost(const json::Value& orderRow, const json::Value& user, const std::map<std::string, int64_t>& dayCounts);
// The amount spread over the lines by their totals (the rest on the last).
std::vector<double> splitByValue(const json::Array& lines, double amount);
std::string jsISO(EconTime t);
// The local calendar date of an RFC 3339 text; "" when it does not parse.
std::string localDayKey(const std::string& text);

void varadEconomics(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void varadEconomicsReapply(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

#pragma once
// What the wholesale partners of a branch take: their sums over a period,
// the time of each one's last purchase, what each still owes on credit,
// the answer form of one partner's sums, and the two loose time readers
// the client features share.
//
// A sale counts as a purchase when its status is completed, returned,
// partial_returned or debt; its date is debt_at, else completed_at, else
// created_at. A return counts on its own created_at.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

using StatTime = std::chrono::system_clock::time_point;

struct partnerStat {
  std::int64_t Checks = 0;
  double Total = 0;
  double Returns = 0;
  double Units = 0;
  double Profit = 0;
};

// The sums of every partner of the branch with something to count (or of
// the one partner named by clientId), sales and returns at or after start
// and at or before end, each bound only when given. Four grouped queries;
// the first failure propagates.
std::map<std::string, partnerStat> partnerStats(Products& p, const platform::Context& ctx, const std::string& branch,
                                                const std::string& clientId, std::optional<StatTime> start,
                                                std::optional<StatTime> end);

// Per partner of the branch with a counted sale: the latest purchase date.
std::map<std::string, StatTime> partnerLast(Products& p, const platform::Context& ctx, const std::string& branch);

// Per partner with an open credit sale: what it still owes (round2).
std::map<std::string, double> partnerDebts(Products& p, const platform::Context& ctx, const std::string& branch);

// checks, total, returns, net, avgCheck, units, avgUnitPrice and, when
// allowed, profit; a missing stat answers as all zeros.
json::Map statOut(const partnerStat* s, bool withProfit);

// A loosely typed value as a point in time: a stored time text (any form
// the data layer reads), else the default text form of a time value
// ("2006-01-02 15:04:05.999999999 -0700 MST"). Anything else is not ok.
std::optional<StatTime> exprTime(const json::Value& v);

// The ISO text of exprTime's result, else null.
json::Value jsTimeOrNil(const json::Value& v);

// The ISO text of a time (YYYY-MM-DDTHH:MM:SS.mmmZ).
std::string isoTime(StatTime t);

}  // namespace catalog

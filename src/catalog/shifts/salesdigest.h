#pragma once
// The owner's daily sales digest and the money and count texts it shares
// with other screens.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;

// Money for people: whole tenge rounded half away from zero, groups of
// three split by a space, "−" (U+2212) before a negative, " ₸" after.
std::string tenge(double amount);
// The whole part of n and the Russian form for it ("1 чек", "3 чека",
// "11 чеков").
std::string plural(const std::string& one, const std::string& few, const std::string& many, double n);

// The digest text of a day summary (local times).
std::string salesDigestText(const json::Value& summary, const std::string& store,
                            std::chrono::system_clock::time_point now);

// The day summary of a branch for a local day "YYYY-MM-DD" (none when it
// cannot be made) and the parcels line of a day: the day-journal and
// parcel features install their own; until then there is no summary and no
// parcels line.
using DaySummaryFn = std::function<std::optional<json::Value>(Products&, const platform::Context&,
                                                              const std::string& branch, const std::string& day)>;
using ParcelLineFn = std::function<std::string(std::chrono::system_clock::time_point)>;
void setDigestSources(DaySummaryFn summary, ParcelLineFn parcels);
// Sets the day summary alone (the parcels line stays).
void setDigestSummary(DaySummaryFn summary);

// The digest of the default branch's current local day; throws
// "сводка дня не посчиталась" when no summary can be made.
std::string SalesDigest(Products& p, const platform::Context& ctx, std::chrono::system_clock::time_point now);

}  // namespace catalog

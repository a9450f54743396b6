#pragma once
// The store jobs of the catalog service that the gateway's job runner calls
// on its clock, and the branch list they walk. Each job reports its own
// failures in the process log and returns nothing.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/context.h"

namespace catalog {

class Products;

// Every branch id in id order (a non-text id gives ""). Database failures
// propagate.
std::vector<std::string> branches(Products& p, const platform::Context& ctx);

// A branch's timesheet configuration: late tolerance and break in minutes,
// the hour at which the working day starts. `valid` is false (and the
// values are zeros) when the branch's settings are not usable numbers.
struct TsConfig {
  double lateToleranceMin = 0;
  double breakMin = 0;
  int dayStartHour = 0;
  bool valid = false;
};
struct TsSummary {
  int64_t closed = 0, absent = 0, unplanned = 0;
};

// The staff-time operations that the nightly close uses (the staff time
// feature's tsConfig and tsNightly; tests put fakes in their place).
struct TimesheetOps {
  std::function<TsConfig(const platform::Context&, const std::string& branch)> config;
  std::function<TsSummary(const platform::Context&, const std::string& branch, const TsConfig&)> nightly;
};

// Defined by the staff time feature.
TsConfig tsConfig(Products& p, const platform::Context& ctx, const std::string& branch);
TsSummary tsNightly(Products& p, const platform::Context& ctx, const std::string& branch, const TsConfig& cfg);

// Closes the timesheets of every branch, in id order. A branch whose
// configuration cannot be read, or whose timesheet settings are not valid,
// is skipped with a log line; the others are closed.
void NightlyTimesheet(Products& p, const platform::Context& ctx);
void NightlyTimesheet(Products& p, const platform::Context& ctx, const TimesheetOps& ops);

// Deletes product change records older than 730 days of 24 hours before
// `now` (records exactly that old stay); logs the number deleted when it is
// above 0, and a failure.
void ProductChangesRetention(Products& p, const platform::Context& ctx);
void ProductChangesRetention(Products& p, const platform::Context& ctx, std::chrono::system_clock::time_point now);

// Store jobs of other features, called by the job runner: the phone-session
// sweep (staff devices), the end of the day's crew memberships (staff time)
// and the loyalty reset (clients).
void SweepPhones(Products& p, const platform::Context& ctx, int64_t idleDays);
void CrewDayEnd(Products& p, const platform::Context& ctx);
void LoyaltyAutoReset(Products& p, const platform::Context& ctx, std::chrono::system_clock::time_point now);

}  // namespace catalog

#pragma once
// The store's background jobs run by the gateway: which of them start, and
// the runner loop with its schedule (phones and crew at once, then on the
// clock: timesheets 04:20, loyalty 00:10, crew at every full hour, phones at
// minute 5 of every hour, the product change journal 5 minutes after the
// start and then every 24 hours).
#include <functional>
#include <string>

#include "platform/context.h"
#include "platform/worker.h"

namespace gateway {

struct StoreJobs {
  std::function<void(const platform::Context&)> phones;          // "телефоны"
  std::function<void(const platform::Context&)> crew;            // "смена"
  std::function<void(const platform::Context&)> timesheet;       // "табель"
  std::function<void(const platform::Context&, platform::Clock::time_point)> loyalty;  // "лояльность"
  std::function<void(const platform::Context&)> productChanges;  // "журнал товара"
};

// Whether `name` is one of the comma-separated items of CORE_NATIVE (blanks
// around items ignored); "*" does not count.
bool nativeListed(const std::string& coreNative, const std::string& name);

// Whether the job runner starts: offline, or CORE_NATIVE holds the item
// "jobs" exactly (no blanks around it), or is exactly "*".
bool jobsWanted(bool offline, const std::string& coreNative);

// Runs the store jobs through `runner` on `clock` until `done` is cancelled.
void runStoreJobs(const platform::Context& done, platform::Clock& clock, const platform::JobRunner& runner,
                  const StoreJobs& jobs);

}  // namespace gateway

#pragma once
// The fiscal minute worker and the lost-receipt sweep. On every whole
// minute of the local clock it starts, each on a task of its own: the queue
// drain and the automatic operator-shift close; the parcel steps when due;
// every ten minutes the orphan-receipt drop and the sweep; at 00:00, 06:00,
// 12:00 and 18:00 the code capture from print forms.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "json/json.h"
#include "platform/context.h"
#include "platform/worker.h"

namespace catalog {

class Products;

// The tasks of a tick; an empty one is not started.
struct OfdWorkerTasks {
  using Task = std::function<void(const platform::Context&, platform::Clock::time_point)>;
  Task drain, autoClose, parcelAccept, parcelPickup, dropOrphans, sweep, capture;
};

// The service's own tasks (the parcel steps stay empty until parcels are
// served by this process).
OfdWorkerTasks ofdWorkerTasks(std::shared_ptr<Products> p);

// Runs until done is cancelled: the orphan drop once at the start, then the
// ticks. spawn starts one task (it must not block).
void runOfdWorker(const platform::Context& done, platform::Clock& clock, const OfdWorkerTasks& tasks,
                  const std::function<void(std::function<void()>)>& spawn);

// The parcel auto-accept minutes: 7, 22, 37 and 52 of the hours 8 to 21.
bool kpAutoDue(const platform::LocalTime& t);

// One sweep for a branch (all when empty) at now: {"lost", "healed",
// "manual", "stuckQueue"}, or the zeros with "disabled" for the provider
// "none". Throws on a failed query or queue insert.
json::Map sweepLostFiscalization(Products& p, const platform::Context& ctx, const std::string& branch,
                                 std::chrono::system_clock::time_point now);

// The worker's sweep task: the sweep, then "fiscal.queue_stuck" when rows
// stand too long or sales wait for the owner.
void sweepTask(Products& p, const platform::Context& ctx, std::chrono::system_clock::time_point now);

}  // namespace catalog

#pragma once
// The pieces of every background worker loop: a clock that can be replaced
// in tests, a loop that ticks on that clock until shutdown, a schedule that
// remembers which daily, hourly and interval jobs have run, and a runner
// that starts each job on its own task with a deadline and catches what it
// throws.
//
//   platform::Schedule s;
//   s.daily("табель", 4, 20);
//   s.hourly("телефоны", 5);
//   platform::tickLoop(done, clock, std::chrono::seconds(20), [&](auto t) {
//     for (const auto& label : s.due(t)) jobs.run(label, jobOf(label));
//   });
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"

namespace platform {

// A loop's view of time: the wall clock, and a wait that ends early when the
// loop's context is cancelled.
class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Waits `d` or until ctx is cancelled; true when cancelled.
  virtual bool wait(const Context& ctx, std::chrono::milliseconds d) = 0;
};

// The system's wall clock; waits really wait.
Clock& systemClock();

// A clock for tests: time moves only when a loop waits on it (by exactly the
// wait) or when the test sets it. A wait never blocks; once the time reaches
// `stopAt` (when given) the wait cancels its context and reports it, so a
// loop driven by this clock runs through simulated hours at once and ends.
class ManualClock : public Clock {
 public:
  explicit ManualClock(time_point start) : now_(start) {}
  time_point now() override;
  bool wait(const Context& ctx, std::chrono::milliseconds d) override;
  void set(time_point t);
  void stopAt(time_point t);

 private:
  std::mutex mu_;
  time_point now_;
  std::optional<time_point> stop_;
};

// Local time of a clock reading: date, hour and minute in the process's
// time zone.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
LocalTime localTime(Clock::time_point t);

// Calls tick(now) once every `period`, counted from the call (the first tick
// comes one period after the start), until `done` is cancelled; the wait
// ends at once when it is. tick runs on the caller's thread; an exception it
// throws is logged "<tag> <text>" and the loop goes on.
void tickLoop(const Context& done, Clock& clock, std::chrono::milliseconds period,
              const std::function<void(Clock::time_point)>& tick, const std::string& tag = "[РАБОТЫ]");

// Which jobs are due at a tick. Daily jobs are due in their minute of the
// local day, hourly jobs in their minute of each local hour; the memory of
// the period in which each last ran makes a job run once per day or hour
// however many ticks fall in its minute. Interval jobs are due on the first
// tick after their due time, which then moves to that tick plus the
// interval. A minute that no tick falls in is missed. Used from one thread.
class Schedule {
 public:
  void daily(std::string label, int hour, int minute);
  void hourly(std::string label, int minute);
  // First due `first` after `start`, then `every` after each run.
  void interval(std::string label, Clock::time_point start, std::chrono::milliseconds first,
                std::chrono::milliseconds every);
  // The labels due at t, in the order they were added; each is marked as
  // run in t's period.
  std::vector<std::string> due(Clock::time_point t);

 private:
  enum class Kind { daily, hourly, interval };
  struct Entry {
    std::string label;
    Kind kind;
    int hour = 0, minute = 0;
    Clock::time_point next;
    std::chrono::milliseconds every{0};
  };
  std::vector<Entry> entries_;
  std::map<std::string, std::string> last_;  // label → period key of its last run
};

// Starts jobs: each run is a task of its own (through `spawn`), given a
// context that ends after `deadline`; the runner never waits for a job. What
// a job throws is caught and logged "<tag> <label>: паника <text>"; the
// process goes on and the next run starts normally. Jobs are not stopped at
// shutdown: they end with their work or their deadline.
class JobRunner {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  JobRunner(std::string tag, std::chrono::milliseconds deadline, Spawn spawn);
  void run(const std::string& label, std::function<void(const Context&)> job) const;

 private:
  std::string tag_;
  std::chrono::milliseconds deadline_;
  Spawn spawn_;
};

}  // namespace platform

#pragma once
// The schedule of cloud jobs: time patterns in the computer's local time
// and the fixed table of jobs that the worker starts, spread across stores
// by the store seed.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace cloud {

using SysTime = std::chrono::system_clock::time_point;

// A recurring time: second `sec` of the matching minutes; minute `min`
// only (minStep 0) or min, min + minStep, ... up to 59; hour (-1: every
// hour); day of the week, 0 Sunday (-1: every day).
struct CronTimes {
  int sec = 0, min = 0, minStep = 0, hour = -1, dow = -1;

  // The first moment after now that matches (scanning at most eight days of
  // minutes); now + 1 hour when nothing matches.
  SysTime next(SysTime now) const;
  // next(now), unless that is not after prev: then next(prev).
  SysTime nextAfter(SysTime now, SysTime prev) const;
};

// The derived values of a store seed.
struct SeedTimes {
  int m60, sh, sm, pm, ps;
  std::chrono::milliseconds d;
};
SeedTimes seedTimes(int64_t seed);

// One job of the table: recurring (times) or once after `delay`.
struct JobSlot {
  std::string name;
  bool once = false;
  CronTimes times;
  std::chrono::milliseconds delay{0};
};
// The table in start order (the catch-up appears twice: hourly and once
// after 180 s).
std::vector<JobSlot> jobTable(int64_t seed);

// The seed of a text: the 32-bit h = h * 31 + unit over its UTF-16 code
// units, then |h| in 64 bits.
int64_t seedOf(const std::string& text);

}  // namespace cloud

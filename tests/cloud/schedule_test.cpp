// The schedule's time patterns and its job table.
#include "cloud/schedule.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace {

using namespace std::chrono_literals;
using cloud::CronTimes;
using cloud::SysTime;

// A UTC time of 2026-03-02 (a Monday) at h:m:s, plus ms.
SysTime at(int h, int m, int s, int ms = 0, int day = 0) {
  // For example, at(10, 4, 44) is the base Monday plus 36284 seconds, and day=6 moves it to the
  // following Sunday.
  return SysTime(std::chrono::seconds(1772409600 + day * 86400 + h * 3600 + m * 60 + s)) +
         std::chrono::milliseconds(ms);
}

// TZ is set to UTC and tzset is called so that the C library rereads it. This makes any local-time
// reading inside the schedule agree with the UTC values built by at().
class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// next returns the first match strictly after from: 3:30:00 itself leads to the next day's 3:30.
// The second pattern fires at second 44 of every fifth minute from minute 4, so 10:57:50 gives
// 10:59:44 and 10:59:45 rolls over to 11:04:44. A minute of 75 or an hour of 24 never matches, and
// next then returns from plus one hour.
TEST_F(Schedule, NextOfThePatterns) {
  struct Case {
    CronTimes times;
    SysTime from, want;
  } cases[] = {
      {{0, 30, 0, 3, -1}, at(3, 29, 59, 500), at(3, 30, 0)},
      {{0, 30, 0, 3, -1}, at(3, 30, 0), at(3, 30, 0, 0, 1)},
      {{44, 4, 5, -1, -1}, at(10, 4, 43), at(10, 4, 44)},
      {{44, 4, 5, -1, -1}, at(10, 4, 44), at(10, 9, 44)},
      {{44, 4, 5, -1, -1}, at(10, 57, 50), at(10, 59, 44)},
      {{44, 4, 5, -1, -1}, at(10, 59, 45), at(11, 4, 44)},
      // Sunday 2026-03-08 03:54 from Monday; from Sunday after it, a week on.
      {{0, 54, 0, 3, 0}, at(12, 0, 0), at(3, 54, 0, 0, 6)},
      {{0, 54, 0, 3, 0}, at(4, 0, 0, 0, 6), at(3, 54, 0, 0, 13)},
      // Patterns that never match wake an hour later.
      {{0, 75, 0, -1, -1}, at(10, 0, 0), at(11, 0, 0)},
      {{0, 0, 0, 24, -1}, at(10, 0, 0), at(11, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.times.next(c.from), c.want) << c.times.min << " " << c.times.hour;
}

// nextAfter takes the current time and the last slot run. A timer that fires 1 ms before 10:04:44,
// after that slot already ran, skips ahead to 10:09:44. With an empty last time it returns the
// slot itself.
TEST_F(Schedule, EarlyTimerDoesNotRunASlotTwice) {
  CronTimes pulse{44, 4, 5, -1, -1};
  SysTime slot = at(10, 4, 44);
  EXPECT_EQ(pulse.nextAfter(slot - 1ms, slot), at(10, 9, 44));
  EXPECT_EQ(pulse.nextAfter(at(10, 0, 0), SysTime{}), slot);
}

TEST_F(Schedule, SeedTimesAndTable) {
  // The expected fields for seed 96354 follow: minute 54 (m60 and sm), hour 2, pulse minute 4 at
  // second 44, and d of 16354 ms. Seed 80 gives hour 3 and minute 20.
  cloud::SeedTimes t = cloud::seedTimes(96354);
  EXPECT_EQ(t.m60, 54);
  EXPECT_EQ(t.sh, 2);
  EXPECT_EQ(t.sm, 54);
  EXPECT_EQ(t.pm, 4);
  EXPECT_EQ(t.ps, 44);
  EXPECT_EQ(t.d, 16354ms);
  cloud::SeedTimes late = cloud::seedTimes(80);
  EXPECT_EQ(late.sh, 3);
  EXPECT_EQ(late.sm, 20);

  auto jobs = cloud::jobTable(96354);
  // A job is looked up by both name and once flag, because catch-up appears as both a repeating
  // job and a one-shot job.
  auto find = [&](const std::string& name, bool once) {
    for (const auto& j : jobs)
      if (j.name == name && j.once == once) return j;
    ADD_FAILURE() << name;
    return cloud::JobSlot{};
  };
  // The daily jobs share minute 54 and step an hour apart (snapshot 2:54, dictionaries 4:54,
  // reconcile 5:54, catalog-check 6:54). Drill runs weekly on Sunday at 3:54, catch-up runs hourly
  // at :54, and prune runs at 3:30.
  EXPECT_EQ(find("snapshot", false).times.next(at(0, 0, 0)), at(2, 54, 0));
  EXPECT_EQ(find("drill", false).times.next(at(0, 0, 0)), at(3, 54, 0, 0, 6));
  EXPECT_EQ(find("dictionaries", false).times.next(at(0, 0, 0)), at(4, 54, 0));
  EXPECT_EQ(find("reconcile", false).times.next(at(0, 0, 0)), at(5, 54, 0));
  EXPECT_EQ(find("catalog-check", false).times.next(at(0, 0, 0)), at(6, 54, 0));
  EXPECT_EQ(find("catch-up", false).times.next(at(7, 0, 0)), at(7, 54, 0));
  EXPECT_EQ(find("catch-up", true).delay, 180s);
  EXPECT_EQ(find("prune", false).times.next(at(0, 0, 0)), at(3, 30, 0));
  EXPECT_EQ(find("pulse", false).times.next(at(0, 0, 0)), at(0, 4, 44));
  // From 23:55 the pulse's next slot, 23:59:44, is still on the same day.
  EXPECT_EQ(find("pulse", false).times.next(at(23, 55, 0)), at(23, 59, 44));
  EXPECT_EQ(find("resend", true).delay, 20s);
  // The expected one-shot delays equal d plus 20 s, 25 s and 40 s: 16354 ms plus 20000 ms gives
  // 36354 ms.
  EXPECT_EQ(find("first-heartbeat", true).delay, 36354ms);
  EXPECT_EQ(find("suggestions", true).delay, 41354ms);
  EXPECT_EQ(find("secrets", true).delay, 56354ms);
  EXPECT_EQ(jobs.size(), 13u);
}

}  // namespace

// The shared pieces of background loops: the tick loop, the schedule's
// memory and the job runner's deadline and panic handling.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/worker.h"

using platform::Clock;
using platform::Context;

namespace {

Clock::time_point at(int64_t seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

}  // namespace

TEST(TickLoop, TicksOnItsGridUntilDone) {
  platform::ManualClock clock(at(1000));
  clock.stopAt(at(1100));
  std::vector<int64_t> ticks;
  auto done = Context::background().withCancel();
  platform::tickLoop(done, clock, std::chrono::seconds(20), [&](Clock::time_point t) {
    ticks.push_back(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    if (ticks.size() == 2) throw std::runtime_error("a failing tick does not end the loop");
  });
  EXPECT_EQ(ticks, (std::vector<int64_t>{1020, 1040, 1060, 1080}));
  EXPECT_TRUE(done.cancelled());
}

TEST(TickLoop, EndsAtOnceWhenDoneIsClosed) {
  auto done = Context::background().withCancel();
  done.cancel();
  bool ticked = false;
  auto t0 = std::chrono::steady_clock::now();
  platform::tickLoop(done, platform::systemClock(), std::chrono::hours(1), [&](Clock::time_point) { ticked = true; });
  EXPECT_FALSE(ticked);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST(JobRunner, DeadlineAndPanics) {
  std::vector<std::function<void()>> started;
  platform::JobRunner runner("[ТЕСТ]", std::chrono::minutes(30), [&](std::function<void()> f) {
    started.push_back(std::move(f));
  });
  std::optional<std::chrono::milliseconds> left;
  Context seen = Context::background();
  runner.run("a", [&](const Context& ctx) {
    left = ctx.remaining();
    seen = ctx;
  });
  runner.run("b", [](const Context&) { throw std::runtime_error("boom"); });
  bool again = false;
  runner.run("b", [&](const Context&) { again = true; });
  // run() only starts tasks; none has run yet.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_FALSE(left.has_value());

  testing::internal::CaptureStderr();
  for (auto& f : started) f();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, std::chrono::minutes(29));
  EXPECT_LE(*left, std::chrono::minutes(30));
  EXPECT_TRUE(seen.cancelled());  // released when the job returned
  EXPECT_NE(log.find("[ТЕСТ] b: паника boom"), std::string::npos) << log;
  EXPECT_TRUE(again);
}

TEST(Schedule, EachJobOncePerPeriod) {
  // In UTC for this test: the zone only moves the local minute.
  setenv("TZ", "UTC", 1);
  tzset();
  platform::Schedule s;
  s.daily("d", 4, 20);
  s.hourly("h", 5);
  s.interval("i", at(0), std::chrono::minutes(5), std::chrono::hours(1));
  struct Step {
    int64_t t;
    std::vector<std::string> due;
  };
  const Step steps[] = {
      {4 * 3600 + 20 * 60 + 10, {"d", "i"}},  // 04:20:10; the interval was due from 00:05
      {4 * 3600 + 20 * 60 + 30, {}},          // same minute: remembered
      {4 * 3600 + 5 * 60 + 0, {"h"}},         // a clock set back: the hour's entry is new
      {4 * 3600 + 5 * 60 + 20, {}},
      {5 * 3600 + 5 * 60 + 59, {"h"}},        // next hour
      {5 * 3600 + 21 * 60 + 40, {"i"}},       // an hour after the interval's last run
      {28 * 3600 + 20 * 60 + 0, {"d", "i"}},  // next day 04:20
  };
  for (const auto& st : steps) EXPECT_EQ(s.due(at(st.t)), st.due) << st.t;
  unsetenv("TZ");
  tzset();
}

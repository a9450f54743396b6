// The circuit breaker on the agent's clock: when it pauses, for how long,
// what it writes to the audit log, and the bridge view the routes use.
#include "catalog/cloud/cloudcall.h"
#include "cloud/shop.h"

namespace {

using cloudtest::Shop;
using namespace std::chrono_literals;

// The shop's clock starts at 09:00 UTC and the default threshold is three. breakerFailure returns
// true only for the failure that opens the pause.
TEST(Breaker, ThresholdPauseAndTrial) {
  Shop s;
  auto& a = *s.agent;
  EXPECT_FALSE(a.breakerFailure("one"));
  EXPECT_FALSE(a.breakerFailure("two"));
  EXPECT_FALSE(a.BreakerOpen());
  EXPECT_TRUE(a.breakerFailure("third"));
  EXPECT_TRUE(a.BreakerOpen());
  json::Value st = a.breakerState();
  EXPECT_EQ(st["fails"], json::Value(3));
  // 09:00 plus 10 min 30 s, with the random part at its midpoint.
  EXPECT_EQ(st["pausedUntil"], json::Value("2026-03-02T09:10:30.000Z"));
  EXPECT_EQ(st["downSince"], json::Value("2026-03-02T09:00:00.000Z"));
  // The audit row is written asynchronously, so the test polls for it.
  EXPECT_TRUE(cloudtest::eventually([&] { return s.audits("network.offline") == 1; }));

  // A fourth failure inside the pause keeps its end and updates the reason.
  s.clock.set(cloudtest::t0() + 5min);
  // A failure while already paused returns false and does not push the end back.
  EXPECT_FALSE(a.breakerFailure("fourth"));
  st = a.breakerState();
  EXPECT_EQ(st["pausedUntil"], json::Value("2026-03-02T09:10:30.000Z"));
  EXPECT_EQ(st["lastReason"], json::Value("fourth"));

  // After the pause one more failure pauses again; the outage start stays.
  s.clock.set(cloudtest::t0() + 11min);
  EXPECT_FALSE(a.BreakerOpen());
  // At 09:11 the count is still at or above the threshold, so a single failure reopens: 09:11 +
  // 10:30 = 09:21:30.
  EXPECT_TRUE(a.breakerFailure("trial"));
  st = a.breakerState();
  EXPECT_EQ(st["pausedUntil"], json::Value("2026-03-02T09:21:30.000Z"));
  EXPECT_EQ(st["downSince"], json::Value("2026-03-02T09:00:00.000Z"));
  EXPECT_TRUE(cloudtest::eventually([&] { return s.audits("network.offline") == 2; }));

  // A success clears the count, the reason and the outage start. Because a pause happened, it logs
  // network.online.
  a.breakerSuccess();
  st = a.breakerState();
  EXPECT_EQ(st["fails"], json::Value(0));
  EXPECT_EQ(st["open"], json::Value(false));
  EXPECT_TRUE(st["lastReason"].isNull());
  EXPECT_TRUE(st["downSince"].isNull());
  EXPECT_TRUE(cloudtest::eventually([&] { return s.audits("network.online") == 1; }));
  // A success without a pause writes nothing.
  a.breakerFailure("x");
  a.breakerSuccess();
  EXPECT_FALSE(cloudtest::eventually([&] { return s.audits("network.online") == 2; }, 200ms));
}

TEST(Breaker, PauseLengthIsTenToElevenMinutes) {
  // At the two extremes of the random source, the pause is still open 1 ms before 600 s and closed
  // at 660 s.
  for (double r : {0.0, 0.999999}) {
    Shop s;
    s.agent->randomSource = [r] { return r; };
    for (int i = 0; i < 3; ++i) s.agent->breakerFailure("x");
    s.clock.set(cloudtest::t0() + 600s - 1ms);
    EXPECT_TRUE(s.agent->BreakerOpen());
    s.clock.set(cloudtest::t0() + 660s);
    EXPECT_FALSE(s.agent->BreakerOpen());
  }
}

TEST(Breaker, ThresholdFromTheEnvironment) {
  // Only a whole positive integer is taken. Unset, empty, zero, negative, non-numeric or
  // trailing-garbage values all fall back to 3.
  struct Case {
    const char* v;
    int want;
  } cases[] = {{nullptr, 3}, {"", 3}, {"0", 3}, {"-2", 3}, {"abc", 3}, {"5x", 3}, {"1", 1}, {"7", 7}};
  for (const auto& c : cases) EXPECT_EQ(cloud::breakerFailsFromEnv(c.v), c.want) << (c.v ? c.v : "unset");
}

TEST(Breaker, ReasonsAndTheBridgeView) {
  Shop s;
  auto& a = *s.agent;
  // A stored reason is capped at 120 characters.
  a.breakerFailure(std::string(200, 'r'));
  EXPECT_EQ(a.breakerState()["lastReason"], json::Value(std::string(120, 'r')));
  // Through the bridge, as route handlers report: a falsy reason is "".
  catalog::breaker(*s.p, s.ctx, "failure", "");
  catalog::BreakerState st = catalog::breaker(*s.p, s.ctx, "failure", "");
  EXPECT_TRUE(st.Open);
  // The message shows the pause end as HH:MM in local time, here UTC.
  EXPECT_EQ(st.Message, "Облако на паузе после сбоев связи — повтор в 09:10");
  EXPECT_EQ(a.breakerState()["lastReason"], json::Value(""));
  EXPECT_TRUE(cloudtest::eventually([&] { return s.audits("network.offline") == 1; }));
  auto row = s.st.db.queryRow(s.ctx, "SELECT details FROM audit_logs WHERE action = 'network.offline'");
  // An empty reason leaves the audit row's details NULL.
  EXPECT_TRUE((*row)[0].isNull());
  st = catalog::breaker(*s.p, s.ctx, "success", "");
  EXPECT_FALSE(st.Open);
  EXPECT_EQ(st.Message, "");
}

TEST(Breaker, ClosedWhenTheBridgeFails) {
  cloudtest::Shop s;
  // The products are built around a client whose bridge call fails. The state then reads closed
  // instead of raising an error.
  legacy::Client lonely("off", s.st.data);
  auto p = catalog::NewProducts(s.st.db, &lonely, nullptr, s.st.install);
  catalog::BreakerState st = catalog::breaker(*p, s.ctx, "state", "");
  EXPECT_FALSE(st.Open);
}

TEST(Breaker, PauseTextInLocalTime) {
  Shop s;
  setenv("TZ", "Asia/Almaty", 1);
  tzset();
  // 03:54:30 UTC + 10 min 30 s = 04:05 UTC = 09:05 in Almaty.
  s.clock.set(std::chrono::system_clock::time_point(std::chrono::seconds(1772423670)));
  for (int i = 0; i < 3; ++i) s.agent->breakerFailure("x");
  EXPECT_EQ(s.agent->pausedMessage(), "Облако на паузе после сбоев связи — повтор в 09:05");
  // The zone is restored so later tests run in UTC.
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace

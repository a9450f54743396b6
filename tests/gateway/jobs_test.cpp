// The store's job runner: which settings start it, and its schedule driven
// by a manual clock (hours of simulated time run at once).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>

#include "fakes/binary.h"
#include "fakes/fake_server.h"
#include "gateway/gateway.h"
#include "gateway/native_jobs.h"
#include "platform/worker.h"
#include "sqlitedb/db.h"
#include "sqlitedb/helpers.h"
#include "sqlitedb/seed.h"

using platform::Clock;

namespace {

// The shop's zone: UTC+5 without daylight saving.
class ShopZone {
 public:
  // Sets the zone for the test's scope and restores the caller's TZ on destruction; tzset makes
  // mktime and local-time conversion pick up the change.
  ShopZone() {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (tz) saved_ = tz;
    // POSIX zone strings give the offset west of UTC, so "-5" means five hours ahead of UTC.
    setenv("TZ", "<+05>-5", 1);
    tzset();
  }
  ~ShopZone() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// mktime reads the fields in the current TZ, so this needs a ShopZone alive; in that zone
// local(2026, 3, 2, 10, 2, 0) is 05:02 UTC.
Clock::time_point local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // tm_isdst = 0 says the time is standard time, which suits a zone without daylight saving.
  tm.tm_isdst = 0;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

std::string hms(Clock::time_point t) {
  auto lt = platform::localTime(t);
  char buf[32];
  // The format gives the day then the time, such as "02 10:02:00", and the day shows the multi-day
  // runs.
  std::snprintf(buf, sizeof buf, "%02d %02d:%02d:%02d", lt.day, lt.hour, lt.minute, lt.second);
  return buf;
}

// Runs the store jobs from `start` to `end` on a manual clock; every run
// is recorded as "<day> hh:mm:ss label" with the clock's time at the run.
std::vector<std::string> simulate(Clock::time_point start, Clock::time_point end,
                                  const std::vector<std::string>& only = {}) {
  platform::ManualClock clock(start);
  // The clock is given the end of the simulated span.
  clock.stopAt(end);
  std::vector<std::string> runs;
  std::mutex mu;
  auto record = [&](const std::string& label, Clock::time_point at) {
    // With a non-empty filter, runs with labels outside it are dropped before they are formatted.
    if (!only.empty() && std::find(only.begin(), only.end(), label) == only.end()) return;
    // The mutex guards the vector in case a job records from another thread.
    std::lock_guard l(mu);
    runs.push_back(hms(at) + " " + label);
  };
  gateway::StoreJobs jobs;
  jobs.phones = [&](const platform::Context&) { record("телефоны", clock.now()); };
  jobs.crew = [&](const platform::Context&) { record("смена", clock.now()); };
  jobs.timesheet = [&](const platform::Context&) { record("табель", clock.now()); };
  // The loyalty job is given a time, and that time is recorded instead of the clock's.
  jobs.loyalty = [&](const platform::Context&, Clock::time_point t) { record("лояльность", t); };
  jobs.productChanges = [&](const platform::Context&) { record("журнал товара", clock.now()); };
  // Runs start inline, so the record follows the clock exactly.
  platform::JobRunner runner("[РАБОТЫ]", std::chrono::minutes(30), [](std::function<void()> f) { f(); });
  // The cancellable context is handed to the runner and is never cancelled here.
  auto done = platform::Context::background().withCancel();
  gateway::runStoreJobs(done, clock, runner, jobs);
  return runs;
}

}  // namespace

TEST(StoreJobs, HourlyJobsRunAtOnceThenOnTheHour) {
  ShopZone zone;
  auto runs = simulate(local(2026, 3, 2, 10, 2, 0), local(2026, 3, 2, 11, 30, 0));
  // The start at 10:02 runs two of the jobs at once; the expected list then pins each later run to
  // its minute, up to the stop at 11:30.
  EXPECT_EQ(runs, (std::vector<std::string>{"02 10:02:00 телефоны", "02 10:02:00 смена", "02 10:05:00 телефоны",
                                            "02 10:07:20 журнал товара", "02 11:00:00 смена",
                                            "02 11:05:00 телефоны"}));
}

TEST(StoreJobs, DailyJobsRunOnceADay) {
  ShopZone zone;
  // The filter keeps only the three labels whose runs this test checks over almost two days.
  auto runs = simulate(local(2026, 3, 2, 4, 20, 30), local(2026, 3, 4, 0, 30, 0),
                       {"табель", "лояльность", "журнал товара"});
  EXPECT_EQ(runs, (std::vector<std::string>{"02 04:20:50 табель", "02 04:25:50 журнал товара",
                                            "03 00:10:10 лояльность", "03 04:20:10 табель",
                                            "03 04:26:10 журнал товара", "04 00:10:10 лояльность"}));
}

TEST(StoreJobs, WhoStartsTheRunner) {
  struct Case {
    bool offline;
    const char* native;
    bool jobs;
  };
  const Case cases[] = {{true, "", true},          {false, "", false},           {false, "jobs", true},
                        {false, "auth,jobs", true}, {false, "auth, jobs", false}, {false, " jobs", false},
                        {false, "*", true},         {false, " * ", false},        {false, "jobs-x", false}};
  // Tokens are compared exactly after a split on commas: "auth, jobs" and " jobs" fail because of
  // the space, and offline starts the runner even with an empty list.
  for (const auto& c : cases) EXPECT_EQ(gateway::jobsWanted(c.offline, c.native), c.jobs) << c.native;

  struct Listed {
    const char* native;
    const char* name;
    bool want;
  };
  const Listed listed[] = {{"ofd-worker", "ofd-worker", true}, {"auth , ofd-worker ", "ofd-worker", true},
                           {"*", "ofd-worker", false},         {"ofd-workers", "ofd-worker", false},
                           {"", "cloud-worker", false}};
  // Unlike jobsWanted, spaces around a token are ignored here, and "*" does not list a name.
  for (const auto& l : listed) EXPECT_EQ(gateway::nativeListed(l.native, l.name), l.want) << l.native;
}

TEST(StoreJobs, TheStartLineOfTheGateway) {
  std::string dir = fakes::tempDir("jobs-db");
  {
    auto db = sqlitedb::Open(dir + "/store.db");
    // The database is seeded once and closed before the gateways below open it.
    sqlitedb::Seed(platform::Context::background(), db, 4);
    db.close();
  }
  fakes::FakeServer legacy;
  // The legacy fake answers every request with a JSON success, so a gateway pointed at it starts.
  legacy.otherwise(fakes::Reply::json(200, R"({"success":true,"data":{}})"));
  struct Case {
    const char* legacy;  // "off" or "fake"
    const char* native;  // nullptr: unset
    bool db;
    int lines;
  };
  // The start line is expected once when the jobs are wanted and there is a database, and never
  // without one.
  const Case cases[] = {{"off", nullptr, true, 1},   {"off", nullptr, false, 0}, {"fake", "jobs", true, 1},
                        {"fake", " jobs", true, 0},   {"fake", "*", true, 1},     {"fake", nullptr, true, 0},
                        {"fake", "a,jobs", true, 1}};
  const std::string line = "[РАБОТЫ] фоновые работы кассы — в ядре (табель 04:20, лояльность 00:10, «на смене» до "
                           "конца дня, телефоны раз в час, журнал товара раз в сутки)";
  for (const auto& c : cases) {
    // CORE_NATIVE and DATABASE_URL are set or removed before each case, so no case inherits the
    // last one's values.
    if (c.native)
      setenv("CORE_NATIVE", c.native, 1);
    else
      unsetenv("CORE_NATIVE");
    if (c.db)
      setenv("DATABASE_URL", ("sqlite:" + dir + "/store.db").c_str(), 1);
    else
      unsetenv("DATABASE_URL");
    gateway::Config cfg;
    // Port 0 lets the system pick a free port for each gateway.
    cfg.Listen = "127.0.0.1:0";
    cfg.Legacy = std::string(c.legacy) == "off" ? "off" : legacy.url();
    cfg.DataDir = fakes::tempDir("jobs-data");
    cfg.InstallPath = cfg.DataDir;
    std::string log;
    {
      // The capture covers the gateway's whole life, from creation through closeDone to its
      // destruction by reset.
      zktest::LogCapture capture;
      auto g = gateway::Gateway::New(cfg);
      g->closeDone();
      g.reset();
      log = capture.take();
    }
    int n = 0;
    // Every occurrence is counted, so a line printed twice fails a case that wants one.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    EXPECT_EQ(n, c.lines) << c.legacy << " " << (c.native ? c.native : "unset") << " db " << c.db;
  }
  // These variables are removed so that later tests do not see them.
  unsetenv("CORE_NATIVE");
  unsetenv("DATABASE_URL");
}

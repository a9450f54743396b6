/*
 * Decides whether the store's background jobs run, and drives them. Given a store database,
 * startNativeJobs builds the five job functions over one shared products value. It then spawns a
 * worker that runs runStoreJobs until done_ is cancelled. runStoreJobs starts phones and crew at
 * once, then checks a schedule on every tick and hands each due label, with its job, to the
 * JobRunner. CORE_NATIVE is read from the process environment, and nativeListed and jobsWanted
 * parse it differently, so blanks and "*" change the outcome.
 */
#include "gateway/native_jobs.h"

#include <cstdlib>

#include "catalog/core/nativejobs.h"
#include "catalog/core/products.h"
#include "gateway/gateway.h"
#include "nodestatic/nodestatic.h"
#include "platform/log.h"
#include "sqlitedb/db.h"

namespace gateway {

namespace {

// The schedule is checked once per tick of this period.
constexpr auto kTick = std::chrono::seconds(20);
constexpr auto kRunDeadline = std::chrono::minutes(30);

// A string that is all whitespace gives "".
std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

// For example, " a , ofd-worker" names ofd-worker, but "ofd-worker2" does not; "*" matches only a
// name that is itself "*".
bool nativeListed(const std::string& coreNative, const std::string& name) {
  size_t start = 0;
  while (true) {
    size_t comma = coreNative.find(',', start);
    std::string item = coreNative.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (trimmed(item) == name) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

bool jobsWanted(bool offline, const std::string& coreNative) {
  // Wrapping the value in commas finds "jobs" only as a whole item: "a,jobs" counts, while "a,
  // jobs" and "jobs2" do not.
  return offline || ("," + coreNative + ",").find(",jobs,") != std::string::npos || coreNative == "*";
}

void runStoreJobs(const platform::Context& done, platform::Clock& clock, const platform::JobRunner& runner,
                  const StoreJobs& jobs) {
  // The five-minute delay for the product journal is counted from this start time, not from the
  // wall-clock hour.
  auto start = clock.now();
  // Right away (not remembered, so the hour's own run still comes).
  runner.run("телефоны", jobs.phones);
  runner.run("смена", jobs.crew);
  platform::Schedule s;
  s.daily("табель", 4, 20);
  s.daily("лояльность", 0, 10);
  s.hourly("смена", 0);
  s.hourly("телефоны", 5);
  s.interval("журнал товара", start, std::chrono::minutes(5), std::chrono::hours(24));
  // Labels outside this chain are ignored; loyalty is the only job that receives the tick time t.
  platform::tickLoop(done, clock, kTick, [&](platform::Clock::time_point t) {
    for (const auto& label : s.due(t)) {
      if (label == "табель") runner.run(label, jobs.timesheet);
      else if (label == "лояльность")
        runner.run(label, [loyalty = jobs.loyalty, t](const platform::Context& ctx) { loyalty(ctx, t); });
      else if (label == "смена") runner.run(label, jobs.crew);
      else if (label == "телефоны") runner.run(label, jobs.phones);
      else if (label == "журнал товара") runner.run(label, jobs.productChanges);
    }
  });
}

void Gateway::startNativeJobs() {
  if (!db_) return;
  const char* env = std::getenv("CORE_NATIVE");
  // CORE_NATIVE comes from the process environment here, not from nodeEnv.
  if (!jobsWanted(offline(), env ? env : "")) return;
  auto p = catalog::NewProducts(*db_, legacy_.get(), back_, cfg_.InstallPath);
  p->NodeEnv = [this](const std::string& key) { return nodeEnv(key); };
  StoreJobs jobs;
  jobs.phones = [p](const platform::Context& ctx) { catalog::SweepPhones(*p, ctx, nodestatic::PhoneIdleDays()); };
  jobs.crew = [p](const platform::Context& ctx) { catalog::CrewDayEnd(*p, ctx); };
  jobs.timesheet = [p](const platform::Context& ctx) { catalog::NightlyTimesheet(*p, ctx); };
  jobs.loyalty = [p](const platform::Context& ctx, platform::Clock::time_point t) {
    catalog::LoyaltyAutoReset(*p, ctx, t);
  };
  jobs.productChanges = [p](const platform::Context& ctx) { catalog::ProductChangesRetention(*p, ctx); };
  // The job functions are copied into the worker, and each one holds p, so the products value
  // lives as long as the worker; the runner starts each run through the gateway's spawn with a
  // 30-minute deadline.
  spawn([this, jobs] {
    platform::JobRunner runner("[РАБОТЫ]", kRunDeadline, [this](std::function<void()> f) { spawn(std::move(f)); });
    runStoreJobs(done_, platform::systemClock(), runner, jobs);
  });
  platform::logf(
      "[РАБОТЫ] фоновые работы кассы — в ядре (табель 04:20, лояльность 00:10, «на смене» до конца дня, телефоны раз "
      "в час, журнал товара раз в сутки)");
}

}  // namespace gateway

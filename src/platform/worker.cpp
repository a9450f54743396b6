#include "platform/worker.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/log.h"

namespace platform {

namespace {

class SystemClock : public Clock {
 public:
  time_point now() override { return std::chrono::system_clock::now(); }
  bool wait(const Context& ctx, std::chrono::milliseconds d) override { return ctx.waitFor(d); }
};

}  // namespace

Clock& systemClock() {
  static SystemClock c;
  return c;
}

Clock::time_point ManualClock::now() {
  std::lock_guard l(mu_);
  return now_;
}

bool ManualClock::wait(const Context& ctx, std::chrono::milliseconds d) {
  if (ctx.cancelled()) return true;
  bool stop = false;
  {
    std::lock_guard l(mu_);
    now_ += d;
    stop = stop_ && now_ >= *stop_;
  }
  if (stop) ctx.cancel();
  return ctx.cancelled();
}

void ManualClock::set(time_point t) {
  std::lock_guard l(mu_);
  now_ = t;
}

void ManualClock::stopAt(time_point t) {
  std::lock_guard l(mu_);
  stop_ = t;
}

LocalTime localTime(Clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void tickLoop(const Context& done, Clock& clock, std::chrono::milliseconds period,
              const std::function<void(Clock::time_point)>& tick, const std::string& tag) {
  auto next = clock.now() + period;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock.now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    if (clock.wait(done, left)) return;
    auto t = clock.now();
    // The next tick keeps to the grid; a tick that came late (a busy or
    // sleeping computer) skips the grid points it missed.
    next += period;
    if (next <= t) next = t + period;
    try {
      tick(t);
    } catch (const std::exception& e) {
      logf("{} {}", tag, e.what());
    } catch (...) {
      logf("{} сбой цикла", tag);
    }
  }
}

void Schedule::daily(std::string label, int hour, int minute) {
  entries_.push_back(Entry{std::move(label), Kind::daily, hour, minute, {}, {}});
}

void Schedule::hourly(std::string label, int minute) {
  entries_.push_back(Entry{std::move(label), Kind::hourly, 0, minute, {}, {}});
}

void Schedule::interval(std::string label, Clock::time_point start, std::chrono::milliseconds first,
                        std::chrono::milliseconds every) {
  entries_.push_back(Entry{std::move(label), Kind::interval, 0, 0, start + first, every});
}

std::vector<std::string> Schedule::due(Clock::time_point t) {
  std::vector<std::string> out;
  LocalTime lt = localTime(t);
  std::string date = fmt::format("{:04}-{:02}-{:02}", lt.year, lt.month, lt.day);
  std::string hour = fmt::format("{} {:02}", date, lt.hour);
  for (auto& e : entries_) {
    switch (e.kind) {
      case Kind::daily:
        if (lt.hour == e.hour && lt.minute == e.minute && last_[e.label] != date) {
          last_[e.label] = date;
          out.push_back(e.label);
        }
        break;
      case Kind::hourly:
        if (lt.minute == e.minute && last_[e.label] != hour) {
          last_[e.label] = hour;
          out.push_back(e.label);
        }
        break;
      case Kind::interval:
        if (t > e.next) {
          e.next = t + e.every;
          out.push_back(e.label);
        }
        break;
    }
  }
  return out;
}

JobRunner::JobRunner(std::string tag, std::chrono::milliseconds deadline, Spawn spawn)
    : tag_(std::move(tag)), deadline_(deadline), spawn_(std::move(spawn)) {}

void JobRunner::run(const std::string& label, std::function<void(const Context&)> job) const {
  std::string tag = tag_;
  auto deadline = deadline_;
  spawn_([tag, label, deadline, job = std::move(job)] {
    Context ctx = Context::background().withTimeout(deadline);
    try {
      job(ctx);
    } catch (const std::exception& e) {
      logf("{} {}: паника {}", tag, label, e.what());
    } catch (...) {
      logf("{} {}: паника (неизвестная ошибка)", tag, label);
    }
    ctx.cancel();
  });
}

}  // namespace platform

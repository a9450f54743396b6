// The schedule of cloud jobs: the 5-minute pulse, the nightly snapshot and
// its hourly catch-up, the weekly drill, the daily reconciliations, the
// dictionary refresh, the pruning and a few one-shot jobs after start. Each
// run is a task of its own with a 2-hour budget; the timers end with the
// shutdown signal, runs already started do not.
#include "cloud/schedule.h"

#include <ctime>

#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "cloud/native.h"
#include "platform/log.h"

namespace cloud {

namespace {

// Calendar fields come from the computer's local time zone, so patterns match wall-clock hours and
// weekdays.
std::tm localOf(SysTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

}  // namespace

SysTime CronTimes::next(SysTime now) const {
  using namespace std::chrono;
  // Candidates are whole minutes plus `sec`, starting with the minute that holds now. For example,
  // now 10:07:30 with sec 43, min 0 and minStep 5 tries 10:07:43 first; minute 7 fails because 7 %
  // 5 = 2. It then tries 10:08:43 and each minute after until 10:10:43 matches.
  SysTime t = floor<minutes>(now);
  for (int i = 0; i < 11520; ++i, t += minutes(1)) {
    SysTime c = t + seconds(sec);
    std::tm tm = localOf(c);
    // With a step, only minutes from min onward match, every minStep apart: min 3 with step 5
    // gives 3, 8, ..., 58.
    bool minuteOK = minStep <= 0 ? tm.tm_min == min : tm.tm_min >= min && (tm.tm_min - min) % minStep == 0;
    if (!(c > now) || !minuteOK) continue;
    if (hour >= 0 && tm.tm_hour != hour) continue;
    if (dow >= 0 && tm.tm_wday != dow) continue;
    return c;
  }
  // Reached only when no minute in eight days fits, such as an hour outside 0–23; the caller then
  // waits an hour and asks again.
  return now + hours(1);
}

// Keeps a slot from running twice. If the timer wakes a little before the slot it just ran,
// next(now) can return that same slot. Comparing it with prev then pushes the search past it.
SysTime CronTimes::nextAfter(SysTime now, SysTime prev) const {
  SysTime n = next(now);
  return n > prev ? n : next(prev);
}

int64_t seedOf(const std::string& text) {
  uint32_t h = 0;
  auto add = [&](uint32_t unit) { h = h * 31u + unit; };
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    uint32_t cp = 0xFFFD;
    if (n != 0 && i + n <= text.size()) {
      cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      i += n;
    } else {
      ++i;
    }
    // Code points above the BMP are split into a surrogate pair, so the hash runs over the same
    // units as a UTF-16 string: U+1F600 becomes 0xD83D, then 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      add(0xD800 + (cp >> 10));
      add(0xDC00 + (cp & 0x3FF));
    } else {
      add(cp);
    }
  }
  // The 32-bit sum is read as signed and its magnitude taken in 64 bits, so even -2147483648 gives
  // 2147483648 and the seed is never negative.
  int64_t s = int32_t(h);
  return s < 0 ? -s : s;
}

SeedTimes seedTimes(int64_t s) {
  SeedTimes t;
  // Worked example for seed 12345: m60 is 45; s % 90 is 15, so sh is 2 and sm is 15; pm is 0; ps
  // is 43 (1543 % 60); d is 12345 ms. sh is always 2 or 3, because s % 90 / 60 is 0 or 1.
  t.m60 = int(s % 60);
  t.sh = int(2 + (s % 90) / 60);
  t.sm = int((s % 90) % 60);
  t.pm = int(s % 5);
  t.ps = int((s / 8) % 60);
  t.d = std::chrono::milliseconds(s % 20000);
  return t;
}

std::vector<JobSlot> jobTable(int64_t seed) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  SeedTimes t = seedTimes(seed);
  // Each CronTimes reads {sec, min, minStep, hour, dow}. Prune runs daily at 03:30:00, and
  // reconcile, catalog-check and dictionaries at minute m60 of hours 5, 6 and 4. Catch-up runs at
  // m60 of every hour and the snapshot at sh:sm. The drill runs an hour after the snapshot on
  // Sundays only, and the pulse every five minutes from pm at second ps. The one-shot delays add
  // the seed's d.
  return {
      {"resend", true, {}, seconds(20)},
      {"prune", false, {0, 30, 0, 3, -1}, {}},
      {"reconcile", false, {0, t.m60, 0, 5, -1}, {}},
      {"catalog-check", false, {0, t.m60, 0, 6, -1}, {}},
      {"dictionaries", false, {0, t.m60, 0, 4, -1}, {}},
      {"snapshot", false, {0, t.sm, 0, t.sh, -1}, {}},
      {"catch-up", false, {0, t.m60, 0, -1, -1}, {}},
      {"catch-up", true, {}, seconds(180)},
      {"drill", false, {0, t.sm, 0, t.sh + 1, 0}, {}},
      {"pulse", false, {t.ps, t.pm, 5, -1, -1}, {}},
      {"first-heartbeat", true, {}, t.d + seconds(20)},
      {"secrets", true, {}, t.d + seconds(40)},
      {"suggestions", true, {}, t.d + seconds(25)},
  };
}

namespace {

std::string firstTruthy(const json::Value& a, const json::Value& b) {
  const json::Value& v = catalog::truthy(a) ? a : b;
  return catalog::truthy(v) ? catalog::jsAnyString(v) : std::string("undefined");
}

// The snapshot and drill checks use this to stay quiet when the answer's reason is the fixed
// not-configured text.
bool notConnected(const json::Value& r) { return r["reason"] == json::Value("облако не настроено"); }

std::string text(const json::Value& v) { return catalog::jsAnyString(v); }

}  // namespace

// The work of one job of the table.
void runJob(CloudNative& a, const std::string& name, const platform::Context& ctx) {
  Slots& s = a.slots();
  if (name == "resend") {
    if (!s.enqueueSalesOnce) return;
    try {
      json::Value r = s.enqueueSalesOnce(ctx, "sync.edited_resent", "edited_at IS NOT NULL");
      if (catalog::truthy(r["queued"])) platform::logf("[SYNC] досылка правленных чеков: {}", text(r["queued"]));
    } catch (const std::exception& e) {
      platform::logf("[SYNC] досылка правленных чеков не удалась: {}", e.what());
    }
    try {
      s.enqueueSalesOnce(ctx, "sync.crew_resent", "id IN (SELECT sale_id FROM sale_crew)");
    } catch (const std::exception& e) {
      platform::logf("[SYNC] досылка чеков «поровну» не удалась: {}", e.what());
    }
  } else if (name == "prune") {
    if (s.pruneOutbox) s.pruneOutbox(ctx);
    try {
      // Removes keys older than 24 hours by the agent's clock. The outbox pruning above is not
      // inside a try, so an exception from it ends the job before this delete.
      a.products().db().exec(ctx, "DELETE FROM idempotency_keys WHERE created_at < ?",
                             a.now() - std::chrono::hours(24));
    } catch (const std::exception&) {
      // an old key left for the next night
    }
  } else if (name == "reconcile") {
    if (!s.reconcileWithCloud) return;
    json::Value r = s.reconcileWithCloud(ctx, "");
    if (catalog::truthy(r["queued"]))
      platform::logf("[SYNC] сверка с облаком: досылаем {} записей (чеков {})", text(r["queued"]),
                     catalog::truthy(r["sales"]) ? text(r["sales"]) : std::string("0"));
  } else if (name == "catalog-check") {
    if (!s.reconcileCatalog) return;
    json::Value r = s.reconcileCatalog(ctx);
    if (catalog::truthy(r["removed"]))
      platform::logf("[SYNC] сверка каталога: в облаке убрано лишних {}", text(r["removed"]));
  } else if (name == "dictionaries") {
    if (!s.dictSync) return;
    json::Value r = s.dictSync(ctx);
    if (catalog::truthy(r["total"]))
      platform::logf("[НКТ] справочники обновлены из облака: {} записей", text(r["total"]));
  } else if (name == "snapshot") {
    if (!s.runSnapshot) return;
    json::Value r = s.runSnapshot(ctx, "");
    if (!(r["ok"] == json::Value(true)) && !notConnected(r))
      platform::logf("[SNAPSHOT] ночной снимок не создан: {}", firstTruthy(r["error"], r["reason"]));
  } else if (name == "catch-up") {
    // The snapshot catch-up is quiet when skipped or already running. An exception from it
    // propagates to the wrapper and also skips the dictionary catch-up below.
    if (s.catchUpSnapshot) {
      json::Value r = s.catchUpSnapshot(ctx);
      if (!(r["ok"] == json::Value(true)) && !notConnected(r) && !catalog::truthy(r["skipped"]) &&
          !catalog::truthy(r["running"]))
        platform::logf("[SNAPSHOT] догнать копию не удалось: {}", firstTruthy(r["error"], r["reason"]));
    }
    if (s.catchUpDictionaries) {
      json::Value r = s.catchUpDictionaries(ctx);
      if (catalog::truthy(r["total"]))
        platform::logf("[НКТ] справочники догнаны из облака: {} записей", text(r["total"]));
    }
  } else if (name == "drill") {
    if (!s.runDrill) return;
    json::Value r = s.runDrill(ctx);
    if (!(r["ok"] == json::Value(true)) && !notConnected(r))
      platform::logf("[DRILL] 🔴 УЧЕНИЯ ПРОВАЛЕНЫ: {} — бэкап может быть непригоден!",
                     firstTruthy(r["reason"], r["error"]));
  } else if (name == "pulse") {
    if (s.heartbeat) s.heartbeat(ctx, "", false);
    a.flushSuggestions(ctx);
  } else if (name == "first-heartbeat") {
    if (s.heartbeat) s.heartbeat(ctx, "", false);
  } else if (name == "secrets") {
    if (!s.pushSecrets) return;
    try {
      s.pushSecrets(ctx, "");
    } catch (const std::exception& e) {
      platform::logf("[CLOUD] ключи в облако: {}", e.what());
    }
  } else if (name == "suggestions") {
    a.flushSuggestions(ctx);
  }
}

namespace {

// Runs the job on a task of its own with a fresh 2-hour context; what it
// throws is logged and the schedule goes on.
void wrapped(CloudNative& a, const std::string& name) {
  // The agent is captured by pointer, so it must outlive every run. The context handed to the task
  // is ignored, which leaves the run bounded only by its own 2-hour timeout.
  a.background([ag = &a, name](const platform::Context&) {
    platform::Context ctx = platform::Context::background().withTimeout(std::chrono::hours(2));
    try {
      runJob(*ag, name, ctx);
    } catch (const std::exception& e) {
      platform::logf("[SYNC] фоновая задача упала: {}", e.what());
    } catch (...) {
      platform::logLine("[SYNC] фоновая задача упала: unknown exception");
    }
    ctx.cancel();
  });
}

}  // namespace

void startSchedule(CloudNative& a, const platform::Context& stop) {
  SeedTimes t = seedTimes(a.storeSeed());
  int n = 0;
  for (const JobSlot& j : jobTable(a.storeSeed())) {
    if (j.once) {
      a.background([ag = &a, j, stop](const platform::Context&) {
        // One-shot jobs wait their delay against the stop context; a true result from the wait is
        // taken as the stop, and the job is not started.
        if (ag->clock().wait(stop, j.delay)) return;
        wrapped(*ag, j.name);
      });
    } else {
      a.background([ag = &a, j, stop](const platform::Context&) {
        SysTime prev{};
        for (;;) {
          SysTime now = ag->now();
          SysTime slot = j.times.nextAfter(now, prev);
          auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(slot - now);
          if (wait.count() < 0) wait = std::chrono::milliseconds(0);
          if (ag->clock().wait(stop, wait)) return;
          // The run goes to its own task, so the loop computes the next slot at once; a run that
          // lasts past the next slot overlaps it.
          wrapped(*ag, j.name);
          // Recording the slot rather than the clock time lets nextAfter skip exactly this slot if
          // the wait returned early.
          prev = slot;
        }
      });
    }
    ++n;
    if (j.name == "drill")
      platform::logf("[SYNC] воркер запущен (адаптивно {}–{}с, снимок в {:02}:{:02})", 30, 300, t.sh, t.sm);
  }
  platform::logf("[CLOUD] агент-воркер запущен (heartbeat каждые 5 мин, в {:02}:{:02} пятиминутки)", t.pm, t.ps);
}

}  // namespace cloud

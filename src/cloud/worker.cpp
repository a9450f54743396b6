// The cloud worker: one sync loop per process that runs an exchange pass
// every 30 s while there is work, slows to at most every 5 minutes while
// there is none, and runs a pass half a second after anyone asks for one.
#include <atomic>

#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "cloud/native.h"
#include "cloud/schedule.h"
#include "legacy/legacy.h"
#include "platform/log.h"
#include "platform/netif.h"

namespace cloud {

// Called last in startWorkers, with the same stop context as the sync loop.
void startSchedule(CloudNative& a, const platform::Context& stop);

namespace {

// Points to the instance whose workers started. It is cleared when that instance's stop context is
// cancelled, and only if it still points to that instance.
std::atomic<CloudNative*> varadPull{nullptr};

// A wake runs a pass this long after the wake.
constexpr auto kWakeDelay = std::chrono::milliseconds(500);
// The interval while there is work; idle passes double it up to kMax, giving 30, 60, 120, 240 and
// then 300 s.
constexpr auto kBase = std::chrono::milliseconds(30000);
constexpr auto kMax = std::chrono::milliseconds(300000);

// A number of an operation's answer: integers and doubles count.
double num(const json::Value& v, const char* key) {
  // Anything that is not an object, and any key that is not numeric (bool, string, null), counts
  // as 0, so missing slots add no work.
  if (!v.isAnyObject()) return 0;
  const json::Value& n = v[key];
  return n.isInt() || n.isUint() || n.isDouble() ? n.asDouble() : 0;
}

double plainNum(const json::Value& v) { return v.isInt() || v.isUint() || v.isDouble() ? v.asDouble() : 0; }

}  // namespace

// Null before any worker starts and after its stop.
CloudNative* nativeVaradPull() { return varadPull.load(); }

int64_t CloudNative::storeSeed() const {
  // BRANCH_PREFIX, or the host name when that is empty, seeds the first-pass offset so different
  // stores do not all start at once.
  std::string text = env("BRANCH_PREFIX");
  if (text.empty()) text = platform::hostName();
  return seedOf(text);
}

bool CloudNative::workerStarted() {
  std::lock_guard l(mu_);
  return w_.started;
}

WorkerState CloudNative::workerState() {
  std::lock_guard l(mu_);
  // Returns a copy taken under the lock.
  return w_;
}

void CloudNative::Start(const platform::Context& done) {
  json::Value rs;
  if (slots_.readRestore) {
    try {
      rs = slots_.readRestore(platform::Context::background());
    } catch (const std::exception& e) {
      platform::logf("[SYNC] состояние восстановления не прочитано: {}", e.what());
    }
  }
  // A pending "restarting" restore is finished on a background thread with a one-hour limit, and
  // the workers start afterwards whatever the outcome. A failed read of the restore state is
  // logged and treated as no restore.
  if (rs.isAnyObject() && rs["state"] == json::Value("restarting") && slots_.restoreFinishIfPending) {
    background([this, done](const platform::Context&) {
      try {
        slots_.restoreFinishIfPending(platform::Context::background().withTimeout(std::chrono::hours(1)));
      } catch (const std::exception& e) {
        platform::logf("[SYNC] восстановление не завершено: {}", e.what());
      }
      startWorkers(done);
    });
    return;
  }
  startWorkers(done);
}

// Arms once only; later calls return false. stop_ derives from done, so cancelling done stops
// every worker.
bool CloudNative::armWorker(const platform::Context& done) {
  std::lock_guard l(mu_);
  if (w_.started) return false;
  w_.started = true;
  w_.interval = kBase;
  stop_ = done.withCancel();
  return true;
}

void CloudNative::startWorkers(const platform::Context& done) {
  if (!armWorker(done)) return;
  const platform::Context stop = stop_;
  varadPull.store(this);
  background([this, stop](const platform::Context&) {
    // Sleeps in 24 h steps until stop is cancelled, then clears varadPull only if it still points
    // here.
    while (!stop.waitFor(std::chrono::hours(24))) {
    }
    CloudNative* me = this;
    varadPull.compare_exchange_strong(me, nullptr);
  });
  int64_t s = storeSeed();
  // For example, a seed of 123456 gives 23456 ms + 5 s = 28.456 s before the first pass.
  auto first = std::chrono::milliseconds(s % 25000) + std::chrono::seconds(5);
  background([this, stop, first](const platform::Context&) { syncLoop(stop, first); });
  startSchedule(*this, stop);
}

void CloudNative::Wake(const std::string&) {
  platform::Context waiting = platform::Context::background();
  {
    std::lock_guard l(mu_);
    if (!w_.started) return;
    // During a pass the wake is remembered as rewake, and the next pass is scheduled kWakeDelay
    // after this one ends.
    if (w_.ticking) {
      w_.rewake = true;
      return;
    }
    if (w_.wakePending) return;  // the one slot is taken: this wake is dropped
    w_.wakePending = true;
    waiting = waitCtx_;
  }
  // Cancelling the loop's current wait context cuts its sleep short; the loop then sees
  // wakePending. The cancel is done outside the lock.
  waiting.cancel();
}

std::chrono::milliseconds CloudNative::jitter(std::chrono::milliseconds d) {
  double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  double r = random();
  auto out = std::chrono::nanoseconds(int64_t(ns - 0.2 * ns + r * 0.4 * ns));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(out);
  return std::max<std::chrono::milliseconds>(ms, std::chrono::seconds(5));
}

void CloudNative::syncLoop(const platform::Context& done, std::chrono::milliseconds firstDelay) {
  TimePoint due = now() + firstDelay;
  for (;;) {
    if (done.cancelled()) return;
    platform::Context waitCtx = platform::Context::background();
    bool woke = false;
    {
      std::lock_guard l(mu_);
      if (w_.wakePending) {
        w_.wakePending = false;
        w_.idle = 0;
        w_.interval = kBase;
        woke = true;
      } else {
        // Each wait gets a new child of done, so Wake can cut only this wait short without
        // cancelling done itself.
        waitCtx_ = done.withCancel();
        waitCtx = waitCtx_;
      }
    }
    if (woke) {
      due = now() + kWakeDelay;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now());
    // A true result means the wait was cancelled, either by a wake or by shutdown. The loop then
    // re-checks done and wakePending instead of running a pass.
    if (left.count() > 0 && clock().wait(waitCtx, left)) continue;  // a wake or the shutdown
    double work = 0;
    // The pass has its own 30-minute limit and is not derived from done, so a shutdown does not
    // cut a running pass short.
    platform::Context pass = platform::Context::background().withTimeout(std::chrono::minutes(30));
    work = tick(pass);
    pass.cancel();
    bool rewake;
    std::chrono::milliseconds interval;
    {
      std::lock_guard l(mu_);
      rewake = w_.rewake;
      w_.rewake = false;
      if (work > 0 || rewake) {
        w_.idle = 0;
        w_.interval = kBase;
      } else {
        ++w_.idle;
        // The first idle pass keeps the interval; from the second idle pass on it doubles.
        if (w_.idle >= 2) w_.interval = std::min(w_.interval * 2, kMax);
      }
      interval = w_.interval;
    }
    due = now() + (rewake ? kWakeDelay : jitter(interval));
  }
}

void CloudNative::emitAll(const std::string& event, json::Value payload) {
  // Fire-and-forget on a background thread with a 3 s limit; failures are dropped.
  background([this, event, payload = std::move(payload)](const platform::Context&) {
    try {
      p_->lg().Emit(platform::Context::background().withTimeout(std::chrono::seconds(3)), "", event, payload);
    } catch (const std::exception&) {
      // a failed event is not reported
    }
  });
}

double CloudNative::tick(const platform::Context& ctx) {
  {
    std::lock_guard l(mu_);
    // A pass that is already running makes this call return 0 work at once.
    if (w_.ticking) return 0;
    w_.ticking = true;
  }
  double work = 0;
  // An unset slot yields null, which adds 0 work. A throw from a plain step skips every later step
  // of this pass.
  auto step = [&](const Step& s) { return s ? s(ctx) : json::Value(); };
  // Steps whose failure only means "no work this time".
  auto tryStep = [&](const Step& s, bool& failed) {
    failed = false;
    try {
      return step(s);
    } catch (const std::exception& e) {
      failed = true;
      return json::Value();
    }
  };
  try {
    work += num(step(slots_.processOutbox), "sent");
    step(slots_.wsTick);
    step(slots_.pushCatalog);
    work += num(step(slots_.pushMirror), "sent");
    bool failed = false;
    json::Value media = tryStep(slots_.pushMedia, failed);
    if (!failed) work += num(media, "uploaded");
    Counters c;
    {
      std::lock_guard l(mu_);
      c = c_;
    }
    if (c.hasSupplies) work += num(step(slots_.pullPlatformSupplies), "pulled");
    step(slots_.adsSync);
    if (c.hasCommands) {
      json::Value r = step(slots_.pullCommands);
      work += num(r, "total");
      if (num(r, "applied") > 0) emitAll("cabinet:applied", json::Map{{"count", num(r, "applied")}});
    }
    if (c.deviceSales > 0) {
      json::Value r = tryStep(slots_.pullDeviceSales, failed);
      if (!failed && slots_.pullDeviceSales) {
        work += num(r, "pulled");
        // The device-sales counter is reset only once a pull reports done, so pulls repeat on
        // later passes until then.
        if (r.isAnyObject() && r["done"] == json::Value(true)) {
          std::lock_guard l(mu_);
          c_.deviceSales = 0;
        }
      }
    }
    double orders, varad, lastOrders, lastVarad;
    {
      std::lock_guard l(mu_);
      orders = c_.ordersCount;
      varad = c_.varadOrders;
      lastOrders = w_.lastOrders;
      lastVarad = w_.lastVarad;
    }
    // Fires when the count differs from the previous pass; grew tells whether it rose.
    if (!(orders == lastOrders))
      emitAll("shop-orders:count", json::Map{{"count", orders}, {"grew", orders > lastOrders}});
    double fresh = 0;
    if (varad > 0) {
      json::Value r = step(slots_.pullVaradOrders);
      work += num(r, "pulled");
      fresh = num(r, "fresh");
    }
    // Also fires when the pull reported fresh orders, even if the count is unchanged.
    if (!(varad == lastVarad) || fresh > 0)
      emitAll("varad-orders:count", json::Map{{"count", varad}, {"grew", false}});
    double b2b, lastB2b;
    {
      std::lock_guard l(mu_);
      w_.lastOrders = orders;
      w_.lastVarad = varad;
      lastB2b = w_.lastB2b;
      b2b = c_.b2bUnseen;
      w_.lastB2b = b2b;
    }
    if (!(b2b == lastB2b)) emitAll("market:unseen", json::Map{{"count", b2b}});

    std::string branch = firstBranch(ctx);
    // These steps run only when a first branch exists.
    if (!branch.empty()) {
      if (slots_.backfillCompletedSales) work += plainNum(slots_.backfillCompletedSales(ctx, branch));
      if (slots_.processPendingPushes) work += plainNum(slots_.processPendingPushes(ctx, branch));
      json::Value att;
      bool attOK = false;
      if (slots_.varadAttentionCount) {
        try {
          att = slots_.varadAttentionCount(ctx, branch);
          attOK = true;
        } catch (const std::exception&) {
          attOK = false;
        }
      }
      // This call is not guarded here, so a throw from it ends the pass through the outer catch.
      json::Value urgent = slots_.urgentShipmentCount ? slots_.urgentShipmentCount(ctx, branch) : json::Value();
      if (attOK) {
        std::string pair = catalog::jsAnyString(att["pack"]) + "/" + catalog::jsAnyString(att["ship"]);
        int64_t stage = int64_t(num(urgent, "stage"));
        bool changed;
        {
          std::lock_guard l(mu_);
          // The first successful read always emits. After that, a change in the pack/ship pair or
          // in the urgent stage triggers the emit.
          changed = !w_.attInit || pair != w_.lastAtt || stage != w_.lastUrgent;
          if (changed) {
            w_.attInit = true;
            w_.lastAtt = pair;
            w_.lastUrgent = stage;
          }
        }
        if (changed)
          emitAll("varad-orders:attention", json::Map{{"count", att["count"]},
                                                      {"pack", att["pack"]},
                                                      {"ship", att["ship"]},
                                                      {"urgent", urgent["count"]},
                                                      {"urgentStage", urgent["stage"]}});
      }
    }
  } catch (const std::exception& e) {
    platform::logf("[SYNC] проход обмена упал: {}", e.what());
  } catch (...) {
    platform::logLine("[SYNC] проход обмена упал: unknown exception");
  }
  {
    std::lock_guard l(mu_);
    w_.ticking = false;
  }
  return work;
}

void CloudNative::flushSuggestions(const platform::Context& ctx) {
  if (!slots_.suggestionSend) return;
  sqlitedb::Result rows;
  try {
    // Takes at most 20 unsent rows, oldest id first. A failed query returns silently.
    rows = p_->db().query(ctx, "SELECT id FROM suggestions WHERE sent_at IS NULL ORDER BY id LIMIT 20");
  } catch (const std::exception&) {
    return;
  }
  int ok = 0, n = 0;
  for (const auto& row : rows) {
    ++n;
    // A non-text id is passed on as an empty string.
    std::string id = row[0].isText() ? row[0].asText() : std::string();
    try {
      if (slots_.suggestionSend(ctx, id)) ++ok;
    } catch (const std::exception&) {
      // counted as not sent
    }
  }
  // Logs only when at least one was sent, as sent out of tried.
  if (ok > 0) platform::logf("[CLOUD] дослано предложений: {} из {}", ok, n);
}

}  // namespace cloud

/*
 * Keeps one process-wide cache of operator print forms keyed by sale id, guarded by the cache
 * mutex, with an insertion-order queue used for eviction. printFormatShared first sweeps out
 * entries older than kLife. It then either waits on an existing entry's condition variable, or
 * creates a new entry, fetches outside the cache lock, hands the result to the waiters and drops
 * the entry again when the fetch did not succeed. The clock can be replaced for tests.
 */
#include "catalog/ofd/printform.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "catalog/ofd/ofdstate.h"

namespace catalog {

namespace {

constexpr auto kLife = std::chrono::seconds(300);
constexpr size_t kRoom = 50;

// One fetch: waiters block on cv until done; res is written once, under mu, before done is set, so
// a waiter never reads a half-written result.
struct Entry {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  json::Map res;
  std::chrono::steady_clock::time_point ts;
};

struct Cache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Entry>> m;
  std::deque<std::string> order;  // oldest first
  std::function<std::chrono::steady_clock::time_point()> now;
};

Cache& cache() {
  static Cache c;
  return c;
}

void eraseFirst(std::deque<std::string>& order, const std::string& id) {
  for (auto it = order.begin(); it != order.end(); ++it)
    if (*it == id) {
      order.erase(it);
      return;
    }
}

}  // namespace

void setPrintFormClock(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard l(cache().mu);
  cache().now = std::move(now);
}

void resetPrintFormCache() {
  std::lock_guard l(cache().mu);
  cache().m.clear();
  cache().order.clear();
}

json::Map printFormatShared(Products& p, const platform::Context& ctx, const std::string& saleId) {
  Cache& c = cache();
  std::shared_ptr<Entry> e;
  {
    std::unique_lock l(c.mu);
    const auto now = c.now ? c.now() : std::chrono::steady_clock::now();
    // Iterates a copy because expired ids are erased from order inside the loop.
    const std::deque<std::string> ids = c.order;
    for (const auto& id : ids) {
      auto it = c.m.find(id);
      if (it != c.m.end() && now - it->second->ts > kLife) {
        c.m.erase(it);
        eraseFirst(c.order, id);
      }
    }
    if (auto it = c.m.find(saleId); it != c.m.end()) {
      std::shared_ptr<Entry> waitOn = it->second;
      // The cache lock is released before waiting so other sales are not held up behind this
      // fetch; the local shared_ptr keeps the entry alive even if it is evicted meanwhile.
      l.unlock();
      std::unique_lock el(waitOn->mu);
      waitOn->cv.wait(el, [&] { return waitOn->done; });
      return waitOn->res;
    }
    e = std::make_shared<Entry>();
    e->ts = now;
    // With 50 entries the oldest goes, even one still being fetched; its waiters keep their own
    // shared_ptr and still get the result.
    if (c.order.size() >= kRoom) {
      c.m.erase(c.order.front());
      c.order.pop_front();
    }
    c.m[saleId] = e;
    c.order.push_back(saleId);
  }
  json::Map res;
  try {
    // The fetch is not cut short when its caller goes away.
    res = ofdActive(p, ctx)->getPrintFormat(platform::Context::background(), json::Value(saleId), "ru-RU");
  } catch (const std::exception& ex) {
    res = json::Map{{"success", false}, {"error", std::string(ex.what())}};
  }
  {
    std::lock_guard el(e->mu);
    e->res = res;
    e->done = true;
  }
  e->cv.notify_all();
  const json::Value* ok = res.get("success");
  if (!(ok && *ok == json::Value(true))) {
    std::lock_guard l(c.mu);
    // Removes the entry only if it is still this call's: it may already have been evicted and
    // replaced by a newer fetch for the same sale.
    if (auto it = c.m.find(saleId); it != c.m.end() && it->second == e) {
      c.m.erase(it);
      eraseFirst(c.order, saleId);
    }
  }
  return res;
}

}  // namespace catalog

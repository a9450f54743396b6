#pragma once
// The cloud tests' shop: a fresh store, the legacy client without a legacy
// server, one cloud agent on a manual clock with its own configuration
// lookup, a route-side service as every feature has, and the fake cloud.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "catalog/admin/secrets.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "catalog_auth/harness.h"
#include "cloud/native.h"
#include "fakes/fake_cloud.h"
#include "legacy/legacy.h"
#include "platform/worker.h"

namespace cloudtest {

inline const char* const kKeyText = "test-encryption-key-of-the-cloud-shop-0123";
inline const char* const kStoreKey = "sk_live_store_key_1";

// 2026-03-02 09:00:00 UTC, a Monday.
inline platform::Clock::time_point t0() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1772442000));
}

// Waits (bounded) until cond holds; background writes finish on their own
// threads.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The link's clock in tests: time moves only by a wait (by exactly the
// wait) or by set(); a wait never blocks. A hook runs at the start of every
// wait (a test's wakes "while the loop waits"); once the time reaches the
// stop time, the stop context is cancelled (it ends a loop run on the test
// thread).
class TestClock : public platform::Clock {
 public:
  explicit TestClock(time_point t) : now_(t) {}
  time_point now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  bool wait(const platform::Context& ctx, std::chrono::milliseconds d) override {
    std::function<void()> hook;
    {
      std::lock_guard l(mu_);
      hook = onWait_;
    }
    if (hook) hook();
    if (ctx.cancelled()) return true;
    std::optional<platform::Context> stop;
    {
      std::lock_guard l(mu_);
      now_ += d;
      if (stopAt_ && now_ >= *stopAt_) stop = stopCtx_;
    }
    if (stop) stop->cancel();
    return ctx.cancelled();
  }
  void set(time_point t) {
    std::lock_guard l(mu_);
    now_ = t;
  }
  void stopAt(time_point t, platform::Context ctx) {
    std::lock_guard l(mu_);
    stopAt_ = t;
    stopCtx_ = std::move(ctx);
  }
  void onWait(std::function<void()> f) {
    std::lock_guard l(mu_);
    onWait_ = std::move(f);
  }

 private:
  std::mutex mu_;
  time_point now_;
  std::optional<time_point> stopAt_;
  platform::Context stopCtx_ = platform::Context::background();
  std::function<void()> onWait_;
};

// Records the realtime events the agent sends.
class Events : public legacy::Emitter {
 public:
  void Emit(const std::string& room, const std::string& event, const json::Value& payload) override {
    std::lock_guard l(mu_);
    got_.push_back({room, event, payload});
  }
  struct Sent {
    std::string room, event;
    json::Value payload;
  };
  std::vector<Sent> of(const std::string& event) {
    std::lock_guard l(mu_);
    std::vector<Sent> out;
    for (const auto& s : got_)
      if (s.event == event) out.push_back(s);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Sent> got_;
};

class Shop {
 public:
  Shop() : clock(t0()) {
    setenv("TZ", "UTC", 1);
    tzset();
    env["ENCRYPTION_KEY"] = kKeyText;
    lg = std::make_unique<legacy::Client>("off", st.data);
    lg->setEmitter(events = std::make_shared<Events>());
    cloud::Config c;
    c.InstallPath = st.install;
    c.DataDir = st.data;
    c.Env = [this](const std::string& k) { return get(k); };
    c.Clock = &clock;
    c.Restart = [this] { restarts++; };
    c.Self = [this](net::ResponseWriter& w, net::Request& r) {
      std::function<void(net::ResponseWriter&, net::Request&)> d;
      {
        std::lock_guard l(mu);
        d = door;
      }
      if (d) return d(w, r);
      net::notFound(w, r);
    };
    c.CertInfo = [this]() -> json::Value {
      std::lock_guard l(mu);
      return json::Map{{"version", certVersion}};
    };
    c.CertApply = [this](const std::string& cert, const std::string& key, const json::Value& version,
                         const std::string& zone, const json::Value& notAfter) {
      std::lock_guard l(mu);
      certs.push_back(json::Map{{"cert", cert}, {"key", key}, {"version", version}, {"zone", zone}, {"notAfter", notAfter}});
      certVersion = version;
    };
    agent = cloud::NewAgent(st.db, lg.get(), c);
    agent->randomSource = [] { return 0.5; };
    p = catalog::NewProducts(st.db, lg.get(), [](net::ResponseWriter& w, net::Request& r) { net::notFound(w, r); },
                             st.install);
    p->NodeEnv = [this](const std::string& k) { return get(k); };
  }
  ~Shop() { cloud::CloseAgent(*agent); }

  std::string get(const std::string& k) {
    std::lock_guard l(mu);
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  }
  void set(const std::string& k, const std::string& v) {
    std::lock_guard l(mu);
    env[k] = v;
  }

  void setting(const std::string& key, const json::Value& v, std::string branch = "") {
    catalog::saveSettingValue(*p, ctx, branch.empty() ? st.branch : branch, key, v);
  }
  // Connects the shop's branch to a cloud address with the sealed store key.
  void connect(const std::string& url, const std::string& key = kStoreKey) {
    setting("cloud.api_url", url);
    setting("cloud.store_key", catalog::EncryptSecretWith(kKeyText, key));
  }
  int64_t audits(const std::string& action) {
    return st.count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", action);
  }

  platform::Context ctx = platform::Context::background();
  authtest::Store st;
  TestClock clock;
  std::atomic<int> restarts{0};
  std::shared_ptr<Events> events;
  std::mutex mu;
  std::map<std::string, std::string> env;
  // The gateway's own handler as remote commands reach it (the test's stand-in
  // for the store's routes), and the local HTTPS state.
  std::function<void(net::ResponseWriter&, net::Request&)> door;
  json::Value certVersion;
  std::vector<json::Value> certs;
  std::unique_ptr<legacy::Client> lg;
  std::shared_ptr<cloud::CloudNative> agent;
  std::shared_ptr<catalog::Products> p;
  fakes::FakeCloud cloud;
};

}  // namespace cloudtest

#pragma once
// The cloud tests' shop: a fresh store, the legacy client without a legacy
// server, one cloud agent on a manual clock with its own configuration
// lookup, a route-side service as every feature has, and the fake cloud.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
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

class Shop {
 public:
  Shop() : clock(t0()) {
    setenv("TZ", "UTC", 1);
    tzset();
    env["ENCRYPTION_KEY"] = kKeyText;
    lg = std::make_unique<legacy::Client>("off", st.data);
    cloud::Config c;
    c.InstallPath = st.install;
    c.DataDir = st.data;
    c.Env = [this](const std::string& k) { return get(k); };
    c.Clock = &clock;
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
  platform::ManualClock clock;
  std::mutex mu;
  std::map<std::string, std::string> env;
  std::unique_ptr<legacy::Client> lg;
  std::shared_ptr<cloud::CloudNative> agent;
  std::shared_ptr<catalog::Products> p;
  fakes::FakeCloud cloud;
};

}  // namespace cloudtest

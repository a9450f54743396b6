// Shadow comparisons under a burst: they run on a small pool, the ones that
// find it full are skipped and counted, and the clients' answers are the
// primary side's whatever happens in the background.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/fake_server.h"
#include "gateway/modules.h"
#include "gateway/served.h"
#include "json/json.h"

using fakes::FakeServer;
using fakes::Reply;
using gwtest::eventually;
using gwtest::Served;

namespace {

// Holds the fake's answers until opened (or until a long safety limit).
class Gate {
 public:
  void close() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(30), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

const json::Value* productsShadow(const json::Value& listing) {
  const json::Value* data = listing.get("data");
  if (!data) return nullptr;
  for (size_t i = 0; i < data->size(); ++i) {
    const json::Value& m = (*data)[i];
    const json::Value* n = m.get("name");
    if (n && n->isString() && n->asString() == "products") return m.get("shadow");
  }
  return nullptr;
}

int64_t counter(const json::Value* shadow, const char* key) {
  const json::Value* v = shadow ? shadow->get(key) : nullptr;
  return v && v->isNumber() ? static_cast<int64_t>(v->asDouble()) : 0;
}

}  // namespace

TEST(Shadow, ABurstRunsOnTheBoundedPoolAndSkipsTheRest) {
  unsetenv("DATABASE_URL");
  const std::string refusal = R"({"success":false,"message":"Требуется авторизация"})";
  Gate gate;
  FakeServer legacy;
  // The sign-in check answers at once; the product list of the legacy side
  // is slow (held by the gate), with the same answer as the native side.
  legacy.on("GET /api/auth/me", Reply::json(401, refusal));
  legacy.on("GET /api/products", [&](const fakes::Recorded&) {
    gate.pass();
    return Reply::json(401, R"({"message":"Требуется авторизация","success":false})");
  });
  legacy.otherwise(Reply::json(200, R"({"success":true,"data":{}})"));

  gateway::Config cfg = gwtest::cfgWith(legacy.url());
  gwtest::storeIn(cfg);
  cfg.Modules = std::set<std::string>{"products"};
  Served s(cfg);

  // One comparison with the gate open: the reference answer, compared once.
  auto ref = s.call("GET", "/api/products");
  ASSERT_EQ(ref.status, 401);
  ASSERT_TRUE(eventually([&] {
    auto v = json::parse(s.call("GET", "/api/core/routes").body);
    return counter(productsShadow(v), "compared") == 1;
  }));
  const size_t before = legacy.requests("GET /api/products").size();
  ASSERT_EQ(before, 1u);

  // The burst: 500 GETs from 25 clients while the legacy side holds its answers.
  gate.close();
  constexpr int kClients = 25, kEach = 20;
  std::atomic<int> same{0}, other{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto a = s.call("GET", "/api/products");
        (a.status == ref.status && a.body == ref.body ? same : other)++;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(same.load(), kClients * kEach);
  EXPECT_EQ(other.load(), 0);

  // Exactly the pool's size of comparisons reached the legacy side; the
  // rest were skipped and counted.
  EXPECT_TRUE(eventually([&] { return legacy.requests("GET /api/products").size() == before + gateway::kShadowWorkers; }));
  auto during = json::parse(s.call("GET", "/api/core/routes").body);
  EXPECT_EQ(counter(productsShadow(during), "skipped"), kClients * kEach - int64_t(gateway::kShadowWorkers));
  EXPECT_EQ(counter(productsShadow(during), "compared"), 1);

  gate.open();
  EXPECT_TRUE(eventually([&] {
    auto v = json::parse(s.call("GET", "/api/core/routes").body);
    return counter(productsShadow(v), "compared") == 1 + int64_t(gateway::kShadowWorkers);
  }));
  auto after = json::parse(s.call("GET", "/api/core/routes").body);
  EXPECT_EQ(counter(productsShadow(after), "mismatched"), 0);
  // The listing calls themselves are not compared; the four comparisons
  // left room, so nothing more was skipped or sent.
  EXPECT_EQ(counter(productsShadow(after), "skipped"), kClients * kEach - int64_t(gateway::kShadowWorkers));
  EXPECT_EQ(legacy.requests("GET /api/products").size(), before + gateway::kShadowWorkers);
}

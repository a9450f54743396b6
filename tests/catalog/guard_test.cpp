// The guard over real HTTP: a catalog service over a real store, served on a
// loopback port, its users resolved by the legacy client (a test resolver
// without a legacy server, or a fake legacy server answering /api/auth/me).
#include <gtest/gtest.h>

#include "catalog/core/answers.h"
#include "catalog/core/guard.h"
#include "catalog/core/products.h"
#include "fakes/fake_server.h"
#include "harness.h"
#include "net/router.h"

using namespace cattest;

namespace {

constexpr const char* kNoAuth = "{\"message\":\"Требуется авторизация\",\"success\":false}\n";
constexpr const char* kNoKey = "{\"message\":\"Недостаточно прав для этой операции\",\"success\":false}\n";
constexpr const char* kPhone = "{\"message\":\"Этот экран телефону недоступен\",\"success\":false}\n";
constexpr const char* kLegacyDown =
    "{\"code\":\"legacy_unavailable\",\"message\":\"Касса перезапускается — подождите несколько секунд\","
    "\"success\":false}\n";

}  // namespace

TEST(Guard, ProductRoutesOverHTTP) {
  Store st;
  Fallback fb;
  auto p = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), st.dir);
  Served s(catalog::asHandler(p));
  // A request that passes the guard gets the route's own answer: the list
  // (200), or "not found" for a card or code that the store does not have.
  constexpr const char* kList = "/api/products";
  constexpr const char* kCard = "/api/products/cabcdefghijklmnopqrstu";
  constexpr const char* kCode = "/api/products/barcode/123";
  const std::string cardMissing = "{\"message\":\"Товар не найден\",\"success\":false}\n";
  const std::string codeMissing = "{\"message\":\"Товар с таким кодом не найден\",\"success\":false}\n";
  struct Case {
    const char* path;
    const char* token;
    int status;
    std::string body;  // "" for any body
  } cases[] = {
      {kList, "", 401, kNoAuth},
      {kList, "expired", 401, "{\"message\":\"Токен истёк\",\"success\":false}\n"},
      {kList, "busy", 429, "{\"message\":\"Слишком много запросов\",\"success\":false}\n"},
      {kList, "nokey", 403, kNoKey},
      {kList, "cashier", 200, ""},  // an alternative key
      {kList, "capital", 403, kNoKey},  // keys compare byte for byte
      {kList, "owner", 200, ""},
      {kList, "elevated", 200, ""},
      {kList, "phone-price", 403, kPhone},  // checked before the keys
      {kCard, "cashier", 403, kNoKey},  // products.view alone
      {kCard, "viewer", 404, cardMissing},
      {kCode, "cashier", 404, codeMissing},
      {kCode, "nokey", 403, kNoKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " as " + c.token);
    auto a = s.call("GET", c.path, c.token);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
  EXPECT_EQ(fb.calls, 0);
}

TEST(Guard, UserFromTheLegacyServer) {
  fakes::FakeServer legacy;
  legacy.on("GET /api/auth/me", [](const fakes::Recorded& r) {
    std::string a = r.headers.get("Authorization");
    if (a == "Bearer good")
      return fakes::Reply::json(
          200, R"({"success":true,"data":{"id":"u1","name":"A","login":"a","branchId":"b1","role":"manager",)"
               R"("permissions":["products.view"]}})");
    if (a == "Bearer gone") return fakes::Reply::json(403, R"({"success":false,"message":"Пользователь отключён"})");
    if (a == "Bearer slow") return fakes::Reply::json(429, R"({"success":false,"message":"Подождите"})");
    return fakes::Reply::json(500, R"({"success":false,"message":"boom"})");
  });
  Store st(legacy.url());
  Fallback fb;
  auto p = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), st.dir);
  Served s(catalog::asHandler(p));
  EXPECT_EQ(s.call("GET", "/api/products/cabcdefghijklmnopqrstu", "good").status, 404);  // passed: not found
  auto gone = s.call("GET", "/api/products", "gone");
  EXPECT_EQ(gone.status, 401);  // the server's 403 refuses the sign-in: 401
  EXPECT_EQ(gone.body, "{\"message\":\"Пользователь отключён\",\"success\":false}\n");
  auto slow = s.call("GET", "/api/products", "slow");
  EXPECT_EQ(slow.status, 429);
  EXPECT_EQ(slow.body, "{\"message\":\"Подождите\",\"success\":false}\n");
  // The server cannot resolve the user.
  auto broken = s.call("GET", "/api/products", "other");
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(broken.body, kLegacyDown);
  legacy.stop();
  auto down = s.call("GET", "/api/products", "good");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, kLegacyDown);
  EXPECT_EQ(fb.calls, 0);
}

TEST(Guard, NoLegacyServerAndNoResolution) {
  Store st("off");
  legacy::Client bare("off", st.dir + "/bare");  // no user resolution installed
  Fallback fb;
  auto p = catalog::NewProducts(st.db, &bare, fb.handler(), st.dir);
  Served s(catalog::asHandler(p));
  auto a = s.call("GET", "/api/products", "owner");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, kLegacyDown);
}

TEST(Guard, SignedInAndOwnerOnlyWrappers) {
  Store st;
  Fallback fb;
  auto p = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), st.dir);
  net::ServeMux mux;
  mux.handle("GET /any", catalog::signedIn(*p, [](net::ResponseWriter& w, net::Request&, const catalog::User& u) {
    catalog::ok(w, 200, u.ID);
  }));
  mux.handle("GET /owner", catalog::ownerOnly(*p, [](catalog::Products&, net::ResponseWriter& w, net::Request&,
                                                     const catalog::User& u) { catalog::ok(w, 200, u.Role); }));
  Served s(mux.handler());
  EXPECT_EQ(s.call("GET", "/any", "nokey").body, "{\"data\":\"u-nokey\",\"message\":\"OK\",\"success\":true}\n");
  EXPECT_EQ(s.call("GET", "/any").status, 401);
  EXPECT_EQ(s.call("GET", "/owner", "owner").status, 200);
  EXPECT_EQ(s.call("GET", "/owner", "elevated").status, 200);
  auto refused = s.call("GET", "/owner", "viewer");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"message\":\"Нет доступа для вашей роли\",\"success\":false}\n");
}

TEST(Guard, ReloadRetryStopsAtTheFirstSuccess) {
  Store st;
  Fallback fb;
  auto p = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), st.dir);
  std::atomic<int> calls{0};
  p->ReloadModules = [&](const platform::Context& ctx) {
    EXPECT_TRUE(ctx.deadline().has_value());
    return ++calls == 2;
  };
  catalog::reloadRetry(*p);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (calls < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(calls.load(), 2);
  // A service that goes stops its retries at once.
  calls = -100;
  catalog::reloadRetry(*p);
  auto t0 = std::chrono::steady_clock::now();
  p.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(calls.load(), -100);
}

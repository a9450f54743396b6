// Readiness and limits of the sign-in group, phone sessions, and the
// initial-password state on a failing database.
#include <thread>

#include "catalog/auth/authme.h"
#include "catalog/auth/jwt.h"
#include "catalog/core/products.h"
#include "harness.h"
#include "legacy/legacy.h"

using authtest::Answer;
using authtest::Served;
using authtest::Store;

namespace {

std::string body1(const std::string& key, const json::Value& value) {
  json::Map m;
  m.set(key, value);
  return json::marshal(json::Value(std::move(m)));
}

platform::Context bg() { return platform::Context::background(); }

}  // namespace

TEST(CatalogAuthGuards, AnUnusableConfigurationHandsTheGroupOver) {
  Store st;
  std::string token;
  {
    Served s(st);
    token = s.access(st.cashier);
  }
  // A lifetime text that no duration reader takes makes the configuration
  // unusable (a bcrypt cost out of range no longer does: it reads as 12).
  setenv("JWT_ACCESS_EXPIRES", "soon", 1);
  catalog::resetAuthSessionState();
  Served s(st);
  // Offline, the hand-over is the offline back end's JSON 404.
  for (const char* path : {"/api/auth/login", "/api/auth/refresh", "/api/auth/logout", "/api/auth/forgot"}) {
    Answer a = s.call("POST", path, "{}");
    EXPECT_EQ(a.status, 404) << path << " " << a.body;
  }
  EXPECT_EQ(s.call("GET", "/api/auth/login-users").status, 404);
  // The preferences need no configuration; the signed-in answer neither.
  EXPECT_EQ(s.call("PUT", "/api/auth/me/ui", "{}", token).status, 200);
  EXPECT_EQ(s.call("GET", "/api/auth/me", "", token).status, 200);
  unsetenv("JWT_ACCESS_EXPIRES");
}

TEST(CatalogAuthGuards, TilesAndPinLimits) {
  Store st;
  Served s(st);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(s.call("GET", "/api/auth/login-users").status, 200) << i;
  Answer tiles = s.call("GET", "/api/auth/login-users");
  EXPECT_EQ(tiles.status, 429);
  EXPECT_EQ(tiles.body, "Too many requests, please try again later.");

  std::string t = s.access(st.cashier);
  // Not signed in: 401 first, not counted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.call("POST", "/api/auth/pin/verify", body1("pin", "1111")).status, 401);
  for (int i = 0; i < 8; ++i) EXPECT_NE(s.call("POST", "/api/auth/pin/verify", body1("pin", "1111"), t).status, 429);
  Answer over = s.call("POST", "/api/auth/pin", "", t);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.message(), "Слишком много попыток ввода PIN — подождите несколько минут");
}

TEST(CatalogAuthPhone, PhoneSessionsCarryTheirScreenAndEndWithTheSession) {
  Store st;
  Served s(st);
  std::string msid = mysqldb::NewID();
  // Last seen ten minutes ago: inside the idle days of the start-up sweep,
  // and old enough for a fresh mark.
  auto seen = std::chrono::system_clock::now() - std::chrono::minutes(10);
  st.db.exec(bg(),
             "INSERT INTO mobile_sessions (id, branch_id, user_id, device, last_seen_at) VALUES (?, ?, ?, 'Pixel', ?)",
             msid, st.branch, st.cashier.id, seen);
  catalog::jwtClaims c;
  c.Sub = st.cashier.id;
  c.BranchID = st.branch;
  c.Role = "cashier";
  c.Jti = mysqldb::NewID();
  c.Msid = msid;
  c.Scope = "/m/receiving";
  std::string access = catalog::jwtSign(authtest::kAccess, std::chrono::hours(1), c);
  c.Jti = mysqldb::NewID();
  std::string refresh = catalog::jwtSign(authtest::kRefresh, std::chrono::hours(1), c);
  st.db.exec(bg(),
             "INSERT INTO refresh_tokens (id, user_id, token, expires_at) VALUES (?, ?, ?, '2099-01-01 00:00:00.000')",
             mysqldb::NewID(), st.cashier.id, catalog::hashToken(refresh));

  Answer me = s.call("GET", "/api/auth/me", "", access);
  ASSERT_EQ(me.status, 200) << me.body;
  const json::Value& m = me.v["data"]["mobile"];
  EXPECT_EQ(m["session"].asString(), msid);
  EXPECT_EQ(m["scope"].asString(), "/m/receiving");
  EXPECT_TRUE(m["api"].isArray());
  // A screen outside the phone's rules is refused before any key.
  EXPECT_EQ(s.call("GET", "/api/users", "", access).message(), "Этот экран телефону недоступен");
  // The last-seen mark is written in the background.
  bool marked = false;
  for (int i = 0; i < 100 && !marked; ++i) {
    auto row = st.db.queryRow(bg(), "SELECT COUNT(*) FROM mobile_sessions WHERE id = ? AND last_seen_at > ?", msid,
                              seen + std::chrono::minutes(5));
    marked = row && (*row)[0].asInt() == 1;
    if (!marked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(marked);

  Answer r = s.call("POST", "/api/auth/refresh", body1("refreshToken", refresh));
  ASSERT_EQ(r.status, 200) << r.body;
  auto claims = catalog::jwtVerify(r.v["data"]["accessToken"].asString(), authtest::kAccess);
  EXPECT_EQ(claims.claims["msid"].asString(), msid);
  EXPECT_EQ(claims.claims["scope"].asString(), "/m/receiving");
  std::string refresh2 = r.v["data"]["refreshToken"].asString();
  auto rc = catalog::jwtVerify(refresh2, authtest::kRefresh);
  EXPECT_EQ(rc.claims["exp"].asDouble() - rc.claims["iat"].asDouble(), 30 * 86400);

  st.db.exec(bg(), "UPDATE mobile_sessions SET revoked_at = UTC_TIMESTAMP(3) WHERE id = ?", msid);
  const std::string unlinked = "Телефон отключён. Отсканируйте новый QR на компьютере.";
  EXPECT_EQ(s.call("GET", "/api/auth/me", "", access).message(), unlinked);
  EXPECT_EQ(s.call("POST", "/api/auth/refresh", body1("refreshToken", refresh2)).message(), unlinked);
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM refresh_tokens WHERE user_id = ?", st.cashier.id), 0);
}

TEST(CatalogAuthFactory, AFailingDatabaseIsNotReadAsAChangedPassword) {
  setenv("INITIAL_OWNER_PASSWORD", authtest::kOwnerPassword, 1);
  Store st;
  legacy::Client lg("off", st.data);
  auto p = catalog::NewProducts(st.db, &lg, [](net::ResponseWriter& w, net::Request& r) { net::notFound(w, r); },
                                st.install);
  EXPECT_FALSE(catalog::factoryChanged(*p, bg(), st.branch));  // the owner still has the initial password
  st.db.close();
  EXPECT_FALSE(catalog::factoryChanged(*p, bg(), st.branch));
  // Nothing was recorded: the fresh handle still finds the setting absent.
  sqlitedb::DB again = sqlitedb::Open(st.file);
  EXPECT_FALSE(again.queryRow(bg(), "SELECT id FROM settings WHERE `key` = 'security.factory_password_changed'"));
  // Without an owner account the state is over, and recorded.
  again.exec(bg(), "UPDATE users SET is_active = 0 WHERE login = 'owner'");
  auto p2 = catalog::NewProducts(again, &lg, [](net::ResponseWriter& w, net::Request& r) { net::notFound(w, r); },
                                 st.install);
  EXPECT_TRUE(catalog::factoryChanged(*p2, bg(), st.branch));
  EXPECT_TRUE(again.queryRow(bg(), "SELECT id FROM settings WHERE `key` = 'security.factory_password_changed'"));
}

namespace {

// A clock the test moves by hand, for the sign-in windows.
struct HandClock {
  std::shared_ptr<authstate::Time> t =
      std::make_shared<authstate::Time>(authstate::Time(std::chrono::seconds(1'800'000'000)));
  authstate::Clock fn() const {
    auto p = t;
    return [p] { return *p; };
  }
  void advance(std::chrono::seconds d) { *t += d; }
};

}  // namespace

TEST(CatalogAuthLimits, PasswordChecksOfAnAccountSlideOverFifteenMinutes) {
  Store st;
  Served s(st);
  HandClock clock;
  catalog::accountLimiter().reset(clock.fn());
  catalog::loginLimiter().reset(clock.fn());
  auto guess = [&](const std::string& login, const std::string& password) {
    return s.call("POST", "/api/auth/login", "{\"login\":\"" + login + "\",\"password\":\"" + password + "\"}");
  };
  struct Step {
    std::chrono::seconds later;  // the clock moves first
    std::string from, login, password;
    int status;
    int retryAfter;  // when 429
  };
  std::vector<Step> steps;
  // Ten devices, one guess a minute each, at 0 to 9 minutes.
  for (int i = 0; i < 10; ++i)
    steps.push_back({i ? std::chrono::seconds(60) : std::chrono::seconds(0), "127.0.0." + std::to_string(10 + i),
                     "manager1", "wrong", 401, 0});
  std::vector<Step> more = {
      // The 11th within the window: refused until the first leaves it.
      {std::chrono::seconds(0), "127.0.0.30", "manager1", "wrong", 429, 360},
      // The right password too, and from an address never seen.
      {std::chrono::seconds(0), "127.0.0.31", "manager1", "manager-pass", 429, 360},
      // Another account, a login nobody has: counted apart.
      {std::chrono::seconds(0), "127.0.0.32", "cashier1", "wrong", 401, 0},
      {std::chrono::seconds(0), "127.0.0.32", "nobody", "wrong", 401, 0},
      // The shop computer's own till is not limited by the account's count.
      {std::chrono::seconds(0), "", "manager1", "manager-pass", 200, 0},
      // 15 minutes after the first guess it has left the window: one more.
      {std::chrono::seconds(360), "127.0.0.33", "manager1", "manager-pass", 200, 0},
      {std::chrono::seconds(0), "127.0.0.33", "manager1", "manager-pass", 429, 60},
  };
  steps.insert(steps.end(), more.begin(), more.end());
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& k = steps[i];
    clock.advance(k.later);
    s.from = k.from;
    Answer a = guess(k.login, k.password);
    EXPECT_EQ(a.status, k.status) << i << " " << a.body;
    if (k.status == 429) {
      EXPECT_EQ(a.message(), "Слишком много попыток входа, подождите") << i;
      EXPECT_EQ(a.headers.get("Retry-After"), std::to_string(k.retryAfter)) << i;
    }
  }
  // An unknown login is limited like a known one: the 429 tells nothing.
  for (int i = 0; i < 10; ++i) {
    s.from = "127.0.0." + std::to_string(41 + i);
    ASSERT_EQ(guess("ghost", "x").status, 401) << i;
  }
  s.from = "127.0.0.60";
  EXPECT_EQ(guess("ghost", "x").status, 429);
  EXPECT_EQ(guess("GHOST", "x").status, 429);
}

TEST(CatalogAuthLimits, TheRetryTimeOfEveryLimiterAndTheChangeOfPassword) {
  Store st;
  Served s(st);
  HandClock clock;
  catalog::accountLimiter().reset(clock.fn());
  catalog::loginLimiter().reset(clock.fn());
  std::string token = s.access(st.cashier);  // from the shop computer: not counted
  // A signed-in device guessing the current password is counted too.
  for (int i = 0; i < 10; ++i) {
    s.from = "127.0.0." + std::to_string(71 + i);
    Answer a = s.call("POST", "/api/auth/change-password", R"({"current":"nope","next":"brand-new-1"})", token);
    ASSERT_EQ(a.status, 401) << i << a.body;
  }
  s.from = "127.0.0.90";
  net::ClientOptions o;
  o.localAddress = "127.0.0.90";
  net::HttpClient c(o);
  net::ClientRequest r("POST", s.base + "/api/auth/change-password");
  r.headers.set("Content-Type", "application/json");
  r.headers.set("Authorization", "Bearer " + token);
  r.body = R"({"current":"cashier-pass","next":"brand-new-1"})";
  auto over = c.send(r);
  EXPECT_EQ(over.status, 429) << over.body;
  EXPECT_EQ(over.headers.get("Retry-After"), "900");
  // Per address: the 21st sign-in request in any 10 minutes.
  s.from = "127.0.0.91";
  for (int i = 0; i < 20; ++i) ASSERT_NE(s.call("POST", "/api/auth/refresh", "{}").status, 429) << i;
  clock.advance(std::chrono::seconds(599));
  net::ClientRequest again("POST", s.base + "/api/auth/refresh");
  again.body = "{}";
  again.headers.set("Content-Type", "application/json");
  net::ClientOptions o2;
  o2.localAddress = "127.0.0.91";
  auto limited = net::HttpClient(o2).send(again);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers.get("Retry-After"), "1");
}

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
  st.db.exec(bg(),
             "INSERT INTO mobile_sessions (id, branch_id, user_id, device, last_seen_at) VALUES (?, ?, ?, 'Pixel', "
             "'2020-01-01 00:00:00.000')",
             msid, st.branch, st.cashier.id);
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
    marked = st.count("SELECT COUNT(*) FROM mobile_sessions WHERE id = ? AND last_seen_at > '2021-01-01'", msid) == 1;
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

// PINs, elevation, password change, preferences, the permission model and
// the staff reads over real HTTP.
#include "catalog/auth/jwt.h"
#include "authstate/authstate.h"
#include "harness.h"
#include "legacy/legacy.h"

using authtest::Answer;
using authtest::Served;
using authtest::Store;

namespace {

std::string body(const json::Map& m) { return json::marshal(json::Value(m)); }

// A body of one member.
std::string body1(const std::string& key, const json::Value& value) {
  json::Map m;
  m.set(key, value);
  return json::marshal(json::Value(std::move(m)));
}

// {"refreshToken": token}
std::string refreshBody(const std::string& token) {
  json::Map m;
  m.set("refreshToken", token);
  return json::marshal(json::Value(std::move(m)));
}

platform::Context bg() { return platform::Context::background(); }

}  // namespace

TEST(CatalogAuthPin, IssueAndCheckOnce) {
  Store st;
  Served s(st);
  Answer refused = s.call("POST", "/api/auth/pin", "", s.access(st.cashier));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.message(), "Недостаточно прав для выпуска PIN");

  Answer a = s.call("POST", "/api/auth/pin", "", s.access(st.manager));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.message(), "PIN сгенерирован (действует 5 минут)");
  std::string pin = a.v["data"]["pin"].asString();
  ASSERT_EQ(pin.size(), 4u);
  for (char c : pin) EXPECT_TRUE(c >= '0' && c <= '9');
  EXPECT_EQ(a.v["data"]["expiresInSeconds"].asInt(), 300);
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'pin.issued' AND user_id = ?", st.manager.id), 1);

  std::string cashier = s.access(st.cashier);
  EXPECT_EQ(s.call("POST", "/api/auth/pin/verify", "{}", cashier).message(), "Укажите PIN");
  // Sent as a JSON number, the PIN is looked up as its digits.
  Answer first = s.call("POST", "/api/auth/pin/verify", "{\"pin\":" + pin + "}", cashier);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.message(), "PIN подтверждён");
  EXPECT_EQ(first.v["data"]["valid"], json::Value(true));
  Answer second = s.call("POST", "/api/auth/pin/verify", body1("pin", pin), cashier);
  EXPECT_EQ(second.status, 403);
  EXPECT_EQ(second.message(), "PIN не найден или истёк");
  // Without a sign-in the PIN routes answer 401 first.
  EXPECT_EQ(s.call("POST", "/api/auth/pin/verify", body1("pin", pin)).status, 401);
}

TEST(CatalogAuthPin, BridgeOperationsOfThePinStore) {
  Store st;
  Served s(st);
  auto& lg = s.g->legacyClient();
  auto ctx = bg();
  auto issued = json::parse(lg.BridgePost(ctx, "issue-pin", json::Map{{"userId", "u1"}, {"branchId", "b1"}}));
  std::string pin = issued["pin"].asString();
  auto peek = json::parse(lg.BridgePost(ctx, "peek-pin", json::Map{{"pin", std::stod(pin)}, {"branchId", "b1"}}));
  EXPECT_EQ(peek["found"], json::Value(true));
  auto used = json::parse(lg.BridgePost(ctx, "consume-pin", json::Map{{"pin", std::stod(pin)}, {"branchId", "b1"}}));
  EXPECT_EQ(used["valid"], json::Value(true));
  EXPECT_EQ(used["userId"].asString(), "u1");
  try {
    lg.BridgePost(ctx, "issue-pin", json::Map{{"userId", "u1"}});
    ADD_FAILURE() << "no refusal";
  } catch (const legacy::BridgeError& e) {
    EXPECT_EQ(e.Status, 400);
    EXPECT_EQ(e.Message, "Нет сотрудника или филиала");
  }
  try {
    lg.BridgePost(ctx, "consume-pin", json::Map{{"pin", "1"}, {"branchId", 7}});
    ADD_FAILURE() << "no refusal";
  } catch (const legacy::BridgeError& e) {
    EXPECT_EQ(e.Message, "Нет филиала");
  }
  // "exp" as a text: revoked for the default 8 hours.
  lg.BridgePost(ctx, "revoke-access", json::Map{{"jti", "j1"}, {"exp", "soon"}});
  EXPECT_TRUE(s.g->revoked().IsRevoked("j1"));
}

TEST(CatalogAuthPermissions, OverrideRemovingAKeyMakesTheGuardRefuse) {
  Store st;
  Served s(st);
  std::string pid = mysqldb::NewID();
  std::string cashier = s.access(st.cashier);
  // The guard lets a cashier through to the product card...
  Answer before = s.call("GET", "/api/products/" + pid, "", cashier);
  EXPECT_NE(before.status, 403) << before.body;
  // ...until an override takes "products.view" away from this user.
  st.db.exec(bg(),
             "INSERT INTO user_permissions (id, user_id, permission_key, is_allowed) VALUES (?, ?, 'products.view', 0)",
             mysqldb::NewID(), st.cashier.id);
  Answer after = s.call("GET", "/api/products/" + pid, "", cashier);
  EXPECT_EQ(after.status, 403);
  EXPECT_EQ(after.message(), "Недостаточно прав для этой операции");

  // An override adding a key puts it after the role's keys.
  st.db.exec(bg(),
             "INSERT INTO user_permissions (id, user_id, permission_key, is_allowed) VALUES (?, ?, "
             "'reports.analytics', 1)",
             mysqldb::NewID(), st.cashier.id);
  Answer me = s.call("GET", "/api/auth/me", "", cashier);
  const auto& list = me.v["data"]["permissions"].asArray();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back().asString(), "reports.analytics");
  for (const auto& k : list) EXPECT_NE(k.asString(), "products.view");

  // The owner passes every key: the owner-only staff list answers.
  std::string owner = s.access(st.owner);
  EXPECT_EQ(s.call("GET", "/api/products/" + pid, "", owner).status == 403, false);
  Answer users = s.call("GET", "/api/users", "", owner);
  EXPECT_EQ(users.status, 200) << users.body;
  EXPECT_EQ(s.call("GET", "/api/users", "", cashier).status, 403);
}

TEST(CatalogAuthStaff, AccountsDoNotHandOutBadgeCodes) {
  Store st;
  Served s(st);
  std::string owner = s.access(st.owner);
  Answer list = s.call("GET", "/api/users?active=true", "", owner);
  ASSERT_EQ(list.status, 200) << list.body;
  bool sawCashier = false;
  for (const auto& u : list.v["data"].asArray()) {
    EXPECT_EQ(u.get("qrCode"), nullptr) << u["login"].asString();
    EXPECT_EQ(u.get("passwordHash"), nullptr);
    if (u["id"].asString() == st.cashier.id) {
      sawCashier = true;
      EXPECT_EQ(u["hasQrCode"], json::Value(true));
      EXPECT_EQ(u["noPassword"], json::Value(false));
      EXPECT_EQ(u["salaryFixed"].asString(), "0");
    }
    if (u["login"].asString() == "prodavec1") {
      EXPECT_EQ(u["noPassword"], json::Value(true));
    }
  }
  EXPECT_TRUE(sawCashier);
  Answer one = s.call("GET", "/api/users/" + st.cashier.id, "", owner);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.v["data"].get("qrCode"), nullptr);
  EXPECT_TRUE(one.v["data"]["permissions"].isArray());
  EXPECT_EQ(s.call("GET", "/api/users/nobody", "", owner).message(), "Сотрудник не найден");

  Answer perms = s.call("GET", "/api/users/" + st.cashier.id + "/permissions", "", owner);
  ASSERT_EQ(perms.status, 200) << perms.body;
  EXPECT_EQ(perms.v["data"]["permissions"].size(), 39u);

  Answer roles = s.call("GET", "/api/roles", "", owner);
  ASSERT_EQ(roles.status, 200) << roles.body;
  EXPECT_EQ(roles.v["data"].size(), 5u);
  Answer cashierRole = s.call("GET", "/api/roles/cashier/permissions", "", owner);
  EXPECT_EQ(cashierRole.status, 200);
  EXPECT_EQ(s.call("GET", "/api/roles/nope/permissions", "", owner).message(), "Роль не найдена");
  Answer branch = s.call("GET", "/api/branches/current", "", s.access(st.cashier));
  EXPECT_EQ(branch.v["data"]["id"].asString(), st.branch);
  Answer sellers = s.call("GET", "/api/users/sellers", "", s.access(st.cashier));
  EXPECT_EQ(sellers.status, 200);
}

TEST(CatalogAuthStaff, SignInTilesAndResetRequests) {
  Store st;
  Served s(st);
  Answer tiles = s.call("GET", "/api/auth/login-users");
  ASSERT_EQ(tiles.status, 200) << tiles.body;
  const auto& list = tiles.v["data"].asArray();
  ASSERT_EQ(list.size(), 3u);  // the blanks without a password are not listed
  EXPECT_EQ(list[0]["role"].asString(), "owner");

  EXPECT_EQ(s.call("POST", "/api/auth/forgot", "{}").status, 422);
  for (int i = 0; i < 2; ++i) {
    Answer a = s.call("POST", "/api/auth/forgot", body1("login", "CASHIER1"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.message(), "Запрос на сброс пароля отправлен администратору");
  }
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM password_reset_requests WHERE user_id = ?", st.cashier.id), 1);
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'password.reset_requested'"), 1);
  Answer open = s.call("GET", "/api/users/reset-requests", "", s.access(st.owner));
  ASSERT_EQ(open.status, 200);
  ASSERT_EQ(open.v["data"].size(), 1u);
  EXPECT_EQ(open.v["data"][0]["user"]["login"].asString(), "cashier1");
}

TEST(CatalogAuthPassword, ChangeEndsOtherSignInsAndRefusesLongPasswords) {
  Store st;
  Served s(st);
  json::Value first = s.login(st.manager);
  json::Value second = s.login(st.manager);
  std::string access = second["accessToken"].asString();
  auto change = [&](const std::string& current, const std::string& next, const std::string& keep = "") {
    json::Map m;
    m.set("current", current);
    m.set("next", next);
    if (!keep.empty()) m.set("refreshToken", keep);
    return s.call("POST", "/api/auth/change-password", body(m), access);
  };
  EXPECT_EQ(change("manager-pass", "short").message(), "Новый пароль — минимум 6 символов");
  Answer longOne = change("manager-pass", std::string(73, 'a'));
  EXPECT_EQ(longOne.status, 400);
  EXPECT_EQ(longOne.message(), "Новый пароль слишком длинный — не больше 72 байт");
  EXPECT_EQ(change("manager-pass", "manager-pass").message(), "Новый пароль совпадает с текущим");
  EXPECT_EQ(change("wrong-pass", "new-secret-1").message(), "Текущий пароль неверный");

  Answer ok = change("manager-pass", "new-secret-1", second["refreshToken"].asString());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.message(), "Пароль изменён");
  // The other sign-in's refresh token is gone; the caller's own stays.
  std::string firstRefresh = first["refreshToken"].asString(), ownRefresh = second["refreshToken"].asString();
  EXPECT_EQ(s.call("POST", "/api/auth/refresh", refreshBody(firstRefresh)).message(),
            "Сессия истекла, войдите заново");
  EXPECT_EQ(s.call("POST", "/api/auth/refresh", refreshBody(ownRefresh)).status, 200);
  authtest::Staff changed = st.manager;
  changed.password = "new-secret-1";
  EXPECT_FALSE(s.access(changed).empty());
}

TEST(CatalogAuthPassword, OwnersFirstChangeEndsTheInitialPasswordState) {
  Store st;
  Served s(st);
  json::Value d = s.login(st.owner);
  EXPECT_EQ(d["user"]["mustChangePassword"], json::Value(true));
  Answer ok = s.call("POST", "/api/auth/change-password", body({{"current", "4321"}, {"next", "owner-secret"}}),
                     d["accessToken"].asString());
  ASSERT_EQ(ok.status, 200) << ok.body;
  authtest::Staff changed = st.owner;
  changed.password = "owner-secret";
  EXPECT_EQ(s.login(changed)["user"]["mustChangePassword"], json::Value(false));
}

TEST(CatalogAuthElevation, HonouredOnlyWhileTheBadgeOwnerIsAnActiveOwner) {
  Store st;
  Served s(st);
  std::string cashier = s.access(st.cashier);
  EXPECT_EQ(s.call("POST", "/api/auth/elevate", body1("code", "MGR001"), cashier).message(),
            "Это не бейдж владельца");
  EXPECT_EQ(s.call("POST", "/api/auth/elevate", body1("code", "  "), cashier).message(),
            "Отсканируйте бейдж владельца");
  // Typed in the Russian layout: "OWNER777" is "ЩЦТУК777".
  Answer e = s.call("POST", "/api/auth/elevate", body1("code", "ЩЦТУК777"), cashier);
  ASSERT_EQ(e.status, 200) << e.body;
  EXPECT_EQ(e.message(), "Полный доступ открыт: Владелец");
  EXPECT_EQ(e.v["data"]["expiresInMin"].asInt(), 30);
  std::string elev = e.v["data"]["token"].asString();
  auto exp = catalog::jwtDecodeExp(elev);
  auto claims = catalog::jwtVerify(elev, authtest::kAccess);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(*exp - static_cast<int64_t>(claims.claims["iat"].asDouble()), 1800);

  net::Headers h;
  h.set("X-Elevation", elev);
  Answer me = s.call("GET", "/api/auth/me", "", cashier, h);
  EXPECT_EQ(me.v["data"]["elevated"], json::Value(true));
  EXPECT_EQ(s.call("GET", "/api/users", "", cashier, h).status, 200);

  // The owner is no longer an owner: the same token opens nothing.
  st.db.exec(bg(), "UPDATE users SET role = 'manager' WHERE id = ?", st.owner.id);
  Answer after = s.call("GET", "/api/auth/me", "", cashier, h);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.v["data"].get("elevated"), nullptr);
  EXPECT_EQ(s.call("GET", "/api/users", "", cashier, h).status, 403);
}

TEST(CatalogAuthPrefs, StoredAndAnswered) {
  Store st;
  Served s(st);
  std::string t = s.access(st.cashier);
  Answer a = s.call("PUT", "/api/auth/me/ui",
                    R"({"theme":"dark","pageScales":{"/pos":125.5,"/low":79.9,"/big":181,"/Caps":100,"/a/b":100,"/txt":"100"}})",
                    t);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"pageScales":{"/pos":126,"/txt":100},"theme":"dark"})");
  Answer me = s.call("GET", "/api/auth/me", "", t);
  EXPECT_EQ(json::marshal(me.v["data"]["uiPrefs"]), R"({"pageScales":{"/pos":126,"/txt":100},"theme":"dark"})");
  Answer cleared = s.call("PUT", "/api/auth/me/ui", R"({"theme":"pink"})", t);
  EXPECT_EQ(json::marshal(cleared.v["data"]), "{}");
}

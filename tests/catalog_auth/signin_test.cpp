// Sign-in, tokens, refresh, sign-out and the user resolution over real HTTP.
#include <atomic>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "catalog/auth/jwt.h"
#include "harness.h"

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

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string craft(const std::string& header, const std::string& payload, const std::string& key) {
  std::string text = catalog::b64url(header) + "." + catalog::b64url(payload);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out, &n);
  return text + "." + catalog::b64url(std::string(reinterpret_cast<char*>(out), n));
}

std::vector<std::string> texts(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.asArray()) out.push_back(v.asString());
  return out;
}

}  // namespace

TEST(CatalogAuthSignIn, AnswersOfThePasswordSignIn) {
  Store st;
  Served s(st);
  Answer empty = s.call("POST", "/api/auth/login", "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.message(), "Укажите логин и пароль");
  EXPECT_EQ(s.call("POST", "/api/auth/login", "").message(), "Укажите логин и пароль");

  Answer wrong = s.call("POST", "/api/auth/login", body({{"login", "cashier1"}, {"password", "nope"}}));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.message(), "Неверный логин или пароль");
  EXPECT_EQ(wrong.v["success"], json::Value(false));
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'login.failed' AND user_id = ? AND ip = "
                     "'127.0.0.1'",
                     st.cashier.id),
            1);

  // A staff blank has no password: no password signs it in, not even an empty one.
  Answer blank = s.call("POST", "/api/auth/login", body({{"login", "prodavec1"}, {"password", "x"}}));
  EXPECT_EQ(blank.status, 401);

  Answer good = s.call("POST", "/api/auth/login", body({{"login", "CASHIER1"}, {"password", "cashier-pass"}}));
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(good.message(), "Вход выполнен");
  const json::Value& user = good.v["data"]["user"];
  EXPECT_EQ(user["id"].asString(), st.cashier.id);
  EXPECT_EQ(user["mustChangePassword"], json::Value(false));
  EXPECT_TRUE(user["uiPrefs"].isNull());
  std::vector<std::string> want = {"pos.open_shift",      "pos.close_shift", "pos.sell",          "pos.discount",
                                   "pos.reprint",         "returns.create",  "products.view",     "cash.view_own_shift",
                                   "cash.expense_small",  "reports.own_sales", "settings.update_app"};
  EXPECT_EQ(texts(user["permissions"]), want);
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'login.password' AND user_id = ?", st.cashier.id),
            1);
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM refresh_tokens WHERE user_id = ?", st.cashier.id), 1);

  // By phone in any punctuation, and by the user id of a tile.
  Answer byPhone = s.call("POST", "/api/auth/login",
                          body({{"login", ""}, {"phone", "8 (701) 123-45-67"}, {"password", "manager-pass"}}));
  EXPECT_EQ(byPhone.status, 200) << byPhone.body;
  EXPECT_EQ(byPhone.v["data"]["user"]["id"].asString(), st.manager.id);
  EXPECT_EQ(s.call("POST", "/api/auth/login", body({{"phone", "12345"}, {"password", "x"}})).message(),
            "Неверный логин или пароль");
  Answer byId = s.call("POST", "/api/auth/login", body({{"userId", st.owner.id}, {"password", "4321"}}));
  EXPECT_EQ(byId.status, 200);
  // The owner on the initial password is asked to replace it.
  EXPECT_EQ(byId.v["data"]["user"]["mustChangePassword"], json::Value(true));
  EXPECT_EQ(byId.v["data"]["user"]["permissions"].size(), 39u);

  // An inactive user's right password is refused without an audit row.
  st.db.exec(platform::Context::background(), "UPDATE users SET is_active = 0 WHERE id = ?", st.manager.id);
  EXPECT_EQ(s.call("POST", "/api/auth/login", body({{"login", "manager1"}, {"password", "manager-pass"}})).status, 401);
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'login.failed' AND user_id = ?", st.manager.id), 0);
}

TEST(CatalogAuthSignIn, BadgeTypedInTheRussianLayout) {
  Store st;
  Served s(st);
  Answer a = s.call("POST", "/api/auth/login", body1("qrCode", "ЙЦУ123"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["user"]["id"].asString(), st.cashier.id);
  EXPECT_FALSE(a.v["data"]["accessToken"].asString().empty());
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'login.qr' AND user_id = ?", st.cashier.id), 1);
  Answer unknown = s.call("POST", "/api/auth/login", body1("qrCode", "NOSUCH"));
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.message(), "QR-код не распознан");
}

TEST(CatalogAuthSignIn, TwentyFirstAttemptInTenMinutesIsRefused) {
  Store st;
  Served s(st);
  for (int i = 0; i < 20; ++i) {
    // Sign-in and reset requests share the window.
    Answer a = i % 2 ? s.call("POST", "/api/auth/login", body({{"login", "cashier1"}, {"password", "bad"}}))
                     : s.call("POST", "/api/auth/forgot", body1("login", "nobody"));
    ASSERT_NE(a.status, 429) << i;
  }
  Answer a = s.call("POST", "/api/auth/login", body({{"login", "cashier1"}, {"password", "cashier-pass"}}));
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.message(), "Слишком много попыток входа, подождите");
}

TEST(CatalogAuthTokens, RefusedTokens) {
  Store st;
  Served s(st);
  int64_t exp = nowUnix() + 600;
  std::string pay = R"({"sub":")" + st.cashier.id + R"(","exp":)" + std::to_string(exp) + "}";
  struct Case {
    std::string name, authz, message;
  } cases[] = {
      {"no header", "", "Требуется авторизация"},
      {"bare Bearer", "Bearer ", "Требуется авторизация"},
      {"lower case", "bearer x", "Требуется авторизация"},
      {"alg none", "Bearer " + catalog::b64url(R"({"alg":"none"})") + "." + catalog::b64url(pay) + ".",
       "Недействительный токен"},
      {"RS256", "Bearer " + craft(R"({"alg":"RS256"})", pay, authtest::kAccess), "Недействительный токен"},
      {"other key", "Bearer " + craft(R"({"alg":"HS256"})", pay, "other"), "Недействительный токен"},
      {"refresh key", "Bearer " + craft(R"({"alg":"HS256"})", pay, authtest::kRefresh), "Недействительный токен"},
      {"no exp", "Bearer " + craft(R"({"alg":"HS256"})", R"({"sub":")" + st.cashier.id + R"("})", authtest::kAccess),
       "Недействительный токен"},
      {"expired",
       "Bearer " + craft(R"({"alg":"HS256"})", R"({"sub":")" + st.cashier.id + R"(","exp":)" + std::to_string(nowUnix() - 5) + "}",
                         authtest::kAccess),
       "Токен истёк"},
      {"elevation as bearer",
       "Bearer " + craft(R"({"alg":"HS256"})",
                         R"({"sub":")" + st.owner.id + R"(","typ":"elev","br":")" + st.branch + R"(","exp":)" +
                             std::to_string(exp) + "}",
                         authtest::kAccess),
       "Недействительный токен"},
      {"unknown user", "Bearer " + craft(R"({"alg":"HS256"})", R"({"sub":"ghost","exp":)" + std::to_string(exp) + "}", authtest::kAccess),
       "Пользователь не найден или деактивирован"},
  };
  for (const auto& c : cases) {
    net::Headers h;
    if (!c.authz.empty()) h.set("Authorization", c.authz);
    Answer a = s.call("GET", "/api/auth/me", "", "", h);
    EXPECT_EQ(a.status, 401) << c.name;
    EXPECT_EQ(a.message(), c.message) << c.name;
  }
  // A valid hand-made token of an active user passes.
  Answer ok = s.call("GET", "/api/auth/me", "", craft(R"({"alg":"HS256"})", pay, authtest::kAccess));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(ok.v["data"].get("elevated") == nullptr);
  EXPECT_TRUE(ok.v["data"].get("mobile") == nullptr);
}

TEST(CatalogAuthTokens, RefreshRotatesAndRefusesReuse) {
  Store st;
  Served s(st);
  json::Value d = s.login(st.cashier);
  std::string r1 = d["refreshToken"].asString();
  Answer a = s.call("POST", "/api/auth/refresh", body1("refreshToken", r1));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Токен обновлён");
  std::string r2 = a.v["data"]["refreshToken"].asString();
  EXPECT_NE(r1, r2);
  EXPECT_EQ(s.call("GET", "/api/auth/me", "", a.v["data"]["accessToken"].asString()).status, 200);

  Answer again = s.call("POST", "/api/auth/refresh", body1("refreshToken", r1));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.message(), "Сессия истекла, войдите заново");
  EXPECT_EQ(s.call("POST", "/api/auth/refresh", "{}").message(), "Требуется refresh-токен");
  EXPECT_EQ(s.call("POST", "/api/auth/refresh", body1("refreshToken", "x.y.z")).message(),
            "Refresh-токен недействителен или истёк");
  // An access token is not a refresh token.
  EXPECT_EQ(s.call("POST", "/api/auth/refresh", body1("refreshToken", d["accessToken"].asString())).status, 401);

  // A user made inactive keeps the row but gets no new pair.
  st.db.exec(platform::Context::background(), "UPDATE users SET is_active = 0 WHERE id = ?", st.cashier.id);
  Answer gone = s.call("POST", "/api/auth/refresh", body1("refreshToken", r2));
  EXPECT_EQ(gone.message(), "Пользователь недоступен");
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM refresh_tokens WHERE user_id = ?", st.cashier.id), 1);
}

TEST(CatalogAuthTokens, ConcurrentRefreshesWithOneTokenLetExactlyOneThrough) {
  Store st;
  Served s(st);
  for (int round = 0; round < 3; ++round) {
    // Each round from a fresh sign-in limit (refresh shares it: 20 per address).
    catalog::loginLimiter().reset();
    std::string token = s.login(st.manager)["refreshToken"].asString();
    constexpr int n = 8;
    std::vector<Answer> answers(n);
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i)
      ts.emplace_back([&, i] {
        ready++;
        while (ready.load() < n) std::this_thread::yield();
        answers[i] = s.call("POST", "/api/auth/refresh", body1("refreshToken", token));
      });
    for (auto& t : ts) t.join();
    int ok = 0;
    for (const auto& a : answers) {
      if (a.status == 200) {
        ++ok;
      } else {
        EXPECT_EQ(a.status, 401) << a.body;
        EXPECT_EQ(a.message(), "Сессия истекла, войдите заново");
      }
    }
    EXPECT_EQ(ok, 1) << "round " << round;
  }
}

TEST(CatalogAuthTokens, LogoutEndsTheAccessToken) {
  Store st;
  Served s(st);
  json::Value d = s.login(st.cashier);
  std::string access = d["accessToken"].asString();
  ASSERT_EQ(s.call("GET", "/api/auth/me", "", access).status, 200);
  Answer out = s.call("POST", "/api/auth/logout", body1("refreshToken", d["refreshToken"].asString()), access);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.message(), "Выход выполнен");
  EXPECT_TRUE(out.v["data"].isNull());
  Answer me = s.call("GET", "/api/auth/me", "", access);
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.message(), "Сессия завершена — войдите заново");
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM refresh_tokens WHERE user_id = ?", st.cashier.id), 0);
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'logout' AND user_id = ?", st.cashier.id), 1);
  // Sign-out with nothing changes nothing.
  EXPECT_EQ(s.call("POST", "/api/auth/logout", "").status, 200);
}

TEST(CatalogAuthTokens, RevocationSurvivesARestartOfTheGateway) {
  Store st;
  std::string access;
  {
    Served s(st);
    access = s.access(st.cashier);
    ASSERT_EQ(s.call("POST", "/api/auth/logout", "{}", access).status, 200);
  }
  Served again(st);
  Answer me = again.call("GET", "/api/auth/me", "", access);
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.message(), "Сессия завершена — войдите заново");
}

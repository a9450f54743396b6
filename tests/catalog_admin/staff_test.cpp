// Staff account writes over real HTTP: creation rules, deactivation rules,
// what only an owner may do to an owner's account, and the end of an
// account's sign-ins with its password.
#include <gtest/gtest.h>

#include <regex>

#include "catalog_admin/shop.h"

namespace {

using admintest::Answer;
using admintest::Shop;
using admintest::expectStatus;
using admintest::handedOver;
using admintest::kHandedOver;

// Marshals the pairs into a JSON object text for a request body.
std::string body(std::initializer_list<json::KVInit> kv) { return json::marshal(json::Map(kv)); }

// The manager gets the "settings.users" override, and a token is drawn after the grant for the
// manager's cases.
TEST(StaffCreate, Rules) {
  Shop shop;
  shop.grant(shop.st.manager, "settings.users");
  std::string mgr = shop.s->access(shop.st.manager);
  struct Case {
    const char* name;
    std::string token, body;
    int status;
    const char* message;
  } cases[] = {
      {"no password", shop.owner, body({{"name", "Ира"}, {"login", "ira"}, {"role", "cashier"}}), 400,
       "Заполните имя, логин, пароль и роль"},
      {"empty role", shop.owner, body({{"name", "Ира"}, {"login", "ira"}, {"password", "1234"}, {"role", ""}}), 400,
       "Заполните имя, логин, пароль и роль"},
      {"unknown role", shop.owner, body({{"name", "Ира"}, {"login", "ira"}, {"password", "1234"}, {"role", "admin"}}),
       403, "Неизвестная роль"},
      {"number role", shop.owner, body({{"name", "Ира"}, {"login", "ira"}, {"password", "1234"}, {"role", 5}}), 403,
       "Неизвестная роль"},
      {"manager makes an owner", mgr, body({{"name", "Ира"}, {"login", "ira"}, {"password", "1234"}, {"role", "owner"}}),
       403, "Роль «Владелец» может назначить только владелец"},
      {"five characters", shop.owner,
       body({{"name", "Ира"}, {"login", "ira"}, {"password", "ab123"}, {"role", "cashier"}}), 400,
       "Пароль минимум 6 символов (или PIN из 4+ цифр)"},
      {"three digits", shop.owner, body({{"name", "Ира"}, {"login", "ira"}, {"password", "123"}, {"role", "cashier"}}),
       400, "Пароль минимум 6 символов (или PIN из 4+ цифр)"},
      {"login taken in another case", shop.owner,
       body({{"name", "Ира"}, {"login", "OWNER"}, {"password", "1234"}, {"role", "cashier"}}), 409, "Логин уже занят"},
      {"foreign phone", shop.owner,
       body({{"name", "Ира"}, {"login", "ira"}, {"password", "1234"}, {"role", "cashier"}, {"phone", "+1 202 555 01"}}),
       400, "Проверьте номер телефона: нужен вид +7 (7XX) XXX-XX-XX"},
      {"phone taken", shop.owner,
       body({{"name", "Ира"}, {"login", "ira"}, {"password", "1234"}, {"role", "cashier"}, {"phone", "8 701 123 45 67"}}),
       409, "Этот номер уже привязан к другому сотруднику"},
      {"short badge", shop.owner,
       body({{"name", "Ира"}, {"login", "ira"}, {"password", "1234"}, {"role", "cashier"}, {"qrCode", "1234"}}), 400,
       "Код входа — не короче 8 символов"},
      {"badge taken", shop.owner,
       body({{"name", "Ира"}, {"login", "ira"}, {"password", "1234"}, {"role", "cashier"}, {"qrCode", "OWNER777"}}), 409,
       "Код входа уже используется"},
      {"pay field of letters", shop.owner,
       body({{"name", "Ира"}, {"login", "ira"}, {"password", "1234"}, {"role", "cashier"}, {"salaryFixed", "много"}}),
       kHandedOver, nullptr},
      {"cashier", shop.cashier, body({{"name", "Ира"}, {"login", "ira"}, {"password", "1234"}, {"role", "cashier"}}),
       403, "Недостаточно прав для этой операции"},
  };
  for (const auto& c : cases) {
    Answer a = shop.call("POST", "/api/users", c.token, c.body);
    expectStatus(a, c.status, c.name);
    if (c.message) {
      EXPECT_EQ(a.message(), c.message) << c.name;
    }
  }
  // None of the refused cases wrote an account.
  EXPECT_EQ(shop.st.count("SELECT COUNT(*) FROM users WHERE login = 'ira'"), 0);

  // A manager holding the key creates another manager; phone, pay and badge as stored.
  Answer a = shop.call("POST", "/api/users", mgr,
                       body({{"name", "Ира"}, {"login", "ira"}, {"password", "шестьбукв"}, {"role", "manager"},
                             {"phone", "8 (701) 555-00-11"}, {"salaryFixed", " 7 "}, {"salaryPercent", 150000.5}}));
  ASSERT_EQ(a.status, 201) << a.body;
  const json::Value& d = a.v["data"];
  EXPECT_EQ(a.message(), "Сотрудник создан");
  // "8 (701) 555-00-11" becomes "77015550011": punctuation is dropped and the leading 8 becomes 7.
  EXPECT_EQ(d["phone"], json::Value("77015550011"));
  // A padded text " 7 " is stored trimmed, and a JSON number comes back as decimal text.
  EXPECT_EQ(d["salaryFixed"], json::Value("7"));
  EXPECT_EQ(d["salaryPercent"], json::Value("150000.5"));
  EXPECT_EQ(d["salaryType"], json::Value("fixed"));
  EXPECT_EQ(d["noPassword"], json::Value(false));
  EXPECT_EQ(d["permissions"], json::Value(json::Array{}));
  EXPECT_EQ(d.get("passwordHash"), nullptr);
  // With no badge given, one is generated: "VQ" plus 8 characters drawn from A–Z and 2–9 without
  // I, O, 0 and 1.
  EXPECT_TRUE(std::regex_match(d["qrCode"].asString(), std::regex("^VQ[A-HJ-NP-Z2-9]{8}$"))) << d["qrCode"].asString();
  // The new account signs in with its password.
  EXPECT_FALSE(shop.s->access(admintest::Staff{d["id"].asString(), "ira", "шестьбукв", "manager"}).empty());
  // A PIN of four digits is a password; an elevated-free owner may make an owner.
  a = shop.call("POST", "/api/users", shop.owner,
                body({{"name", "Второй"}, {"login", "owner2"}, {"password", "9876"}, {"role", "owner"},
                      {"qrCode", "CHOSEN-BADGE-1"}}));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.v["data"]["qrCode"], json::Value("CHOSEN-BADGE-1"));
}

TEST(StaffCreate, Assembler) {
  Shop shop;
  // The phone arrives as a JSON number with 10 digits. It is stored as 77015550022, and the login
  // is "asm_" followed by that number.
  Answer a = shop.call("POST", "/api/users/varad-assembler", shop.owner,
                       body({{"name", "Сборщик Ерлан"}, {"phone", 7015550022.0}, {"varadPerParcel", "150"}}));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.v["data"]["login"], json::Value("asm_77015550022"));
  EXPECT_EQ(a.v["data"]["role"], json::Value("cashier"));
  EXPECT_EQ(a.v["data"]["varadAssembler"], json::Value(true));
  EXPECT_EQ(a.v["data"]["varadPerParcel"], json::Value("150"));
  // "87015550022" normalises to the same number, so the second assembler is refused with 409.
  a = shop.call("POST", "/api/users/varad-assembler", shop.owner, body({{"name", "Другой"}, {"phone", "87015550022"}}));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Этот номер уже привязан к сотруднику");
  EXPECT_EQ(shop.call("POST", "/api/users/varad-assembler", shop.owner, body({{"name", "Без телефона"}})).message(),
            "Укажите ФИО и телефон сборщика");
}

TEST(StaffChange, DeactivationRules) {
  Shop shop;
  shop.grant(shop.st.manager, "settings.users");
  std::string mgr = shop.s->access(shop.st.manager);
  std::string path = "/api/users/" + shop.st.owner.id;
  // Records the count of active accounts so the refused cases can be shown to change nothing.
  int64_t active = shop.st.count("SELECT COUNT(*) FROM users WHERE is_active = 1");
  // Oneself, and the last active owner, by DELETE and by PUT alike.
  struct Case {
    const char* name;
    std::string token, method, path, body;
    const char* message;
  } cases[] = {
      {"owner deletes self", shop.owner, "DELETE", path, "", "Нельзя деактивировать самого себя"},
      {"owner switches self off", shop.owner, "PUT", path, R"({"isActive": false})", "Нельзя деактивировать самого себя"},
      {"owner drops own role", shop.owner, "PUT", path, R"({"role": "manager"})", "Нельзя деактивировать самого себя"},
      {"manager deletes the only owner", mgr, "DELETE", path, "",
       "Это последний владелец — без него в программу никто не войдёт"},
      {"manager switches self off", mgr, "PUT", "/api/users/" + shop.st.manager.id, R"({"isActive": false})",
       "Нельзя деактивировать самого себя"},
  };
  for (const auto& c : cases) {
    Answer a = shop.call(c.method, c.path, c.token, c.body);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    EXPECT_EQ(a.message(), c.message) << c.name;
  }
  EXPECT_EQ(shop.st.count("SELECT COUNT(*) FROM users WHERE is_active = 1"), active);
  EXPECT_EQ(shop.st.count("SELECT COUNT(*) FROM users WHERE role = 'owner' AND is_active = 1"), 1);

  // With a second owner, the first may be demoted, and then the second is the last.
  auto second = shop.st.add("owner2", "second-pass", "owner", "Второй владелец");
  std::string tok2 = shop.s->access(second);
  // With a second owner present, the first owner is neither the caller nor the last owner, so the
  // demotion passes.
  Answer a = shop.call("PUT", path, tok2, R"({"role": "manager"})");
  EXPECT_EQ(a.status, 200) << a.body;
  // After the demotion, the first account's token is refused with 403.
  a = shop.call("PUT", "/api/users/" + second.id, shop.owner, R"({"isActive": false})");
  EXPECT_EQ(a.status, 403) << "a manager now: " << a.body;

  // Deactivation ends the account's sign-ins.
  std::string refresh = shop.s->login(shop.st.cashier)["refreshToken"].asString();
  a = shop.call("DELETE", "/api/users/" + shop.st.cashier.id, mgr);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Сотрудник деактивирован");
  EXPECT_FALSE(shop.refreshes(refresh));
  // The cashier's access token issued earlier is refused with 401 after the deactivation, not only
  // the refresh token.
  EXPECT_EQ(shop.call("GET", "/api/settings", shop.cashier).status, 401);
}

TEST(StaffChange, OwnerAccountNeedsAnOwner) {
  Shop shop;
  shop.grant(shop.st.manager, "settings.users");
  std::string mgr = shop.s->access(shop.st.manager);
  std::string owner = "/api/users/" + shop.st.owner.id;
  struct Case {
    const char* name;
    std::string method, path, body;
  } cases[] = {
      {"reset the owner's password", "POST", owner + "/reset-password", R"({"password": "new-pass-1"})"},
      {"take the owner's badge", "POST", owner + "/access-code", ""},
      {"rename the owner", "PUT", owner, R"({"name": "Другое имя"})"},
  };
  // A manager who holds the key may not reset, re-badge or rename an owner account.
  for (const auto& c : cases) {
    Answer a = shop.call(c.method, c.path, mgr, c.body);
    EXPECT_EQ(a.status, 403) << c.name << ": " << a.body;
    EXPECT_EQ(a.message(), "Изменять владельца может только владелец") << c.name;
  }
  // The owner's password and badge are unchanged after the refused calls.
  EXPECT_FALSE(shop.s->access(shop.st.owner).empty());
  EXPECT_EQ(shop.st.count("SELECT COUNT(*) FROM users WHERE qr_code = 'OWNER777'"), 1);
  // The manager may give a cashier the manager role, but not the owner role.
  Answer a = shop.call("PUT", "/api/users/" + shop.st.cashier.id, mgr, R"({"role": "owner"})");
  EXPECT_EQ(a.message(), "Роль «Владелец» может назначить только владелец");
  // A badge shorter than 8 characters fails the whole update.
  a = shop.call("PUT", "/api/users/" + shop.st.cashier.id, mgr, R"({"role": "manager", "qrCode": "SHORT"})");
  EXPECT_EQ(a.message(), "Код входа — не короче 8 символов");
  a = shop.call("PUT", "/api/users/" + shop.st.cashier.id, mgr, R"({"role": "manager", "phone": ""})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["role"], json::Value("manager"));
  // An empty phone text clears the phone to null.
  EXPECT_TRUE(a.v["data"]["phone"].isNull());
  // Two new badges in a row differ; the first no longer belongs to anyone.
  Answer c1 = shop.call("POST", "/api/users/" + shop.st.cashier.id + "/access-code", mgr);
  Answer c2 = shop.call("POST", "/api/users/" + shop.st.cashier.id + "/access-code", mgr);
  ASSERT_EQ(c2.status, 200) << c2.body;
  EXPECT_NE(c1.v["data"]["qrCode"], c2.v["data"]["qrCode"]);
  // The first new badge is released, so no row still holds it.
  EXPECT_EQ(shop.st.count("SELECT COUNT(*) FROM users WHERE qr_code = ?", c1.v["data"]["qrCode"].asString()), 0);
}

TEST(StaffChange, NewPasswordEndsTheOtherSessions) {
  Shop shop;
  struct Case {
    const char* name;
    std::string method, suffix, body, message;
  } cases[] = {
      {"reset", "POST", "/reset-password", R"({"password": "fresh-pass-1"})", "Пароль сброшен"},
      {"change", "PUT", "", R"({"password": "fresh-pass-2"})", "Сотрудник обновлён"},
  };
  // Each round signs in for a refresh token, files an open reset request, then sets a new password
  // by reset or by PUT.
  for (const auto& c : cases) {
    std::string refresh = shop.s->login(shop.st.cashier)["refreshToken"].asString();
    ASSERT_FALSE(refresh.empty());
    shop.st.db.exec(platform::Context::background(),
                    "INSERT INTO password_reset_requests (id, user_id, branch_id) VALUES (?, ?, ?)", mysqldb::NewID(),
                    shop.st.cashier.id, shop.st.branch);
    Answer a = shop.call(c.method, "/api/users/" + shop.st.cashier.id + c.suffix, shop.owner, c.body);
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    EXPECT_EQ(a.message(), c.message);
    // The refresh token from before the new password is refused.
    EXPECT_FALSE(shop.refreshes(refresh)) << c.name;
    // The cashier now signs in with the new password.
    shop.st.cashier.password = json::parse(c.body)["password"].asString();
    EXPECT_FALSE(shop.s->access(shop.st.cashier).empty()) << c.name;
  }
  // Two requests were filed and one stays open, because only the reset route marks open requests
  // handled.
  EXPECT_EQ(shop.st.count("SELECT COUNT(*) FROM password_reset_requests WHERE is_handled = 0"), 1)
      << "the reset closes the open requests; the change through PUT does not";
  // A missing, empty or two-character password is refused by reset with the password rule's
  // message.
  for (const char* bad : {"{}", R"({"password": ""})", R"({"password": "12"})"})
    EXPECT_EQ(shop.call("POST", "/api/users/" + shop.st.cashier.id + "/reset-password", shop.owner, bad).message(),
              "Пароль минимум 6 символов (или PIN из 4+ цифр)");
}

TEST(StaffChange, AccountsOfAnotherBranchAreNotFound) {
  Shop shop;
  auto ctx = platform::Context::background();
  shop.st.db.exec(ctx, "INSERT INTO branches (id, name, updated_at) VALUES ('zbranch00000000000000002', 'Второй', UTC_TIMESTAMP(3))");
  std::string id = mysqldb::NewID();
  shop.st.db.exec(ctx,
                  "INSERT INTO users (id, branch_id, name, login, password_hash, role, updated_at) VALUES (?, "
                  "'zbranch00000000000000002', 'Чужой', 'alien', 'x', 'cashier', UTC_TIMESTAMP(3))",
                  id);
  // The body carries a valid password for every route, so only the branch of the target account
  // decides the 404.
  for (auto [method, suffix] : {std::pair{"PUT", ""}, std::pair{"DELETE", ""}, std::pair{"POST", "/reset-password"},
                                std::pair{"POST", "/access-code"}}) {
    Answer a = shop.call(method, "/api/users/" + id + suffix, shop.owner, R"({"password": "long-enough"})");
    EXPECT_EQ(a.status, 404) << method << suffix << ": " << a.body;
    EXPECT_EQ(a.message(), "Сотрудник не найден");
  }
}

}  // namespace

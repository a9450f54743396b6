// Permission writes over real HTTP: an account's exceptions to its role and
// a role's own allowances.
#include <gtest/gtest.h>

#include "catalog_admin/shop.h"

namespace {

using admintest::Answer;
using admintest::Shop;
using admintest::expectStatus;
using admintest::handedOver;
using admintest::kHandedOver;

std::string perms(const std::string& list) { return R"({"permissions": )" + list + "}"; }

TEST(PermissionWrites, RoleRefusals) {
  Shop shop;
  int64_t before = shop.st.count("SELECT COUNT(*) FROM role_permissions");
  struct Case {
    const char* name;
    std::string token, path, body;
    int status;
    const char* message;
  } cases[] = {
      {"the full-access role", shop.owner, "/api/roles/owner/permissions", perms(R"([{"key": 5}])"), 400,
       "Роль с полным доступом (Владелец) нельзя ограничивать"},
      {"no list", shop.owner, "/api/roles/cashier/permissions", R"({"permissions": {}})", 400,
       "permissions должен быть массивом"},
      {"unknown keys", shop.owner, "/api/roles/cashier/permissions",
       perms(R"([{"key": "no.such", "allowed": true}, {"key": 5}, {"allowed": true}, {"key": "pos.sell"}])"), 400,
       "Неизвестные ключи прав: no.such, 5, "},
      {"no such role", shop.owner, "/api/roles/baker/permissions", perms("[]"), 404, "Роль не найдена"},
      {"a number element", shop.owner, "/api/roles/cashier/permissions", perms("[1]"), kHandedOver, nullptr},
      {"a trailing slash", shop.owner, "/api/roles/cashier/permissions/", perms("[]"), 404, nullptr},
      {"a cashier", shop.cashier, "/api/roles/cashier/permissions", perms("[]"), 403,
       "Недостаточно прав для этой операции"},
  };
  for (const auto& c : cases) {
    Answer a = shop.call("PUT", c.path, c.token, c.body);
    expectStatus(a, c.status, c.name);
    if (c.message) {
      EXPECT_EQ(a.message(), c.message) << c.name;
    }
  }
  EXPECT_EQ(shop.st.count("SELECT COUNT(*) FROM role_permissions"), before);
}

TEST(PermissionWrites, RoleValuesAreStoredEvenWhenDefault) {
  Shop shop;
  Answer a = shop.call("PUT", "/api/roles/cashier/permissions", shop.owner,
                       perms(R"([{"key": "pos.sell", "allowed": true}, {"key": "pos.change_price", "allowed": "false"}])"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Права роли обновлены — применены ко всем сотрудникам этой роли");
  bool sell = false, price = false;
  for (const auto& e : a.v["data"].asArray()) {
    if (e["key"] == json::Value("pos.sell")) sell = e["allowed"].asBool();
    if (e["key"] == json::Value("pos.change_price")) price = e["allowed"].asBool();
  }
  EXPECT_TRUE(sell);
  EXPECT_TRUE(price) << "the text false is truthy";
  // The cashier now holds the key through the role.
  auto me = shop.call("GET", "/api/auth/me", shop.s->access(shop.st.cashier));
  EXPECT_NE(me.body.find("pos.change_price"), std::string::npos) << me.body;
}

TEST(PermissionWrites, UserOverridesOnlyWhereTheyDifferFromTheRole) {
  Shop shop;
  std::string cashier = "/api/users/" + shop.st.cashier.id + "/permissions";
  std::string owner = "/api/users/" + shop.st.owner.id + "/permissions";
  auto rows = [&](const std::string& id) {
    return shop.st.count("SELECT COUNT(*) FROM user_permissions WHERE user_id = ?", id);
  };
  struct Step {
    const char* name;
    std::string path, body;
    const char* overrides;  // the answer's data.overrides
  } steps[] = {
      {"equal to the role", cashier, perms(R"([{"key": "pos.discount", "allowed": true}])"), "[]"},
      {"withdrawn", cashier, perms(R"([{"key": "pos.discount", "allowed": 0}])"),
       R"([{"allowed":false,"key":"pos.discount"}])"},
      {"granted beyond the role", cashier, perms(R"([{"key": "pos.change_price", "allowed": true}])"),
       R"([{"allowed":false,"key":"pos.discount"},{"allowed":true,"key":"pos.change_price"}])"},
      {"back to the role", cashier, perms(R"([{"key": "pos.discount", "allowed": true}])"),
       R"([{"allowed":true,"key":"pos.change_price"}])"},
      {"later entry decides", cashier,
       perms(R"([{"key": "pos.reprint", "allowed": true}, {"key": "pos.reprint", "allowed": null}])"),
       R"([{"allowed":true,"key":"pos.change_price"},{"allowed":false,"key":"pos.reprint"}])"},
      {"empty list", cashier, perms("[]"),
       R"([{"allowed":true,"key":"pos.change_price"},{"allowed":false,"key":"pos.reprint"}])"},
      {"full access, allowed", owner, perms(R"([{"key": "pos.sell", "allowed": true}])"), "[]"},
      {"full access, withdrawn", owner, perms(R"([{"key": "pos.sell", "allowed": false}])"),
       R"([{"allowed":false,"key":"pos.sell"}])"},
  };
  for (const auto& s : steps) {
    Answer a = shop.call("PUT", s.path, shop.owner, s.body);
    ASSERT_EQ(a.status, 200) << s.name << ": " << a.body;
    EXPECT_EQ(a.message(), "Права обновлены (исключения поверх роли)");
    EXPECT_EQ(a.v["data"]["overrides"], json::parse(s.overrides)) << s.name;
  }
  EXPECT_EQ(rows(shop.st.cashier.id), 2);
  EXPECT_EQ(rows(shop.st.owner.id), 1);
  // Unknown keys store nothing, not even the valid entries beside them.
  Answer a = shop.call("PUT", cashier, shop.owner,
                       perms(R"([{"key": "pos.no_fiscalize", "allowed": true}, {"key": "nope"}])"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "Неизвестные ключи прав: nope");
  EXPECT_EQ(rows(shop.st.cashier.id), 2);
  EXPECT_EQ(shop.call("PUT", "/api/users/zz000000000000000000000/permissions", shop.owner, perms("[]")).message(),
            "Сотрудник не найден");
  EXPECT_EQ(shop.call("PUT", "/api/users/Short/permissions", shop.owner, perms("[]")).status, 404);
}

TEST(PermissionWrites, OneFailingEntryUndoesTheWholeSave) {
  Shop shop;
  shop.st.db.exec(platform::Context::background(),
                  "CREATE TRIGGER refuse_key BEFORE INSERT ON user_permissions WHEN NEW.permission_key = "
                  "'pos.change_price' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Answer a = shop.call("PUT", "/api/users/" + shop.st.cashier.id + "/permissions", shop.owner,
                       perms(R"([{"key": "pos.sell", "allowed": false}, {"key": "pos.discount", "allowed": false},
                                 {"key": "pos.change_price", "allowed": true}])"));
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(shop.st.count("SELECT COUNT(*) FROM user_permissions WHERE user_id = ?", shop.st.cashier.id), 0);
}

}  // namespace

// Devices, the radio list, loyalty tiers and fixed expenses over real HTTP.
#include <gtest/gtest.h>

#include "catalog_admin/shop.h"
#include "mysqldb/ids.h"
#include "nodestatic/nodestatic.h"

namespace {

using admintest::Answer;
using admintest::Shop;
using admintest::expectStatus;
using admintest::handedOver;
using admintest::kHandedOver;

void storeSetting(Shop& shop, const char* key, const std::string& raw) {
  shop.st.db.exec(platform::Context::background(),
                  "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3)) "
                  "ON DUPLICATE KEY UPDATE value = VALUES(value)",
                  mysqldb::NewID(), shop.st.branch, key, sqlitedb::RawJson{raw});
}

TEST(Devices, RemoveAndKind) {
  Shop shop;
  storeSetting(shop, "devices.list",
               R"([{"id":"d1","name":"Касса 1","kind":"tablet"},{"id":"d2","name":"Касса 2"},{"id":"d1","name":"Копия"},"x"])");
  Answer a = shop.call("PUT", "/api/settings/devices/d1", shop.owner, R"({"kind": "pc"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Вид устройства сохранён");
  EXPECT_EQ(a.v["data"]["devices"][0].get("kind"), nullptr);
  EXPECT_EQ(a.v["data"]["devices"][2].get("kind"), nullptr);
  a = shop.call("PUT", "/api/settings/devices/d2", shop.owner, R"({"kind": "monoblock"})");
  EXPECT_EQ(a.v["data"]["devices"][1]["kind"], json::Value("monoblock")) << a.body;
  EXPECT_EQ(shop.call("PUT", "/api/settings/devices/d2", shop.owner, R"({"kind": "phone"})").message(),
            "Вид устройства: pc, monoblock или tablet");
  EXPECT_EQ(shop.call("PUT", "/api/settings/devices/d9", shop.owner, R"({"kind": "pc"})").status, 404);
  shop.grant(shop.st.manager, "settings.edit");
  EXPECT_EQ(shop.call("PUT", "/api/settings/devices/d2", shop.s->access(shop.st.manager), R"({"kind": "pc"})").message(),
            "Вид устройства меняет только владелец");

  a = shop.call("DELETE", "/api/settings/devices/d1", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["devices"].size(), 2u);
  EXPECT_EQ(shop.call("GET", "/api/settings", shop.owner).v["data"]["devices.list"].size(), 2u);
  // A null element is not ours to judge.
  storeSetting(shop, "devices.list", R"([null,{"id":"d2"}])");
  EXPECT_EQ(shop.call("DELETE", "/api/settings/devices/d2", shop.owner).status, 404);
}

TEST(RadioList, AddAndRemove) {
  Shop shop;
  storeSetting(shop, "radio.stations", "[]");
  size_t defaults = json::parse(*nodestatic::Get("default-settings"))["radio.stations"].size();
  Answer a = shop.call("POST", "/api/settings/list/radio.stations/add", shop.owner,
                       R"({"items": [{"name": "  Моё радио  ", "url": "HTTPS://radio.example/stream", "extra": 1},
                                     {"name": "Дубль", "url": "HTTPS://radio.example/stream"}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Добавлено");
  EXPECT_EQ(a.v["data"]["added"], json::Value(1.0));
  const auto& list = a.v["data"]["list"].asArray();
  ASSERT_EQ(list.size(), defaults + 1);
  EXPECT_EQ(list.back()["name"], json::Value("Моё радио"));
  EXPECT_EQ(list.back().get("extra"), nullptr);
  std::string id = list.back()["id"].asString();
  EXPECT_EQ(id.substr(0, 3), "st_");

  struct Case {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {R"({"item": {"name": "Другое", "url": "HTTPS://radio.example/stream"}})", 200, "Уже есть в списке"},
      {R"({"item": {"url": "https://x"}})", 400, "Название и ссылка обязательны"},
      {R"({"item": {"name": "FTP", "url": "ftp://x"}})", 400, "Ссылка на поток должна начинаться с http:// или https://"},
      {R"({"items": []})", 400, "Нечего добавлять"},
      {R"({"item": {"name": 1.5, "url": "https://y"}})", kHandedOver, nullptr},
  };
  for (const auto& c : cases) {
    Answer r = shop.call("POST", "/api/settings/list/radio.stations/add", shop.owner, c.body);
    expectStatus(r, c.status, c.body);
    if (c.message) {
      EXPECT_EQ(r.message(), c.message) << c.body;
    }
  }
  EXPECT_EQ(shop.call("POST", "/api/settings/list/devices.list/add", shop.owner, "{}").message(),
            "Этот список так не редактируется");

  a = shop.call("DELETE", "/api/settings/list/radio.stations/" + id, shop.owner);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["list"].size(), defaults);

  // The list holds at most 50.
  json::Array full;
  for (int i = 0; i < 50; ++i)
    full.push_back(json::Map{{"id", "s" + std::to_string(i)}, {"name", "n"}, {"url", "http://h/" + std::to_string(i)}});
  storeSetting(shop, "radio.stations", json::marshal(full));
  a = shop.call("POST", "/api/settings/list/radio.stations/add", shop.owner,
                R"({"item": {"name": "Ещё", "url": "http://h/new"}})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Больше 50 элементов в этом списке не поместится");
}

TEST(LoyaltyTiers, ReplaceAndRaiseClients) {
  Shop shop;
  auto ctx = platform::Context::background();
  auto client = [&](const char* id, double spent, double pct) {
    shop.st.db.exec(ctx,
                    "INSERT INTO clients (id, branch_id, phone, total_spent, discount_percent, updated_at) VALUES (?, ?, "
                    "?, ?, ?, UTC_TIMESTAMP(3))",
                    id, shop.st.branch, std::string("7701") + id, spent, pct);
  };
  client("c-rich", 60000, 3);
  client("c-high", 60000, 7);
  client("c-mid", 25000, 0);
  Answer a = shop.call("PUT", "/api/settings/loyalty-tiers", shop.owner,
                       R"({"tiers": [{"amountFrom": 0, "discountPercent": 3}, {"amountFrom": "50000", "discountPercent": 5},
                                     {"amountFrom": 20000, "discountPercent": "4.5"}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Уровни обновлены, скидка пересчитана у 2 клиентов");
  EXPECT_EQ(a.v["data"][1]["amountFrom"], json::Value("20000"));
  EXPECT_EQ(a.v["data"][1]["discountPercent"], json::Value("4.5"));
  auto pct = [&](const char* id) {
    return (*shop.st.db.queryRow(ctx, "SELECT discount_percent FROM clients WHERE id = ?", id))[0].asText();
  };
  EXPECT_EQ(pct("c-rich"), "5");
  EXPECT_EQ(pct("c-high"), "7");
  EXPECT_EQ(pct("c-mid"), "4.5");

  struct Case {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {R"({"tiers": {}})", 400, "tiers должен быть массивом"},
      {R"({"tiers": [{"amountFrom": 100, "discountPercent": 120}]})", 400, "Скидка уровня — от 0 до 100 %"},
      {R"({"tiers": [{"amountFrom": 100, "discountPercent": -1}]})", 400, "Скидка уровня — от 0 до 100 %"},
      {R"({"tiers": [{"amountFrom": -100, "discountPercent": 5}]})", 400, "Сумма уровня не может быть отрицательной"},
      {R"({"tiers": [{"amountFrom": "1e3", "discountPercent": 5}]})", kHandedOver, nullptr},
      {R"({"tiers": [{"amountFrom": null, "discountPercent": 5}]})", kHandedOver, nullptr},
  };
  for (const auto& c : cases) {
    Answer r = shop.call("PUT", "/api/settings/loyalty-tiers", shop.owner, c.body);
    expectStatus(r, c.status, c.body);
    if (c.message) {
      EXPECT_EQ(r.message(), c.message) << c.body;
    }
  }
  EXPECT_EQ(shop.st.count("SELECT COUNT(*) FROM loyalty_tiers"), 3) << "refusals change nothing";

  // A client raise that fails undoes the new tiers as well.
  shop.st.db.exec(ctx,
                  "CREATE TRIGGER refuse_raise BEFORE UPDATE OF discount_percent ON clients WHEN NEW.id = 'c-high' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  a = shop.call("PUT", "/api/settings/loyalty-tiers", shop.owner, R"({"tiers": [{"amountFrom": 0, "discountPercent": 9}]})");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(shop.st.count("SELECT COUNT(*) FROM loyalty_tiers"), 3);
  EXPECT_EQ(pct("c-rich"), "5");

  shop.st.db.exec(ctx, "DROP TRIGGER refuse_raise");
  a = shop.call("PUT", "/api/settings/loyalty-tiers", shop.owner, R"({"tiers": []})");
  EXPECT_EQ(a.message(), "Уровни лояльности обновлены");
  EXPECT_EQ(a.v["data"], json::Value(json::Array{}));
}

TEST(Expenses, Replace) {
  Shop shop;
  Answer a = shop.call("PUT", "/api/settings/expenses-config", shop.owner,
                       R"({"expenses": [{"name": "Аренда", "amount": 150000}, {"name": "", "amount": "5000.50",
                                        "period": "", "isActive": false}, {"name": "Свет", "amount": 1, "period": "daily"}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Постоянные расходы обновлены");
  const auto& rows = a.v["data"].asArray();
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, json::Value> byName;
  for (const auto& r : rows) byName[r["name"].asString()] = r;
  EXPECT_EQ(byName["Аренда"]["amount"], json::Value("150000"));
  EXPECT_EQ(byName["Аренда"]["period"], json::Value("monthly"));
  EXPECT_EQ(byName["Аренда"]["isActive"], json::Value(true));
  EXPECT_EQ(byName[""]["amount"], json::Value("5000.5"));
  EXPECT_EQ(byName[""]["isActive"], json::Value(false));
  EXPECT_EQ(byName["Свет"]["period"], json::Value("daily"));
  for (const char* body : {R"({"expenses": [{"name": "x", "amount": 1, "period": true}]})",
                           R"({"expenses": [{"name": "x", "amount": 1, "isActive": null}]})",
                           R"({"expenses": [{"name": 5, "amount": 1}]})"})
    EXPECT_TRUE(handedOver(shop.call("PUT", "/api/settings/expenses-config", shop.owner, body))) << body;
  EXPECT_EQ(shop.call("PUT", "/api/settings/expenses-config", shop.owner, R"({"expenses": [{"name": "x", "amount": -1}]})")
                .message(),
            "Сумма расхода не может быть отрицательной");
  EXPECT_EQ(shop.call("PUT", "/api/settings/expenses-config", shop.owner, R"({"expenses": 1})").message(),
            "expenses должен быть массивом");
  EXPECT_EQ(shop.st.count("SELECT COUNT(*) FROM expenses_config"), 3);
}

}  // namespace

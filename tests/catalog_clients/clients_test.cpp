// The client register over real HTTP: create, restore, partners, update,
// removal, search statistics and tier levels, bulk actions and the
// scheduled loyalty reset.
#include <gtest/gtest.h>

#include "catalog/core/nativejobs.h"
#include "catalog/core/products.h"
#include "catalog_clients/clientshop.h"
#include "legacy/legacy.h"

namespace clienttest {
namespace {

const json::Value& byId(const Answer& a, const std::string& id) {
  static const json::Value none;
  for (const auto& c : a.v["data"].asArray())
    if (c["id"].asString() == id) return c;
  return none;
}

TEST(Clients, CreateFindsTheSamePhoneAndRestoresAHiddenCard) {
  ClientShop sh;
  sh.tier(0, 5);
  sh.tier(50000, 10);
  Answer a = sh.post("/api/clients", json::Map{{"phone", "8 (701) 123-45-67"}, {"name", "Айгуль"}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Клиент создан");
  EXPECT_EQ(a.v["data"]["phone"].asString(), "77011234567");
  EXPECT_EQ(a.v["data"]["discountPercent"].asDouble(), 5);
  const std::string id = a.v["data"]["id"].asString();

  Answer again = sh.post("/api/clients", json::Map{{"phone", "+77011234567"}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.v["message"].asString(), "Клиент уже существует");
  EXPECT_EQ(again.v["data"]["id"].asString(), id);

  sh.st.db.exec(bg(), "UPDATE clients SET total_spent = 1234.5 WHERE id = ?", id);
  Answer gone = sh.call("DELETE", "/api/clients/" + id, sh.owner);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.v["message"].asString(), "Клиент убран из списка");
  Answer back = sh.post("/api/clients", json::Map{{"phone", "87011234567"}, {"name", "Айгуль Б."}});
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.v["message"].asString(), "Клиент восстановлен, накоплено 1235 ₸");
  EXPECT_EQ(back.v["data"]["id"].asString(), id);
  EXPECT_TRUE(back.v["data"]["isActive"].asBool());
  EXPECT_EQ(back.v["data"]["name"].asString(), "Айгуль Б.");
  EXPECT_EQ(back.v["data"]["totalSpent"].asDouble(), 1234.5);
}

TEST(Clients, CreateRefusals) {
  ClientShop sh;
  struct Case {
    json::Map body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {json::Map{{"name", "Без телефона"}}, 400, "Укажите телефон"},
      {json::Map{{"phone", "70112"}}, 400, "Телефон должен быть казахстанским: 10 цифр после +7"},
      {json::Map{{"phone", "87019998877"}, {"clientType", std::string(41, 'x')}}, 400, "Тип клиента — слово до 40 знаков"},
      {json::Map{{"phone", "87019998877"}, {"clientType", nullptr}}, 400, "Тип клиента — слово до 40 знаков"},
      {json::Map{{"isPartner", true}, {"name", "ТОО Ромашка"}, {"phone", "87015550011"}, {"bin", "12345678901"}}, 400,
       "БИН или ИИН — 12 цифр"},
      {json::Map{{"isPartner", true}, {"name", "ТОО Ромашка"}, {"phone", "87015550011"}, {"discountPercent", 101}}, 400,
       "Скидка — число от 0 до 100"},
      {json::Map{{"isPartner", true}, {"name", "Я"}, {"phone", "87015550011"}}, 400,
       "Укажите название партнёра (ИП, ТОО или магазин)"},
  };
  for (const auto& c : cases) {
    Answer a = sh.post("/api/clients", c.body);
    EXPECT_EQ(a.status, c.status) << json::marshal(c.body) << " " << a.body;
    EXPECT_EQ(a.v["message"].asString(), c.message) << json::marshal(c.body);
  }
  EXPECT_EQ(sh.count("SELECT COUNT(*) FROM clients WHERE phone <> ?", "x"), 2);  // the fixture's two cards
  Answer blank = sh.post("/api/clients", json::Map{{"phone", "87019998877"}, {"clientType", "   "}});
  EXPECT_EQ(blank.status, 201) << blank.body;
  EXPECT_EQ(blank.v["data"]["clientType"].asString(), "retail");
}

TEST(Clients, PartnersTheirGroupAndDuplicates) {
  ClientShop sh;
  json::Map body{{"isPartner", true}, {"name", " ТОО Ромашка "}, {"phone", "87015550011"}, {"bin", "1234-5678-9012"},
                 {"groupId", "anything"}};
  Answer refused = sh.post("/api/clients", body, sh.cashier);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.v["message"].asString(),
            "Группу партнёра выбирает сотрудник с правом «Настройки» — новый партнёр попадёт в группу для новых");
  body.erase("groupId");
  Answer made = sh.post("/api/clients", body, sh.cashier);
  ASSERT_EQ(made.status, 201) << made.body;
  const json::Value& d = made.v["data"];
  EXPECT_EQ(d["name"].asString(), "ТОО Ромашка");
  EXPECT_EQ(d["bin"].asString(), "123456789012");
  EXPECT_TRUE(d["isPartner"].asBool());
  EXPECT_TRUE(d["isWholesale"].asBool());
  EXPECT_EQ(d["clientType"].asString(), "shop");
  const std::string fresh =
      sh.value("SELECT id FROM client_groups WHERE branch_id = ? AND name = 'Новые'", sh.st.branch).asText();
  EXPECT_EQ(d["groupId"].asString(), fresh);
  EXPECT_EQ(sh.count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "clients.partner_create"), 1);

  // The same BIN under another phone is the same partner.
  Answer dup = sh.post("/api/clients", json::Map{{"isPartner", true}, {"name", "Ромашка-2"}, {"phone", "87015550022"},
                                                 {"bin", "123456789012"}});
  EXPECT_EQ(dup.status, 409) << dup.body;
  EXPECT_EQ(dup.v["message"].asString(), "Похоже, этот партнёр уже есть: «ТОО Ромашка»");
  // A customer card may share the partner's phone.
  Answer cust = sh.post("/api/clients", json::Map{{"phone", "87015550011"}});
  EXPECT_EQ(cust.status, 201) << cust.body;
}

TEST(Clients, UpdateKeepsDiscountsWithinRangeAndPhonesUnique) {
  ClientShop sh;
  const std::string a = sh.card("77010001111", "Первый");
  sh.card("77010002222", "Второй");
  struct Case {
    json::Map body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {json::Map{{"discountPercent", 150}}, 400, "Скидка — число от 0 до 100"},
      {json::Map{{"discountPercent", -5}}, 400, "Скидка — число от 0 до 100"},
      {json::Map{{"phone", "+7 701 000 22 22"}}, 409, "Этот номер уже у другой карточки: «Второй»"},
      {json::Map{{"phone", "123"}}, 400, "Телефон должен быть казахстанским: 10 цифр после +7"},
  };
  for (const auto& c : cases) {
    Answer r = sh.call("PUT", "/api/clients/" + a, sh.owner, json::marshal(c.body));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.v["message"].asString(), c.message);
  }
  EXPECT_EQ(sh.value("SELECT discount_percent FROM clients WHERE id = ?", a).asDouble(), 0);
  Answer same = sh.call("PUT", "/api/clients/" + a, sh.owner, "{}");
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.v["message"].asString(), "Клиент обновлён");
  Answer set = sh.call("PUT", "/api/clients/" + a, sh.cashier,
                       json::marshal(json::Map{{"discountPercent", "12.5"}, {"isWholesale", "false"}, {"name", nullptr}}));
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.v["data"]["discountPercent"].asDouble(), 12.5);
  EXPECT_TRUE(set.v["data"]["isWholesale"].asBool());
  EXPECT_TRUE(set.v["data"]["name"].isNull());
}

TEST(Clients, RemovalIsBlockedByDebtsAndLayaways) {
  ClientShop sh;
  const std::string c = sh.card("77010003333", "Должник");
  sh.sale(c, 500, "debt");
  sh.sale(c, 700, "debt");
  sh.sale(c, 300, "completed");
  Answer a = sh.call("DELETE", "/api/clients/" + c, sh.owner);
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(a.v["message"].asString(),
            "Клиента нельзя убрать — у него непогашенных долгов: 2 (A-1, A-2). Сначала закройте их.");
  Answer cashier = sh.call("DELETE", "/api/clients/" + c, sh.cashier);
  EXPECT_EQ(cashier.status, 403);
  sh.st.db.exec(bg(), "UPDATE sales SET status = 'completed' WHERE client_id = ?", c);
  Answer ok = sh.call("DELETE", "/api/clients/" + c, sh.owner);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.v["message"].asString(), "Клиент убран из списка, его 3 чек(ов) остались в истории");
  EXPECT_EQ(ok.v["data"]["sales"].asInt(), 3);
  EXPECT_EQ(sh.count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "client.hide"), 1);
}

TEST(Clients, SearchStatisticsAndTierLevels) {
  ClientShop sh;
  sh.tier(0, 2);
  sh.tier(50000, 5);
  sh.tier(100000, 8);
  const std::string buyer = sh.card("77010004444", "Покупатель 3 чека", false, 60000);
  sh.sale(buyer, 3333, "completed", "", 1000);
  sh.sale(buyer, 3334);
  sh.sale(buyer, 3334, "partial_returned");
  sh.sale(buyer, 999, "open");
  const std::string debtor = sh.card("77010005555", "Только долг");
  const std::string credit = sh.sale(debtor, 800, "debt");
  sh.st.db.exec(bg(), "INSERT INTO sale_payments (id, sale_id, payment_type, method_code, amount) VALUES ('pp1', ?, 'cash', 'cash', 300)",
                credit);
  sh.card("77010006666", "Партнёр", true);
  Answer a = sh.get("/api/clients?limit=9999");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& b = byId(a, buyer);
  EXPECT_EQ(b["checks"].asInt(), 3);
  EXPECT_EQ(b["salesTotal"].asDouble(), 10001);
  EXPECT_EQ(b["avgCheck"].asDouble(), 3334);
  EXPECT_EQ(b["profit"].asDouble(), 9001);
  EXPECT_EQ(b["level"].asInt(), 2);
  EXPECT_EQ(b["tierDiscount"].asDouble(), 5);
  EXPECT_EQ(b["levelsTotal"].asInt(), 3);
  EXPECT_TRUE(b["lastSaleAt"].isString());
  const json::Value& d = byId(a, debtor);
  EXPECT_EQ(d["checks"].asInt(), 0);
  EXPECT_EQ(d["debt"].asDouble(), 500);
  EXPECT_TRUE(d["lastSaleAt"].isNull());
  for (const auto& c : a.v["data"].asArray()) EXPECT_FALSE(c["isPartner"].asBool());
  EXPECT_EQ(a.v["data"][0]["id"].asString(), buyer);  // by spending

  Answer byPhone = sh.get("/api/clients?phone=" + net::queryEscape("+7 (701) 000-44-44"));
  ASSERT_EQ(byPhone.v["data"].size(), 1u) << byPhone.body;
  EXPECT_EQ(byPhone.v["data"][0]["id"].asString(), buyer);
  Answer partners = sh.get("/api/clients?partners=1");
  ASSERT_EQ(partners.v["data"].size(), 1u);
  EXPECT_EQ(partners.v["data"][0]["returnsTotal"].asDouble(), 0);
  Answer minus = sh.get("/api/clients?limit=-1");
  EXPECT_EQ(minus.status, 404) << minus.body;  // handed to the offline back end
  Answer empty = sh.get("/api/clients?search=nobody");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.v["data"].size(), 0u);

  sh.st.db.exec(bg(), "DELETE FROM loyalty_tiers");
  sh.tier(1000, 3);
  sh.tier(5000, 6);
  Answer low = sh.get("/api/clients?search=" + net::queryEscape("Только долг"));
  ASSERT_EQ(low.v["data"].size(), 1u);
  EXPECT_EQ(low.v["data"][0]["level"].asInt(), 1);
  EXPECT_EQ(low.v["data"][0]["tierDiscount"].asDouble(), 0);

  Answer hist = sh.get("/api/clients/" + buyer + "/history");
  ASSERT_EQ(hist.status, 200) << hist.body;
  EXPECT_EQ(hist.v["data"]["sales"].size(), 3u);  // not the open receipt
  EXPECT_EQ(hist.v["data"]["sales"][0]["items"].asInt(), 1);
}

TEST(Clients, BulkActions) {
  ClientShop sh;
  const std::string a = sh.card("77010007771", "А");
  const std::string b = sh.card("77010007772", "Б");
  const std::string c = sh.card("77010007773", "В");
  sh.sale(c, 100, "layaway");
  struct Case {
    std::string path;
    json::Map body;
    std::string message;
  };
  const Case refusals[] = {
      {"/api/clients/bulk-discount", json::Map{}, "Отметьте клиентов или выберите «всем»"},
      {"/api/clients/bulk-hide", json::Map{{"ids", json::Array{nullptr, ""}}}, "Отметьте клиентов или выберите «всех»"},
      {"/api/clients/bulk-discount", json::Map{{"all", true}, {"discountPercent", 101}}, "Скидка — число от 0 до 100"},
      {"/api/clients/bulk-discount", json::Map{{"all", true}}, "Скидка — число от 0 до 100"},
  };
  for (const auto& r : refusals) {
    Answer x = sh.post(r.path, r.body);
    EXPECT_EQ(x.status, 400) << x.body;
    EXPECT_EQ(x.v["message"].asString(), r.message);
  }
  Answer disc = sh.post("/api/clients/bulk-discount", json::Map{{"all", true}, {"discountPercent", "15"}});
  EXPECT_EQ(disc.status, 200) << disc.body;
  EXPECT_EQ(disc.v["data"]["count"].asInt(), 4);  // three cards and the fixture's customer
  EXPECT_EQ(disc.v["message"].asString(),
            "Личная скидка 15% поставлена: клиентов 4. Если уровень по накоплениям выше — применится он.");
  Answer hide = sh.post("/api/clients/bulk-hide", json::Map{{"ids", json::Array{a, b, c}}});
  EXPECT_EQ(hide.status, 200) << hide.body;
  EXPECT_EQ(hide.v["data"]["count"].asInt(), 2);
  EXPECT_EQ(hide.v["data"]["skipped"].asInt(), 1);
  EXPECT_EQ(hide.v["message"].asString(), "Убрано клиентов: 2. Пропущено с долгом или отложкой: 1");
  EXPECT_EQ(sh.count("SELECT is_active FROM clients WHERE id = ?", c), 1);
  Answer back = sh.post("/api/clients/bulk-restore", json::Map{{"all", true}});
  EXPECT_EQ(back.v["data"]["count"].asInt(), 4);
  EXPECT_EQ(sh.count("SELECT COUNT(*) FROM audit_logs WHERE action LIKE ?", "clients.bulk_%"), 3);
  Answer cashier = sh.post("/api/clients/bulk-restore", json::Map{{"all", true}}, sh.cashier);
  EXPECT_EQ(cashier.status, 403);
}

TEST(Clients, ResetsZeroSpendingAtTheBaseDiscount) {
  ClientShop sh;
  sh.tier(1000, 3);
  sh.tier(50000, 7);
  const std::string a = sh.card("77010008881", "А", false, 60000);
  sh.card("77010008882", "Партнёр", true, 500);
  sh.card("77010008883", "Скрытый", false, 700, false);
  Answer one = sh.post("/api/clients/" + a + "/reset-spent", json::Map{});
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.v["message"].asString(), "Сумма обнулена, скидка сброшена до 1-го уровня");
  EXPECT_EQ(one.v["data"]["discountPercent"].asDouble(), 3);
  const std::string foreign = mysqldb::NewID();
  insert(sh.st.db, "clients", {{"id", foreign}, {"branch_id", saletest::kBranch2}, {"phone", "77010008884"},
                               {"updated_at", hoursAgo(1)}});
  Answer other = sh.post("/api/clients/" + foreign + "/reset-spent", json::Map{});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.v["message"].asString(), "Клиент не найден");
  Answer all = sh.post("/api/clients/reset-spent-all", json::Map{});
  EXPECT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.v["data"]["count"].asInt(), 4);
  EXPECT_EQ(sh.count("SELECT COUNT(*) FROM clients WHERE branch_id = ? AND total_spent <> 0", sh.st.branch), 0);
}

// The scheduled reset on the job runner's clock.
TEST(Clients, ScheduledLoyaltyReset) {
  ClientShop sh;
  sh.tier(0, 2);
  const std::string c = sh.card("77010009991", "Копит", false, 5000);
  auto products = catalog::NewProducts(sh.st.db, &sh.s->g->legacyClient(), nullptr, "");
  auto local = [](int y, int m, int d) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 0;
    tm.tm_min = 10;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  };
  struct Case {
    const char* period;  // nullptr: no setting row
    int y, m, d;
    bool resets;
  };
  const Case cases[] = {
      {nullptr, 2027, 3, 1, false},       {"\"none\"", 2027, 3, 1, false},   {"\"monthly\"", 2027, 3, 2, false},
      {"\"monthly\"", 2027, 3, 1, true},  {"\"monthly\"", 2027, 3, 1, false},  // a second run the same day
      {"\"yearly\"", 2027, 4, 1, false},  {"\"yearly\"", 2028, 1, 1, true},    {"\"Monthly\"", 2028, 2, 1, false},
  };
  for (const auto& k : cases) {
    if (k.period) sh.setting("loyalty.reset_period", k.period);
    sh.st.db.exec(bg(), "UPDATE clients SET total_spent = 5000, discount_percent = 9 WHERE id = ?", c);
    catalog::LoyaltyAutoReset(*products, bg(), local(k.y, k.m, k.d));
    const double spent = sh.value("SELECT total_spent FROM clients WHERE id = ?", c).asDouble();
    EXPECT_EQ(spent == 0, k.resets) << (k.period ? k.period : "none") << " " << k.y << "-" << k.m << "-" << k.d;
    if (k.resets) {
      EXPECT_EQ(sh.value("SELECT discount_percent FROM clients WHERE id = ?", c).asDouble(), 2);
      EXPECT_EQ(sh.value("SELECT value FROM settings WHERE branch_id = ? AND `key` = 'loyalty.last_reset'", sh.st.branch).asText(),
                "\"" + std::to_string(k.y) + "-" + std::to_string(k.m) + "\"");
    }
  }
}

}  // namespace
}  // namespace clienttest

// Counting devices and working areas: the till's desk device, phones signed
// in by code (second screen, standalone, blind), switching a phone off, the
// shared area of the till and its second screen, and the commit.
#include <gtest/gtest.h>

#include "invshop.h"

using invtest::Answer;
using invtest::InvShop;
using invtest::kSugar;
using invtest::kTea;
using invtest::kTeaCode;

namespace {

std::string deskOf(InvShop& s, const std::string& inv) {
  return s.value("SELECT id FROM inventory_devices WHERE inventory_id = ? AND role = 'desk'", inv).asText();
}

}  // namespace

TEST(InventoryDevices, DeskPhonesAndSwitchOff) {
  InvShop s;
  const std::string inv = s.start();
  const std::string desk = deskOf(s, inv);
  const std::string base = "/api/inventory/" + inv + "/devices/";
  EXPECT_EQ(s.call("DELETE", base + desk, s.owner).message(), "Компьютер кассы отключить нельзя");
  EXPECT_EQ(s.call("DELETE", base + desk + "/record", s.owner).message(), "Компьютер кассы из списка не убирается");
  EXPECT_EQ(s.call("DELETE", base + "nosuch", s.owner).message(), "Устройство не найдено");

  // A standalone phone counts; once it has counted its record stays.
  const std::string phone = s.phone(inv, s.st.cashier.id, "standalone");
  Answer a = s.count(inv, {{"productId", kTea}, {"qtyFact", 1}, {"mode", "add"}}, phone);
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string phoneDev =
      s.value("SELECT id FROM inventory_devices WHERE inventory_id = ? AND role = 'standalone'", inv).asText();
  EXPECT_EQ(s.call("DELETE", base + phoneDev + "/record", s.owner).status, 400);
  Answer list = s.call("GET", "/api/inventory/" + inv + "/devices", s.owner);
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.v["data"].size(), 2u);
  EXPECT_EQ(list.v["data"][1]["positions"].asInt(), 1);
  EXPECT_EQ(list.v["data"][1]["userName"].asString(), "Кассир Борис");
  EXPECT_FALSE(list.v["data"][1].get("clientKey"));

  // Switched off: its session is ended, the phone is locked out, its count stays.
  a = s.call("DELETE", base + phoneDev, s.owner);
  EXPECT_EQ(a.message(), "Устройство отключено. Посчитанное им осталось в документе.");
  Answer locked = s.call("GET", "/api/inventory/" + inv + "/pass", phone);
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.message(), "Телефон отключён. Отсканируйте новый QR на компьютере.");
  EXPECT_EQ(s.call("DELETE", base + phoneDev, s.owner).status, 200);  // again: success, audited again
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'inventory.device_revoke' AND entity_id = ?", inv), 2);
  EXPECT_EQ(s.count("SELECT qty_fact FROM inventory_items WHERE inventory_id = ? AND product_id = 'ptea'", inv), 1);

  // A second live screen is refused while the first one works.
  s.phone(inv, s.st.manager.id, "screen");
  json::Value payload = json::Map{{"inventoryId", inv}, {"role", "screen"}};
  std::string code = s.s->g->codes().Issue(s.st.cashier.id, s.st.branch, payload)["code"].asString();
  Answer again = s.s->call("POST", "/api/auth/mobile-code", json::marshal(json::Value(json::Map{{"code", code}})));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.message(),
            "Вторым экраном уже работает телефон (Менеджер Анна). Отключите его или подключайтесь самостоятельным "
            "устройством.");
}

TEST(InventoryDevices, KeyedDevicesBelongToTheirUser) {
  InvShop s;
  const std::string inv = s.start();
  net::Headers h;
  h.set("X-Mobile-Device", "shared-key-1");
  h.set("User-Agent", "Scanner/2");
  ASSERT_EQ(s.count(inv, {{"productId", kTea}, {"qtyFact", 1}, {"mode", "add"}}, s.owner, h).status, 200);
  ASSERT_EQ(s.count(inv, {{"productId", kTea}, {"qtyFact", 1}, {"mode", "add"}}, s.manager, h).status, 200);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM inventory_devices WHERE inventory_id = ? AND client_key = 'shared-key-1'", inv), 2);
  EXPECT_EQ(s.count("SELECT COUNT(DISTINCT user_id) FROM inventory_devices WHERE inventory_id = ?", inv), 2);
  // Each user's area is their own.
  ASSERT_EQ(s.call("POST", "/api/inventory/" + inv + "/pass/scan", s.owner, R"({"productId":"ptea"})", h).status, 200);
  Answer other = s.call("GET", "/api/inventory/" + inv + "/pass", s.manager, "", h);
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(other.v["data"]["lines"].size(), 0u);
  EXPECT_EQ(s.value("SELECT device_name FROM inventory_devices WHERE client_key = ? LIMIT 1", "shared-key-1").asText(),
            "Scanner/2");
}

TEST(InventoryPass, SharedAreaBlindPhoneAndCommit) {
  InvShop s;
  const std::string inv = s.start();
  const std::string pass = "/api/inventory/" + inv + "/pass";
  // Counted before: 5; then scanned 3 times into the till's area, once from
  // the second screen, which shares it.
  ASSERT_EQ(s.count(inv, {{"productId", kTea}, {"qtyFact", 5}}).status, 200);
  Answer a;
  for (int i = 0; i < 2; ++i) a = s.call("POST", pass + "/scan", s.owner, json::marshal(json::Value(json::Map{{"barcode", kTeaCode}})));
  const std::string screen = s.phone(inv, s.st.manager.id, "screen");
  a = s.call("POST", pass + "/scan", screen, json::marshal(json::Value(json::Map{{"barcode", kTeaCode}, {"qty", 0.5}})));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Чай: ранее 5 + 3 = 8");
  EXPECT_EQ(a.v["data"]["line"]["deviceId"].asString(), deskOf(s, inv));
  EXPECT_EQ(a.v["data"]["line"]["diffAfter"].asInt(), 0);  // 8 counted against 8 in the system
  EXPECT_EQ(json::marshal(a.v["data"]["line"]["codes"]), R"(["TEA-OLD"])");
  Answer list = s.call("GET", pass, screen);
  EXPECT_EQ(list.v["data"]["groupId"].asString(), deskOf(s, inv));
  EXPECT_EQ(list.v["data"]["lines"].size(), 1u);

  // A blind phone sees no stock figures, and its own area.
  const std::string blind = s.phone(inv, s.st.cashier.id, "standalone", true);
  a = s.call("POST", pass + "/scan", blind, R"({"productId":"psugar","qty":-2})");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& line = a.v["data"]["line"];
  for (const char* k : {"receivedTotal", "soldTotal", "returnedTotal", "stock", "qtySystem", "diffAfter"})
    EXPECT_TRUE(line[k].isNull()) << k;
  EXPECT_EQ(line["qty"].asInt(), 0);  // a new line never starts below zero
  EXPECT_EQ(line["total"].asInt(), 0);
  EXPECT_TRUE(a.v["data"]["lines"].size() == 1);

  // Corrections, then the commit of the till's area.
  const std::string lineId = list.v["data"]["lines"][0]["id"].asString();
  a = s.call("PATCH", pass + "/" + lineId, s.owner, R"({"delta":2})");
  EXPECT_EQ(a.v["data"]["lines"][0]["qty"].asInt(), 5);
  EXPECT_EQ(s.call("PATCH", pass + "/nosuch", s.owner, R"({"qty":1})").message(), "Строка не найдена");
  EXPECT_EQ(s.call("POST", pass + "/scan", s.owner, R"({"productId":"ptea","qty":1e10})").status, 400);
  a = s.call("POST", pass + "/commit", s.owner, "");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Записано: 1 поз., 5 шт");
  EXPECT_EQ(s.count("SELECT qty_fact FROM inventory_items WHERE inventory_id = ? AND product_id = 'ptea'", inv), 10);
  EXPECT_EQ(s.call("POST", pass + "/commit", s.owner, "").message(), "В рабочей области пусто — сканируйте товар");
  EXPECT_EQ(s.call("DELETE", pass, s.owner).message(), "В рабочей области ничего не было");
  EXPECT_EQ(s.call("DELETE", pass, blind).message(), "Рабочая область очищена");

  // Once confirmed, every area route answers 404.
  ASSERT_EQ(s.confirm(inv).status, 200);
  EXPECT_EQ(s.call("GET", pass, s.owner).message(), "Открытая инвентаризация не найдена");
}

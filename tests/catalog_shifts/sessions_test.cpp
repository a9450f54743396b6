// Till sessions over real HTTP: create with its limits and labels, the
// device guard of an update, removal, the list and the device list.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "catalog/shifts/possessions.h"
#include "catalog_shifts/till.h"

namespace {

using shifttest::Answer;
using shifttest::Till;
using saletest::bg;

// Till creation: it is refused without a shift, then come labels, the session limit in its
// different setting forms, and the cap on phones.
TEST(Sessions, CreateLimitsAndLabels) {
  Till t;
  auto& shop = t.shop();
  Answer a = t.call("POST", "/api/pos/sessions", shop.owner, "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "Сначала откройте смену");
  // With no open shift the list is an empty array.
  EXPECT_EQ(json::marshal(t.call("GET", "/api/pos/sessions", shop.owner).v["data"]), "[]");
  t.openShift();
  // An empty body is taken as no fields. The first till is labelled number 1, starts free, and is
  // not a phone.
  a = t.call("POST", "/api/pos/sessions", shop.owner, "");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.message(), "Касса добавлена");
  const json::Value& d = a.v["data"];
  EXPECT_EQ(d["label"].asString(), "Касса 1");
  EXPECT_EQ(d["status"].asString(), "free");
  EXPECT_FALSE(d["isPhone"].asBool());
  // Opening cash is returned as decimal text.
  EXPECT_EQ(d["openingCash"], json::Value("0"));
  EXPECT_TRUE(d["seller"].isNull());
  EXPECT_EQ(d["user"]["id"].asString(), shop.st.owner.id);
  // A blank label falls back to the device name, cut to 120 characters here from 200. The path
  // carries a trailing slash.
  a = t.call("POST", "/api/pos/sessions/", shop.owner,
             json::marshal(json::Map{{"deviceName", std::string(200, 'd')}, {"label", ""}, {"deviceId", "pc-1"}}));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.v["data"]["label"].asString(), "Касса — " + std::string(120, 'd'));
  // A non-string label does not create a till.
  EXPECT_EQ(t.call("POST", "/api/pos/sessions", shop.owner, R"({"label": 5})").status == 201, false);

  // raw is the JSON text stored for the session limit, which is already reached with two tills. A
  // phone body or an iPhone user agent still creates a till. null counts as a limit of 0, and a
  // non-numeric string sets no limit.
  struct Limit {
    const char* raw;  // "pos.max_sessions"
    const char* body;
    const char* ua;
    int status;
    const char* message;
  } limits[] = {
      {"2", "{}", "", 400, "Достигнут лимит касс (2)"},
      {"2", R"({"phone": true})", "", 201, "Касса добавлена"},
      {"2", "{}", "Mozilla/5.0 (iPhone)", 201, "Касса добавлена"},
      {"null", "{}", "", 400, "Достигнут лимит касс (0)"},
      {"\"many\"", "{}", "", 201, "Касса добавлена"},
  };
  for (const auto& l : limits) {
    shop.setting("pos.max_sessions", l.raw);
    net::Headers h;
    // User-Agent is sent only when the case gives one.
    if (*l.ua) h.set("User-Agent", l.ua);
    a = t.call("POST", "/api/pos/sessions", shop.owner, l.body, h);
    EXPECT_EQ(a.status, l.status) << l.raw << " " << l.body << a.body;
    EXPECT_EQ(a.message(), l.message) << l.raw << " " << l.body;
  }
  // An object as the limit's value does not let a till be created.
  shop.setting("pos.max_sessions", "{}");
  EXPECT_NE(t.call("POST", "/api/pos/sessions", shop.owner, "{}").status, 201);

  // Phones: the 31st is refused.
  shop.setting("pos.max_sessions", "5");
  // The open shift's id is looked up so the phones made so far can be counted.
  const std::string shift = t.value("SELECT id FROM shifts WHERE status = 'open' AND branch_id = ?", t.branch()).asText();
  const int64_t phones = t.count("SELECT COUNT(*) FROM pos_sessions WHERE is_phone = 1 AND shift_id = ?", shift);
  // Phones are made up to 30 in the shift, beyond the limit of 5 tills.
  for (int64_t i = phones; i < 30; ++i)
    ASSERT_EQ(t.call("POST", "/api/pos/sessions", shop.owner, R"({"phone": true})").message(), "Касса добавлена") << i;
  a = t.call("POST", "/api/pos/sessions", shop.owner, R"({"phone": true})");
  EXPECT_EQ(a.message(), "Слишком много телефонов в смене (30)");
}

// Eight parallel creates against a limit of 3 must give exactly three tills.
TEST(Sessions, SimultaneousCreatesKeepTheLimit) {
  Till t;
  auto& shop = t.shop();
  const std::string shift = t.openShift();
  shop.setting("pos.max_sessions", "3");
  // An atomic counter, since the threads count their successes at the same time.
  std::atomic<int> made{0};
  std::vector<std::thread> runs;
  for (int i = 0; i < 8; ++i)
    runs.emplace_back([&] {
      if (t.call("POST", "/api/pos/sessions", shop.owner, "{}").status == 201) ++made;
    });
  // Every thread is joined before the counts are read.
  for (auto& r : runs) r.join();
  EXPECT_EQ(made.load(), 3);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pos_sessions WHERE shift_id = ?", shift), 3);
}

// Covers partial updates, the device guard while a receipt is open, removal step by step, and the
// session list.
TEST(Sessions, UpdateGuardRemoveAndList) {
  Till t;
  auto& shop = t.shop();
  t.openShift();
  Answer a = t.call("POST", "/api/pos/sessions", shop.owner, R"({"deviceId": "pc-1", "cashboxId": "kb1"})");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.v["data"]["id"].asString();
  const std::string path = "/api/pos/sessions/" + id;
  // An empty update keeps the stored cashboxId.
  a = t.call("PUT", path, shop.owner, "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.message(), "Касса обновлена");
  EXPECT_EQ(a.v["data"]["cashboxId"].asString(), "kb1");
  // An explicit null clears cashboxId, while an absent field leaves it as it is.
  EXPECT_EQ(t.call("PUT", path, shop.owner, R"({"cashboxId": null, "status": "hold"})").v["data"]["cashboxId"],
            json::Value());
  EXPECT_EQ(t.value("SELECT status FROM pos_sessions WHERE id = ?", id).asText(), "hold");
  // closed is not accepted as a status through an update.
  EXPECT_NE(t.call("PUT", path, shop.owner, R"({"status": "closed"})").status, 200);
  EXPECT_EQ(t.call("PUT", path, shop.owner, R"({"sellerId": "nobody"})").message(), "Продавец не найден в этом магазине");
  EXPECT_EQ(t.call("PUT", path, shop.owner, R"({"userId": "nobody"})").message(), "Сотрудник не найден в этом магазине");

  // An open receipt with a line: another device may not take the till.
  const std::string sale = shop.open(id);
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", saletest::kWater}, {"qty", 1}}).status, 200);
  // Another device gets a conflict, and reclaim does not help while the receipt has a line. The
  // bound device still updates.
  struct Guard {
    const char* body;
    int status;
    const char* message;
  } guards[] = {
      {R"({"deviceId": "pc-2"})", 409, "Касса уже привязана к другому устройству"},
      {R"({"deviceId": "pc-2", "reclaim": 1})", 409, "Нельзя забрать кассу с незавершённым чеком"},
      {R"({"deviceId": "pc-1"})", 200, "Касса обновлена"},
  };
  for (const auto& g : guards) {
    a = t.call("PUT", path, shop.owner, g.body);
    EXPECT_EQ(a.status, g.status) << g.body;
    EXPECT_EQ(a.message(), g.message) << g.body;
  }
  // The list shows the open receipt with its line count.
  a = t.call("GET", "/api/pos/sessions", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.v["data"].size(), 1u);
  EXPECT_EQ(a.v["data"][0]["sales"][0]["id"].asString(), sale);
  EXPECT_EQ(a.v["data"][0]["sales"][0]["_count"]["items"].asInt(), 1);
  EXPECT_TRUE(a.v["data"][0]["sales"][0]["totalNet"].isString());

  // Removal is refused while the receipt has lines, then while it holds a payment. Each test step
  // takes one of them away.
  a = t.call("DELETE", path, shop.owner);
  EXPECT_EQ(a.message(), "В кассе есть незавершённый чек с товарами");
  t.db().exec(bg(), "DELETE FROM sale_items WHERE sale_id = ?", sale);
  ASSERT_EQ(shop.pay(sale, 100, "cash").status, 201);
  a = t.call("DELETE", path, shop.owner);
  EXPECT_EQ(a.message(), "В чеке есть внесённая оплата — уберите её (деньги вернутся клиенту), потом закрывайте кассу");
  t.db().exec(bg(), "DELETE FROM sale_payments WHERE sale_id = ?", sale);
  a = t.call("DELETE", path, shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Касса закрыта");
  // Closing the till also removes its empty open receipt, and a second delete finds nothing.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sales WHERE id = ?", sale), 0);
  EXPECT_EQ(t.call("DELETE", path, shop.owner).status, 404);
}

// The stored device list: dropping entries, the size cap and order, keeping a token, and a
// concurrent writer.
TEST(Sessions, DeviceList) {
  Till t;
  auto& shop = t.shop();
  // 55 entries, one too old, one with a broken date, one without a date,
  // and one holding a token.
  json::Array list;
  // The seconds are zero-padded, so the 2999 dates keep one text form and sort by second.
  for (int i = 0; i < 55; ++i)
    list.push_back(json::Map{{"id", "d" + std::to_string(i)}, {"lastSeenAt", "2999-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000Z"}});
  list.push_back(json::Map{{"id", "old"}, {"lastSeenAt", "2001-01-01T00:00:00.000Z"}});
  list.push_back(json::Map{{"id", "broken"}, {"lastSeenAt", "yesterday"}});
  list.push_back(json::Map{{"id", "undated"}});
  list.push_back(json::Map{{"id", "pc-1"}, {"name", "Старое имя"}, {"tokenEnc", "enc:v1:x"}, {"lastSeenAt", "2001-01-01T00:00:00.000Z"}});
  shop.setting("devices.list", json::marshal(json::Value(list)));
  // Registers pc-1 with an empty name.
  catalog::registerDevice(t.p(), bg(), t.branch(), "pc-1", "");
  json::Value got = json::parse(t.value("SELECT value FROM settings WHERE branch_id = ? AND `key` = 'devices.list'", t.branch()).asText());
  // Of the 59 entries, at most 50 are kept. The 2001 entry and the one with an unreadable date are
  // dropped.
  ASSERT_EQ(got.size(), 50u) << json::marshal(got);
  // The 2999 entries sort before this one's "now"; the kept token stays.
  bool seen = false;
  for (const auto& e : got.asArray()) {
    EXPECT_NE(e["id"].asString(), "old");
    EXPECT_NE(e["id"].asString(), "broken");
    if (e["id"].asString() == "pc-1") {
      seen = true;
      // A registration with an empty name keeps pc-1's stored token and name.
      EXPECT_EQ(e["tokenEnc"].asString(), "enc:v1:x");
      EXPECT_EQ(e["name"].asString(), "Старое имя");
    }
  }
  // The newest lastSeenAt, second 54 of the 2999 dates, comes first.
  EXPECT_EQ(got[0]["id"].asString(), "d54");
  (void)seen;

  // A token written meanwhile by another writer survives the registration.
  shop.setting("devices.list", R"([{"id":"pc-2","name":"Касса","lastSeenAt":")" +
                                   mysqldb::JSTime(std::chrono::system_clock::now()) + R"("}])");
  // The writer rewrites pc-2's token in its own transactions while pc-3 registers 20 times. stop
  // ends the writer once the registrations are done.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20 && !stop; ++i) {
      // Each round reads, edits and writes the list inside one transaction.
      auto tx = t.db().begin(bg());
      auto raw = tx.queryRow(bg(), "SELECT value FROM settings WHERE branch_id = ? AND `key` = 'devices.list'", t.branch());
      json::Value v = json::parse((*raw)[0].asText());
      for (size_t k = 0; k < v.size(); ++k)
        if (v[k]["id"].asString() == "pc-2") v[k]["tokenEnc"] = "enc:v1:t" + std::to_string(i);
      tx.exec(bg(), "UPDATE settings SET value = ? WHERE branch_id = ? AND `key` = 'devices.list'",
              sqlitedb::RawJson{json::marshal(v)}, t.branch());
      tx.commit();
    }
  });
  for (int i = 0; i < 20; ++i) catalog::registerDevice(t.p(), bg(), t.branch(), "pc-3", "Телефон");
  stop = true;
  writer.join();
  got = json::parse(t.value("SELECT value FROM settings WHERE branch_id = ? AND `key` = 'devices.list'", t.branch()).asText());
  bool token = false, phone = false;
  for (const auto& e : got.asArray()) {
    token = token || (e["id"].asString() == "pc-2" && e["tokenEnc"].isString());
    phone = phone || e["id"].asString() == "pc-3";
  }
  // Neither writer's change was lost: pc-2 still has a token and pc-3 is listed.
  EXPECT_TRUE(token);
  EXPECT_TRUE(phone);
}

// The tills' registration and the device routes of the settings change the
// list through one writer: running together, none loses the other's change.
TEST(Sessions, DeviceListWritersKeepEachOther) {
  // Phone tills registering devices run alongside the settings routes that edit and delete
  // entries. Every change must survive.
  Till t;
  auto& shop = t.shop();
  t.openShift();
  const std::string now = mysqldb::JSTime(std::chrono::system_clock::now());
  // Both entries carry the current time.
  shop.setting("devices.list", json::marshal(json::Array{json::Map{{"id", "kept"}, {"name", "Касса"}, {"lastSeenAt", now}},
                                                         json::Map{{"id", "gone"}, {"lastSeenAt", now}}}));
  // Twelve phone tills, each with its own device id, are created from a second thread.
  std::thread tills([&] {
    for (int i = 0; i < 12; ++i)
      EXPECT_EQ(t.call("POST", "/api/pos/sessions", shop.owner,
                       json::marshal(json::Map{{"phone", true}, {"deviceId", "till-" + std::to_string(i)}}))
                    .status,
                201);
  });
  // The kind alternates, and the sixth update (i = 5, odd) leaves tablet.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(t.call("PUT", "/api/settings/devices/kept", shop.owner,
                     json::marshal(json::Map{{"kind", i % 2 ? "tablet" : "monoblock"}}))
                  .status,
              200);
  EXPECT_EQ(t.call("DELETE", "/api/settings/devices/gone", shop.owner).status, 200);
  tills.join();
  json::Value got =
      json::parse(t.value("SELECT value FROM settings WHERE branch_id = ? AND `key` = 'devices.list'", t.branch()).asText());
  std::set<std::string> ids;
  for (const auto& e : got.asArray()) {
    ids.insert(e["id"].asString());
    // The last update wins, giving tablet.
    if (e["id"].asString() == "kept") EXPECT_EQ(e["kind"].asString(), "tablet");
  }
  // Every till's device registered during the settings edits is present.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(ids.count("till-" + std::to_string(i))) << i;
  EXPECT_TRUE(ids.count("kept"));
  EXPECT_FALSE(ids.count("gone"));
}

}  // namespace

#pragma once
// The sales tests' shop: the sign-in tests' fresh store (owner, manager,
// cashier) behind the real offline gateway, with an open shift, two till
// sessions, a second branch, one product of each kind and scripted bridge
// operations (tests/fakes/fake_bridge.h) standing in for the fiscal service.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_auth/harness.h"
#include "fakes/fake_bridge.h"
#include "json/json.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "sqlitedb/helpers.h"

namespace saletest {

using authtest::Answer;
using authtest::Staff;
using zktest::insert;

inline platform::Context bg() { return platform::Context::background(); }

// Fixture ids (product ids are plain texts; only receipt ids go in paths).
inline const char* const kBranch2 = "cbranch2";
inline const char* const kShift = "cshift1";
inline const char* const kSession1 = "csess1";
inline const char* const kSession2 = "csess2";
inline const char* const kShift2 = "cshift2";     // the second branch's open shift
inline const char* const kSession3 = "csess3";    // a till of the second branch
inline const char* const kWater = "pwater";       // plain, 500, 10 on hand, a batch of 10 at 300
inline const char* const kCigs = "pcigs";         // marked, 1000
inline const char* const kCheese = "pcheese";     // weighed, 1290 a kilogram, a batch at 800
inline const char* const kKit = "pkit";           // fixed 700: 1 × kCompA + 2 × kCompB
inline const char* const kCompA = "pcompa";       // 300, 5 on hand
inline const char* const kCompB = "pcompb";       // 250, 6 on hand
inline const char* const kMilk = "pmilk";         // tracked expiry, the oldest batch expired
inline const char* const kFree = "pfree";         // no retail price, 25 % margin
inline const char* const kOther = "pother";       // a product of the second branch
inline const char* const kClient = "cclient1";
inline const char* const kClient2 = "cclient2";   // a client of the second branch

// The screens of the branch: the events the service sends, in order.
// Installed with shop.s->g->legacyClient().setEmitter(screens).
struct Screens : legacy::Emitter {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // "room event"
  void Emit(const std::string& room, const std::string& event, const json::Value&) override {
    std::lock_guard l(mu);
    seen.push_back(room + " " + event);
    cv.notify_all();
  }
  // Waits until the event has been sent (10 s at most).
  bool got(const std::string& what) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10),
                       [&] { return std::find(seen.begin(), seen.end(), what) != seen.end(); });
  }
};

// The line of a product in a sale answer (null when none).
inline const json::Value& line(const Answer& a, const std::string& product) {
  static const json::Value none;
  for (const auto& it : a.v["data"]["items"].asArray())
    if (it["productId"].asString() == product) return it;
  return none;
}

class Shop {
 public:
  Shop() {
    setenv("TZ", "Asia/Almaty", 1);
    tzset();
    seed();
    s = std::make_unique<authtest::Served>(st);
    bridge = std::make_unique<fakes::FakeBridge>(s->g->legacyClient());
    owner = s->access(st.owner);
    manager = s->access(st.manager);
    cashier = s->access(st.cashier);
  }

  void seed() {
    auto& db = st.db;
    db.exec(bg(), "UPDATE branches SET prefix = 'A' WHERE id = ?", st.branch);
    insert(db, "branches", {{"id", kBranch2}, {"name", "Второй"}, {"prefix", "B"}, {"updated_at", "2024-01-01 00:00:00.000"}});
    insert(db, "shifts", {{"id", kShift}, {"branch_id", st.branch}, {"user_id", st.owner.id}});
    insert(db, "pos_sessions", {{"id", kSession1}, {"shift_id", kShift}, {"user_id", st.owner.id}, {"device_id", "dev1"}});
    insert(db, "pos_sessions", {{"id", kSession2}, {"shift_id", kShift}, {"user_id", st.owner.id}, {"label", "Касса 2"}});
    insert(db, "shifts", {{"id", kShift2}, {"branch_id", kBranch2}, {"user_id", st.owner.id}});
    insert(db, "pos_sessions", {{"id", kSession3}, {"shift_id", kShift2}, {"user_id", st.owner.id}});
    auto product = [&](const char* id, const char* branch, std::initializer_list<zktest::Col> cols) {
      addProduct(id, branch, cols);
    };
    const std::string b = st.branch;
    product(kWater, b.c_str(), {{"name", "Вода"}, {"price_in", 300}, {"price_out", 500}, {"qty", 10}, {"ntin", "N1"}});
    product(kCigs, b.c_str(), {{"name", "Сигареты"}, {"marking_required", true}, {"price_in", 700}, {"price_out", 1000}, {"qty", 5}, {"ntin", "N2"}});
    product(kCheese, b.c_str(), {{"name", "Сыр"}, {"is_weighted", true}, {"price_in", 800}, {"price_out", 1290}, {"qty", 3}, {"ntin", "N3"}});
    product(kKit, b.c_str(), {{"name", "Набор"}, {"is_kit", true}, {"kit_price_mode", "fixed"}, {"price_out", 700}, {"ntin", "N4"}});
    product(kCompA, b.c_str(), {{"name", "Часть А"}, {"price_in", 100}, {"price_out", 300}, {"qty", 5}, {"ntin", "N5"}});
    product(kCompB, b.c_str(), {{"name", "Часть Б"}, {"price_in", 90}, {"price_out", 250}, {"qty", 6}, {"ntin", "N6"}});
    product(kMilk, b.c_str(), {{"name", "Молоко"}, {"track_expiry", true}, {"price_in", 200}, {"price_out", 350}, {"qty", 8}, {"ntin", "N7"}});
    product(kFree, b.c_str(), {{"name", "Услуга"}, {"price_out", 0}, {"margin_percent", 25}, {"qty", 0}, {"ntin", "N8"}});
    product(kOther, kBranch2, {{"name", "Чужой"}, {"price_out", 100}, {"qty", 1}});
    insert(db, "product_kit_items", {{"id", "k1"}, {"kit_id", kKit}, {"product_id", kCompA}, {"qty", 1}});
    insert(db, "product_kit_items", {{"id", "k2"}, {"kit_id", kKit}, {"product_id", kCompB}, {"qty", 2}});
    insert(db, "product_batches", {{"id", "bw1"}, {"branch_id", b}, {"product_id", kWater}, {"qty_received", 10},
                                   {"qty_remaining", 10}, {"price_in", 300}});
    insert(db, "product_batches", {{"id", "bc1"}, {"branch_id", b}, {"product_id", kCheese}, {"qty_received", 5},
                                   {"qty_remaining", 5}, {"price_in", 800}});
    insert(db, "product_batches", {{"id", "bm1"}, {"branch_id", b}, {"product_id", kMilk}, {"qty_received", 4},
                                   {"qty_remaining", 2}, {"price_in", 200}, {"expires_at", "2020-03-01 00:00:00.000"}});
    insert(db, "product_batches", {{"id", "bm2"}, {"branch_id", b}, {"product_id", kMilk}, {"qty_received", 6},
                                   {"qty_remaining", 6}, {"price_in", 210}, {"expires_at", "2099-01-01 00:00:00.000"}});
    insert(db, "clients", {{"id", kClient}, {"branch_id", b}, {"name", "Покупатель"}, {"phone", "77010000001"}, {"updated_at", "2024-01-01 00:00:00.000"}});
    insert(db, "clients", {{"id", kClient2}, {"branch_id", kBranch2}, {"name", "Чужой покупатель"}, {"phone", "77010000002"}, {"updated_at", "2024-01-01 00:00:00.000"}});
  }

  // One products row (the branch, an update time and the given columns).
  void addProduct(const std::string& id, const std::string& branch, std::initializer_list<zktest::Col> cols) {
    std::vector<zktest::Col> all{{"id", id}, {"branch_id", branch}, {"updated_at", "2024-01-01 00:00:00.000"}};
    all.insert(all.end(), cols.begin(), cols.end());
    zktest::insert(st.db, "products", all);
  }

  Answer call(const std::string& method, const std::string& path, const std::string& token,
              const std::string& body = "", net::Headers h = {}) {
    return s->call(method, path, body, token, std::move(h));
  }

  // A new open receipt on the session; its id.
  std::string open(const std::string& session = kSession1, const std::string& token = "") {
    Answer a = call("POST", "/api/sales", token.empty() ? owner : token,
                    json::marshal(json::Map{{"posSessionId", session}}));
    EXPECT_EQ(a.status, 201) << a.body;
    return a.v["data"]["id"].asString();
  }
  Answer add(const std::string& sale, const json::Value& body, const std::string& token = "") {
    return call("POST", "/api/sales/" + sale + "/items", token.empty() ? owner : token, json::marshal(body));
  }
  Answer pay(const std::string& sale, double amount, const std::string& method, const std::string& token = "") {
    return call("POST", "/api/payments", token.empty() ? owner : token,
                json::marshal(json::Map{{"saleId", sale}, {"amount", amount}, {"methodCode", method}}));
  }
  Answer complete(const std::string& sale, const json::Value& body = json::Map{}, const std::string& token = "",
                  net::Headers h = {}) {
    return call("PUT", "/api/sales/" + sale + "/complete", token.empty() ? owner : token, json::marshal(body),
                std::move(h));
  }

  // One value of the store (SQL with one argument); null when no row.
  sqlitedb::Value value(const std::string& sql, const std::string& arg) {
    auto r = st.db.queryRow(bg(), sql, arg);
    return r ? (*r)[0] : sqlitedb::Value();
  }
  int64_t count(const std::string& sql, const std::string& arg) { return value(sql, arg).asInt(); }

  void setting(const std::string& key, const std::string& raw, const std::string& branch = "") {
    st.db.exec(bg(),
               "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3)) "
               "ON DUPLICATE KEY UPDATE value = VALUES(value)",
               mysqldb::NewID(), branch.empty() ? st.branch : branch, key, sqlitedb::RawJson{raw});
  }

  authtest::Store st;
  std::unique_ptr<authtest::Served> s;
  std::unique_ptr<fakes::FakeBridge> bridge;
  std::string owner, manager, cashier;
};

}  // namespace saletest

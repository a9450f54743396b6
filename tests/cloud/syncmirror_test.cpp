// The table mirror against the fake cloud: time kinds by their (time, id)
// cursor 300 rows a pass, hash kinds whole when their text changed (behind
// the 10-minute gate), secrets and credentials kept at home.
#include "catalog/admin/secrets.h"
#include "cloud/shop.h"
#include "cloud/sync.h"
#include "mysqldb/ids.h"

namespace {

using cloudtest::Shop;

// Later tests rely on this fixture's product 'p1': batches and inventory items refer to it by id.
struct MirShop : Shop {
  MirShop() {
    connect(cloud.url());
    cloud.acceptMirror();
    st.db.exec(ctx, "INSERT INTO products (id, branch_id, name, updated_at) VALUES ('p1', ?, 'Чай', UTC_TIMESTAMP(3))",
               st.branch);
  }
  // Runs one mirror pass; each call is one pass, so the cursor and gate tests count bodies per
  // call.
  json::Value pass() { return cloud::pushMirror(*agent, ctx, ""); }
  // The items of the kind's bodies, body by body.
  std::vector<json::Array> sent(const std::string& kind) {
    std::vector<json::Array> out;
    for (const auto& b : cloud.mirrored(kind)) out.push_back(b["items"].asArray());
    return out;
  }
  // Every row is a cash sale of 100, so only the id and `at` tell rows apart; the time-kind test
  // orders them by this created_at.
  void cashRow(const std::string& id, const std::string& at) {
    st.db.exec(ctx,
               "INSERT INTO cash_book (id, branch_id, user_id, type, direction, amount, created_at) "
               "VALUES (?, ?, ?, 'sale', 'in', 100, ?)",
               id, st.branch, st.owner.id, at);
  }
};

// Turns seconds past midnight into a timestamp on 2026-03-01: at(300) gives 300/3600 = 0 hours,
// 300/60%60 = 5 minutes and 300%60 = 0 seconds, so "2026-03-01 00:05:00.000".
std::string at(int s) {
  char b[32];
  std::snprintf(b, sizeof b, "2026-03-01 %02d:%02d:%02d.000", s / 3600, s / 60 % 60, s % 60);
  return b;
}

TEST(TableMirror, TimeKindsGoByCursorThreeHundredAPass) {
  MirShop s;
  // 301 rows, one second apart, with ids cb1000 to cb1300: one more than a pass takes, so the last
  // row is left for the second pass.
  for (int i = 0; i < 301; ++i) s.cashRow("cb" + std::to_string(1000 + i), at(i));
  // 450 batches of one arrival share one time.
  for (int i = 0; i < 450; ++i)
    s.st.db.exec(s.ctx,
                 "INSERT INTO product_batches (id, branch_id, product_id, qty_received, qty_remaining, price_in, "
                 "received_at) VALUES (?, ?, 'p1', 1, 1, 10, '2026-03-01 10:00:00.000')",
                 "pb" + std::to_string(1000 + i), s.st.branch);
  json::Value r = s.pass();
  EXPECT_TRUE(r["online"].asBool());
  EXPECT_EQ(r["perKind"]["cash_book"].asInt(), 300);
  EXPECT_EQ(r["perKind"]["product_batch"].asInt(), 300);
  // The second pass takes the 1 cash row left and the 150 batches left. The batches share one
  // time, so the cursor's id part is what lets the pass go on past row 300.
  r = s.pass();
  EXPECT_EQ(r["perKind"]["cash_book"].asInt(), 1);
  EXPECT_EQ(r["perKind"]["product_batch"].asInt(), 150);
  // Once nothing is left, the kind is missing from perKind altogether rather than counted as zero.
  r = s.pass();
  EXPECT_FALSE(r["perKind"].asObject().contains("cash_book"));
  EXPECT_FALSE(r["perKind"].asObject().contains("product_batch"));

  auto cash = s.sent("cash_book");
  ASSERT_EQ(cash.size(), 2u);
  EXPECT_EQ(cash[0].front()["id"].asString(), "cb1000");
  // The second body starts at cb1300, just after the 300 rows of the first.
  EXPECT_EQ(cash[1].front()["id"].asString(), "cb1300");
  const json::Value& item = cash[0].front();
  // created_at goes out as updatedAt in ISO form with a Z suffix.
  EXPECT_EQ(item["updatedAt"].asString(), "2026-03-01T00:00:00.000Z");
  EXPECT_EQ(item["data"]["amount"], json::Value(100));
  // Time-kind bodies are partial, never marked full.
  EXPECT_FALSE(s.cloud.mirrored("cash_book")[0]["full"].asBool());
  // A set would hide repeats, so this only shows that each of the 450 batch ids arrived at least
  // once.
  std::set<std::string> batches;
  for (const auto& b : s.sent("product_batch"))
    for (const auto& it : b) batches.insert(it["id"].asString());
  EXPECT_EQ(batches.size(), 450u);
  // The cursor is kept as two settings: the time of the last row sent (at(300)) and its id.
  EXPECT_EQ(s.agent->settingAny(s.ctx, "", "sync.mirror_cash_book_at").asString(), "2026-03-01T00:05:00.000Z");
  EXPECT_EQ(s.agent->settingAny(s.ctx, "", "sync.mirror_cash_book_id").asString(), "cb1300");
}

TEST(TableMirror, HashKindsSettingsAndSecrets) {
  MirShop s;
  // With no tiers, the first tier body must be an empty full list.
  s.st.db.exec(s.ctx, "DELETE FROM loyalty_tiers");
  s.setting("webkassa.password", "plain-pass");
  s.setting("sync.seq", 41);
  s.setting("webkassa.api_key", std::string("enc:v1:already"));
  // The settings cover three cases: a plain secret, a "sync." key and a value already sealed with
  // the "enc:v1:" prefix.
  json::Value r = s.pass();
  // No tiers: one full empty list.
  auto tiers = s.cloud.mirrored("loyalty_tier");
  ASSERT_EQ(tiers.size(), 1u);
  EXPECT_TRUE(tiers[0]["full"].asBool());
  EXPECT_TRUE(tiers[0]["items"].asArray().empty());
  auto settings = s.sent("setting");
  ASSERT_EQ(settings.size(), 1u);
  std::map<std::string, json::Value> byKey;
  for (const auto& it : settings[0]) byKey[it["data"]["key"].asString()] = it["data"]["value"];
  // No setting under "sync." leaves the shop, sync.seq included.
  EXPECT_FALSE(byKey.count("sync.seq"));
  for (const auto& [k, v] : byKey) EXPECT_NE(k.rfind("sync.", 0), 0u) << k;
  ASSERT_TRUE(byKey.count("webkassa.password"));
  const std::string sealed = byKey["webkassa.password"].asString();
  EXPECT_EQ(sealed.rfind("enc:v1:", 0), 0u);
  // The plain password goes out sealed, and opening it with the test key gives the text back.
  EXPECT_EQ(catalog::DecryptSecretWith(cloudtest::kKeyText, sealed).value_or(""), "plain-pass");
  // A value that is already sealed is sent as it stands, not sealed a second time.
  EXPECT_EQ(byKey["webkassa.api_key"].asString(), "enc:v1:already");
  // The stored hash covers the unsealed text: a second pass sends nothing,
  // even after the gate would let it read again.
  const std::string hash = s.agent->settingAny(s.ctx, "", "sync.mirror_setting_hash").asString();
  EXPECT_EQ(hash.size(), 64u);
  // Minute 11 is past the 10-minute gate, yet the unchanged hash means nothing is sent again.
  s.clock.set(cloudtest::t0() + std::chrono::minutes(11));
  r = s.pass();
  EXPECT_EQ(s.sent("setting").size(), 1u);
  EXPECT_EQ(s.cloud.mirrored("loyalty_tier").size(), 1u);

  // A tier's discount changes, the count does not: the gate holds for ten
  // minutes, then the full read finds the change.
  s.st.db.exec(s.ctx, "INSERT INTO loyalty_tiers (id, branch_id, amount_from, discount_percent) VALUES ('t1', ?, 0, 5)",
               s.st.branch);
  // The tier count went from 0 to 1, so the body goes out at once, without waiting for the gate.
  s.pass();
  ASSERT_EQ(s.cloud.mirrored("loyalty_tier").size(), 2u);
  s.st.db.exec(s.ctx, "UPDATE loyalty_tiers SET discount_percent = 7 WHERE id = 't1'");
  // Minute 16 is only 5 minutes after the read at minute 11: the count is the same, so the changed
  // discount is not read yet.
  s.clock.set(cloudtest::t0() + std::chrono::minutes(16));
  s.pass();
  EXPECT_EQ(s.cloud.mirrored("loyalty_tier").size(), 2u);
  // Minute 22 is 11 minutes after the last read, so the gate opens and the full read finds
  // discount 7.
  s.clock.set(cloudtest::t0() + std::chrono::minutes(22));
  s.pass();
  auto t = s.sent("loyalty_tier");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[2][0]["data"]["discountPercent"], json::Value(7));

  // A role renamed (with its updated_at): every role again, at once.
  const int64_t roles = s.st.count("SELECT COUNT(*) FROM roles");
  ASSERT_GT(roles, 1);
  const size_t before = s.cloud.mirrored("role").size();
  // updated_at moves with the name, and the change sends the whole role list as one full body.
  s.st.db.exec(s.ctx, "UPDATE roles SET name = 'Старший кассир', updated_at = '2030-01-01 00:00:00.000' WHERE key = 'cashier'");
  s.pass();
  auto rs = s.cloud.mirrored("role");
  ASSERT_EQ(rs.size(), before + 1);
  EXPECT_TRUE(rs.back()["full"].asBool());
  EXPECT_EQ(static_cast<int64_t>(rs.back()["items"].asArray().size()), roles);
}

// Fields with credentials or personal data must not leave the shop, and rows are sent only in the
// states tested below.
TEST(TableMirror, CredentialsStayHomeAndDraftsWait) {
  MirShop s;
  // The cashbox has a password and an API key; only its plain fields may go.
  s.st.db.exec(s.ctx,
               "INSERT INTO cashboxes (id, branch_id, name, password, api_key, updated_at) "
               "VALUES ('cx', ?, 'Касса 1', 'secret', 'key-1', UTC_TIMESTAMP(3))",
               s.st.branch);
  s.st.db.exec(s.ctx,
               "INSERT INTO post_shipments (id, branch_id, seq, name, phone, address, comment, sender, updated_at) "
               "VALUES ('ps', ?, 1, 'Иван', '+7701', 'ул. 1', 'звонить', 'Магазин', UTC_TIMESTAMP(3))",
               s.st.branch);
  // The supply starts as a draft with one item; its later change of status is what lets it go.
  s.st.db.exec(s.ctx, "INSERT INTO supplies (id, branch_id, status, updated_at) VALUES ('sd', ?, 'draft', '2026-03-02 08:00:00.000')",
               s.st.branch);
  s.st.db.exec(s.ctx, "INSERT INTO supply_items (id, supply_id, name, qty) VALUES ('si1', 'sd', 'Чай', 3)");
  // The inventory is created but not confirmed; its one item refers to 'p1'.
  s.st.db.exec(s.ctx,
               "INSERT INTO inventories (id, branch_id, user_id, created_at) VALUES ('iv', ?, ?, '2026-03-02 07:00:00.000')",
               s.st.branch, s.st.owner.id);
  s.st.db.exec(s.ctx, "INSERT INTO inventory_items (id, inventory_id, product_id, qty_system) VALUES ('ii', 'iv', 'p1', 4)");
  s.pass();
  // Gives the data of the first item in the kind's last body, or a null Value when nothing was
  // sent or that body is empty; the ASSERT on isObject below catches that case.
  auto one = [&](const std::string& kind) {
    auto b = s.sent(kind);
    return b.empty() || b.back().empty() ? json::Value() : b.back().front()["data"];
  };
  json::Value user = one("user");
  ASSERT_TRUE(user.isObject());
  // The user goes without its password hash and QR code, but keeps its login.
  EXPECT_FALSE(user.asObject().contains("passwordHash"));
  EXPECT_FALSE(user.asObject().contains("qrCode"));
  EXPECT_TRUE(user.asObject().contains("login"));
  json::Value box = one("cashbox");
  ASSERT_TRUE(box.isObject());
  EXPECT_FALSE(box.asObject().contains("password"));
  EXPECT_FALSE(box.asObject().contains("apiKey"));
  EXPECT_EQ(box["name"].asString(), "Касса 1");
  json::Value parcel = one("post_shipment");
  ASSERT_TRUE(parcel.isObject());
  // The recipient's fields stay home; only the sender goes.
  for (const char* k : {"name", "phone", "address", "comment"}) EXPECT_FALSE(parcel.asObject().contains(k)) << k;
  EXPECT_EQ(parcel["sender"].asString(), "Магазин");
  // The draft supply waits; the inventory goes by its creation, not yet as
  // a result.
  EXPECT_TRUE(s.sent("supply").empty());
  // The inventory goes once, by its creation; no result is sent before confirmation.
  EXPECT_EQ(s.sent("inventory").size(), 1u);
  EXPECT_TRUE(s.sent("inventory_result").empty());

  // Leaving draft, with a later updated_at, puts the supply past the cursor.
  s.st.db.exec(s.ctx, "UPDATE supplies SET status = 'pending', updated_at = '2026-03-02 08:30:00.000' WHERE id = 'sd'");
  // Confirming sets confirmed_at, which brings out the inventory_result kind.
  s.st.db.exec(s.ctx, "UPDATE inventories SET status = 'confirmed', confirmed_at = '2026-03-02 08:40:00.000' WHERE id = 'iv'");
  s.pass();
  json::Value sup = one("supply");
  ASSERT_TRUE(sup.isObject());
  // The supply carries its items nested in its data.
  ASSERT_EQ(sup["items"].asArray().size(), 1u);
  EXPECT_EQ(sup["items"].asArray()[0]["name"].asString(), "Чай");
  json::Value res = one("inventory_result");
  ASSERT_TRUE(res.isObject());
  EXPECT_EQ(res["items"].asArray().size(), 1u);
  // Confirming does not send the inventory itself again.
  EXPECT_EQ(s.sent("inventory").size(), 1u);
}

TEST(TableMirror, BreakerOpenTouchesNothing) {
  MirShop s;
  // Reports failures up to the threshold, so the breaker opens.
  for (int i = 0; i < s.agent->breakerThreshold(); ++i) s.agent->breakerFailure("test");
  ASSERT_TRUE(s.agent->BreakerOpen());
  // With the breaker open, the pass reports offline with nothing sent, and the cloud sees no
  // mirror body.
  EXPECT_EQ(json::marshal(s.pass()), R"({"online":false,"sent":0})");
  EXPECT_TRUE(s.cloud.mirrored().empty());
}

}  // namespace

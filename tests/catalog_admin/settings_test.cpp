// The settings object over real HTTP: the read of a fresh store, the value
// rules of a save, sealed secrets and what never leaves the server.
#include <gtest/gtest.h>

#include "catalog/admin/secrets.h"
#include "catalog/admin/settingsread.h"
#include "catalog_admin/shop.h"
#include "mysqldb/ids.h"
#include "nodestatic/nodestatic.h"

namespace {

using admintest::Shop;
using admintest::expectStatus;
using admintest::handedOver;
using admintest::kHandedOver;

// Parses the embedded "default-settings" table anew on each call, so each caller holds its own
// copy.
json::Value defaultsTable() { return json::parse(*nodestatic::Get("default-settings")); }

// A cashier may read settings. The answer holds every key of the defaults table, even in a store
// with no settings rows.
TEST(SettingsRead, FreshStoreReadByCashier) {
  Shop shop;
  auto a = shop.call("GET", "/api/settings", shop.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.v["data"];
  // Every default key is answered; secrets blank with their flag, hidden keys never.
  for (const auto& kv : defaultsTable().asObject()) EXPECT_NE(d.get(kv.K), nullptr) << kv.K;
  // These secret keys come back as an empty text with a "_set" flag of false, since nothing is
  // stored for them yet.
  for (const char* k : {"webkassa.password", "webkassa.api_key", "rekassa.pin", "camera2.password"}) {
    EXPECT_EQ(d[k], json::Value("")) << k;
    EXPECT_EQ(d[std::string(k) + "_set"], json::Value(false)) << k;
  }
  // Hidden keys are left out of the answer altogether, not blanked.
  for (const char* k : {"cloud.store_key", "terminals.varad_tokens", "kazpost.postkz_token"})
    EXPECT_EQ(d.get(k), nullptr) << k;
  EXPECT_EQ(d["ofd.rekassa_allowed"], json::Value(true));
  // "radio.presets" is answered from the defaults table's "radio.stations" list.
  EXPECT_EQ(d["radio.presets"], defaultsTable()["radio.stations"]);
  EXPECT_EQ(d["store.name"], json::Value("Мой магазин"));

  // The trailing-slash form is the same route; a repeated query key is not ours.
  EXPECT_EQ(shop.call("GET", "/api/settings/", shop.cashier).status, 200);
  // The doubled query key is refused with 404, while the plain and trailing-slash forms answer
  // 200.
  EXPECT_EQ(shop.call("GET", "/api/settings?a=1&a=2", shop.cashier).status, 404);
  // Without a token the read is refused with 401 before any route rule applies.
  EXPECT_EQ(shop.call("GET", "/api/settings", "").status, 401);
}

TEST(SettingsRead, StoredValuesOverDefaults) {
  Shop shop;
  auto ctx = platform::Context::background();
  // Upserts one settings row of the shop's branch whose value is the raw JSON text, so a key
  // written twice keeps only the last value.
  auto store = [&](const char* key, const char* raw) {
    shop.st.db.exec(ctx,
                    "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, "
                    "UTC_TIMESTAMP(3)) ON DUPLICATE KEY UPDATE value = VALUES(value)",
                    mysqldb::NewID(), shop.st.branch, key, sqlitedb::RawJson{raw});
  };
  // A stored JSON null is answered as null and does not fall back to the default.
  store("radio.enabled", "null");
  // A stored empty list for "radio.stations" is answered with the defaults table's list instead.
  store("radio.stations", "[]");
  store("payments.methods", R"([{"code":"custom_1","name":"Своя"},{"code":1}])");
  store("cloud.store_key", R"("store-key")");
  store("custom.obj", R"({"b":1,"a":{"d":2,"c":3}})");
  // store.name is answered from the branch row's name. With the branch phone set blank,
  // store.phone is answered from the settings row written next.
  shop.st.db.exec(ctx, "UPDATE branches SET phone = '', name = 'Лавка' WHERE id = ?", shop.st.branch);
  store("store.phone", R"("77010000000")");

  auto a = shop.call("GET", "/api/settings", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.v["data"];
  EXPECT_TRUE(d["radio.enabled"].isNull());
  EXPECT_EQ(d["radio.stations"], defaultsTable()["radio.stations"]);
  EXPECT_EQ(d["store.name"], json::Value("Лавка"));
  EXPECT_EQ(d["store.phone"], json::Value("77010000000"));
  // The hidden key stays out even when a row exists, and its value appears nowhere in the body.
  EXPECT_EQ(d.get("cloud.store_key"), nullptr);
  EXPECT_EQ(a.body.find("store-key"), std::string::npos);
  EXPECT_NE(a.body.find(R"({"a":{"c":3,"d":2},"b":1})"), std::string::npos) << "keys sorted at every depth";
  // The custom method first, then every default method; the number code 1
  // hides no default whose code is the text "1".
  const auto& methods = d["payments.methods"].asArray();
  const json::Value table = defaultsTable();
  const auto& defaults = table["payments.methods"].asArray();
  // Both stored entries stay at the front, followed by all default methods.
  ASSERT_EQ(methods.size(), 2 + defaults.size());
  EXPECT_EQ(methods[0]["code"], json::Value("custom_1"));
  for (size_t i = 0; i < defaults.size(); ++i) EXPECT_EQ(methods[2 + i]["code"], defaults[i]["code"]);
}

// Bodies that are not a JSON object get 400. Object keys that read as canonical array indices,
// such as "15" and "0", are handed over unchanged.
TEST(SettingsUpdate, BodyShapes) {
  Shop shop;
  struct Case {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"[]", 400, "Тело должно быть объектом key→value"},
      {"12", 400, "Тело должно быть объектом key→value"},
      {"\"x\"", 400, "Тело должно быть объектом key→value"},
      {"{\"15\": 1}", kHandedOver, nullptr},  // an array index: not ours
      {"{\"0\": 1}", kHandedOver, nullptr},
      {"{}", 200, "Настройки сохранены"},
      {"{\"015\": 1, \"12345678901\": 2}", 200, "Настройки сохранены"},
  };
  for (const auto& c : cases) {
    auto a = shop.call("PUT", "/api/settings", shop.owner, c.body);
    expectStatus(a, c.status, c.body);
    if (c.message) {
      EXPECT_EQ(a.message(), c.message) << c.body;
    }
  }
  EXPECT_EQ(shop.setting("015"), "1");
  // A blank body saves nothing and answers an empty list.
  auto blank = shop.s->call("PUT", "/api/settings", "", shop.owner);
  EXPECT_EQ(blank.status, 200) << blank.body;
  EXPECT_EQ(blank.v["data"]["saved"], json::Value(json::Array{}));
  // The cashier who may read is refused the write with 403.
  EXPECT_EQ(shop.call("PUT", "/api/settings", shop.cashier, "{}").status, 403);
}

// Each case sends one PUT as the owner. Cases apply in order against the same store, so later rows
// build on earlier saves.
TEST(SettingsUpdate, ValueRules) {
  Shop shop;
  struct Case {
    const char* body;
    int status;
    const char* key;     // checked after the save when not null
    const char* stored;  // its stored text, "" for no row
  } cases[] = {
      {R"({"webkassa.vat_rate": 18})", 400, nullptr, nullptr},
      {R"({"webkassa.vat_rate": "12"})", 200, "webkassa.vat_rate", "12"},
      {R"({"webkassa.vat_rate": null})", 200, "webkassa.vat_rate", "0"},
      {R"({"webkassa.vat_rate": [12]})", kHandedOver, nullptr, nullptr},
      {R"({"varad.unisex_kids": null})", 400, nullptr, nullptr},
      {R"({"varad.unisex_kids": "Девочки"})", 200, "varad.unisex_kids", "\"Девочки\""},
      {R"({"varad.unisex_adults": "Дети"})", 400, nullptr, nullptr},
      {R"({"returns.refund_order": "random"})", 400, nullptr, nullptr},
      {R"({"offline.geo": {"lat": 43.2, "lng": 76.9, "radius": 99}})", 400, nullptr, nullptr},
      {R"({"offline.geo": {"lat": 43.2, "lng": 76.9, "radius": 5001}})", 400, nullptr, nullptr},
      {R"({"offline.geo": {"lat": "north", "lng": 76.9, "radius": 300}})", 400, nullptr, nullptr},
      {R"({"offline.geo": {"lat": 43.2, "lng": 76.9, "radius": 300, "except": "x"}})", 400, nullptr, nullptr},
      {R"({"offline.geo": {"lat": 43.2, "lng": 76.9, "radius": 5000}})", 200, "offline.geo", nullptr},
      {R"({"offline.geo": null})", 200, "offline.geo", ""},
      {R"({"ofd.provider": "Rekassa"})", 200, "ofd.provider", "\"webkassa\""},
      {R"({"ofd.provider": "none", "ofd.provider_force": true})", 200, "ofd.provider_force", ""},
  };
  for (const auto& c : cases) {
    auto a = shop.call("PUT", "/api/settings", shop.owner, c.body);
    expectStatus(a, c.status, c.body);
    // A case with a key but a null stored text checks only the status.
    if (c.key && c.stored) {
      EXPECT_EQ(shop.setting(c.key), c.stored) << c.body;
    }
  }
  EXPECT_EQ(shop.call("PUT", "/api/settings", shop.owner, R"({"webkassa.vat_rate": 18})").message(),
            "Ставка НДС должна быть 0, 5, 12 или 16");
  EXPECT_EQ(shop.setting("ofd.provider"), "\"none\"");
}

TEST(SettingsUpdate, DuplicateKeyKeepsFirstPlaceAndLastValue) {
  Shop shop;
  // A key repeated in the body is saved once, at its first place, with its last value.
  auto a = shop.call("PUT", "/api/settings", shop.owner, R"({"a.first": 1, "b.second": 2, "a.first": {"v": 3}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["saved"], json::parse(R"(["a.first","b.second"])"));
  EXPECT_EQ(json::parse(shop.setting("a.first")), json::parse(R"({"v":3})"));
  // Written keys first, then the deleted ones, each in body order; the
  // fiscal side hears of the save with the same list.
  a = shop.call("PUT", "/api/settings", shop.owner, R"({"b.second": null, "c.third": true, "a.first": 5})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["saved"], json::parse(R"(["c.third","a.first","b.second"])"));
  EXPECT_FALSE(shop.hasSetting("b.second"));
  // One notice per save that wrote something. The first save here and this one make two.
  auto calls = shop.appliedCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["branchId"], json::Value(shop.st.branch));
  EXPECT_EQ(calls[1]["keys"], json::parse(R"(["c.third","a.first","b.second"])"));
  // Only deletes: no call.
  EXPECT_EQ(shop.call("PUT", "/api/settings", shop.owner, R"({"c.third": null})").status, 200);
  // A save with only deletes sends no notice.
  EXPECT_EQ(shop.appliedCalls().size(), 2u);
}

TEST(SettingsUpdate, DeletesAndWritesOfOneSaveLandTogether) {
  Shop shop;
  ASSERT_EQ(shop.call("PUT", "/api/settings", shop.owner, R"({"old.key": 1})").status, 200);
  // The trigger makes only the insert of boom.key fail.
  shop.st.db.exec(platform::Context::background(),
                  "CREATE TRIGGER refuse_boom BEFORE INSERT ON settings WHEN NEW.`key` = 'boom.key' "
                  "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto a = shop.call("PUT", "/api/settings", shop.owner, R"({"old.key": null, "new.key": 2, "boom.key": 3})");
  // old.key still holds 1 and new.key is absent. The delete and the other insert were therefore
  // undone together with the failed insert.
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(shop.setting("old.key"), "1");
  EXPECT_FALSE(shop.hasSetting("new.key"));
}

TEST(SettingsUpdate, SecretsAreSealedAndNeverAnswered) {
  Shop shop;
  // The "_set" flag in the body is ignored, and the hidden key is not written. Only the secret is
  // saved.
  auto a = shop.call("PUT", "/api/settings", shop.owner,
                     R"({"webkassa.password": "секрет-кассы", "webkassa.password_set": false, "cloud.store_key": "x"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["saved"], json::parse(R"(["webkassa.password"])"));
  // The setting holds a JSON string whose text is the sealed form. It opens with the shop's
  // ENCRYPTION_KEY.
  std::string stored = json::parse(shop.setting("webkassa.password")).asString();
  EXPECT_TRUE(catalog::isSealed(stored)) << stored;
  EXPECT_EQ(catalog::DecryptSecretWith(admintest::kEncryptionKey, stored), "секрет-кассы");
  EXPECT_FALSE(shop.hasSetting("webkassa.password_set"));

  // On read the secret is blank, its flag is true, and no sealed text appears anywhere in the
  // body.
  auto r = shop.call("GET", "/api/settings", shop.owner);
  EXPECT_EQ(r.v["data"]["webkassa.password"], json::Value(""));
  EXPECT_EQ(r.v["data"]["webkassa.password_set"], json::Value(true));
  EXPECT_EQ(r.body.find("enc:v1:"), std::string::npos);

  // An empty text or null leaves the stored secret; a number is not ours.
  for (const char* body : {R"({"webkassa.password": ""})", R"({"webkassa.password": null})"}) {
    a = shop.call("PUT", "/api/settings", shop.owner, body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.v["data"]["saved"], json::Value(json::Array{})) << body;
  }
  // After the empty and null saves the stored sealed text is byte-for-byte the same.
  EXPECT_EQ(json::parse(shop.setting("webkassa.password")).asString(), stored);
  // A number for a secret is handed over unchanged rather than sealed.
  EXPECT_TRUE(handedOver(shop.call("PUT", "/api/settings", shop.owner, R"({"webkassa.password": 1234})")));

  // Without a usable key the secret is refused, and nothing of the save is written.
  for (const char* key : {"", "too-short-key"}) {
    // The changed environment key takes effect for the running server. The Shop destructor unsets
    // it after the test.
    setenv("ENCRYPTION_KEY", key, 1);
    a = shop.call("PUT", "/api/settings", shop.owner, R"({"rekassa.password": "pw", "other.key": 1})");
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_NE(a.message().find("ENCRYPTION_KEY не задан или короче 32 символов"), std::string::npos) << a.body;
    EXPECT_FALSE(shop.hasSetting("other.key"));
    // The failed save leaves neither the other key nor the secret as plain JSON text in any row.
    EXPECT_EQ(shop.st.count("SELECT COUNT(*) FROM settings WHERE value LIKE '%\"pw\"%'"), 0);
  }
}

// A sealed text is blanked on read wherever it sits: nested in an object, inside an array, or as
// the whole value of a key that is not listed as secret.
TEST(SettingsRead, SealedTextNestedInAnotherSettingNeverLeaves) {
  Shop shop;
  std::string sealed = catalog::EncryptSecretWith(admintest::kEncryptionKey, "cabinet-password");
  json::Value body = json::Map{
      {"marketplace.cabinet", json::Map{{"login", "shop"}, {"auth", json::Map{{"password", sealed}}},
                                        {"history", json::Array{sealed, "plain"}}}},
      {"nkt.api_token_copy", sealed}};
  ASSERT_EQ(shop.put("/api/settings", body, shop.owner).status, 200);
  auto a = shop.call("GET", "/api/settings", shop.owner);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.find("enc:v1:"), std::string::npos) << a.body;
  const json::Value& c = a.v["data"]["marketplace.cabinet"];
  EXPECT_EQ(c["login"], json::Value("shop"));
  EXPECT_EQ(c["auth"]["password"], json::Value(""));
  EXPECT_EQ(c["history"], json::parse(R"(["","plain"])"));
  EXPECT_EQ(a.v["data"]["nkt.api_token_copy"], json::Value(""));
}

// An open shift with three fiscalised sales blocks a change of provider with 409, and the message
// reports the count.
TEST(SettingsUpdate, OperatorChangeInsideAFiscalisedShift) {
  Shop shop;
  auto ctx = platform::Context::background();
  shop.st.db.exec(ctx, "INSERT INTO shifts (id, branch_id, user_id, status) VALUES ('sh1', ?, ?, 'open')",
                  shop.st.branch, shop.st.owner.id);
  for (int i = 0; i < 3; ++i)
    shop.st.db.exec(ctx,
                    "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status, is_fiscalized) "
                    "VALUES (?, ?, 'sh1', ?, ?, 'completed', 1)",
                    "sale" + std::to_string(i), shop.st.branch, shop.st.owner.id, "R-" + std::to_string(i));
  auto a = shop.call("PUT", "/api/settings", shop.owner, R"({"ofd.provider": "rekassa"})");
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_NE(a.message().find("уже 3 фискальных чек(ов)"), std::string::npos) << a.body;
  // The force flag lets the same change through.
  a = shop.call("PUT", "/api/settings", shop.owner, R"({"ofd.provider": "rekassa", "ofd.provider_force": true})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(shop.setting("ofd.provider"), "\"rekassa\"");
  // The same operator again is no change.
  EXPECT_EQ(shop.call("PUT", "/api/settings", shop.owner, R"({"ofd.provider": "rekassa"})").status, 200);
}

// Tier rows come back ordered by amount_from, so t1 (1000) precedes t2 (5000.5) even though it was
// inserted later.
TEST(SettingsRead, LoyaltyAndExpenseRowsAsDecimalTexts) {
  Shop shop;
  auto ctx = platform::Context::background();
  shop.st.db.exec(ctx, "INSERT INTO loyalty_tiers (id, branch_id, amount_from, discount_percent) VALUES ('t2', ?, 5000.5, 7)",
                  shop.st.branch);
  shop.st.db.exec(ctx, "INSERT INTO loyalty_tiers (id, branch_id, amount_from, discount_percent) VALUES ('t1', ?, 1000, 5)",
                  shop.st.branch);
  shop.st.db.exec(ctx, "INSERT INTO expenses_config (id, branch_id, name, amount) VALUES ('e1', ?, 'Аренда', 150000)",
                  shop.st.branch);
  auto t = shop.call("GET", "/api/settings/loyalty-tiers", shop.owner);
  ASSERT_EQ(t.status, 200) << t.body;
  // Decimal columns are answered as texts without padding, e.g. "1000" and "5000.5".
  EXPECT_EQ(t.v["data"][0]["amountFrom"], json::Value("1000"));
  EXPECT_EQ(t.v["data"][0]["discountPercent"], json::Value("5"));
  EXPECT_EQ(t.v["data"][1]["amountFrom"], json::Value("5000.5"));
  auto e = shop.call("GET", "/api/settings/expenses-config", shop.owner);
  EXPECT_EQ(e.v["data"][0]["amount"], json::Value("150000"));
  // isActive is true for an expense row inserted without the column.
  EXPECT_EQ(e.v["data"][0]["isActive"], json::Value(true));
  EXPECT_EQ(shop.call("GET", "/api/settings/loyalty-tiers", shop.cashier).status, 403);
  // Unlike /api/settings/, these sub-routes refuse the trailing slash with 404.
  EXPECT_EQ(shop.call("GET", "/api/settings/loyalty-tiers/", shop.owner).status, 404);
}

}  // namespace

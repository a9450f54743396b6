// The branch card update, the audit log, the permission catalogue and the
// commission defaults over real HTTP; the request date reader.
#include <gtest/gtest.h>

#include "catalog/admin/settingsextra.h"
#include "catalog_admin/shop.h"
#include "mysqldb/ids.h"

namespace {

using admintest::Answer;
using admintest::Shop;
using admintest::expectStatus;
using admintest::kHandedOver;

TEST(BranchUpdate, FieldRules) {
  Shop shop;
  struct Case {
    const char* body;
    int status;
    const char* column;  // checked when not null
    const char* stored;  // "<null>" for SQL NULL
  } cases[] = {
      {R"({"prefix": " m1a "})", 200, "prefix", "M1A"},
      {R"({"prefix": null})", 200, "prefix", "M1A"},  // a null prefix changes nothing
      {R"({"prefix": true})", 200, "prefix", "TRUE"},
      {R"({"prefix": 12})", 200, "prefix", "12"},
      {R"({"prefix": "МАГ1"})", 400, "prefix", "12"},
      {R"({"prefix": "ABCDEFGHI"})", 400, "prefix", "12"},
      {R"({"prefix": "straße"})", kHandedOver, "prefix", "12"},
      {R"({"prefix": {}})", kHandedOver, "prefix", "12"},
      {R"({"phone": "8 (701) 555-00-11"})", 200, "phone", "77015550011"},
      {R"({"phone": 0})", 200, "phone", "<null>"},
      {R"({"phone": true})", kHandedOver, "phone", "<null>"},
      {R"({"address": ""})", 200, "address", ""},
      {R"({"region": ""})", 200, "region", "<null>"},
      {R"({"name": null})", kHandedOver, "name", "Мой магазин"},
      {R"({"lat": 43.25, "lng": 76.95, "geoAccuracy": 12.5})", 200, "geo_accuracy", "13"},
      {R"({"lat": 43.25})", 200, "lat", "43.25"},
      {R"({"lat": 43.25, "lng": 76.95})", 200, "geo_accuracy", "<null>"},
      {R"({"lat": 55.75, "lng": 37.6, "geoAccuracy": 5})", 200, "lat", "<null>"},
      {"{}", 200, "prefix", "12"},
  };
  for (const auto& c : cases) {
    Answer a = shop.call("PUT", "/api/branches/current", shop.owner, c.body);
    expectStatus(a, c.status, c.body);
    auto row = shop.st.db.queryRow(platform::Context::background(),
                                   std::string("SELECT ") + c.column + " FROM branches WHERE id = ?", shop.st.branch);
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0].isNull() ? std::string("<null>") : (*row)[0].asText(), c.stored) << c.body;
  }
  Answer a = shop.call("PUT", "/api/branches/current", shop.owner, R"({"prefix": "m2"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Данные магазина обновлены");
  EXPECT_EQ(a.v["data"]["prefix"], json::Value("M2"));
  EXPECT_EQ(shop.call("PUT", "/api/branches/current", shop.owner, R"({"prefix": "МАГ"})").message(),
            "Префикс чеков — только латинские буквы и цифры, до 8 символов (например M1). Русские буквы не "
            "печатаются в штрихкоде чека.");
  EXPECT_EQ(shop.call("PUT", "/api/branches/current", shop.cashier, "{}").status, 403);
  EXPECT_EQ(shop.call("GET", "/api/branches/current", shop.cashier).status, 200);
  EXPECT_GE(shop.st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'branch.update'"), 10);
}

TEST(AuditLog, FiltersAndLimits) {
  Shop shop;
  auto ctx = platform::Context::background();
  auto gone = shop.st.add("gone", "gone-pass", "cashier", "Ушедший");
  auto row = [&](const char* id, const char* action, const std::string& user, const char* details, const char* at,
                 const char* entity = nullptr) {
    shop.st.db.exec(ctx,
                    "INSERT INTO audit_logs (id, branch_id, user_id, action, entity_type, entity_id, details, "
                    "created_at) VALUES (?, ?, ?, ?, 'x', ?, ?, ?)",
                    id, shop.st.branch, user.empty() ? sqlitedb::Arg() : sqlitedb::Arg(user), action,
                    entity ? sqlitedb::Arg(entity) : sqlitedb::Arg(),
                    details ? sqlitedb::Arg(sqlitedb::RawJson{details}) : sqlitedb::Arg(), at);
  };
  row("a1", "sale.complete", shop.st.owner.id, R"({"receipt":"R-17"})", "2024-03-01 10:00:00.000", "s17");
  row("a2", "sale.return", shop.st.cashier.id, nullptr, "2024-03-02 10:00:00.000");
  row("a3", "user.create", gone.id, R"({"login":"x"})", "2024-03-03 10:00:00.000");
  row("a4", "branch.update", "", "null", "2024-03-04 10:00:00.000");
  shop.st.db.exec(ctx, "DELETE FROM users WHERE id = ?", gone.id);
  auto ids = [&](const std::string& query) {
    Answer a = shop.call("GET", "/api/settings/audit-log" + query, shop.owner);
    EXPECT_EQ(a.status, 200) << query << ": " << a.body;
    std::string out;
    for (const auto& e : a.v["data"].asArray())
      if (e["id"].asString().size() == 2) out += e["id"].asString() + " ";
    return out;
  };
  struct Case {
    std::string query;
    const char* ids;
  } cases[] = {
      {"", "a4 a3 a2 a1 "},
      {"?action=sale.", "a2 a1 "},
      {"?actions=user.,%20branch", "a4 a3 "},
      {"?actions=,%20,", "a4 a3 a2 a1 "},
      {"?q=R-17", "a1 "},
      {"?q=s17", "a1 "},
      {"?userId=" + shop.st.cashier.id, "a2 "},
      {"?from=2024-03-02&to=2024-03-03", "a2 "},  // a bare date is midnight UTC
      {"?from=2024-03-02T15:00:00%2B05:00", "a4 a3 a2 "},
      {"?limit=1&to=2025-01-01", "a4 "},
      {"?limit=2abc&to=2025-01-01", "a4 a3 "},
      {"?limit=%20%202&to=2025-01-01", "a4 a3 "},
      {"?limit=0&from=2024-01-01", "a4 a3 a2 a1 "},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.ids) << c.query;
  Answer a = shop.call("GET", "/api/settings/audit-log?action=user.", shop.owner);
  EXPECT_TRUE(a.v["data"][0]["user"].isNull()) << a.body;
  EXPECT_EQ(a.v["data"][0]["details"], json::parse(R"({"login":"x"})"));
  EXPECT_EQ(a.v["data"][0]["createdAt"], json::Value("2024-03-03T10:00:00.000Z"));
  a = shop.call("GET", "/api/settings/audit-log?action=branch.", shop.owner);
  EXPECT_TRUE(a.v["data"][0]["details"].isNull());
  EXPECT_TRUE(a.v["data"][0]["user"].isNull());
  for (const char* q : {"?limit=-5", "?from=2024-02-30", "?to=yesterday"})
    EXPECT_EQ(shop.call("GET", std::string("/api/settings/audit-log") + q, shop.owner).status, 404) << q;
  EXPECT_EQ(shop.call("GET", "/api/settings/audit-log", shop.cashier).status, 403);
}

TEST(AuditLog, RequestDates) {
  using namespace std::chrono;
  auto at = [](int y, int mo, int d, int h, int mi, int s, int ms) {
    return catalog::JsTime(sys_days(year_month_day{year(y), month(mo), day(d)}).time_since_epoch() + hours(h) +
                           minutes(mi) + seconds(s) + milliseconds(ms));
  };
  EXPECT_EQ(catalog::bodyDate("2024-02-29"), at(2024, 2, 29, 0, 0, 0, 0));
  EXPECT_EQ(catalog::bodyDate("2024-02-29T10:30Z"), at(2024, 2, 29, 10, 30, 0, 0));
  EXPECT_EQ(catalog::bodyDate("2024-02-29T10:30:15.5Z"), at(2024, 2, 29, 10, 30, 15, 500));
  EXPECT_EQ(catalog::bodyDate("2024-02-29T10:30:15.123-02:30"), at(2024, 2, 29, 13, 0, 15, 123));
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-02-29T24:00Z", "2024-02-29T10:30:15.1234Z",
                          "2024-02-29 10:30", "2024-2-9", "2024-02-29T10:30+0500", ""})
    EXPECT_FALSE(catalog::bodyDate(bad)) << bad;
}

TEST(SettingsCatalogues, PermissionCatalogueAndCommissions) {
  Shop shop;
  Answer a = shop.call("GET", "/api/settings/permissions-catalog", shop.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_LT(a.body.find("\"pos.open_shift\""), a.body.find("\"pos.close_shift\"")) << "the table's key order";
  ASSERT_GT(a.v["data"]["groups"].size(), 0u);
  const json::Value& first = a.v["data"]["groups"][0]["keys"][0];
  EXPECT_TRUE(first["label"].isString());
  EXPECT_NE(first.get("hint"), nullptr);

  struct Case {
    const char* category;
    double red, card, shop;
  } cases[] = {{"Цветы", 9.1, 1.35, 12.5}, {"Учебные центры", 11.3, 1.3, 12.5}, {"Продуктовые магазины", 4.6, 1.35, 7.3}};
  for (const auto& c : cases) {
    a = shop.call("GET", "/api/settings/varad-commission-defaults?category=" + net::queryEscape(c.category), shop.owner);
    ASSERT_EQ(a.status, 200) << a.body;
    const json::Value& d = a.v["data"];
    EXPECT_EQ(d["categories"].size(), 32u);
    EXPECT_EQ(d["methods"]["varad_red"], json::Value(c.red)) << c.category;
    EXPECT_EQ(d["methods"]["varad_card"], json::Value(c.card)) << c.category;
    EXPECT_EQ(d["methods"]["halyk_qr"], json::Value(c.card)) << c.category;
    EXPECT_EQ(d["methods"]["varad_qr"], json::Value(0.95));
    EXPECT_EQ(d["shopPct"], json::Value(c.shop)) << c.category;
  }
  a = shop.call("GET", "/api/settings/varad-commission-defaults?category=" + net::queryEscape("цветы"), shop.owner);
  EXPECT_EQ(a.v["data"].get("methods"), nullptr);
  EXPECT_EQ(a.v["data"].get("shopPct"), nullptr);
}

}  // namespace

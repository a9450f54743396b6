// Product types, industry profiles and the expiring temporary codes.
#include <stdlib.h>

#include "catalog/refdata/profiles.h"
#include "shop.h"

namespace {

using refdatatest::Shop;

// Collects each entry's "key" in list order.
std::vector<std::string> keysOf(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& t : list.asArray()) out.push_back(t["key"].asString());
  return out;
}

// Creates, updates and removes product types in one sequence, so later checks count on rows made
// earlier: "bokal", "bokal_2" and "true".
TEST(ProductTypes, CreateListHideRemove) {
  Shop sh;
  EXPECT_EQ(sh.get("/api/products/product-types").body, "{\"data\":[],\"message\":\"OK\",\"success\":true}\n");
  // The name is trimmed and the key is derived from it by slugKey, giving "bokal".
  auto a = sh.send("POST", "/api/products/types", json::Map{{"name", " Бокал "}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.message(), "Вид товара добавлен");
  EXPECT_EQ(a.v["data"], json::parse(R"({"key":"bokal","name":"Бокал"})"));
  auto b = sh.send("POST", "/api/products/types", json::Map{{"name", "Бокал"}, {"keywords", json::parse(R"(["<a>"])")}});
  EXPECT_EQ(b.v["data"]["key"], json::Value("bokal_2"));
  EXPECT_EQ(sh.one("SELECT keywords FROM product_types WHERE `key` = 'bokal_2'"), "[\"\\u003ca\\u003e\"]");
  // Only the exact existing key gets this duplicate message; "Bokal", differing in case, gets 409
  // with the generic text.
  EXPECT_EQ(sh.send("POST", "/api/products/types", json::Map{{"name", "x"}, {"key", "bokal"}}).message(), "Такой вид уже есть");
  auto upper = sh.send("POST", "/api/products/types", json::Map{{"name", "x"}, {"key", "Bokal"}});
  EXPECT_EQ(upper.status, 409);
  EXPECT_EQ(upper.message(), "Запись с такими данными уже существует");
  EXPECT_EQ(sh.send("POST", "/api/products/types", json::Map{{"name", "  "}}).message(), "Укажите название вида");
  // A boolean name becomes the text "true", which is also its key. Group 0 is stored as an empty
  // group name, and with two types already present sort_order is 2.
  auto t = sh.send("POST", "/api/products/types", json::Map{{"name", true}, {"group", 0}});
  EXPECT_EQ(t.v["data"]["name"], json::Value("true"));
  EXPECT_EQ(sh.one("SELECT sort_order FROM product_types WHERE `key` = 'true'"), "2");
  EXPECT_EQ(sh.one("SELECT group_name FROM product_types WHERE `key` = 'true'"), "");
  // Values the native rules do not cover go to the back end unchanged.
  for (const char* body : {R"({"name":1.5})", R"({"name":"x","group":5})", R"({"name":[1]})"}) {
    auto h = sh.call("POST", "/api/products/types", body);
    EXPECT_EQ(h.status, 400) << body;
    EXPECT_EQ(h.v["code"], json::Value("core_unsupported")) << h.body;
  }

  // Update: the path key ignores case; names of blanks keep the name.
  auto u1 = sh.send("PUT", "/api/products/types/BOKAL", json::parse(R"({"name":"   ","sortOrder":"7","keywords":"x"})"));
  EXPECT_EQ(u1.status, 200) << u1.body;
  EXPECT_EQ(u1.message(), "Вид товара сохранён");
  EXPECT_EQ(u1.v["data"], json::parse(R"({"key":"bokal","name":"Бокал"})"));
  EXPECT_EQ(sh.one("SELECT sort_order FROM product_types WHERE `key` = 'bokal'"), "7");
  // A null name is stored as the text "null", and a null sortOrder is accepted.
  EXPECT_EQ(sh.send("PUT", "/api/products/types/bokal", json::parse(R"({"name":null,"sortOrder":null})")).v["data"]["name"],
            json::Value("null"));
  // A fractional order, 3000000000 (beyond 32-bit signed) and an object name each go out as
  // core_unsupported.
  for (const char* body : {R"({"sortOrder":1.5})", R"({"sortOrder":3000000000})", R"({"name":{}})"})
    EXPECT_EQ(sh.call("PUT", "/api/products/types/bokal", body).v["code"], json::Value("core_unsupported")) << body;
  EXPECT_EQ(sh.send("PUT", "/api/products/types/none", json::Map{}).message(), "Вид товара не найден");

  // Remove: used by three products (inactive counts) → hidden, twice alike.
  for (const char* tag : {"t1", "t2", "t3"})
    sh.product(tag, {{"name", tag}, {"product_type_key", "bokal_2"}, {"is_active", std::string(tag) != "t3"}});
  // A type in use is hidden, not removed. Deleting the hidden type again gives the same answer and
  // count.
  for (int i = 0; i < 2; ++i) {
    auto h = sh.call("DELETE", "/api/products/types/bokal_2");
    EXPECT_EQ(h.message(), "Вид скрыт: по нему заведено товаров — 3");
    EXPECT_EQ(h.v["data"], json::parse(R"({"hidden":true,"products":3})"));
  }
  // The default list leaves hidden types out. Only the exact "true" for all brings them back, so
  // "TRUE" lists two.
  EXPECT_EQ(keysOf(sh.get("/api/products/product-types").v["data"]), (std::vector<std::string>{"bokal", "true"}));
  EXPECT_EQ(keysOf(sh.get("/api/products/product-types?all=true").v["data"]),
            (std::vector<std::string>{"bokal", "bokal_2", "true"}));
  EXPECT_EQ(sh.get("/api/products/product-types?all=TRUE").v["data"].size(), 2u);
  auto del = sh.call("DELETE", "/api/products/types/true");
  EXPECT_EQ(del.message(), "Вид товара удалён");
  EXPECT_EQ(sh.one("SELECT COUNT(*) FROM audit_logs WHERE action LIKE 'product_type.%'"), "6");
  EXPECT_EQ(sh.send("POST", "/api/products/types", json::Map{{"name", "x"}}, sh.cashier).status, 403);
}

// The types are created as other, stationery, dress, which is the order the lists show. grocery
// narrows to other, stationery adds stationery, and shoes lists all three. Under auto, the niche
// decides.
TEST(ProductTypes, ProfileNarrowsTheList) {
  Shop sh;
  for (const char* key : {"other", "stationery", "dress"})
    sh.send("POST", "/api/products/types", json::Map{{"name", key}, {"key", key}});
  struct Case {
    const char* profile;
    const char* niche;
    const char* want;  // the keys listed, joined with ","
  } cases[] = {
      {"\"grocery\"", nullptr, "other"},
      {"\"stationery\"", nullptr, "other,stationery"},
      {"\"shoes\"", nullptr, "other,stationery,dress"},
      {"\"auto\"", R"({"name":"Продукты питания","requiresProductType":true})", "other"},
      {"\"auto\"", R"({"name":"Автозапчасти","requiresProductType":1})", "other,stationery,dress"},
  };
  for (const auto& c : cases) {
    sh.setSetting("store.industry_profile", c.profile);
    if (c.niche) sh.setSetting("store.niche_profile", c.niche);
    std::string got;
    for (const auto& k : keysOf(sh.get("/api/products/product-types").v["data"])) got += (got.empty() ? "" : ",") + k;
    EXPECT_EQ(got, c.want) << c.profile;
  }
  // A niche name that is a number is not read natively.
  sh.setSetting("store.niche_profile", R"({"name":5})");
  // Handed to the back end, which offline knows no such read.
  EXPECT_EQ(sh.get("/api/products/product-types").status, 404);
  EXPECT_EQ(sh.get("/api/products/industry-profiles").status, 404);
}

// A fresh store reports "auto" with a type required, no niche, and five profiles, "grocery" third.
TEST(Profiles, EffectiveProfileAndItsRead) {
  Shop sh;
  auto fresh = sh.get("/api/products/industry-profiles");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.v["data"]["current"], json::Value("auto"));
  EXPECT_EQ(fresh.v["data"]["requiresProductType"], json::Value(true));
  EXPECT_EQ(fresh.v["data"]["niche"], json::Value());
  EXPECT_EQ(fresh.v["data"]["profiles"].size(), 5u);
  EXPECT_EQ(fresh.v["data"]["profiles"][2]["key"], json::Value("grocery"));

  // false, 0 and "" fall back to auto; with no niche the effective key is kids_clothing and a type
  // is required. With a niche, the requirement follows its own flag: true or 1 require a type, an
  // absent flag does not. A niche stored as a JSON string holding JSON is parsed, and "not json"
  // counts as none.
  struct Case {
    const char* profile;
    const char* niche;  // nullptr: none stored
    const char* key;
    bool needsType;
    const char* current;
  } cases[] = {
      {"false", nullptr, "kids_clothing", true, "auto"},
      {"0", nullptr, "kids_clothing", true, "auto"},
      {"\"\"", nullptr, "kids_clothing", true, "auto"},
      {"\"shoes\"", nullptr, "kids_clothing", true, "shoes"},
      {"\"mixed\"", nullptr, "mixed", false, "mixed"},
      {"\"auto\"", R"({"name":"Продукты питания","requiresProductType":true})", "grocery", true, "auto"},
      {"\"auto\"", R"({"name":"Детские игрушки"})", "kids_clothing", false, "auto"},
      {"\"auto\"", R"({"name":"Детское питание"})", "kids_clothing", false, "auto"},
      {"\"auto\"", R"({"name":"Автозапчасти","requiresProductType":1})", "niche", true, "auto"},
      {"\"auto\"", R"("{\"name\":\"Канцелярия\"}")", "stationery", false, "auto"},
      {"\"auto\"", R"("not json")", "kids_clothing", true, "auto"},
      {"\"auto\"", R"({"requiresProductType":false})", "niche", false, "auto"},
  };
  for (const auto& c : cases) {
    sh.setSetting("store.industry_profile", c.profile);
    // Setting or dropping the niche in each case keeps one case's niche out of the next.
    if (c.niche) sh.setSetting("store.niche_profile", c.niche); else sh.dropSetting("store.niche_profile");
    auto a = sh.get("/api/products/industry-profiles");
    EXPECT_EQ(a.v["data"]["requiresProductType"], json::Value(c.needsType)) << c.profile << " " << (c.niche ? c.niche : "");
    EXPECT_EQ(a.v["data"]["current"], json::Value(c.current)) << c.profile;
    // The same effective key is exposed by the settings read as store.industry_profile_effective.
    auto settings = sh.get("/api/settings");
    EXPECT_EQ(settings.v["data"]["store.industry_profile_effective"], json::Value(c.key))
        << c.profile << " " << (c.niche ? c.niche : "");
  }
}

// Only products marked needs_nkt_reg whose code expires within the window are listed, earliest
// first. x2, expired yesterday, is listed though inactive. x3 at nine days is outside five days,
// and x4 is not marked.
TEST(Profiles, ExpiringTemporaryCodes) {
  Shop sh;
  // Now plus d whole days as a database time; a negative d lies in the past.
  auto day = [](int d) {
    return mysqldb::DBTime(std::chrono::system_clock::now() + std::chrono::hours(24) * d);
  };
  sh.product("x1", {{"name", "Через 3 дня"}, {"needs_nkt_reg", true}, {"xtin", "X1"}, {"xtin_expires_at", day(3)}});
  sh.product("x2", {{"name", "Вчера"}, {"needs_nkt_reg", true}, {"xtin", "X2"}, {"xtin_expires_at", day(-1)},
                    {"is_active", false}});
  sh.product("x3", {{"name", "Через 9"}, {"needs_nkt_reg", true}, {"xtin", "X3"}, {"xtin_expires_at", day(9)}});
  sh.product("x4", {{"name", "Без метки"}, {"needs_nkt_reg", false}, {"xtin", "X4"}, {"xtin_expires_at", day(1)}});
  auto ids = [](const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& r : list.asArray()) out.push_back(r["name"].asString());
    return out;
  };
  // The window is read from NKT_XTIN_WARN_DAYS on each request; 0 keeps only codes already
  // expired.
  setenv("NKT_XTIN_WARN_DAYS", "5", 1);
  auto five = sh.get("/api/products/xtin-expiring");
  ASSERT_EQ(five.status, 200) << five.body;
  EXPECT_EQ(ids(five.v["data"]), (std::vector<std::string>{"Вчера", "Через 3 дня"}));
  setenv("NKT_XTIN_WARN_DAYS", "0", 1);
  EXPECT_EQ(ids(sh.get("/api/products/xtin-expiring").v["data"]), (std::vector<std::string>{"Вчера"}));
  // Unset again so later tests in the process see the default.
  unsetenv("NKT_XTIN_WARN_DAYS");
  EXPECT_EQ(sh.get("/api/products/xtin-expiring").v["data"].size(), 2u);  // the default of 5 days
}

}  // namespace

// Store dictionaries, the card layout and the side reads of the card.
#include <thread>

#include "shop.h"

namespace {

using refdatatest::Shop;

TEST(Dictionaries, FullSave) {
  Shop sh;
  // With an empty object nothing is saved, and data comes back as {}. Only keys that were sent are
  // echoed.
  auto empty = sh.send("PUT", "/api/products/dictionaries", json::Map{});
  EXPECT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "{\"data\":{},\"message\":\"Справочники сохранены\",\"success\":true}\n");

  auto seven = sh.call("PUT", "/api/products/dictionaries",
                       R"({"brands":[" Nike ","Nike","nike","",5,true,null],"sizes":"S","colors":null})");
  ASSERT_EQ(seven.status, 200) << seven.body;
  // Brands are trimmed. An exact repeat after trimming is dropped, the lowercase variant is kept,
  // and the empty string is dropped. 5, true and null become strings. Non-array sizes and null
  // colors become [].
  EXPECT_EQ(seven.v["data"], json::parse(R"({"brands":["Nike","nike","5","true","null"],"sizes":[],"colors":[]})"));
  EXPECT_EQ(sh.setting("dict.brands"), R"(["Nike","nike","5","true","null"])");

  // An object member hands the whole request over; nothing is written.
  auto over = sh.call("PUT", "/api/products/dictionaries", R"({"sizes":["M"],"brands":["A",{}]})");
  EXPECT_EQ(over.v["code"], json::Value("core_unsupported")) << over.body;
  // Even though "sizes" comes before the bad member, it keeps its earlier "[]", so nothing from a
  // refused request is stored.
  EXPECT_EQ(sh.setting("dict.sizes"), "[]");

  auto presets = sh.call("PUT", "/api/products/dictionaries",
                         R"({"oktru_presets":[{"code":"01.1"},{"name":"без кода"},"текст",{"code":"02","name":"Два"}],
                             "nkt_defaults":[]})");
  // Presets without a code, or that are not objects, are dropped; a missing name takes the code.
  // Sending nkt_defaults as [] is not echoed, but the eight defaults below are written.
  EXPECT_EQ(presets.v["data"], json::parse(R"({"oktru_presets":[{"code":"01.1","name":"01.1"},{"code":"02","name":"Два"}]})"));
  const char* defaultsWant[][2] = {{"nkt.default_country", "\"KZ\""},       {"nkt.default_producer_country", "\"KZ\""},
                                   {"nkt.default_unit", "\"796\""},         {"nkt.default_tnved", "\"\""},
                                   {"nkt.default_manufacturer", "\"\""},    {"nkt.default_producer_bin", "\"\""},
                                   {"nkt.default_quantity", "1"},           {"nkt.default_package_qty", "\"\""}};
  // Quantity is stored as a JSON number and the others as JSON strings.
  for (const auto& [k, want] : defaultsWant) EXPECT_EQ(sh.setting(k), want) << k;
  // Partial defaults: quantity "2" is stored as the number 2, the empty country keeps "KZ", and
  // "3.5" is stored as a bare number.
  sh.call("PUT", "/api/products/dictionaries", R"({"nkt_defaults":{"quantity":"2","country":"","package_qty":"3.5"}})");
  EXPECT_EQ(sh.setting("nkt.default_quantity"), "2");
  EXPECT_EQ(sh.setting("nkt.default_country"), "\"KZ\"");
  EXPECT_EQ(sh.setting("nkt.default_package_qty"), "3.5");
  sh.call("PUT", "/api/products/dictionaries", R"({"nkt_defaults":{"quantity":0}})");
  // A quantity of 0 is stored as 1.
  EXPECT_EQ(sh.setting("nkt.default_quantity"), "1");
  // A package quantity that is not numeric hands the request off as core_unsupported.
  EXPECT_EQ(sh.call("PUT", "/api/products/dictionaries", R"({"nkt_defaults":{"package_qty":"abc"}})").v["code"],
            json::Value("core_unsupported"));
  auto broken = sh.call("PUT", "/api/products/dictionaries", "{");
  EXPECT_EQ(broken.status, 400);  // the back end's own answer to a broken body
  EXPECT_EQ(broken.message(), "Некорректный JSON в теле запроса");
}

TEST(Dictionaries, AddAndRemoveOneValue) {
  Shop sh;
  // With the setting removed, the built-in list of 7 countries applies, so the trimmed new value
  // becomes the 8th, at the end.
  sh.dropSetting("dict.countries");
  auto first = sh.send("POST", "/api/products/dictionaries/countries", json::Map{{"value", " Монголия "}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.message(), "Добавлено в справочник");
  EXPECT_EQ(first.v["data"]["list"].size(), 8u);
  EXPECT_EQ(first.v["data"]["list"][7], json::Value("Монголия"));
  EXPECT_EQ(first.v["data"]["added"], json::Value(true));
  // Adding the same value in another letter case is a no-op, with added false.
  auto again = sh.send("POST", "/api/products/dictionaries/countries", json::Map{{"value", "МОНГОЛИЯ"}});
  EXPECT_EQ(again.message(), "Уже есть в списке");
  EXPECT_EQ(again.v["data"]["added"], json::Value(false));
  EXPECT_EQ(sh.send("POST", "/api/products/dictionaries/countries", json::Map{{"value", ""}}).message(), "Укажите значение");
  // An array value is handed off as core_unsupported rather than given a 400.
  EXPECT_EQ(sh.send("POST", "/api/products/dictionaries/countries", json::Map{{"value", json::Array{}}}).v["code"],
            json::Value("core_unsupported"));
  // An unknown dictionary is not this feature's at all.
  EXPECT_NE(sh.send("POST", "/api/products/dictionaries/planets", json::Map{{"value", "x"}}).message(), "Добавлено в справочник");

  auto sameCase = sh.send("DELETE", "/api/products/dictionaries/countries", json::Map{{"value", "монголия"}});
  EXPECT_EQ(sameCase.message(), "Удалено из справочника");
  // Removal matches case exactly: the lowercase value reports success but the list still has 8
  // entries.
  EXPECT_EQ(sameCase.v["data"]["list"].size(), 8u);
  auto removed = sh.send("DELETE", "/api/products/dictionaries/countries", json::Map{{"value", "Монголия"}});
  EXPECT_EQ(removed.v["data"]["list"].size(), 7u);

  // Two adds at once keep both.
  for (int round = 0; round < 5; ++round) {
    std::string a = "A" + std::to_string(round), b = "B" + std::to_string(round);
    std::thread t([&] { sh.call("POST", "/api/products/dictionaries/brands", R"({"value":")" + a + "\"}"); });
    sh.call("POST", "/api/products/dictionaries/brands", R"({"value":")" + b + "\"}");
    t.join();
    auto list = json::parse(sh.setting("dict.brands"));
    bool hasA = false, hasB = false;
    // The comma operator updates both flags for each element.
    for (const auto& v : list.asArray()) hasA |= v == json::Value(a), hasB |= v == json::Value(b);
    EXPECT_TRUE(hasA && hasB) << sh.setting("dict.brands");
  }
}

TEST(CardLayout, SaveAndRead) {
  Shop sh;
  // With no layout saved, data is null.
  EXPECT_EQ(sh.get("/api/products/card-layout").v["data"], json::Value());
  // A layout must be an object whose sections member is an array; otherwise the request gets 400.
  for (const char* bad : {R"({"layout":[]})", R"({"layout":"x"})", R"({"layout":null})", R"({"layout":{"sections":{}}})"}) {
    auto a = sh.call("PUT", "/api/products/card-layout", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.message(), "Некорректная раскладка");
  }
  std::string title70(70, 'T');
  auto saved = sh.call("PUT", "/api/products/card-layout",
                       R"({"layout":{"sections":[{"id":"main","title":"Основное","fields":[{"key":"name","width":"full"},
                          {"key":"brand","width":"FULL"},{"width":"full"}]},{"title":")" + title70 + R"("},
                          {"fields":"x"}]}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.message(), "Раскладка карточки сохранена");
  const std::string want60(60, 'T');
  // Stored form: only "full" stays full, so "FULL" becomes half. A field with no key is dropped.
  // Sections without an id take s1 and s2 from their position. A title is cut to 60 characters, a
  // missing title gets a default, and non-array fields become [].
  EXPECT_EQ(sh.setting("product.card_layout"),
            R"({"sections":[{"id":"main","title":"Основное","fields":[{"key":"name","width":"full"},{"key":"brand","width":"half"}]},)"
            R"({"id":"s1","title":")" + want60 + R"(","fields":[]},{"id":"s2","title":"Секция","fields":[]}]})");
  auto read = sh.get("/api/products/card-layout");
  EXPECT_EQ(read.v["data"]["sections"][2]["id"], json::Value("s2"));
  // The read returns each section's members in key order (fields, id, title), while the stored
  // text keeps id, title, fields.
  EXPECT_NE(read.body.find(R"({"fields":[],"id":"s2","title":"Секция"})"), std::string::npos) << read.body;
  sh.setSetting("product.card_layout", "0");
  // A stored value that is not an object reads back as null.
  EXPECT_EQ(sh.get("/api/products/card-layout").v["data"], json::Value());
  // A section that is not an object is handed off as core_unsupported, unlike the 400 shapes
  // above.
  EXPECT_EQ(sh.call("PUT", "/api/products/card-layout", R"({"layout":{"sections":[5]}})").v["code"],
            json::Value("core_unsupported"));
}

TEST(SideReads, DictionariesSuppliersReadinessHistory) {
  Shop sh;
  auto d = sh.get("/api/products/dictionaries");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.v["data"]["seasons"], json::parse(R"(["Зима","Демисезон","Лето","Круглогодичный"])"));
  EXPECT_EQ(d.v["data"]["countries"].size(), 7u);
  EXPECT_EQ(d.v["data"]["brands"], json::parse("[]"));
  // Dictionary reads fill in defaults: the 4 seasons, 7 countries, empty brands, and nkt_defaults
  // with quantity as a number.
  EXPECT_EQ(d.v["data"]["nkt_defaults"], json::parse(R"({"country":"KZ","manufacturer":"","package_qty":"",
            "producer_bin":"","producer_country":"KZ","quantity":1,"tnved":"","unit":"796"})"));
  sh.setSetting("dict.seasons", "null");
  sh.setSetting("dict.colors", "\"красный\"");
  sh.setSetting("dict.oktru_presets", R"([{"name":"без кода"},{"code":"01","name":"Один","extra":1}])");
  auto d2 = sh.get("/api/products/dictionaries");
  EXPECT_EQ(d2.v["data"]["seasons"].size(), 4u);
  EXPECT_EQ(d2.v["data"]["colors"], json::parse("[]"));
  // A null setting falls back to the default seasons, and a string colors becomes []. A preset
  // with no code is dropped, while extra members of the others are kept.
  EXPECT_EQ(d2.v["data"]["oktru_presets"], json::parse(R"([{"code":"01","extra":1,"name":"Один"}])"));

  auto zeros = sh.get("/api/products/shop-readiness");
  EXPECT_EQ(zeros.v["data"], json::parse(R"({"hidden":0,"noCategory":0,"noCode":0,"noStock":0,"ready":0,"total":0})"));
  sh.product("r1", {{"name", "Готов"}, {"catalog_key", "k"}, {"qty", 2}, {"short_code", "12345"}});
  sh.product("r2", {{"name", "Скрыт"}, {"qty", 0}, {"shop_hidden", true}});
  // r1 meets every check. r2 has no catalog key, no stock and no short code, and is hidden, so
  // each counter is 1 out of a total of 2.
  EXPECT_EQ(sh.get("/api/products/shop-readiness").v["data"],
            json::parse(R"({"hidden":1,"noCategory":1,"noCode":1,"noStock":1,"ready":1,"total":2})"));

  sh.insert("distributors", {{"id", "cd1"}, {"branch_id", sh.st.branch}, {"name", "Бета опт"}, {"updated_at", "2024-01-01 00:00:00.000"}});
  sh.insert("distributors", {{"id", "cd2"}, {"branch_id", sh.st.branch}, {"name", "Альфа"}, {"updated_at", "2024-01-01 00:00:00.000"}});
  sh.insert("distributors", {{"id", "cd3"}, {"branch_id", sh.st.branch}, {"name", "Опт старый"}, {"is_active", false},
                             {"updated_at", "2024-01-01 00:00:00.000"}});
  auto all = sh.get("/api/products/suppliers");
  // The inactive supplier is left out, and the rest are sorted by name.
  EXPECT_EQ(all.v["data"].size(), 2u);
  EXPECT_EQ(all.v["data"][0]["name"], json::Value("Альфа"));
  // The search text is trimmed before matching, so "  опт " finds "Бета опт"; the inactive "Опт
  // старый" stays excluded.
  auto found = sh.get("/api/products/suppliers?search=%20%20опт%20");
  ASSERT_EQ(found.v["data"].size(), 1u) << found.body;
  EXPECT_EQ(found.v["data"][0]["id"], json::Value("cd1"));

  // One product: history, journal, batches; another branch's product.
  const std::string id = sh.product("h1", {{"name", "С историей"}});
  const std::string foreign = sh.product("h2", {{"name", "Чужой"}}, sh.otherBranch());
  sh.insert("product_price_history", {{"id", "cph1"}, {"product_id", id}, {"price_in", 10}, {"price_out", 20.5},
                                      {"changed_by_user_id", sh.st.owner.id}, {"changed_at", "2024-02-01 00:00:00.000"}});
  sh.insert("product_price_history", {{"id", "cph2"}, {"product_id", id}, {"price_out", 25},
                                      {"changed_at", "2024-03-01 00:00:00.000"}});
  sh.insert("product_price_history", {{"id", "cph3"}, {"product_id", foreign}, {"price_out", 1},
                                      {"changed_at", "2024-03-01 00:00:00.000"}});
  auto hist = sh.get("/api/products/" + id + "/price-history");
  ASSERT_EQ(hist.v["data"].size(), 2u) << hist.body;
  // Newest first. A row with no user gives user null, and a missing price_in reads as 0.
  EXPECT_EQ(hist.v["data"][0]["id"], json::Value("cph2"));
  EXPECT_EQ(hist.v["data"][0]["user"], json::Value());
  EXPECT_EQ(hist.v["data"][0]["priceIn"].asDouble(), 0);
  EXPECT_EQ(hist.v["data"][1]["user"]["id"], json::Value(sh.st.owner.id));
  EXPECT_EQ(hist.v["data"][1]["priceOut"].asDouble(), 20.5);
  // Another branch's product yields an empty history rather than 404, unlike the changes read
  // below.
  EXPECT_EQ(sh.get("/api/products/" + foreign + "/price-history").v["data"].size(), 0u);

  for (int i = 0; i < 502; ++i)
    sh.insert("product_changes", {{"id", "cch" + std::to_string(1000 + i)}, {"branch_id", sh.st.branch}, {"product_id", id},
                                  {"field", "name"}, {"old_value", "a"}, {"new_value", "b"},
                                  {"created_at", "2024-01-01 00:00:00.000"}});
  auto ch = sh.get("/api/products/" + id + "/changes");
  // The 502 change rows are capped at 500. Times are written in ISO form with a "Z" suffix.
  EXPECT_EQ(ch.v["data"].size(), 500u);
  EXPECT_EQ(ch.v["data"][0]["user"], json::Value());
  EXPECT_EQ(ch.v["data"][0]["at"], json::Value("2024-01-01T00:00:00.000Z"));
  auto foreignChanges = sh.get("/api/products/" + foreign + "/changes");
  EXPECT_EQ(foreignChanges.status, 404);
  EXPECT_EQ(foreignChanges.message(), "Товар не найден");

  sh.insert("product_batches", {{"id", "cb2"}, {"branch_id", sh.st.branch}, {"product_id", id}, {"qty_received", 3},
                                {"qty_remaining", 1}, {"price_in", 7.5}, {"received_at", "2024-02-01 00:00:00.000"}});
  sh.insert("product_batches", {{"id", "cb1"}, {"branch_id", sh.st.branch}, {"product_id", id}, {"qty_received", 5},
                                {"qty_remaining", 5}, {"price_in", 7}, {"received_at", "2024-01-01 00:00:00.000"}});
  auto batches = sh.get("/api/products/" + id + "/batches");
  ASSERT_EQ(batches.v["data"].size(), 2u);
  // Batches run oldest first by received_at, so cb1 leads even though it was inserted second.
  EXPECT_EQ(batches.v["data"][0]["id"], json::Value("cb1"));
  EXPECT_EQ(batches.v["data"][1]["priceIn"].asDouble(), 7.5);
  // An unknown product gets an empty batch list.
  EXPECT_EQ(sh.get("/api/products/cnope0000000000000000000/batches").v["data"].size(), 0u);
  // Outside the table, or a refused query: the back end.
  EXPECT_EQ(sh.get("/api/products/" + id + "/photos").status, 404);
  EXPECT_EQ(sh.get("/api/products/dictionaries?page=x").status, 404);
}

}  // namespace

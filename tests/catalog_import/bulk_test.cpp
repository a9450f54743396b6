// Product copy and the bulk edits over HTTP.
#include <gtest/gtest.h>

#include "catalog/import/productbulk.h"
#include "catalog_import/shop.h"

namespace {

using imptest::Shop;

const char* const kSrc = "pcopysrc000000000001";

}  // namespace

// bulkIDs keeps strings exactly as written, so " a " and "a" both stay, untrimmed and not merged.
// With anyText false, null, "", 0 and false are skipped quietly, but a nonzero number such as 5
// makes the whole result nullopt. With anyText true, 5 and true become "5" and "true", yet a
// nested array still gives nullopt. Both null and an object give an empty list, not nullopt.
TEST(ProductBulk, IdLists) {
  struct Case {
    std::string json;
    bool anyText;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"null", false, std::vector<std::string>{}},
      {R"({"a":1})", false, std::vector<std::string>{}},
      {R"([null, "", 0, false, " a ", "a"])", false, std::vector<std::string>{" a ", "a"}},
      {"[5]", false, std::nullopt},
      {"[5, true]", true, std::vector<std::string>{"5", "true"}},
      {"[[1]]", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::bulkIDs(json::parse(c.json), c.anyText), c.want) << c.json;
  json::Array many;
  for (int i = 0; i < 1500; ++i) many.push_back("id" + std::to_string(i));
  // 1500 ids in give exactly 1000 out; which thousand are kept is not checked here.
  EXPECT_EQ(catalog::bulkIDs(json::Value(many), false)->size(), 1000u);
}

// The four endpoints run in sequence on one Shop, so later steps depend on earlier rows. The
// copy's barcode check needs pother's "222", and the bulk-attributes call reuses pother.
TEST(ProductBulk, CopyCategoryVisibilityAttributes) {
  Shop s;
  // The category the bulk-category step sets; its name is quoted in that step's message.
  s.st.db.exec(imptest::bg(), "INSERT INTO categories (id, branch_id, name) VALUES ('cat1', ?, 'Игрушки')", s.st.branch);
  // The source fills every column the copy is checked on: stock, GTIN, both prices, attributes,
  // short code and is_active 0. Each assertion after the copy then shows whether that column was
  // carried over, reset or replaced.
  s.product(kSrc, {{"name", "Мяч"}, {"barcode", "111"}, {"gtin", "04600000000001"}, {"qty", 7}, {"price_in", 50},
                   {"price_out", 99.5}, {"size", "M"}, {"color", "Красный"}, {"category_id", "cat1"},
                   {"short_code", "3001"}, {"attributes", "{\"a\":1}"}, {"is_active", 0}});
  s.product("pother00000000000001", {{"name", "Кукла"}, {"barcode", "222"}, {"price_out", 10}, {"short_code", "3002"}});
  // Copy with its own barcode and size; a taken barcode is refused.
  auto a = s.call("POST", std::string("/api/products/") + kSrc + "/copy", R"({"barcode": "222"})");
  // 409, because "222" is pother's barcode.
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.v["message"].asString(), "Штрихкод 222 уже используется");
  // On success, name, colour and sale price are carried over and size takes the body's "L". Stock
  // starts at 0 with no stock move. GTIN and attributes become NULL, is_active is 1 though the
  // source had 0, and the short code is new. Barcode 333 gets its own product_barcodes row.
  a = s.call("POST", std::string("/api/products/") + kSrc + "/copy", R"({"barcode": "333", "size": "L"})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Товар скопирован");
  const auto& cp = a.v["data"];
  const std::string copyID = cp["id"].asString();
  EXPECT_EQ(cp["name"].asString(), "Мяч");
  EXPECT_EQ(cp["size"].asString(), "L");
  EXPECT_EQ(cp["color"].asString(), "Красный");
  EXPECT_EQ(cp["qty"].asInt(), 0);
  EXPECT_TRUE(cp["gtin"].isNull());
  // Shop::text returns the column as text, so the price must read back as "99.5".
  EXPECT_EQ(s.text("SELECT price_out FROM products WHERE id = ?", copyID), "99.5");
  EXPECT_EQ(s.text("SELECT is_active FROM products WHERE id = ?", copyID), "1");
  EXPECT_EQ(s.text("SELECT attributes FROM products WHERE id = ?", copyID), "<null>");
  EXPECT_NE(s.text("SELECT short_code FROM products WHERE id = ?", copyID), "3001");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM product_barcodes WHERE product_id = ? AND barcode = '333'", copyID), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM stock_moves WHERE product_id = ?", copyID), 0);
  // An unknown source id gives 404 even with no body.
  a = s.call("POST", "/api/products/pnone000000000000001/copy");
  EXPECT_EQ(a.status, 404);
  // A number where size expects text is not answered with a 400 message but with code
  // core_unsupported.
  a = s.call("POST", std::string("/api/products/") + kSrc + "/copy", R"({"size": 5})");
  EXPECT_EQ(a.v["code"].asString(), "core_unsupported");

  // Category: counted also where it was already set; journal only where changed.
  a = s.call("PUT", "/api/products/bulk-category",
             json::marshal(json::Map{{"ids", json::Array{kSrc, "pother00000000000001", "pforeign"}}, {"categoryId", "cat1"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Категория «Игрушки» проставлена: 2 товаров");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM product_changes WHERE product_id = ?", kSrc), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM product_changes WHERE product_id = 'pother00000000000001'"), 1);
  // An unknown category id is refused with 400.
  a = s.call("PUT", "/api/products/bulk-category", R"({"ids": ["x"], "categoryId": "nope"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.v["message"].asString(), "Категория не найдена");
  // As in bulkIDs, null, "" and 0 are dropped, which leaves no ids. The answer is then the "none
  // chosen" message rather than core_unsupported.
  a = s.call("PUT", "/api/products/bulk-category", R"({"ids": [null, "", 0], "categoryId": "cat1"})");
  EXPECT_EQ(a.v["message"].asString(), "Не выбрано ни одного товара");
  // A bare number, as in bulkIDs' "[5]" case, gives core_unsupported instead of a 400.
  a = s.call("PUT", "/api/products/bulk-category", R"({"ids": [5], "categoryId": "cat1"})");
  EXPECT_EQ(a.v["code"].asString(), "core_unsupported");

  // Visibility: only the JSON true hides.
  a = s.call("PUT", "/api/products/bulk-shop-visible", json::marshal(json::Map{{"ids", json::Array{kSrc}}, {"hidden", true}}));
  EXPECT_EQ(a.v["message"].asString(), "Скрыто из магазина: 1");
  EXPECT_EQ(s.text("SELECT shop_hidden FROM products WHERE id = ?", kSrc), "1");
  // The string "true" takes the show branch. That branch sets shop_hidden back and writes one
  // audit_logs row with action product.shop_show.
  a = s.call("PUT", "/api/products/bulk-shop-visible", json::marshal(json::Map{{"ids", json::Array{kSrc}}, {"hidden", "true"}}));
  EXPECT_EQ(a.v["message"].asString(), "Возвращено в магазин: 1");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'product.shop_show'"), 1);

  // Attributes over a model through one of its variants, and a single product.
  s.st.db.exec(imptest::bg(),
               "INSERT INTO product_models (id, branch_id, name, updated_at) VALUES ('mod1', ?, 'Модель', UTC_TIMESTAMP(3))",
               s.st.branch);
  // pvar1 and pvar2 are both variants of mod1; pother has no model.
  s.product("pvar1000000000000001", {{"name", "В1"}, {"price_out", 1}, {"short_code", "3101"}, {"model_id", "mod1"}});
  s.product("pvar2000000000000001", {{"name", "В2"}, {"price_out", 1}, {"short_code", "3102"}, {"model_id", "mod1"}});
  // The season 2024 is stored on mod1 in product_models, and the catalog key on each product. The
  // message counts 3 products and 1 model and shows the key by its path in the category tree that
  // Shop copies in.
  a = s.call("PUT", "/api/products/bulk-attributes",
             R"({"ids": ["pvar1000000000000001", "pvar2000000000000001", "pother00000000000001"], "season": 2024,
                 "catalogKey": "dairy:milk", "audience": "Женщины"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(),
            "Проставлено (сезон «2024», вид «Продукты › Молочные продукты › Молоко», для кого «Женщины»): 3 товаров, "
            "моделей 1");
  EXPECT_EQ(a.v["data"]["count"].asInt(), 3);
  EXPECT_EQ(a.v["data"]["models"].asInt(), 1);
  EXPECT_EQ(s.text("SELECT season FROM product_models WHERE id = ?", "mod1"), "2024");
  EXPECT_EQ(s.text("SELECT catalog_key FROM products WHERE id = ?", "pvar2000000000000001"), "dairy:milk");
  // A "model:" id expands to all of that model's variants, here 2. An empty catalogKey clears
  // catalog_key to NULL and is shown as "—".
  a = s.call("PUT", "/api/products/bulk-attributes", R"({"ids": ["model:mod1"], "catalogKey": ""})");
  EXPECT_EQ(a.v["message"].asString(), "Проставлено (вид «—»): 2 товаров, моделей 1");
  EXPECT_EQ(s.text("SELECT catalog_key FROM products WHERE id = ?", "pvar1000000000000001"), "<null>");
  // Each body is refused with 400. An unknown catalog key is refused, and so is an audience in
  // lowercase: unlike audienceOf in the import tests, this route takes only the listed spelling. A
  // body with nothing to set and an empty id list are refused too.
  struct Refusal {
    std::string body, message;
  } refusals[] = {
      {R"({"ids": ["x"], "catalogKey": "no:such"})", "Такого вида нет в справочнике"},
      {R"({"ids": ["x"], "audience": "женщины"})", "Значение «Для кого» не из списка"},
      {R"({"ids": ["x"]})", "Не выбрано, что проставить"},
      {R"({"ids": []})", "Не выбрано ни одного товара"},
  };
  for (const auto& r : refusals) {
    a = s.call("PUT", "/api/products/bulk-attributes", r.body);
    EXPECT_EQ(a.status, 400) << r.body;
    EXPECT_EQ(a.v["message"].asString(), r.message) << r.body;
  }
  // A season given as an object gives core_unsupported rather than a 400.
  a = s.call("PUT", "/api/products/bulk-attributes", R"({"ids": ["x"], "season": {"a": 1}})");
  EXPECT_EQ(a.v["code"].asString(), "core_unsupported");
}

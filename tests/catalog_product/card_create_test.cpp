// Creating product cards over HTTP on a fresh shop per test: what one
// creation writes, the refusals in their order, kits, and two tills racing
// for one barcode.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog_product/world.h"

namespace {

using cptest::pid;
using cptest::World;

class Create : public ::testing::Test {
 protected:
  void SetUp() override { w = std::make_unique<World>(); }
  void TearDown() override { w.reset(); }

  // The first column of the first row as text, "NULL" for SQL NULL, "-" for no row.
  std::string scalar(const std::string& sql) const { return cptest::scalar(w->db, sql); }
  std::string scalar(const std::string& sql, const std::string& arg) const { return cptest::scalar(w->db, sql, arg); }
  // The product count as text, compared before and after the refusals to show that none of them
  // wrote a row.
  std::string products() const { return scalar("SELECT COUNT(*) FROM products"); }

  std::unique_ptr<World> w;
};

std::string message(const cptest::Answer& a) { return a.json["message"].asString(); }

TEST_F(Create, OneCardWithOpeningStock) {
  // Opening stock 5 at a buying price of 10.5 and a selling price of 20.
  auto a = w->send("POST", "/api/products", R"({"name":"T","qty":5,"priceIn":10.5,"priceOut":20})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(message(a), "Товар создан");
  EXPECT_TRUE(a.json["success"].asBool());
  const json::Value& d = a.json["data"];
  const std::string id = d["id"].asString();
  EXPECT_EQ(d["name"].asString(), "T");
  const std::string code = d["shortCode"].asString();
  // The short code is five digits and at least 10000.
  ASSERT_EQ(code.size(), 5u);
  EXPECT_GE(std::stoi(code), 10000);
  EXPECT_EQ(d["qty"].asInt(), 5);
  // The margin is derived from the two prices: (20 − 10.5) / 10.5 × 100 = 90.476…, stored as
  // 90.48.
  EXPECT_EQ(scalar("SELECT price_in || '/' || price_out || '/' || margin_percent FROM products WHERE id = ?", id),
            "10.5/20/90.48");
  EXPECT_EQ(scalar("SELECT delta || ' ' || reason FROM stock_moves WHERE product_id = ?", id), "5 card");
  // The opening batch holds all 5 units at the buying price, and its arrival_id is NULL (the
  // trailing 1), even though an arrival row is written as well.
  EXPECT_EQ(scalar("SELECT qty_received || ' ' || qty_remaining || ' ' || price_in || ' ' || (arrival_id IS NULL) "
                   "FROM product_batches WHERE product_id = ?",
                   id),
            "5 5 10.5 1");
  // The arrival's total is 5 × 10.5 = 52.5, yet 53 is stored as both the total and the amount
  // paid; the landed cost equals the buying price.
  EXPECT_EQ(scalar("SELECT a.total_cost || ' ' || a.paid_amount || ' ' || a.payment_method || ' ' || a.kind || ' ' || "
                   "i.qty || ' ' || i.price_in || ' ' || i.price_out || ' ' || i.landed_cost FROM stock_arrivals a "
                   "JOIN stock_arrival_items i ON i.arrival_id = a.id WHERE i.product_id = ?",
                   id),
            "53 53 owner card 5 10.5 20 10.5");
  EXPECT_EQ(scalar("SELECT comment || ' ' || price_in || ' ' || price_out FROM product_price_history WHERE "
                   "product_id = ?",
                   id),
            "Создание товара 10.5 20");
  EXPECT_EQ(scalar("SELECT action FROM audit_logs WHERE entity_id = ?", id), "product.create");
  // Creation writes one change row with field "created", a NULL old value and the name as the new
  // value.
  EXPECT_EQ(scalar("SELECT field || ' ' || COALESCE(old_value, 'NULL') || ' ' || new_value FROM product_changes "
                   "WHERE product_id = ?",
                   id),
            "created NULL T");
  // No stock: no move, batch or arrival; the price history is still kept.
  a = w->send("POST", "/api/products/", R"({"name":"Без остатка"})");
  // The request above has a trailing slash in its path and is accepted as the same route.
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id2 = a.json["data"]["id"].asString();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_moves WHERE product_id = ?", id2), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM product_batches WHERE product_id = ?", id2), "0");
  // The price history row is written even when the body gives no prices.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM product_price_history WHERE product_id = ?", id2), "1");
  // A negative opening quantity: the row and its move agree, no batch.
  a = w->send("POST", "/api/products", R"({"name":"Минус","qty":-2})");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id3 = a.json["data"]["id"].asString();
  // The product's quantity and its stock move both show −2; the arrival count below shows that no
  // arrival is written for it.
  EXPECT_EQ(scalar("SELECT qty FROM products WHERE id = ?", id3), "-2");
  EXPECT_EQ(scalar("SELECT delta FROM stock_moves WHERE product_id = ?", id3), "-2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_arrivals a JOIN stock_arrival_items i ON i.arrival_id = a.id WHERE "
                   "i.product_id = ?",
                   id3),
            "0");
}

TEST_F(Create, CodesAndColumns) {
  auto a = w->send("POST", "/api/products",
                   R"({"name":"  Сок  ","barcode":"4870000000203","legacyCode":"77001","brand":"Бренд",)"
                   R"("attributes":{"brand":"  Из атрибутов  ","size":"XL"},"trackExpiry":true,"shopHidden":1,)"
                   R"("qtyMin":3,"priceIn":100,"marginPercent":25,"discountPercent":5,"priceWholesale":"120",)"
                   R"("instagramUrl":"https://www.instagram.com/p/AbCdE1/","varadUrl":"","nktFields":{"a":"<b>"},)"
                   R"("catalogKey":"dairy:milk","audience":"Марсиане","categoryId":")" +
                       std::string(cptest::kCategory) + R"("})");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.json["data"]["id"].asString();
  auto row = w->db.queryRow(cptest::bg(),
                            "SELECT name, barcode, brand, size, track_expiry, shop_hidden, qty_min, price_out, "
                            "margin_percent, discount_percent, price_wholesale, instagram_url, varad_url, nkt_fields, "
                            "catalog_key, audience, category_id, needs_nkt_reg, gtin FROM products WHERE id = ?",
                            id);
  ASSERT_TRUE(row);
  const auto& r = *row;
  // The name is stored as sent, blanks included.
  EXPECT_EQ(r[0].asText(), "  Сок  ");
  EXPECT_EQ(r[1].asText(), "4870000000203");
  // The brand from attributes wins over the top-level brand and is stored trimmed.
  EXPECT_EQ(r[2].asText(), "Из атрибутов");
  EXPECT_EQ(r[3].asText(), "XL");
  EXPECT_TRUE(r[4].asBool());
  EXPECT_FALSE(r[5].asBool());  // only the boolean true hides
  EXPECT_EQ(r[6].asInt(), 3);
  // With no price_out sent, it is derived from the buying price and margin: 100 × (1 + 25/100) =
  // 125.
  EXPECT_EQ(r[7].asText(), "125");
  EXPECT_EQ(r[8].asText(), "25");
  EXPECT_EQ(r[9].asText(), "5");
  EXPECT_EQ(r[10].asText(), "120");
  EXPECT_EQ(r[11].asText(), "https://www.instagram.com/p/AbCdE1/");
  // An empty link string is stored as NULL.
  EXPECT_TRUE(r[12].isNull());
  EXPECT_EQ(r[13].asText(), R"({"a":"\u003cb\u003e"})");
  EXPECT_EQ(r[14].asText(), "dairy:milk");
  EXPECT_TRUE(r[15].isNull());  // not an audience of the tree
  EXPECT_EQ(r[16].asText(), cptest::kCategory);
  EXPECT_FALSE(r[17].asBool());
  EXPECT_TRUE(r[18].isNull());
  // The barcode becomes the primary ean13 row and the legacy code an extra legacy row; the inner
  // ORDER BY puts the primary first.
  EXPECT_EQ(scalar("SELECT group_concat(barcode || ':' || type || ':' || is_primary, ' ') FROM (SELECT * FROM "
                   "product_barcodes WHERE product_id = ? ORDER BY is_primary DESC)",
                   id),
            "4870000000203:ean13:1 77001:legacy:0");

  // Without a barcode the old code is the main one.
  a = w->send("POST", "/api/products", R"({"name":"Старый","legacyCode":"77002"})");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id2 = a.json["data"]["id"].asString();
  // With no barcode, the legacy code fills the product's barcode column and its row is marked
  // primary.
  EXPECT_EQ(scalar("SELECT barcode FROM products WHERE id = ?", id2), "77002");
  EXPECT_EQ(scalar("SELECT barcode || ':' || type || ':' || is_primary FROM product_barcodes WHERE product_id = ?", id2),
            "77002:legacy:1");
}

TEST_F(Create, RefusalsInTheirOrder) {
  // One active type, milk, and one inactive type, old, in the test's branch.
  w->db.exec(cptest::bg(),
             "INSERT INTO product_types (id, branch_id, `key`, name, is_active, updated_at) VALUES ('pt1', ?, 'milk', "
             "'Молоко', 1, '2024-01-01 00:00:00'), ('pt2', ?, 'old', 'Старый', 0, '2024-01-01 00:00:00')",
             w->branch, w->branch);
  // A category that exists only in the second branch.
  w->db.exec(cptest::bg(), "INSERT INTO categories (id, branch_id, name) VALUES ('ccat-other', ?, 'Чужая')",
             std::string(cptest::kBranch2));
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string message;
  };
  const std::string held = "Код 4870000000011 уже используется товаром «Молоко 1л»";
  // The cases pin the order of checks: an oversized qty (4294967296) is refused even before the
  // missing name, the name 0 counts as missing, type keys match case-sensitively, kitItems as an
  // object counts as no items, and codes are trimmed before the clash checks.
  const Case cases[] = {
      {"too big before the name", R"({"qty":4294967296})", 400,
       "Количество слишком большое — проверьте, не отсканирован ли штрихкод в поле количества"},
      {"fraction", R"({"name":"x","qty":3.5})", 400, "Количество — целое число"},
      {"text quantity", R"({"name":"x","qtyMin":"7"})", 400, "Количество — целое число"},
      {"empty body", "{}", 400, "Укажите название товара"},
      {"name 0", R"({"name":0})", 400, "Укажите название товара"},
      {"inactive type", R"({"name":"x","productTypeKey":"old"})", 400, "Неизвестный вид товара"},
      {"type in other case", R"({"name":"x","productTypeKey":"MILK"})", 400, "Неизвестный вид товара"},
      {"kit without items", R"({"name":"x","isKit":true,"kitItems":{}})", 400,
       "Укажите состав набора — хотя бы один товар"},
      {"barcode of a product", R"({"name":"x","barcode":" 4870000000011 "})", 409, held},
      {"gtin of a product", R"({"name":"x","gtin":"04870000000011"})", 409,
       "Код 04870000000011 уже используется товаром «Молоко 1л»"},
      {"an extra barcode", R"({"name":"x","barcode":"2000000000015"})", 409,
       "Код 2000000000015 уже используется товаром «Хлеб белый»"},
      {"a model", R"({"name":"x","barcode":"4870000000999"})", 409,
       "Код 4870000000999 уже используется товаром «модель «Кроссовки Бег»»"},
      {"old code equal with blanks", R"({"name":"x","barcode":"555","legacyCode":" 555 "})", 400,
       "Старый код совпадает со штрихкодом товара — укажите другой или оставьте поле пустым"},
      {"old code held", R"({"name":"x","legacyCode":"4870000000011"})", 409,
       "Старый код 4870000000011 уже используется товаром «Молоко 1л»"},
      {"old code equal in another case", R"({"name":"x","barcode":"ABC12","legacyCode":"abc12"})", 400,
       "Старый код совпадает со штрихкодом товара — укажите другой или оставьте поле пустым"},
      {"a link with a blank in its query", R"({"name":"x","instagramUrl":"https://instagram.com/p/abcde?a=b c"})",
       400, "Ссылка на пост Instagram должна быть вида https://www.instagram.com/p/… или https://www.instagram.com/reel/…"},
      {"a foreign link", R"({"name":"x","varadUrl":"https://example.com/shop/p/x"})", 400,
       "Ссылка на товар Varad должна быть вида https://varad.kz/shop/p/…"},
      {"another branch's category", R"({"name":"x","categoryId":"ccat-other"})", 400, "Категория не найдена"},
      {"no such supplier", R"({"name":"x","supplierId":"nobody"})", 400,
       "Поставщик не найден — выберите из списка или оставьте пустым"},
  };
  const std::string before = products();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = w->send("POST", "/api/products", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(message(a), c.message);
    EXPECT_FALSE(a.json["success"].asBool());
  }
  // None of the refused bodies created a product.
  EXPECT_EQ(products(), before);
  // What the native rules do not cover goes to the back end (offline: its refusal).
  for (const char* body : {R"({"name":5})", R"({"name":"x","discountPercent":"5"})", R"({"name":"x","ntin":1.5})",
                           R"({"name":"x","priceIn":{}})", R"({"name":"x","attributes":{"category":5}})"}) {
    auto a = w->send("POST", "/api/products", body);
    EXPECT_EQ(a.json["code"].asString(), "core_unsupported") << body << " " << a.body;
  }
  EXPECT_EQ(products(), before);
  // An NTIN is written natively now, through the national catalogue's one
  // code writer (with its history row).
  auto a = w->send("POST", "/api/products", R"({"name":"x","ntin":"0200000000017"})");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.json["data"]["id"].asString();
  EXPECT_EQ(scalar("SELECT ntin FROM products WHERE id = ?", id), "0200000000017");
  // The history row records source card and status existingProductSelected.
  EXPECT_EQ(scalar("SELECT source || ' ' || status FROM nkt_code_history WHERE product_id = ?", id),
            "card existingProductSelected");
}

TEST_F(Create, RequiredAttributeAndTypedValues) {
  w->db.exec(cptest::bg(),
             "INSERT INTO product_attributes (id, branch_id, code, label, type, required, is_active, sort_order, "
             "options, updated_at) VALUES ('a1', ?, 'weight', 'Вес', 'number', 1, 1, 1, NULL, '2024-01-01 00:00:00'), "
             "('a2', ?, 'fit', 'Посадка', 'select', 0, 1, 2, '[\"S\",\"M\"]', '2024-01-01 00:00:00')",
             w->branch, w->branch);
  // The required weight is missing and fit has a value outside its options, so both errors are
  // gathered in one 422 answer.
  auto a = w->send("POST", "/api/products", R"({"name":"x","attributes":{"fit":"XL"}})");
  ASSERT_EQ(a.status, 422) << a.body;
  // The top-level message is the first error, the required weight.
  EXPECT_EQ(message(a), "Поле «Вес» обязательно для заполнения");
  ASSERT_EQ(a.json["errors"].size(), 2u);
  EXPECT_EQ(a.json["errors"][1]["message"].asString(), "Недопустимое значение «XL» для «Посадка». Разрешено: S, M");
  EXPECT_EQ(a.json["errors"][1]["code"].asString(), "fit");
  // "2 500,75", with a blank between thousands and a decimal comma, is read as 2500.75; the
  // unknown attribute "other" is not stored.
  a = w->send("POST", "/api/products", R"({"name":"x","attributes":{"weight":"2 500,75","fit":"M","other":"z"}})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(scalar("SELECT attributes FROM products WHERE id = ?", a.json["data"]["id"].asString()),
            R"({"fit":"M","weight":2500.75})");
}

TEST_F(Create, Kits) {
  w->db.exec(cptest::bg(), "UPDATE products SET price_out = 100 WHERE id = ?", pid(6));
  w->db.exec(cptest::bg(), "UPDATE products SET price_out = 250.5 WHERE id = ?", pid(7));
  auto a = w->send("POST", "/api/products",
                   R"({"name":"Набор","isKit":true,"qty":10,"markingRequired":true,"priceOut":1,)"
                   R"("kitItems":[{"productId":")" + pid(6) + R"(","qty":2.9},{"productId":")" + pid(7) +
                       R"(","qty":"1"}]})");
  // In sum mode the kit's price is worked out from its items: 2 × 100 + 1 × 250.5 = 450.5. The
  // sent price 1 is ignored, qty 2.9 is stored as 2, the text "1" as 1, and the kit's qty and
  // marking flag are stored as 0.
  ASSERT_EQ(a.status, 201) << a.body;
  std::string id = a.json["data"]["id"].asString();
  EXPECT_EQ(scalar("SELECT price_out || ' ' || qty || ' ' || is_kit || ' ' || kit_price_mode || ' ' || "
                   "marking_required FROM products WHERE id = ?",
                   id),
            "450.5 0 1 sum 0");
  EXPECT_EQ(scalar("SELECT group_concat(product_id || 'x' || qty, ',') FROM product_kit_items WHERE kit_id = ?", id),
            pid(6) + "x2," + pid(7) + "x1");
  // Creating the kit writes no stock move, although the body asked for qty 10.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_moves WHERE product_id = ?", id), "0");

  w->db.exec(cptest::bg(), "UPDATE products SET price_out = 0.1 WHERE id = ?", pid(6));
  a = w->send("POST", "/api/products",
              R"({"name":"Мелочь","isKit":true,"kitItems":[{"productId":")" + pid(6) + R"(","qty":3}]})");
  ASSERT_EQ(a.status, 201) << a.body;
  // The sum is kept unrounded in floating point: 3 × 0.1 gives 0.30000000000000004.
  EXPECT_EQ(scalar("SELECT price_out FROM products WHERE id = ?", a.json["data"]["id"].asString()),
            "0.30000000000000004");
  a = w->send("POST", "/api/products",
              R"({"name":"Фикс","isKit":true,"kitPriceMode":"fixed","priceOut":999,"kitItems":[{"productId":")" +
                  pid(6) + R"(","qty":3}]})");
  ASSERT_EQ(a.status, 201) << a.body;
  // In fixed mode the kit keeps the price sent in the body.
  EXPECT_EQ(scalar("SELECT price_out || ' ' || kit_price_mode FROM products WHERE id = ?",
                   a.json["data"]["id"].asString()),
            "999 fixed");

  // Makes product 07 require marking, for the last case only.
  w->db.exec(cptest::bg(), "UPDATE products SET marking_required = 1 WHERE id = ?", pid(7));
  const std::string qtyMsg = "В составе набора количество должно быть целым числом не меньше 1";
  struct Case {
    std::string items, message;
  };
  // qty 0.5 is refused although 2.9 was accepted, a non-text productId gets the qty message,
  // 2147483648 and 1e300 are refused, and the same product twice is refused. An id from another
  // branch and product 09 both count as not found.
  const Case cases[] = {
      {"[]", "Укажите состав набора — хотя бы один товар"},
      {R"([{"productId":")" + pid(6) + R"(","qty":0.5}])", qtyMsg},
      {R"([{"productId":")" + pid(6) + R"(","qty":"abc"}])", qtyMsg},
      {R"([{"productId":5,"qty":1}])", qtyMsg},
      {R"([{"productId":")" + pid(6) + R"(","qty":2147483648}])", qtyMsg},
      {R"([{"productId":")" + pid(6) + R"(","qty":1e300}])", qtyMsg},
      {R"([{"productId":")" + pid(6) + R"(","qty":1},{"productId":")" + pid(6) + R"(","qty":2}])",
       "Товар в составе указан дважды — объедините количество"},
      {R"([{"productId":"cq01000000000000000000","qty":1}])", "Товар из состава не найден или удалён"},
      {R"([{"productId":")" + pid(9) + R"(","qty":1}])", "Товар из состава не найден или удалён"},
      {R"([{"productId":")" + pid(8) + R"(","qty":1}])", "«Набор подарочный» — сам набор; набор в набор не вкладывается"},
      {R"([{"productId":")" + pid(7) + R"(","qty":1}])",
       "«Чай» маркируемый: код Data Matrix сканируется на каждую штуку, в набор такой товар не входит"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    a = w->send("POST", "/api/products", R"({"name":"K","isKit":true,"kitItems":)" + c.items + "}");
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(message(a), c.message);
  }
}

TEST_F(Create, TwoTillsOneBarcode) {
  for (int round = 0; round < 8; ++round) {
    // Round 0 uses 4610000000010 and round 7 uses 4610000000017, so each round's code is new.
    const std::string code = "46100000000" + std::to_string(10 + round);
    std::atomic<int> created{0}, refused{0};
    std::vector<std::thread> tills;
    for (int t = 0; t < 2; ++t)
      tills.emplace_back([&, t] {
        auto a = w->send("POST", "/api/products",
                         R"({"name":"Касса )" + std::to_string(t) + R"(","barcode":")" + code + R"("})");
        if (a.status == 201) ++created;
        // Only the clash refusal counts, so any other failure makes both expectations fail.
        if (a.status == 409 && message(a).find("уже используется товаром") != std::string::npos) ++refused;
      });
    for (auto& t : tills) t.join();
    EXPECT_EQ(created.load(), 1) << code;
    EXPECT_EQ(refused.load(), 1) << code;
    // Exactly one product row ends up with the code.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM products WHERE barcode = ?", code), "1");
  }
}

}  // namespace

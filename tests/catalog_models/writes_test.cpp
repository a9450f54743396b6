// Model create, update and deactivate through the real service: the stored
// rows, the refusals in their order, the stock refusal, and two tills
// creating with one general code at once.
#include <gtest/gtest.h>

#include <thread>

#include "catalog/models/modelwrite.h"
#include "catalog_models/shop.h"

namespace {

using mdtest::rid;
using mdtest::Shop;

TEST(ModelWrites, CreateStoresTheMatrix) {
  Shop s;
  // The axes list is cut to its first three entries, keeping the duplicate "color". Size " 42 " is
  // trimmed, and the double space in the name is kept in the model row but collapsed in variant
  // names.
  auto a = s.call("POST", "/api/product-models",
                  R"({"name":"Кеды  Бег","axes":["color","size","color","weight"],"ntinAssignedAt":"2024-03-01T10:00:00+05:00",
                      "variants":[{"size":" 42 ","barcode":"4870000000011","priceIn":"abc","priceOut":1500.5,"qty":3,
                                   "colorHex":"#AABBCC","priceWholesale":0,"qtyMin":5.9},
                                  {"size":"40","color":"синий","barcode":4870000000028,"priceIn":1000,"priceOut":1500,"qty":-2,
                                   "colorHex":"AABBCC","qtyMin":-3}]})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Модель создана");
  const auto& d = a.v["data"];
  const std::string id = d["id"].asString();
  const std::string general = d["barcode"].asString();
  EXPECT_EQ(general.size(), 13u);
  EXPECT_EQ(general.substr(0, 2), "20");
  EXPECT_TRUE(d["categoryName"].isNull());
  // The response lists the variant sized 40 before the one sized 42.
  EXPECT_EQ(json::marshal(d["axes"]), R"(["color","size","color"])");
  EXPECT_EQ(d["shortCode"].asString().size(), 5u);
  ASSERT_EQ(d["variants"].asArray().size(), 2u);
  EXPECT_EQ(d["variants"][0]["name"].asString(), "Кеды Бег 40 синий");
  EXPECT_EQ(d["variants"][1]["name"].asString(), "Кеды Бег 42");
  EXPECT_EQ(s.scalar("SELECT name FROM product_models WHERE id = '" + id + "'"), "Кеды  Бег");
  // The +05:00 offset is converted, so 10:00 local is stored as 05:00.
  EXPECT_EQ(s.scalar("SELECT ntin_assigned_at FROM product_models WHERE id = '" + id + "'"), "2024-03-01 05:00:00.000");
  // An unparsable priceIn becomes 0, the hex colour is lower-cased, qtyMin 5.9 is truncated to 5,
  // and a zero wholesale price is stored as NULL.
  EXPECT_EQ(s.scalar("SELECT size || '|' || color_hex || '|' || price_in || '|' || price_out || '|' || qty || '|' || "
                     "qty_min || '|' || COALESCE(price_wholesale, 'NULL') FROM products WHERE barcode = '4870000000011'"),
            "42|#aabbcc|0|1500.5|3|5|NULL");
  // A hex colour without "#" is dropped, and negative qty and qtyMin become 0. The margin is (1500
  // − 1000) / 1000 × 100 = 50.
  EXPECT_EQ(s.scalar("SELECT COALESCE(color_hex, 'NULL') || '|' || qty || '|' || qty_min || '|' || margin_percent FROM "
                     "products WHERE barcode = '4870000000028'"),
            "NULL|0|0|50");
  // Only the variant with positive stock gets a stock move: one move of +3 with reason "model",
  // tied to the model id.
  EXPECT_EQ(s.scalar("SELECT COUNT(*) || ' ' || CAST(SUM(delta) AS INTEGER) || ' ' || MIN(reason) || ' ' || "
                     "MIN(doc_id) FROM stock_moves"),
            "1 3 model " + id);
}

TEST(ModelWrites, RefusalsAndHandOvers) {
  Shop s;
  s.product(rid("p", 1), {{"name", "Занят"}, {"barcode", "111"}});
  struct {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {R"({"name":"  ","variants":[{"barcode":"1"}]})", 400, "Укажите название модели"},
      {R"({"name":"М"})", 400, "Добавьте хотя бы один вариант (размер или цвет)"},
      {R"({"name":"М","variants":[]})", 400, "Добавьте хотя бы один вариант (размер или цвет)"},
      {R"({"name":"М","barcode":"111","variants":[{"barcode":"2"}]})", 400, "Штрихкод 111 уже занят товаром «Занят»"},
      {R"({"name":"М","variants":[{"barcode":"111"}]})", 400, "Штрихкод 111 уже занят товаром «Занят»"},
      {R"({"name":"М","variants":[{"size":"S"}]})", 400, "У варианта «S» не заполнен штрихкод"},
      {R"({"name":"М","variants":[{"barcode":"5","instagramUrl":"https://example.com/x"}]})", 400,
       "Ссылка на пост Instagram должна быть вида https://www.instagram.com/p/… или /reel/…"},
      {R"({"name":"М","variants":[1]})", 299, nullptr},
      {R"({"name":"М","variants":[{"barcode":1.5}]})", 299, nullptr},
      {R"({"name":"М","variants":[{"barcode":"6","colorHex":["#aabbcc"]}]})", 299, nullptr},
      {R"({"name":"М","ntinAssignedAt":"01.03.2024","variants":[{"barcode":"7"}]})", 299, nullptr},
      {R"({"name":"М","variants":[{"barcode":"8","qtyMin":3000000000}]})", 299, nullptr},
  };
  for (const auto& c : cases) {
    // The trailing-slash path reaches the same create handler.
    auto a = s.call("POST", "/api/product-models/", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    if (c.message) EXPECT_EQ(a.v["message"].asString(), c.message) << c.body;
  }
  // No refused or odd body may leave a model row behind.
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM product_models"), "0");
  EXPECT_EQ(s.call("POST", "/api/product-models", R"({"name":"М","variants":[{"barcode":"9"}]})", "viewer").status, 403);

  // The link hosts are one setting.
  catalog::setLinkHosts({"insta.test", "shop.test"});
  auto a = s.call("POST", "/api/product-models",
                  R"({"name":"Л","variants":[{"barcode":"10","instagramUrl":"https://www.insta.test/reel/AbC_12-x/?igsh=1",
                      "varadUrl":"https://shop.test/shop/p/kedy-42.5_%20x/"}]})");
  EXPECT_EQ(a.status, 201) << a.body;
  a = s.call("POST", "/api/product-models", R"({"name":"Л2","variants":[{"barcode":"11","varadUrl":"https://evil.test/shop/p/x"}]})");
  EXPECT_EQ(a.v["message"].asString(), "Ссылка на товар Varad должна быть вида https://shop.test/shop/p/…");
  catalog::setLinkHosts({});
}

TEST(ModelWrites, UpdateAndDeactivate) {
  Shop s;
  auto a = s.call("POST", "/api/product-models",
                  R"({"name":"Худи","barcode":"2999","variants":[{"size":"S","barcode":"s1","qty":2},{"size":"M","barcode":"m1"}]})");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.v["data"]["id"].asString();
  // The response orders variants "M" before "S", so index 1 is the S variant.
  const std::string vS = a.v["data"]["variants"][1]["id"].asString();  // "M" before "S"
  const std::string vM = a.v["data"]["variants"][0]["id"].asString();
  const std::string path = "/api/product-models/" + id;

  EXPECT_EQ(s.call("PUT", path, R"({"variants":[]})").v["message"].asString(),
            "У модели должен остаться хотя бы один вариант");
  // Leaving out the variant with stock: refused unless forced.
  a = s.call("PUT", path, R"({"variants":[{"id":")" + vM + R"(","size":"M","barcode":"m1"}]})");
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(a.v["message"].asString(),
            "У 1 вариантов остаток 2 шт (S — 2 шт) — подтвердите отключение или сначала спишите остаток");
  EXPECT_EQ(a.v["errors"]["variants"][0]["id"].asString(), vS);
  // The general code may not be one of the model's own variants' codes.
  a = s.call("PUT", path, R"({"barcode":"m1"})");
  EXPECT_EQ(a.v["message"].asString(), "Штрихкод m1 уже занят товаром «Худи M»");
  // No variants list: every active variant kept, renamed after the model.
  a = s.call("PUT", path, R"({"name":"Худи тёплое"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Модель сохранена");
  EXPECT_EQ(a.v["data"]["variants"][0]["name"].asString(), "Худи тёплое M");
  EXPECT_EQ(s.scalar("SELECT barcode FROM product_models WHERE id = '" + id + "'"), "2999");
  // Forced: S goes, a new L comes; an id of another model is a new variant.
  a = s.call("PUT", path + "?force=true",
             R"({"variants":[{"id":")" + vM + R"(","size":"M","barcode":"m1"},{"id":"zzzzzzzzzzzzzzzzzzzzzz","size":"L","barcode":"l1"}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["variants"].asArray().size(), 2u);
  EXPECT_EQ(s.scalar("SELECT is_active || ' ' || qty FROM products WHERE id = '" + vS + "'"), "0 2");

  // Deactivate: the remaining stock blocks unless forced.
  s.st.db.exec(cattest::bg(), "UPDATE products SET qty = 4 WHERE id = ?", vM);
  a = s.call("DELETE", path);
  EXPECT_EQ(a.status, 409) << a.body;
  // Only a JSON boolean true forces; the string "true" is still refused with 409.
  a = s.call("DELETE", path, R"({"force":"true"})");
  EXPECT_EQ(a.status, 409) << "the text \"true\" does not force";
  a = s.call("DELETE", path, R"({"force":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"data\":null,\"message\":\"Модель убрана из списка\",\"success\":true}\n");
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM products WHERE model_id = '" + id + "' AND is_active = 1"), "0");
  // Deactivation leaves quantities as they are.
  EXPECT_EQ(s.scalar("SELECT qty FROM products WHERE id = '" + vM + "'"), "4");
  // A repeat delete of an already deactivated model still succeeds; force can also come from the
  // query string.
  EXPECT_EQ(s.call("DELETE", path + "?force=true").status, 200);  // again
  EXPECT_EQ(s.call("DELETE", "/api/product-models/" + rid("m", 9)).status, 404);
  EXPECT_EQ(s.call("PUT", "/api/product-models/" + rid("m", 9), "{}").status, 404);
}

TEST(ModelWrites, SevenVariantsWithStock) {
  Shop s;
  s.model(rid("m", 1), {{"name", "Носки"}});
  for (int i = 1; i <= 7; ++i) {
    std::vector<zktest::Col> cols{{"model_id", rid("m", 1)}, {"qty", i}, {"name", "Носки " + std::to_string(i)}};
    // Variant 3 has no size, so the message labels it by its name.
    if (i != 3) cols.push_back({"size", std::to_string(35 + i)});
    s.product(rid("v", i), cols);
  }
  auto a = s.call("DELETE", "/api/product-models/" + rid("m", 1));
  EXPECT_EQ(a.status, 409);
  // The total is 1 + … + 7 = 28. Only the first five variants are named before "и др.", but the
  // errors list carries all seven.
  EXPECT_EQ(a.v["message"].asString(),
            "У 7 вариантов остаток 28 шт (36 — 1 шт, 37 — 2 шт, Носки 3 — 3 шт, 39 — 4 шт, 40 — 5 шт и др.) — "
            "подтвердите отключение или сначала спишите остаток");
  EXPECT_EQ(a.v["errors"]["variants"].asArray().size(), 7u);
}

TEST(ModelWrites, TwoCreatesWithOneGeneralCode) {
  Shop s;
  std::vector<Shop::Answer> answers(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&, i] {
      // Both threads send the same general barcode with different variant codes, so only the
      // general code can collide.
      answers[i] = s.call("POST", "/api/product-models",
                          R"({"name":"Одна","barcode":"2900000000001","variants":[{"barcode":"v)" + std::to_string(i) +
                              R"("}]})");
    });
  for (auto& t : ts) t.join();
  std::vector<int> st{answers[0].status, answers[1].status};
  // The statuses are sorted because either thread may win. Exactly one create succeeds and one
  // model row exists.
  std::sort(st.begin(), st.end());
  EXPECT_EQ(st, (std::vector<int>{201, 400})) << answers[0].body << answers[1].body;
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM product_models"), "1");
}

}  // namespace

// A product split into a model and a model merged back, through the real
// service: the balance check, the stock moves, the codes, the national
// catalogue columns the product keeps, and two splits of one product at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "catalog/core/owns.h"
#include "catalog/models/modelsplit.h"
#include "catalog_models/shop.h"

namespace {

using mdtest::rid;
using mdtest::Shop;

// psrc1 padded by rid with zeros to 20 characters.
const std::string kProduct = rid("psrc", 1);

std::string splitPath(const std::string& id = kProduct) { return "/api/product-models/from-product/" + id; }

// A single product with stock 10, a code, a brand, a wholesale price and a
// registered national-catalogue code.
void source(Shop& s) {
  // The product's own code is also stored as an extra code, so the tests can see what a split does
  // to extra codes.
  s.product(kProduct, {{"name", "Футболка"}, {"barcode", "4870000000011"}, {"brand", "Марка"}, {"qty", 10},
                       {"price_wholesale", 700}, {"qty_min", 2}, {"gtin", "04870000000011"}, {"ntin", "NT0001"},
                       {"xtin", "XT0001"}, {"nkt_status", "registered"}, {"nkt_request_id", "req-1"}});
  s.st.db.exec(cattest::bg(), "INSERT INTO product_barcodes (id, product_id, barcode) VALUES ('pbold', ?, '4870000000011')",
               kProduct);
}

std::string variants(const std::string& first, const std::string& rest) {
  return R"({"variants":[{"id":")" + kProduct + R"(","size":"S",)" + first + "}," + rest + "]";
}

}  // namespace

// Only POST to from-product/<id> and to <id>/merge is claimed. A short id, a trailing slash, an id
// with a prefix, the split sub-path and PUT are not.
TEST(ModelSplit, PredicateShapes) {
  const std::string id = rid("x", 1);
  struct Case {
    std::string method, path;
    bool want;
  } cases[] = {
      {"POST", "/api/product-models/from-product/" + id, true},
      {"POST", "/api/product-models/" + id + "/merge", true},
      {"POST", "/api/product-models/" + id + "/split", false},
      {"POST", "/api/product-models/from-product/short", false},
      {"POST", "/api/product-models/from-product/" + id + "/", false},
      {"POST", "/api/product-models/Bad" + id + "/merge", false},
      {"PUT", "/api/product-models/" + id + "/merge", false},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(catalog::OwnsModelWrite(r), c.want) << c.method << " " << c.path;
  }
}

// The shares 4 + 5 = 9 do not match the stock of 10, so without force the answer is 409 with both
// sums and nothing is written.
TEST(ModelSplit, BalanceForceAndTheProductKeepsItsCodes) {
  Shop s;
  source(s);
  const std::string body = R"({"name":"Футболка базовая","variants":[{"id":")" + kProduct +
                           R"(","size":"S","barcode":"4870000000011","qty":4,"priceOut":1500},
                               {"size":"M","barcode":"4870000000028","gtin":"04870000000028","qty":5,"priceIn":900}]})";
  auto a = s.call("POST", splitPath(), body);
  ASSERT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(json::marshal(a.v["errors"]), R"({"productQty":10,"totalQty":9})");
  EXPECT_EQ(a.v["message"].asString(),
            "Остаток исходного товара 10 шт, по вариантам разложено 9 шт — суммы должны сойтись. Поправьте остатки "
            "или подтвердите расхождение.");
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM product_models"), "0");
  // A viewer is refused even with the same body.
  EXPECT_EQ(s.call("POST", splitPath(), body, "viewer").status, 403);

  // force accepts the mismatch and the split goes through.
  a = s.call("POST", splitPath() + "?force=true", body);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Товар разделён на модель");
  // The source row becomes the S variant: renamed to the model name plus its size and holding its
  // share of 4.
  const std::string model = a.v["data"]["id"].asString();
  ASSERT_EQ(a.v["data"]["variants"].asArray().size(), 2u);
  // The model took the product's code as its general code; the source row
  // got a fresh internal code and lost the old extra code.
  EXPECT_EQ(s.scalar("SELECT barcode || '|' || brand || '|' || ntin FROM product_models WHERE id = '" + model + "'"),
            "4870000000011|Марка|NT0001");
  const std::string own = s.scalar("SELECT barcode FROM products WHERE id = '" + kProduct + "'");
  EXPECT_EQ(own.substr(0, 2), "20");
  EXPECT_EQ(own.size(), 13u);
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM product_barcodes WHERE product_id = '" + kProduct + "'"), "0");
  // The product stays registered in the national catalogue.
  EXPECT_EQ(s.scalar("SELECT name || '|' || model_id || '|' || qty || '|' || ntin || '|' || xtin || '|' || nkt_status "
                     "|| '|' || nkt_request_id || '|' || gtin || '|' || price_wholesale || '|' || qty_min FROM products "
                     "WHERE id = '" + kProduct + "'"),
            "Футболка базовая S|" + model + "|4|NT0001|XT0001|registered|req-1|04870000000011|700|2");
  // The new M variant takes its own gtin and priceIn but inherits the source's wholesale price and
  // brand.
  EXPECT_EQ(s.scalar("SELECT gtin || '|' || qty || '|' || price_in || '|' || price_wholesale || '|' || brand FROM "
                     "products WHERE barcode = '4870000000028'"),
            "04870000000028|5|900|700|Марка");
  // Stock moves under the model reason, in seq order: the source drops from 10 to its share of 4
  // (-6), and the new variant gains its 5.
  EXPECT_EQ(s.scalar("SELECT GROUP_CONCAT(delta, ',') FROM (SELECT delta FROM stock_moves WHERE reason = 'model' AND "
                     "doc_id = '" + model + "' ORDER BY seq)"),
            "-6,5");
}

// Each refusal leaves the store as it was. The cases cover a missing, archived or already grouped
// product; an empty matrix; a matrix that does not name the source exactly once (not at all,
// twice, or beside an unknown id); taken codes; a variant code equal to the product's code, which
// the model takes as its general code by default; a blank name; and a taken model code.
TEST(ModelSplit, RefusalsSharesAndHeaderCopies) {
  Shop s;
  source(s);
  s.product(rid("poff", 1), {{"is_active", 0}});
  s.model(rid("m", 1), {});
  s.product(rid("pin", 1), {{"model_id", rid("m", 1)}});
  s.product(rid("pbusy", 1), {{"name", "Занят"}, {"barcode", "999"}});
  const std::string v = R"({"id":")" + kProduct + R"(","size":"S","barcode":"4870000000011","qty":10})";
  struct Case {
    std::string path, body;
    int status;
    const char* message;
  } cases[] = {
      {splitPath(rid("pnone", 1)), "{}", 404, "Товар не найден"},
      {splitPath(rid("poff", 1)), "{}", 400, "Товар в архиве — сначала верните его из архива"},
      {splitPath(rid("pin", 1)), "{}", 400, "Товар уже входит в модель — разделить можно только одиночную карточку"},
      {splitPath(), R"({"variants":[]})", 400, "Добавьте хотя бы один вариант (размер или цвет)"},
      {splitPath(), R"({"variants":[{"size":"S","barcode":"1"}]})", 400,
       "Ровно один вариант должен быть исходной карточкой товара"},
      {splitPath(), R"({"variants":[)" + v + "," + v + "]}", 400, "Ровно один вариант должен быть исходной карточкой товара"},
      {splitPath(), R"({"variants":[)" + v + R"(,{"id":"other0000000000000000","barcode":"2"}]})", 400,
       "Ровно один вариант должен быть исходной карточкой товара"},
      {splitPath(), R"({"variants":[)" + v + R"(,{"size":"M","barcode":"999","qty":0}]})", 400,
       "Штрихкод 999 уже занят товаром «Занят»"},
      {splitPath(), R"({"variants":[{"id":")" + kProduct + R"(","size":"S","barcode":"7","qty":10},{"size":"M","barcode":"4870000000011"}]})",
       400, "Штрихкод 4870000000011 — генеральный код модели, у варианта должен быть свой"},
      {splitPath(), R"({"name":"  ","barcode":"555","variants":[)" + v + "]}", 400, "Укажите название модели"},
      {splitPath(), R"({"barcode":"999","variants":[)" + v + "]}", 400, "Штрихкод 999 уже занят товаром «Занят»"},
      {splitPath(), R"({"variants":[1]})", 299, nullptr},
      {splitPath(), R"({"variants":[{"id":")" + kProduct + R"(","barcode":"4870000000011","qty":3000000000}]})", 299, nullptr},
      {splitPath(), R"({"name":["x"],"variants":[)" + v + "]}", 299, nullptr},
      {splitPath(), R"({"variants":[{"id":")" + kProduct + R"(","barcode":"4870000000011","qty":10,"qtyMin":{}}]})", 299, nullptr},
  };
  // The malformed-type cases (a number as a variant, a qty of 3000000000, an array as name, an
  // object as qtyMin) get 299 and have no message to compare.
  for (const auto& c : cases) {
    auto a = s.call("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    if (c.message) EXPECT_EQ(a.v["message"].asString(), c.message) << c.body;
  }
  // The single model is the fixture's m1, so no refused case wrote one.
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM product_models"), "1");

  // Shares 2.9, -1 and "abc" count 2, -1 and 0; barcode null: no general
  // code and the product's own code stays; brand null clears the brand.
  auto a = s.call("POST", splitPath(),
                  R"({"barcode":null,"brand":null,"force":true,"variants":[{"id":")" + kProduct +
                      R"(","size":"S","barcode":"4870000000011","qty":2.9,"gtin":"1111"},
                          {"size":"M","barcode":"12","qty":-1},{"size":"L","barcode":"13","qty":"abc"}]})");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string model = a.v["data"]["id"].asString();
  EXPECT_EQ(s.scalar("SELECT COALESCE(barcode, 'NULL') || '|' || COALESCE(brand, 'NULL') FROM product_models WHERE id = '" +
                     model + "'"),
            "NULL|NULL");
  // The source keeps its GTIN although the request sent 1111, and the null brand clears the
  // product's brand too.
  EXPECT_EQ(s.scalar("SELECT barcode || '|' || qty || '|' || gtin || '|' || COALESCE(brand, 'NULL') FROM products WHERE id = '" +
                     kProduct + "'"),
            "4870000000011|2|04870000000011|NULL");
  EXPECT_EQ(s.scalar("SELECT GROUP_CONCAT(barcode || ':' || qty, ',') FROM (SELECT barcode, qty FROM products WHERE "
                     "model_id = '" + model + "' ORDER BY barcode)"),
            "12:-1,13:0,4870000000011:2");
  // With no general code, the source's code and its extra code both stay in place.
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM product_barcodes WHERE product_id = '" + kProduct + "'"), "1");
}

// Two threads split the same product at once. One wins with 201 and the other gets 400, leaving
// one model and the original 10 units (6 + 4) across active products.
TEST(ModelSplit, TwoSplitsOfOneProductAtOnce) {
  Shop s;
  source(s);
  std::vector<std::thread> ts;
  std::vector<int> statuses(2);
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&, i] {
      statuses[i] = s.call("POST", splitPath(),
                           R"({"variants":[{"id":")" + kProduct + R"(","size":"S","barcode":"4870000000011","qty":6},{"size":"M","barcode":"2)" +
                               std::to_string(i) + R"(","qty":4}]})")
                        .status;
    });
  // Join before reading the statuses; each thread writes only its own slot.
  for (auto& t : ts) t.join();
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{201, 400}));
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM product_models"), "1");
  EXPECT_EQ(s.scalar("SELECT SUM(qty) FROM products WHERE is_active = 1"), "10");
}

// Active variants v1 to v3 hold 2, 0 and 5 units, with v1 created first; v4 is inactive with 9
// units. Batches bt1 and bt2 have units left, and bt3 has none.
TEST(ModelMerge, StockBatchesAndCodes) {
  Shop s;
  const std::string m = rid("m", 1);
  s.model(m, {{"name", "Кеды"}, {"barcode", "2000000000015"}, {"gtin", "0460"}});
  s.product(rid("v", 1), {{"model_id", m}, {"size", "40"}, {"barcode", "111"}, {"qty", 2}, {"created_at", "2024-01-01 00:00:00.000"}});
  s.product(rid("v", 2), {{"model_id", m}, {"size", "42"}, {"barcode", "222"}, {"qty", 0}, {"created_at", "2024-01-02 00:00:00.000"}});
  s.product(rid("v", 3), {{"model_id", m}, {"size", "40"}, {"barcode", "111"}, {"qty", 5}, {"created_at", "2024-01-03 00:00:00.000"}});
  s.product(rid("v", 4), {{"model_id", m}, {"size", "44"}, {"is_active", 0}, {"qty", 9}});
  struct Batch {
    const char* id;
    std::string product;
    int left;
  } batches[] = {{"bt1", rid("v", 1), 2}, {"bt2", rid("v", 3), 2}, {"bt3", rid("v", 3), 0}};
  for (const auto& b : batches)
    s.st.db.exec(cattest::bg(),
                 "INSERT INTO product_batches (id, branch_id, product_id, qty_received, qty_remaining, price_in) VALUES "
                 "(?, 'b1', ?, 5, ?, 100)",
                 b.id, b.product, b.left);
  // A viewer is refused, while an editor may merge with an empty body.
  EXPECT_EQ(s.call("POST", "/api/product-models/" + m + "/merge", "{}", "viewer").status, 403);
  auto a = s.call("POST", "/api/product-models/" + m + "/merge", "", "editor");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Виды убраны — товар снова один");
  // v1, the earliest created, survives with 2 + 0 + 5 = 7 units; the inactive v4's 9 are not
  // added. The variant codes 111 (held twice) and 222 each become one extra code.
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"extraCodes":["111","222"],"productId":")" + rid("v", 1) + R"(","qty":7})");
  // The survivor takes the model's general code, name and GTIN, its sizes are joined as 40, 42,
  // and it has no color.
  EXPECT_EQ(s.scalar("SELECT COALESCE(model_id, 'NULL') || '|' || barcode || '|' || name || '|' || size || '|' || "
                     "COALESCE(color, 'NULL') || '|' || gtin || '|' || qty FROM products WHERE id = '" + rid("v", 1) + "'"),
            "NULL|2000000000015|Кеды|40, 42|NULL|0460|7");
  EXPECT_EQ(s.scalar("SELECT GROUP_CONCAT(barcode || ':' || type, ',') FROM (SELECT barcode, type FROM product_barcodes "
                     "ORDER BY barcode)"),
            "111:ean13,222:ean13");
  // All three batches move to the survivor, the empty bt3 included.
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM product_batches WHERE product_id = '" + rid("v", 1) + "'"), "3");
  // Only v3's 5 units move; v2 had none and gets no move.
  EXPECT_EQ(s.scalar("SELECT GROUP_CONCAT(product_id || ':' || delta, ',') FROM (SELECT product_id, delta FROM stock_moves "
                     "WHERE reason = 'model' ORDER BY seq)"),
            rid("v", 3) + ":-5," + rid("v", 1) + ":5");
  // The model is deactivated and loses its code, and the absorbed variants lose theirs.
  EXPECT_EQ(s.scalar("SELECT is_active || '|' || COALESCE(barcode, 'NULL') FROM product_models"), "0|NULL");
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM products WHERE model_id = '" + m + "' AND is_active = 1"), "0");
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM products WHERE barcode IS NULL AND id IN ('" + rid("v", 2) + "', '" +
                     rid("v", 3) + "')"),
            "2");

  // Merged models are gone; one without active variants has none to merge.
  a = s.call("POST", "/api/product-models/" + m + "/merge", "{}");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.v["message"].asString(), "Модель не найдена");
  s.model(rid("m", 2), {});
  a = s.call("POST", "/api/product-models/" + rid("m", 2) + "/merge", "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.v["message"].asString(), "У модели нет видов");

  // No general code and an empty survivor code: no main code, every other
  // code becomes an extra one.
  s.model(rid("m", 3), {{"name", "Шарф"}});
  s.product(rid("w", 1), {{"model_id", rid("m", 3)}, {"created_at", "2024-01-01 00:00:00.000"}});
  s.product(rid("w", 2), {{"model_id", rid("m", 3)}, {"barcode", "333"}, {"color", "red"}, {"created_at", "2024-01-02 00:00:00.000"}});
  a = s.call("POST", "/api/product-models/" + rid("m", 3) + "/merge");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]["extraCodes"]), R"(["333"])");
  EXPECT_EQ(s.scalar("SELECT COALESCE(barcode, 'NULL') || '|' || COALESCE(size, 'NULL') || '|' || color FROM products WHERE id = '" +
                     rid("w", 1) + "'"),
            "NULL|NULL|red");
}

// The product card and the code lookup over real HTTP.
#include "catalog/product/productone.h"
#include "catalog_product/world.h"

using cptest::Answer;
using cptest::pid;
using cptest::world;

namespace {

std::string escape(const std::string& s) { return net::pathEscape(s); }

}  // namespace

TEST(ProductCard, CompletedWithRelatedData) {
  auto a = world().get("/api/products/" + pid(1));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.json["success"].asBool());
  const json::Value& p = a.json["data"];
  EXPECT_EQ(p["name"].asString(), "Молоко 1л");
  EXPECT_EQ(p["priceOut"].asDouble(), 150);
  EXPECT_EQ(p["qty"].asInt(), 10);
  EXPECT_FALSE(p["isKit"].asBool(true));
  EXPECT_EQ(p["category"]["id"].asString(), cptest::kCategory);
  EXPECT_EQ(json::marshal(p["supplier"]),
            "{\"country\":\"KZ\",\"id\":\"cdist000000000000000001\",\"kind\":\"distributor\",\"name\":\"Поставщик\"}");
  EXPECT_EQ(json::marshal(p["barcodesList"]), "[\"2000000000022\"]");
  EXPECT_EQ(json::marshal(p["barcodesFull"]),
            "[{\"barcode\":\"2000000000022\",\"id\":\"cbc03\",\"isPrimary\":true,\"type\":\"ean13\"}]");
  EXPECT_EQ(p["barcodes"][0]["productId"].asString(), pid(1));
  ASSERT_EQ(p["photos"].size(), 2u);
  EXPECT_EQ(p["photos"][0]["url"].asString(), "/p/a.jpg");
  EXPECT_EQ(p["photos"][1]["url"].asString(), "/p/b.jpg");
  EXPECT_EQ(json::marshal(p["kitItems"]), "[]");
}

TEST(ProductCard, KitStockAndPriceFromItsComponents) {
  // Components holding 7 and 10, the kit needing 2 and 3 of them: 3 kits.
  auto a = world().get("/api/products/" + pid(8));
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& k = a.json["data"];
  EXPECT_EQ(k["qty"].asInt(), 3);
  EXPECT_DOUBLE_EQ(k["priceOut"].asDouble(), 2 * 500 + 3 * 1499.5);
  EXPECT_EQ(json::marshal(k["kitItems"]),
            "[{\"barcode\":\"4870000000066\",\"color\":null,\"isActive\":true,\"name\":\"Шоколад\",\"priceOut\":500,"
            "\"productId\":\"" + pid(6) + "\",\"qty\":2,\"size\":null,\"stock\":7},"
            "{\"barcode\":\"4870000000073\",\"color\":null,\"isActive\":true,\"name\":\"Чай\",\"priceOut\":1499.5,"
            "\"productId\":\"" + pid(7) + "\",\"qty\":3,\"size\":null,\"stock\":10}]");
}

TEST(ProductCard, InactiveAnsweredOtherBranchNot) {
  auto inactive = world().get("/api/products/" + pid(9));
  ASSERT_EQ(inactive.status, 200) << inactive.body;
  EXPECT_FALSE(inactive.json["data"]["isActive"].asBool(true));

  auto other = world().get("/api/products/cq01000000000000000000");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "{\"message\":\"Товар не найден\",\"success\":false}\n");
}

TEST(ProductCode, FindsOneProductOrExplainsWhy) {
  struct Case {
    std::string code;
    int status;
    std::string product;  // the product answered (200)
  } cases[] = {
      {"4870000000011", 200, pid(1)},   // own barcode (the other branch's product is not seen)
      {"04870000000011", 200, pid(1)},  // gtin
      {"2000000000015", 200, pid(2)},   // extra barcode
      {"XT0000000002", 200, pid(2)},    // temporary xtin
      {"10001", 200, pid(1)},           // short code of five digits
      {" ab2c ", 200, pid(2)},          // four-character short code, trimmed and upper-cased
      {"4600000000001", 200, pid(21)},  // own codes before an extra barcode, then the smaller id
      {"4870000000103", 404, ""},       // the inactive product's code
      {"999999999", 404, ""},
      {"AB1C", 404, ""},                // no short code: the digit 1
  };
  for (const auto& c : cases) {
    auto a = world().get("/api/products/barcode/" + escape(c.code));
    ASSERT_EQ(a.status, c.status) << "[" << c.code << "] " << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.json["data"]["id"].asString(), c.product) << c.code;
      EXPECT_TRUE(a.json["data"].get("photos") == nullptr) << c.code;
    } else {
      EXPECT_EQ(a.body, "{\"message\":\"Товар с таким кодом не найден\",\"success\":false}\n") << c.code;
    }
  }
}

TEST(ProductCode, ModelCodeAsksForASize) {
  auto a = world().get("/api/products/barcode/4870000000999");
  ASSERT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(a.body,
            "{\"errors\":{\"code\":\"model\",\"model\":{\"axes\":[\"size\",\"color\"],\"barcode\":\"4870000000999\","
            "\"modelId\":\"cmodel00000000000000001\",\"name\":\"Кроссовки Бег\"}},"
            "\"message\":\"Код 4870000000999 — общий для модели «Кроссовки Бег». Выберите размер и цвет.\","
            "\"success\":false}\n");
  // A national code that only the variants of one model share: the model answer.
  auto n = world().get("/api/products/barcode/0300000000016");
  ASSERT_EQ(n.status, 409) << n.body;
  EXPECT_EQ(n.json["errors"]["code"].asString(), "model");
  EXPECT_EQ(n.json["message"].asString(), "Код 0300000000016 — общий для модели «Кроссовки Бег». Выберите размер и цвет.");
}

TEST(ProductCode, SharedNationalCodeIsAmbiguous) {
  auto a = world().get("/api/products/barcode/0200000000017");
  ASSERT_EQ(a.status, 409) << a.body;
  EXPECT_FALSE(a.json["success"].asBool(true));
  EXPECT_EQ(a.json["message"].asString(), "Код 0200000000017 — национальный, он у 3 товаров. Выберите нужный.");
  EXPECT_EQ(a.json["errors"]["code"].asString(), "ambiguous");
  const auto& items = a.json["errors"]["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(cptest::idsOf(items), (std::vector<std::string>{pid(3), pid(4), pid(5)}));
  EXPECT_TRUE(items[0].get("barcodesFull") != nullptr);  // completed like a found product
}

TEST(ProductCode, ModelShortCodeListsItsSizes) {
  auto a = world().get("/api/products/barcode/krs7");
  ASSERT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(a.json["message"].asString(), "Код KRS7 — модель «Кроссовки Бег». Выберите размер.");
  EXPECT_EQ(a.json["errors"]["code"].asString(), "ambiguous");
  EXPECT_EQ(cptest::idsOf(a.json["errors"]["items"]), (std::vector<std::string>{pid(10), pid(11)}));
}

TEST(ProductCode, ShortCodeShapes) {
  struct Case {
    const char* text;
    bool shortCode;
  } cases[] = {
      {"12345", true},  {"123456", true}, {" 0000 ", false}, {"1234567", false}, {"2345", true},
      {"2301", false},  {"ab2c", true},   {" AB2C\t", true}, {"AB1C", false},    {"ABIO", false},
      {"ABCDE", false}, {"abc", false},   {"", false},       {"１２３４５", false},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::isShortCode(c.text), c.shortCode) << "[" << c.text << "]";
}

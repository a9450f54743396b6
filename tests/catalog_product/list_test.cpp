// The product list over real HTTP: paging, every filter, search, totals,
// movement and model rows.
#include <algorithm>

#include "catalog_product/world.h"

using cptest::Answer;
using cptest::idsOf;
using cptest::pid;
using cptest::world;

namespace {

// The active products of the branch that are no model variant, newest first.
const std::vector<int> kBase = {22, 21, 20, 8, 7, 6, 5, 4, 3, 2, 1};

std::vector<std::string> ids(std::initializer_list<int> ns) {
  std::vector<std::string> out;
  for (int n : ns) out.push_back(pid(n));
  return out;
}
std::vector<std::string> ids(const std::vector<int>& ns) {
  std::vector<std::string> out;
  for (int n : ns) out.push_back(pid(n));
  return out;
}

std::vector<int> baseWithout(std::initializer_list<int> drop) {
  std::vector<int> out;
  for (int n : kBase)
    if (std::find(drop.begin(), drop.end(), n) == drop.end()) out.push_back(n);
  return out;
}

const json::Value& data(const Answer& a) { return a.json["data"]; }

}  // namespace

TEST(ProductList, DefaultsNewestFirst) {
  auto a = world().get("/api/products");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.json["success"].asBool());
  EXPECT_EQ(a.json["message"].asString(), "OK");
  EXPECT_EQ(data(a)["page"].asInt(), 1);
  EXPECT_EQ(data(a)["limit"].asInt(), 50);
  EXPECT_EQ(data(a)["lowThreshold"].asDouble(), 3);
  EXPECT_TRUE(data(a)["summary"].isNull());
  EXPECT_EQ(data(a)["total"].asInt(), static_cast<int64_t>(kBase.size()));
  EXPECT_EQ(idsOf(data(a)["items"]), ids(kBase));
  // The answer's keys, as the map encoding writes them.
  EXPECT_EQ(a.body.rfind("{\"data\":{\"items\":[", 0), 0u);
  EXPECT_NE(a.body.find("],\"limit\":50,\"lowThreshold\":3,\"page\":1,\"summary\":null,\"total\":11},"),
            std::string::npos);
  // The trailing slash form is the same list.
  EXPECT_EQ(world().get("/api/products/").body, a.body);
}

TEST(ProductList, PagingAndCaps) {
  struct Case {
    const char* query;
    int64_t page, limit;
    std::vector<int> items;
  } cases[] = {
      {"limit=5000", 1, 2000, kBase},
      {"page=0&limit=3", 1, 3, {22, 21, 20}},
      {"page=2&limit=3", 2, 3, {8, 7, 6}},
      {"page=01&limit=", 1, 50, kBase},
      {"page=&limit=0", 1, 0, {}},
      {"page=9&limit=3", 9, 3, {}},
  };
  for (const auto& c : cases) {
    auto a = world().get(std::string("/api/products?") + c.query);
    ASSERT_EQ(a.status, 200) << c.query << a.body;
    EXPECT_EQ(data(a)["page"].asInt(), c.page) << c.query;
    EXPECT_EQ(data(a)["limit"].asInt(), c.limit) << c.query;
    EXPECT_EQ(data(a)["total"].asInt(), static_cast<int64_t>(kBase.size())) << c.query;
    EXPECT_EQ(idsOf(data(a)["items"]), ids(c.items)) << c.query;
  }
}

TEST(ProductList, EveryFilter) {
  struct Case {
    std::string query;
    std::vector<int> items;
  } cases[] = {
      {"active=", {9}},
      {"active=false", {9}},
      {"active=true", kBase},
      {"categoryId=" + std::string(cptest::kCategory), {1}},
      {"categoryId=none", baseWithout({1})},
      {"collectionId=none", baseWithout({1})},
      {"collectionId=x", kBase},
      {"productTypeKey=milk", {1}},
      {"supplierId=" + std::string(cptest::kSupplier), {1}},
      {"ids=" + pid(3) + ",%20" + pid(2) + ",," + pid(10), {3, 2}},
      {"ids=" + pid(3) + "&variants=all&ids2=" + pid(10), {3}},
      {"needsNkt=true", {22, 21, 20, 8, 7, 6, 2}},
      {"withNkt=true", {5, 4, 3}},
      {"xtin=true", {2}},
      {"nktSent=true", {1}},
      {"nktSent=false", {22, 21, 20, 8, 7, 6, 2}},
      {"inStock=true", {7, 6, 4, 3, 1}},
      {"inStock=false", {22, 21, 20, 8, 5, 2}},
      {"lowStock=true", {4, 3}},
      {"lowStock=true&ids=" + pid(1), {4, 3}},
      {"variants=all", {22, 21, 20, 11, 10, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"variants=all&lowStock=true", {11, 4, 3}},
      // the collection condition takes the category's place in the list's own set
      {"categoryId=" + std::string(cptest::kCategory) + "&collectionId=none", baseWithout({1})},
      {"withNkt=TRUE", kBase},
  };
  for (const auto& c : cases) {
    auto a = world().get("/api/products?" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << a.body;
    EXPECT_EQ(idsOf(data(a)["items"]), ids(c.items)) << c.query;
    EXPECT_EQ(data(a)["total"].asInt(), static_cast<int64_t>(c.items.size())) << c.query;
  }
}

TEST(ProductList, CommasOnlyMatchNothing) {
  auto a = world().get("/api/products?ids=,,,");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(data(a)["total"].asInt(), 0);
  EXPECT_EQ(data(a)["items"].size(), 0u);
}

TEST(ProductList, SearchByDigitsAndByWords) {
  struct Case {
    const char* search;
    std::vector<int> items;
  } cases[] = {
      {"48700000000", {7, 6, 2, 1}},  // barcode prefix (the inactive 09 is left out)
      {"0487", {1}},                  // gtin prefix
      {"2000000000015", {2}},         // an extra barcode
      {"1000", {1}},                  // short code prefix
      {"020000", {5, 4, 3}},          // national code prefix
      {"XT00", {2}},                  // xtin prefix
      {"сок", {5, 4, 3}},             // one word: the name, any case
      {"сок%20%20яблочный", {3}},     // two words, both in name or brand
      {"+%09сок+яблочный%C2%A0", {3}},
      {"сок%20яблоня", {5}},          // one word in the name, one in the brand
      {"яблон", {5}},                 // the brand
      {"ab2c", {2}},                  // a short code, upper-cased
      {"кроссовки", {}},              // variants stay out
  };
  for (const auto& c : cases) {
    auto a = world().get(std::string("/api/products?search=") + c.search);
    ASSERT_EQ(a.status, 200) << c.search << a.body;
    EXPECT_EQ(idsOf(data(a)["items"]), ids(c.items)) << c.search;
  }
}

TEST(ProductList, OverlongSearchesAreRefusedBeforeAnyQuery) {
  auto repeat = [](const std::string& piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  const std::string letter = "%D1%8F";  // one two-byte letter
  struct Case {
    std::string search;
    int status;
  } cases[] = {
      {repeat("a", 200), 200},                     // 200 characters
      {repeat("a", 201), 400},                     // 201
      {repeat(letter, 200), 200},                  // characters, not bytes
      {repeat(letter, 201), 400},
      {repeat("%D0%BA+", 20), 200},                // 20 words
      {repeat("%D0%BA+", 21), 400},                // 21
      {repeat("+", 150) + "сок", 200},             // blanks around are dropped first
      {repeat("a+", 500), 400},                    // the many-word search the engine cannot plan
  };
  for (const auto& c : cases) {
    auto a = world().get("/api/products?withModels=true&search=" + c.search);
    EXPECT_EQ(a.status, c.status) << c.search.size() << " " << a.body.substr(0, 200);
    if (c.status == 400) {
      EXPECT_EQ(json::parse(a.body)["message"].asString(),
                "Слишком длинный текст поиска: не больше 200 символов и 20 слов");
    }
  }
}

TEST(ProductList, RowsCarryTheLoaderDataAndMovement) {
  auto a = world().get("/api/products?ids=" + pid(1) + "," + pid(2) + "," + pid(8));
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& items = data(a)["items"];
  ASSERT_EQ(items.size(), 3u);
  const json::Value& kit = items[0];
  const json::Value& bread = items[1];
  const json::Value& milk = items[2];
  EXPECT_EQ(milk["received"].asDouble(), 12);
  EXPECT_EQ(milk["sold"].asDouble(), 2);  // 3 sold, 1 returned; the open sale does not count
  EXPECT_EQ(bread["received"].asDouble(), 5);
  EXPECT_EQ(bread["sold"].asDouble(), 2);
  EXPECT_EQ(kit["received"].asDouble(), 0);
  EXPECT_EQ(kit["sold"].asDouble(), 0);
  EXPECT_EQ(milk["category"]["name"].asString(), "Напитки");
  EXPECT_EQ(milk["supplier"]["name"].asString(), "Поставщик");
  EXPECT_EQ(milk["barcodesList"][0].asString(), "2000000000022");
  EXPECT_TRUE(milk.get("photos") == nullptr);  // the card alone has photos
  EXPECT_TRUE(bread["category"].isNull());
  EXPECT_EQ(kit["qty"].asInt(), 3);
  // Returns beyond the sales leave sold at 0.
  auto v = world().get("/api/products?variants=all&ids=" + pid(10));
  ASSERT_EQ(v.status, 200) << v.body;
  EXPECT_EQ(data(v)["items"][0]["received"].asDouble(), 6);
  EXPECT_EQ(data(v)["items"][0]["sold"].asDouble(), 0);
}

TEST(ProductList, SummaryFigures) {
  auto a = world().get("/api/products?summary=1&ids=" + pid(1) + "," + pid(2));
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& s = data(a)["summary"];
  struct Want {
    const char* key;
    double value;
  } wants[] = {
      {"count", 2},        {"totalQty", 10},    {"costValue", 1000}, {"saleValue", 1500},
      {"potentialProfit", 500}, {"soldQty", 4}, {"revenue", 390},    {"grossProfit", 130},
      {"netProfit", 73},   {"grossMargin", 33.3}, {"netMargin", 18.8},
  };
  EXPECT_EQ(s.size(), 11u);
  for (const auto& w : wants) EXPECT_DOUBLE_EQ(s[w.key].asDouble(-1), w.value) << w.key;

  // Nothing matched: every figure 0.
  auto none = world().get("/api/products?summary=1&ids=,");
  ASSERT_EQ(none.status, 200) << none.body;
  for (const auto& w : wants) EXPECT_EQ(data(none)["summary"][w.key].asDouble(-1), 0) << w.key;

  // Only "1" asks for the block.
  EXPECT_TRUE(data(world().get("/api/products?summary=true"))["summary"].isNull());
}

TEST(ProductList, ModelRows) {
  auto a = world().get("/api/products?withModels=true&limit=3&page=2");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& items = data(a)["items"];
  ASSERT_EQ(items.size(), 4u);
  const json::Value& m = items[0];
  EXPECT_EQ(m["id"].asString(), std::string("model:") + cptest::kModel);
  EXPECT_EQ(idsOf(json::Value(json::Array(items.asArray().begin() + 1, items.asArray().end()))), ids({8, 7, 6}));
  // The model rows head every page and count in the total.
  EXPECT_EQ(data(a)["total"].asInt(), static_cast<int64_t>(kBase.size()) + 1);
  EXPECT_EQ(json::marshal(m),
            "{\"barcode\":\"4870000000999\",\"barcodesFull\":[],\"brand\":\"Шаг\",\"color\":null,"
            "\"colors\":[\"чёрный\"],\"gtin\":null,\"id\":\"model:cmodel00000000000000001\",\"isModel\":true,"
            "\"marginPercent\":50,\"modelId\":\"cmodel00000000000000001\",\"name\":\"Кроссовки Бег\",\"ntin\":null,"
            "\"photoUrl\":null,\"priceIn\":2000,\"priceMax\":3200,\"priceOut\":3000,\"qty\":5,\"qtyMin\":2,"
            "\"received\":6,\"shortCode\":\"KRS7\",\"size\":null,\"sizes\":[\"42\",\"44\"],\"sold\":0,"
            "\"variantsCount\":2}");

  auto only = world().get("/api/products?withModels=true&onlyModels=true&withVariants=true");
  ASSERT_EQ(only.status, 200) << only.body;
  EXPECT_EQ(data(only)["total"].asInt(), 1);
  ASSERT_EQ(data(only)["items"].size(), 1u);
  const auto& variants = data(only)["items"][0]["variants"];
  EXPECT_EQ(idsOf(variants), ids({10, 11}));
  EXPECT_EQ(variants[0]["barcodesList"].size(), 0u);  // completed by the loader

  // onlyModels pages through the models: page 2 is empty.
  auto page2 = world().get("/api/products?withModels=true&onlyModels=true&page=2&limit=1");
  EXPECT_EQ(data(page2)["items"].size(), 0u);
  EXPECT_EQ(data(page2)["total"].asInt(), 1);
  // A search that no model matches gives no model row.
  auto none = world().get("/api/products?withModels=true&search=молоко");
  EXPECT_EQ(idsOf(data(none)["items"]), ids({1}));
  auto byDigits = world().get("/api/products?withModels=true&onlyModels=true&search=4870000000999");
  EXPECT_EQ(data(byDigits)["items"].size(), 1u);
}

TEST(ProductList, RefusedQueriesGoToTheFallback) {
  const auto native = world().get("/api/products?page=1");
  ASSERT_EQ(native.status, 200);
  for (const char* q : {"ids=a&ids=b", "sort[name]=1", "search=%zz", "page=-1", "limit=1.5", "page=1234567890",
                        "a=1;b=2"}) {
    auto a = world().get(std::string("/api/products?") + q);
    EXPECT_TRUE(a.body.find("\"lowThreshold\"") == std::string::npos) << q << " " << a.status << " " << a.body;
  }
  // 100 distinct keys are served natively, 101 are not.
  std::string q100;
  for (int i = 0; i < 100; ++i) q100 += (i ? "&k" : "k") + std::to_string(i) + "=1";
  EXPECT_EQ(world().get("/api/products?" + q100).status, 200);
  EXPECT_TRUE(world().get("/api/products?" + q100 + "&k100=1").body.find("\"lowThreshold\"") == std::string::npos);
}

TEST(ProductList, NeedsASignedInUser) {
  auto a = world().get("/api/products", "not-a-token");
  EXPECT_EQ(a.status, 401) << a.body;
}

// The model reads through the real service: paging, search, aggregates, the
// variant order, one model with its old codes, the matrix, and the request
// shapes the feature owns.
#include <gtest/gtest.h>

#include "catalog/core/owns.h"
#include "catalog_models/shop.h"

namespace {

using mdtest::rid;
using mdtest::Shop;

std::vector<std::string> strings(const json::Value& list, const char* key = nullptr) {
  std::vector<std::string> out;
  for (const auto& v : list.asArray()) out.push_back(key ? (v[key].isNull() ? "<none>" : v[key].asString()) : v.asString());
  return out;
}

// As the cases show, the list path is owned with or without a trailing slash and with one numeric
// page. A repeated page, a non-numeric limit, an id with a trailing slash, an unknown sub-path, an
// id like BAD and any POST are not owned.
TEST(ModelReads, OwnedRequests) {
  const std::string id = rid("m", 1);
  struct {
    const char* method;
    std::string target;
    bool owned;
  } cases[] = {
      {"GET", "/api/product-models", true},
      {"GET", "/api/product-models/?page=2", true},
      {"GET", "/api/product-models?page=1&page=2", false},
      {"GET", "/api/product-models?limit=abc", false},
      {"GET", "/api/product-models/" + id, true},
      {"GET", "/api/product-models/" + id + "/", false},
      {"GET", "/api/product-models/" + id + "/variants", true},
      {"GET", "/api/product-models/" + id + "/other", false},
      {"GET", "/api/product-models/BAD", false},
      {"POST", "/api/product-models", false},
  };
  for (const auto& c : cases) {
    net::Request r = cattest::req(c.method, c.target);
    EXPECT_EQ(catalog::OwnsModelRead(r), c.owned) << c.method << " " << c.target;
  }
}

TEST(ModelReads, ListPagingAggregatesAndOrder) {
  Shop s;
  s.st.db.exec(cattest::bg(), "INSERT INTO categories (id, branch_id, name) VALUES ('cat1', 'b1', 'Обувь')");
  s.model(rid("m", 1), {{"name", "Кеды"}, {"category_id", "cat1"}, {"barcode", "2000000000011"},
                        {"axes", sqlitedb::RawJson{R"(["size","color"])"}}});
  // Axes stored as an object rather than an array come back as ["size"], as checked below.
  s.model(rid("m", 2), {{"name", "Аа пустая"}, {"axes", sqlitedb::RawJson{"{}"}}});
  s.model(rid("m", 3), {{"name", "Старая"}, {"is_active", false}});
  s.model(rid("m", 4), {{"name", "Чужая"}}, "b2");
  int n = 0;
  // Seven active variants of m1, each with qty 2. The nullptr size leaves the size column unset,
  // and m and M differ only in case.
  for (auto [size, color, price] : std::vector<std::tuple<const char*, const char*, double>>{
           {"XL", "", 0}, {"42", "", 1500}, {"S", "", 1200}, {"40", "синий", 1300}, {nullptr, "", 1400}, {"m", "", 1}, {"M", "", 1}}) {
    std::vector<zktest::Col> cols{{"model_id", rid("m", 1)}, {"price_out", price}, {"qty", 2}, {"color", color}};
    if (size) cols.push_back({"size", size});
    s.product(rid("v", ++n), cols);
  }
  // An inactive variant stays out of the aggregates (7 variants, 7 × 2 = 14 units), but its code
  // still finds the model in a search.
  s.product(rid("v", 99), {{"model_id", rid("m", 1)}, {"is_active", false}, {"size", "1"}, {"barcode", "4600000000099"}});

  // limit 500 is clamped to 200 and page 0 is raised to 1. total is 2 because the inactive m3 and
  // branch b2's m4 are left out, and items come in name order.
  auto a = s.call("GET", "/api/product-models?limit=500&page=0");
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& d = a.v["data"];
  EXPECT_EQ(d["limit"].asDouble(), 200);
  EXPECT_EQ(d["page"].asDouble(), 1);
  EXPECT_EQ(d["total"].asDouble(), 2);
  ASSERT_EQ(d["items"].asArray().size(), 2u);
  const auto& empty = d["items"][0];
  EXPECT_EQ(empty["name"].asString(), "Аа пустая");
  EXPECT_EQ(empty["variantsCount"].asDouble(), 0);
  EXPECT_EQ(empty["priceMin"].asDouble(), 0);
  EXPECT_EQ(empty["sizes"].asArray().size(), 0u);
  EXPECT_EQ(json::marshal(empty["axes"]), R"(["size"])");
  const auto& m = d["items"][1];
  EXPECT_EQ(m["categoryName"].asString(), "Обувь");
  EXPECT_EQ(m["variantsCount"].asDouble(), 7);
  EXPECT_EQ(m["totalQty"].asDouble(), 14);
  // XL's price of 0 does not lower priceMin, which is the 1 of m and M.
  EXPECT_EQ(m["priceMin"].asDouble(), 1);
  EXPECT_EQ(m["priceMax"].asDouble(), 1500);
  // Numeric sizes first by value, then texts (case-insensitive), no size last.
  EXPECT_EQ(strings(m["variants"], "size"),
            (std::vector<std::string>{"40", "42", "m", "M", "S", "XL", "<none>"}));
  // sizes leaves out the variant without a size, and colors keeps only the one non-empty color.
  EXPECT_EQ(strings(m["sizes"]), (std::vector<std::string>{"40", "42", "m", "M", "S", "XL"}));
  EXPECT_EQ(strings(m["colors"]), (std::vector<std::string>{"синий"}));
  EXPECT_EQ(json::marshal(m["axes"]), R"(["size","color"])");

  // A zero limit falls back to 50.
  a = s.call("GET", "/api/product-models?limit=0");
  EXPECT_EQ(a.v["data"]["limit"].asDouble(), 50);
  // active=false lists only inactive models; the value is read case-insensitively and combines
  // with search.
  a = s.call("GET", "/api/product-models?active=false");
  EXPECT_EQ(strings(a.v["data"]["items"], "name"), (std::vector<std::string>{"Старая"}));
  a = s.call("GET", "/api/product-models?active=FALSE&search=%D0%BA%D0%B5%D0%B4");  // "кед"
  EXPECT_EQ(strings(a.v["data"]["items"], "name"), (std::vector<std::string>{"Кеды"}));
  // A variant code matches, inactive variants too.
  a = s.call("GET", "/api/product-models?search=4600000000099");
  EXPECT_EQ(strings(a.v["data"]["items"], "name"), (std::vector<std::string>{"Кеды"}));
  // A page past the end is empty but still reports the full total.
  a = s.call("GET", "/api/product-models?page=5");
  EXPECT_EQ(a.v["data"]["items"].asArray().size(), 0u);
  EXPECT_EQ(a.v["data"]["total"].asDouble(), 2);
  // An unreadable limit gets 299, the status the hand-over test records for the fallback, and a
  // cashier is refused.
  EXPECT_EQ(s.call("GET", "/api/product-models?limit=x").status, 299);
  EXPECT_EQ(s.call("GET", "/api/product-models", "", "cashier").status, 403);
}

// nkt_fields holding a JSON string comes back as an empty object, an empty short_code as null, and
// branchId never appears in the answer. Variants come in size order, 40 before 42.
TEST(ModelReads, OneModelAndMatrix) {
  Shop s;
  const std::string m = rid("m", 1);
  s.model(m, {{"name", "Платье"}, {"nkt_fields", sqlitedb::RawJson{R"("text")"}}, {"axes", sqlitedb::RawJson{"[]"}},
              {"short_code", ""}});
  // price_out given as the text 1500.50 is read as the number 1500.5.
  s.product(rid("v", 1), {{"model_id", m}, {"size", "42"}, {"price_out", "1500.50"}, {"color_hex", "#aabbcc"},
                          {"price_wholesale", nullptr}});
  s.product(rid("v", 2), {{"model_id", m}, {"size", "40"}, {"color", "красный"}, {"shop_hidden", true}});
  // Only codes of type legacy appear in legacyCodes, sorted by code and labelled with the
  // variant's size and color; the ean13 code 222 is left out.
  s.st.db.exec(cattest::bg(),
               "INSERT INTO product_barcodes (id, product_id, barcode, type) VALUES ('pb1', ?, '111', 'legacy'), "
               "('pb2', ?, '222', 'ean13'), ('pb3', ?, '000', 'legacy')",
               rid("v", 1), rid("v", 1), rid("v", 2));
  auto a = s.call("GET", "/api/product-models/" + m);
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& d = a.v["data"];
  EXPECT_EQ(json::marshal(d["nktFields"]), "{}");
  EXPECT_EQ(json::marshal(d["axes"]), "[]");
  EXPECT_TRUE(d["shortCode"].isNull());
  EXPECT_TRUE(d["categoryName"].isNull());
  EXPECT_FALSE(d.asMap().contains("branchId"));
  ASSERT_EQ(d["variants"].asArray().size(), 2u);
  const auto& v40 = d["variants"][0];
  EXPECT_EQ(v40["size"].asString(), "40");
  EXPECT_TRUE(v40["shopHidden"].asBool());
  EXPECT_TRUE(v40["colorHex"].isNull());
  EXPECT_EQ(v40["qtyMin"].asDouble(), 0);
  const auto& v42 = d["variants"][1];
  EXPECT_EQ(v42["priceOut"].asDouble(), 1500.5);
  EXPECT_TRUE(v42["priceWholesale"].isNull());
  EXPECT_EQ(v42["colorHex"].asString(), "#aabbcc");
  EXPECT_EQ(json::marshal(d["legacyCodes"]),
            R"([{"barcode":"000","variant":"40 красный"},{"barcode":"111","variant":"42"}])");

  // The variants endpoint keeps the same size order and adds a discountPercent field to each
  // variant.
  a = s.call("GET", "/api/product-models/" + m + "/variants");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]["axes"]), "[]");
  EXPECT_EQ(strings(a.v["data"]["variants"], "size"), (std::vector<std::string>{"40", "42"}));
  EXPECT_TRUE(a.v["data"]["variants"][0].asMap().contains("discountPercent"));

  // A model of another branch gets the same 404 and message as a model that does not exist.
  s.model(rid("m", 2), {}, "b2");
  for (const std::string& path : {"/api/product-models/" + rid("m", 2), "/api/product-models/" + rid("m", 2) + "/variants",
                                  "/api/product-models/" + rid("m", 3)}) {
    a = s.call("GET", path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "{\"message\":\"Модель не найдена\",\"success\":false}\n");
  }
}

}  // namespace

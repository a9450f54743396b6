// The catalogue push against the fake cloud: batches and the (time, id)
// cursor, a failed batch, the record's members; the size and colour
// normalisation tables.
#include "catalog/cloudsync/catalogpayload.h"
#include "catalog/cloudsync/sizecolor.h"
#include "cloud/shop.h"
#include "cloud/sync.h"

namespace {

using cloudtest::Shop;

struct CatShop : Shop {
  CatShop() {
    connect(cloud.url());
    cloud.ok("POST /api/sync/catalog", "{}");
  }
  // n products; `sameTime` gives all of them one updated_at.
  void products(int n, bool sameTime) {
    auto tx = st.db.begin(ctx);
    for (int i = 0; i < n; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "p%05d", i);
      const auto at = cloudtest::t0() + std::chrono::seconds(sameTime ? 0 : i);
      tx.exec(ctx, "INSERT INTO products (id, branch_id, name, updated_at, price_out) VALUES (?, ?, ?, ?, 100)",
              std::string(id), st.branch, "Товар " + std::to_string(i), at);
    }
    tx.commit();
  }
  json::Value push() { return cloud::pushCatalog(*agent, ctx, ""); }
  std::vector<json::Value> sent() {
    std::vector<json::Value> out;
    for (const auto& r : cloud.requests("POST /api/sync/catalog"))
      out.push_back(json::parse(r.body, {json::Numbers::IntOrDouble, json::Objects::Ordered}));
    return out;
  }
};

TEST(SyncCatalog, BatchesOfThreeHundredAndTheCursor) {
  CatShop s;
  s.products(750, false);
  json::Value r = s.push();
  EXPECT_EQ(json::marshal(r), R"({"online":true,"pushed":750})");
  auto reqs = s.sent();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["items"].asArray().size(), 300u);
  EXPECT_EQ(reqs[1]["items"].asArray().size(), 300u);
  EXPECT_EQ(reqs[2]["items"].asArray().size(), 150u);
  EXPECT_EQ(s.agent->settingAny(s.ctx, s.st.branch, "sync.catalog_push_at"),
            reqs[2]["items"].asArray().back()["updatedAt"]);
  // Nothing changed: no request.
  EXPECT_EQ(json::marshal(s.push()), R"({"online":true,"pushed":0})");
  EXPECT_EQ(s.sent().size(), 3u);
}

TEST(SyncCatalog, ProductsSharingOneTimeAllArrive) {
  CatShop s;
  s.products(450, true);
  s.push();
  std::set<std::string> ids;
  for (const auto& req : s.sent())
    for (const auto& it : req["items"].asArray()) ids.insert(it["id"].asString());
  EXPECT_EQ(ids.size(), 450u);
  EXPECT_EQ(s.sent().size(), 2u);
}

TEST(SyncCatalog, AFailedBatchKeepsTheCursorAfterTheLastGoodOne) {
  CatShop s;
  s.products(450, false);
  s.cloud.sequence("POST /api/sync/catalog",
                   {fakes::FakeCloud::envelope(200, "{}"), fakes::FakeCloud::failure(500, "сбой")});
  json::Value r = s.push();
  EXPECT_EQ(r["pushed"].asInt(), 0);
  EXPECT_FALSE(r["online"].asBool());
  EXPECT_EQ(r["error"].asString(), "Request failed with status code 500");
  auto first = s.sent()[0]["items"].asArray();
  EXPECT_EQ(s.agent->settingAny(s.ctx, s.st.branch, "sync.catalog_push_at"), first.back()["updatedAt"]);
  s.cloud.ok("POST /api/sync/catalog", "{}");
  EXPECT_EQ(s.push()["pushed"].asInt(), 150);
}

TEST(SyncCatalog, TheRecord) {
  CatShop s;
  s.products(1, false);
  s.st.db.exec(s.ctx, "UPDATE products SET size = 'р. 37,5', color = 'Черный' WHERE id = 'p00000'");
  for (int i = 0; i < 7; ++i)
    s.st.db.exec(s.ctx, "INSERT INTO product_photos (id, product_id, url, sort) VALUES (?, 'p00000', ?, ?)",
                 "ph" + std::to_string(i), i == 1 ? "" : "u" + std::to_string(i), i);
  s.push();
  const json::Value rec = s.sent()[0]["items"].asArray()[0];
  ASSERT_TRUE(rec.isObject());
  EXPECT_EQ(rec.asObject().size(), 53u);
  EXPECT_EQ(rec["shopHidden"], json::Value(false));
  EXPECT_EQ(json::marshal(rec["photos"]), R"(["u0","u2","u3","u4","u5"])");
  EXPECT_EQ(json::marshal(rec["sizeNorm"]), R"({"group":"shoes","value":"37.5"})");
  EXPECT_EQ(rec["colorNorm"]["key"].asString(), "black");
  EXPECT_EQ(json::marshal(rec["barcodes"]), "[]");
  EXPECT_TRUE(rec["categoryName"].isNull());
  EXPECT_EQ(rec.asObject().members().back().K, "updatedAt");
}

TEST(SyncCatalog, NotConfigured) {
  Shop s;
  EXPECT_EQ(json::marshal(cloud::pushCatalog(*s.agent, s.ctx, "")), R"({"online":false,"pushed":0})");
}

TEST(SizeColor, Sizes) {
  struct Case {
    json::Value raw;
    const char* want;
  };
  const Case cases[] = {
      {json::Value("Размер 42"), R"({"group":"shoes","value":"42"})"},
      {json::Value("р. 37,5"), R"({"group":"shoes","value":"37.5"})"},
      {json::Value("110 см"), R"({"group":"kids_cm","value":"110"})"},
      {json::Value("110.5"), "null"},
      {json::Value("хл"), R"({"group":"letters","value":"XL"})"},
      {json::Value(" XL "), R"({"group":"letters","value":"XL"})"},
      {json::Value("xl"), R"({"group":"letters","value":"XL"})"},
      {json::Value("3хл"), R"({"group":"letters","value":"3XL"})"},
      {json::Value("49.9"), R"({"group":"shoes","value":"49.9"})"},
      {json::Value("50"), R"({"group":"kids_cm","value":"50"})"},
      {json::Value("170"), R"({"group":"kids_cm","value":"170"})"},
      {json::Value("171"), "null"},
      {json::Value("15"), "null"},
      {json::Value(int64_t(42)), R"({"group":"shoes","value":"42"})"},
      {json::Value(int64_t(0)), "null"},
      {json::Value(false), "null"},
      {json::Value(""), "null"},
      {json::Value(), "null"},
      {json::Value("размер"), "null"},
      {json::Value("0x2a"), R"({"group":"shoes","value":"42"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::marshal(catalog::normalizeSize(c.raw)), c.want) << json::marshal(c.raw);
}

TEST(SizeColor, Colours) {
  struct Case {
    json::Value raw;
    const char* want;
  };
  const Case cases[] = {
      {json::Value("Тёмно-серый"), R"({"key":"gray","label":"серый","hex":"#9ca3af"})"},
      {json::Value("темно-серый"), R"({"key":"gray","label":"серый","hex":"#9ca3af"})"},
      {json::Value("черный/белый"), R"({"key":"black","label":"чёрный","hex":"#1a1a1a"})"},
      {json::Value("Черный"), R"({"key":"black","label":"чёрный","hex":"#1a1a1a"})"},
      {json::Value("белоснежный"), R"({"key":"white","label":"белый","hex":"#ffffff"})"},
      {json::Value("разноцветный"), R"({"key":"multicolor","label":"разноцветный","hex":null})"},
      {json::Value("мультиколор"), R"({"key":"multicolor","label":"разноцветный","hex":null})"},
      {json::Value("бело-черный"), "null"},
      {json::Value("white"), "null"},
      {json::Value(json::Array{json::Value("красный")}), R"({"key":"red","label":"красный","hex":"#dc2626"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::marshal(catalog::normalizeColor(c.raw)), c.want) << json::marshal(c.raw);
}

}  // namespace

// The catalogue push against the fake cloud: batches and the (time, id)
// cursor, a failed batch, the record's members; the size and colour
// normalisation tables.
#include "catalog/cloudsync/catalogpayload.h"
#include "catalog/cloudsync/sizecolor.h"
#include "cloud/shop.h"
#include "cloud/sync.h"
#include "platform/crypto.h"
#include <fmt/format.h>

namespace {

using cloudtest::Shop;

// Fixture: a Shop linked to the fake cloud, whose catalogue endpoint answers an empty object by
// default. Every push therefore succeeds unless a test installs other replies.
struct CatShop : Shop {
  CatShop() {
    connect(cloud.url());
    cloud.ok("POST /api/sync/catalog", "{}");
  }
  // n products; `sameTime` gives all of them one updated_at.
  void products(int n, bool sameTime) {
    // All inserts share one transaction that is committed at the end, so a push sees either every
    // product or none.
    auto tx = st.db.begin(ctx);
    for (int i = 0; i < n; ++i) {
      char id[16];
      // Zero-padded ids such as p00007 sort as strings in the same order as i. With equal times,
      // id order is then predictable.
      std::snprintf(id, sizeof id, "p%05d", i);
      // With sameTime false, product i gets t0 + i seconds, so the times are distinct and
      // increasing. With true, every product gets t0.
      const auto at = cloudtest::t0() + std::chrono::seconds(sameTime ? 0 : i);
      tx.exec(ctx, "INSERT INTO products (id, branch_id, name, updated_at, price_out) VALUES (?, ?, ?, ?, 100)",
              std::string(id), st.branch, "Товар " + std::to_string(i), at);
    }
    tx.commit();
  }
  // Pushes with an empty branch argument and returns the summary object, with online, pushed and,
  // on failure, error.
  json::Value push() { return cloud::pushCatalog(*agent, ctx, ""); }
  std::vector<json::Value> sent() {
    std::vector<json::Value> out;
    // Bodies are parsed with ordered objects so member order can be checked, and with IntOrDouble
    // so integers stay integers.
    for (const auto& r : cloud.requests("POST /api/sync/catalog"))
      out.push_back(json::parse(r.body, {json::Numbers::IntOrDouble, json::Objects::Ordered}));
    return out;
  }
};

// 750 items split into batches of 300: 750 = 300 + 300 + 150, so three POSTs.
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
  // The stored cursor equals the updatedAt of the last item of the last batch, which is product
  // p00749 at t0 + 749 s.
  EXPECT_EQ(s.agent->settingAny(s.ctx, s.st.branch, "sync.catalog_push_at"),
            reqs[2]["items"].asArray().back()["updatedAt"]);
  // Nothing changed: no request.
  EXPECT_EQ(json::marshal(s.push()), R"({"online":true,"pushed":0})");
  // The count is still three, so the empty second push sent no POST at all.
  EXPECT_EQ(s.sent().size(), 3u);
}

// All 450 products share one updated_at, so time alone cannot separate them. The test expects 450
// distinct ids across two requests (300 + 150).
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
  // The first batch is accepted and the second is answered with a 500.
  s.cloud.sequence("POST /api/sync/catalog",
                   {fakes::FakeCloud::envelope(200, "{}"), fakes::FakeCloud::failure(500, "сбой")});
  json::Value r = s.push();
  // The summary reports 0 pushed and online false even though the first 300 items were accepted.
  EXPECT_EQ(r["pushed"].asInt(), 0);
  EXPECT_FALSE(r["online"].asBool());
  EXPECT_EQ(r["error"].asString(), "Request failed with status code 500");
  auto first = s.sent()[0]["items"].asArray();
  // The cursor stops at the last item of the accepted batch (p00299), so that batch is not sent
  // again.
  EXPECT_EQ(s.agent->settingAny(s.ctx, s.st.branch, "sync.catalog_push_at"), first.back()["updatedAt"]);
  s.cloud.ok("POST /api/sync/catalog", "{}");
  // Once the cloud answers normally, only the items after the cursor go out: 450 − 300 = 150.
  EXPECT_EQ(s.push()["pushed"].asInt(), 150);
}

TEST(SyncCatalog, TheRecord) {
  CatShop s;
  s.products(1, false);
  // A comma decimal and a capitalised Cyrillic colour, to check that normalisation runs on the
  // pushed record.
  s.st.db.exec(s.ctx, "UPDATE products SET size = 'р. 37,5', color = 'Черный' WHERE id = 'p00000'");
  // Seven photos sorted 0–6; photo 1 has an empty url.
  for (int i = 0; i < 7; ++i)
    s.st.db.exec(s.ctx, "INSERT INTO product_photos (id, product_id, url, sort) VALUES (?, 'p00000', ?, ?)",
                 "ph" + std::to_string(i), i == 1 ? "" : "u" + std::to_string(i), i);
  s.push();
  const json::Value rec = s.sent()[0]["items"].asArray()[0];
  ASSERT_TRUE(rec.isObject());
  // The record has exactly 53 members, so adding or dropping a field breaks this line.
  EXPECT_EQ(rec.asObject().size(), 53u);
  EXPECT_EQ(rec["shopHidden"], json::Value(false));
  // The empty url is dropped and the list stops at five in sort order. Of u0, u2 to u6, u6 is left
  // out.
  EXPECT_EQ(json::marshal(rec["photos"]), R"(["u0","u2","u3","u4","u5"])");
  EXPECT_EQ(json::marshal(rec["sizeNorm"]), R"({"group":"shoes","value":"37.5"})");
  EXPECT_EQ(rec["colorNorm"]["key"].asString(), "black");
  EXPECT_EQ(json::marshal(rec["barcodes"]), "[]");
  // A product without a category still carries categoryName, as null.
  EXPECT_TRUE(rec["categoryName"].isNull());
  // Only visible because sent() parses objects in order: updatedAt is the record's last member.
  EXPECT_EQ(rec.asObject().members().back().K, "updatedAt");
}

// A plain Shop never calls connect, so the push reports offline without any request.
TEST(SyncCatalog, NotConfigured) {
  Shop s;
  EXPECT_EQ(json::marshal(cloud::pushCatalog(*s.agent, s.ctx, "")), R"({"online":false,"pushed":0})");
}

// Size normalisation table. Each row is a raw value, then the marshalled result.
TEST(SizeColor, Sizes) {
  struct Case {
    json::Value raw;
    const char* want;
  };
  // Boundaries: 49.9 is still shoes, 50 and 170 are kids_cm, and 171 and 15 fall in no group.
  // 110.5 gives null, while 37,5 becomes 37.5. Letter sizes are trimmed, upper-cased and accept
  // the Cyrillic form. Integer input is read like text, and 0 or false gives null.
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
  // The raw value is streamed into the failure message, so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(json::marshal(catalog::normalizeSize(c.raw)), c.want) << json::marshal(c.raw);
}

// Colour table: shades and the ё/е spelling collapse to one base key, and a slash pair takes the
// first colour. A hyphenated pair and an English name give null, an array is read through its
// element, and multicolour has a null hex.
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

namespace {

// Four pulled entries: one with a numeric id, one with unparsable priceIn and isActive 0, and one
// without priceIn.
TEST(SyncMasterData, PricesNamesAndTheActiveFlag) {
  CatShop s;
  s.products(4, false);
  s.cloud.ok("GET /api/sync/pull",
             R"({"products":[{"id":"p00000","priceIn":"120.5","priceOut":200,"name":"Новое имя","isActive":true},)"
             R"({"id":"p00001","priceIn":"x","priceOut":null,"name":"Б","isActive":0},)"
             R"({"id":"p00002","priceOut":999,"name":"Без цены закупки","isActive":true},)"
             R"({"id":5,"priceIn":1,"priceOut":1,"name":"n","isActive":true}]})");
  // The branch passed here reaches the request as the branchId query shown at 185.
  json::Value r = cloud::pullMasterData(*s.agent, s.ctx, s.st.branch);
  EXPECT_EQ(json::marshal(r), R"({"online":true,"pulled":4})");
  // Dereferences the optional row, so the product must exist.
  auto row = [&](const char* id) {
    return *s.st.db.queryRow(s.ctx, "SELECT price_in, price_out, name, is_active FROM products WHERE id = ?",
                             std::string(id));
  };
  EXPECT_EQ(row("p00000")[0].asDouble(), 120.5);
  EXPECT_EQ(row("p00000")[2].asText(), "Новое имя");
  // priceIn "x" is stored as 0, and isActive 0 clears is_active.
  EXPECT_EQ(row("p00001")[0].asDouble(), 0);
  EXPECT_EQ(row("p00001")[3].asInt(), 0);
  // An entry without priceIn changes nothing.
  EXPECT_EQ(row("p00002")[1].asDouble(), 100);
  auto q = s.cloud.requests("GET /api/sync/pull").back();
  EXPECT_EQ(q.query, "branchId=" + s.st.branch);
  s.cloud.ok("GET /api/sync/pull", "[]");
  // A bare array body counts as nothing pulled while still online.
  EXPECT_EQ(json::marshal(cloud::pullMasterData(*s.agent, s.ctx, "")), R"({"online":true,"pulled":0})");
}

}  // namespace

namespace {

// Five catalogue entries from the cloud: one existing, a full new one, an empty id, a numeric name
// and a plain new one. Two are created, one is skipped and none is updated.
TEST(SyncCatalogPull, CreatesWhatIsMissing) {
  CatShop s;
  s.products(1, false);  // p00000 exists
  s.st.db.exec(s.ctx,
               "INSERT INTO categories (id, branch_id, parent_id, name, created_at) VALUES ('ctop', ?, NULL, 'Одежда', "
               "UTC_TIMESTAMP(3))",
               s.st.branch);
  s.cloud.ok("GET /api/sync/catalog",
             R"({"items":[{"id":"p00000","name":"Есть"},{"id":"n1","name":"Новый","qty":7.9,"priceOut":"150",)"
             R"("categoryName":"Футболки","categoryParent":"ОДЕЖДА","barcodes":[{"barcode":"111"},{"barcode":""}]},)"
             R"({"id":"","name":"x"},{"id":"n2","name":0},{"id":"n3","name":"Ноль"}]})");
  json::Value r = cloud::pullCatalog(*s.agent, s.ctx, s.st.branch, false);
  EXPECT_EQ(json::marshal(r), R"({"online":true,"pulled":2,"skipped":1,"updated":0})");
  auto row = *s.st.db.queryRow(s.ctx, "SELECT qty, price_out, category_id FROM products WHERE id = 'n1'");
  // qty 7.9 is stored as 7, and the matching stock move records delta 7 with reason sync.
  EXPECT_EQ(row[0].asInt(), 7);
  EXPECT_EQ(row[1].asDouble(), 150);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM stock_moves WHERE product_id = 'n1' AND delta = 7 AND reason = 'sync'"), 1);
  // n3 brings no qty, so no stock move is written for it.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM stock_moves WHERE product_id = 'n3'"), 0);
  // The parent in other letter case is reused; the category is made under it.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM categories"), 2);
  // The new category "Футболки" hangs under the existing top category ctop.
  auto cat = *s.st.db.queryRow(s.ctx, "SELECT parent_id, name FROM categories WHERE id = ?", row[2].asText());
  EXPECT_EQ(cat[0].asText(), "ctop");
  // The empty barcode is dropped, leaving one custom barcode row.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM product_barcodes WHERE product_id = 'n1' AND type = 'custom'"), 1);
  EXPECT_FALSE(s.agent->settingAny(s.ctx, s.st.branch, "sync.catalog_pull_at").isNull());
}

}  // namespace

namespace {

// Hex form of the raw SHA-256 bytes, two lowercase digits per byte.
std::string sha256Hex(const std::string& s) {
  std::string raw = platform::sha256(s), out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

TEST(SyncCatalogCheck, FingerprintsAndTheExchange) {
  // Ids are sorted by byte order, where "B1" precedes "a1", and joined with commas before hashing.
  EXPECT_EQ(cloud::idsFingerprint({"a1", "B1"}).second, sha256Hex("B1,a1"));
  // Entries are sorted by id and a null qty counts as 0, giving "a:3,b:0".
  EXPECT_EQ(cloud::qtyFingerprint(json::Array{json::Map{{"id", "b"}, {"qty", nullptr}}, json::Map{{"id", "a"}, {"qty", 3}}}),
            sha256Hex("a:3,b:0"));
  CatShop s;
  // With no products the exchange stops early with a reason and no request.
  EXPECT_EQ(cloud::reconcileCatalog(*s.agent, s.ctx, "")["skipped"].asString(), "каталог пуст");
  EXPECT_TRUE(s.cloud.requests("POST /api/sync/catalog-reconcile").empty());
  s.products(120, false);
  // needQty as a text asks for nothing; needIds truthy sends the ids.
  s.cloud.sequence("POST /api/sync/catalog-reconcile",
                   {fakes::FakeCloud::envelope(200, R"({"needIds":1,"needQty":"true","removed":2})"),
                    fakes::FakeCloud::envelope(200, R"({})")});
  // Two requests are made. The summary still shows removed 0 although the first answer carried
  // removed 2.
  json::Value r = cloud::reconcileCatalog(*s.agent, s.ctx, "");
  EXPECT_EQ(json::marshal(r), R"({"fixed":0,"online":true,"removed":0})");
  EXPECT_EQ(s.cloud.requests("POST /api/sync/catalog-reconcile").size(), 2u);
  s.cloud.server().clear();
  s.cloud.sequence("POST /api/sync/catalog-reconcile",
                   {fakes::FakeCloud::envelope(200, R"({"needQty":true})"),
                    fakes::FakeCloud::envelope(200, R"({"fixed":5,"sample":[{"id":"p00001"}]})")});
  // needQty true leads to a second request, whose fixed count of 5 becomes the result.
  r = cloud::reconcileCatalog(*s.agent, s.ctx, "");
  EXPECT_EQ(r["fixed"].asInt(), 5);
  auto row = s.st.db.queryRow(s.ctx, "SELECT details FROM audit_logs WHERE action = 'sync.stock_drift_fixed'");
  ASSERT_TRUE(row);
  // The audit entry's total is the 120 products in the catalogue.
  EXPECT_EQ(json::parse((*row)[0].asText())["total"].asInt(), 120);
}

}  // namespace

// Catalogue keys from OKTRU categories, the dictionary pages and status,
// and the code history of a product.
#include "catalog/core/answers.h"
#include "catalog/nktdict/oktrumap.h"
#include "nktshop.h"

namespace {

using nkttest::Shop;
using nkttest::bg;

// Four entries. The second spells its members "OKTRU" and "Key", and the lookup still reads it.
// "120" maps to an empty key, which counts as no key. "100-200" appears twice, and the later
// "footwear" is the one that counts.
const char* kMap = R"({"entries":[{"oktru":"100-200","key":"shoes"},{"OKTRU":"500","Key":"toys"},)"
                   R"({"oktru":"120","key":""},{"oktru":"100-200","key":"footwear"}]})";

// Builds a Products over the shop's store, the gateway's legacy client and the install folder. Its
// fallback handler only writes status 299, so the tests can call the catalogue functions directly
// without a route.
std::shared_ptr<catalog::Products> bare(Shop& sh) {
  return catalog::NewProducts(
      sh.st.db, &sh.s->g->legacyClient(),
      [](net::ResponseWriter& w, net::Request&) { w.writeHeader(299); }, sh.st.install);
}

// A code is trimmed and then shortened one segment at a time until a map entry matches. For
// example, " 100-200-300-400 " tries 100-200-300-400, then 100-200-300, then 100-200, which gives
// footwear. "500-1" falls back to "500", and "120-130" reaches "120" with its empty key. Only a
// string code gets a key.
TEST(NktKeys, MapLookups) {
  Shop sh(false);
  // The map file has to be in place before the first lookup, because the map is read only once
  // (see the check after the rewrite below).
  sh.file("server/src/data/oktruCategoryMap.json", kMap);
  auto p = bare(sh);
  struct Case {
    json::Value code;
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {" 100-200-300-400 ", "footwear"},  // shortened one segment at a time; a later entry wins
           {"500", "toys"},                    // member names without regard to case
           {"500-1", "toys"},
           {"120-130", ""},                    // an empty key counts as none
           {"-100", ""},
           {"999", ""},
           {json::Value(500.0), ""},  // a number gives no key
           {json::Value(), ""},
       })
    EXPECT_EQ(catalog::catalogKeyForOktru(*p, c.code), c.want) << json::marshal(c.code);

  // The map is read once: a changed file counts after a restart only.
  sh.file("server/src/data/oktruCategoryMap.json", R"({"entries":[{"oktru":"999","key":"new"}]})");
  // "999" is in the rewritten file, but the map was already read, so the lookup still answers no
  // key.
  EXPECT_EQ(catalog::catalogKeyForOktru(*p, json::Value("999")), "");

  // A separate shop, so this map is read fresh. The entry's numeric "oktru" does not match the
  // string "5", so there is no key.
  Shop broken(false);
  broken.file("server/src/data/oktruCategoryMap.json", R"({"entries":[{"oktru":5,"key":"x"}]})");
  EXPECT_EQ(catalog::catalogKeyForOktru(*bare(broken), json::Value("5")), "");

  // Prefers a non-empty category.code. Otherwise it takes the last element of
  // raw.categoryAncestors ("1-2-3-4", not the first). Ancestors without a code, an empty list or a
  // null product all give a null value.
  EXPECT_EQ(catalog::nktLeafCode(json::parse(R"({"category":{"code":"1-2"}})")), json::Value("1-2"));
  EXPECT_EQ(catalog::nktLeafCode(json::parse(R"({"category":{"code":""},"raw":{"categoryAncestors":[{"code":"1"},{"code":"1-2-3-4"}]}})")),
            json::Value("1-2-3-4"));
  EXPECT_EQ(catalog::nktLeafCode(json::parse(R"({"raw":{"categoryAncestors":[{"name":"x"}]}})")), json::Value());
  EXPECT_EQ(catalog::nktLeafCode(json::parse(R"({"raw":{"categoryAncestors":[]}})")), json::Value());
  EXPECT_EQ(catalog::nktLeafCode(json::Value()), json::Value());
}

// "500-600" shortens to "500", which gives toys. Products with no key or an empty key take it, and
// so does model pm1, whose key is unset. Model pm2's empty key stays empty, and a product's own
// key "own" is kept.
TEST(NktKeys, ProductsTakeKeys) {
  Shop sh(false);
  sh.file("server/src/data/oktruCategoryMap.json", kMap);
  auto p = bare(sh);
  sh.insert("product_models", {{"id", "pm1"}, {"branch_id", sh.st.branch}, {"name", "M1"}, {"updated_at", "2024-01-01 00:00:00.000"}});
  sh.insert("product_models",
            {{"id", "pm2"}, {"branch_id", sh.st.branch}, {"name", "M2"}, {"catalog_key", ""}, {"updated_at", "2024-01-01 00:00:00.000"}});
  std::string plain = sh.product("k1", {{"name", "Без ключа"}, {"model_id", "pm1"}});
  std::string keyed = sh.product("k2", {{"name", "С ключом"}, {"catalog_key", "own"}});
  std::string empty = sh.product("k3", {{"name", "Пустой ключ"}, {"catalog_key", ""}, {"model_id", "pm2"}});
  for (const auto& id : {plain, keyed, empty})
    catalog::inTx(*p, bg(), [&](sqlitedb::Tx& tx) { catalog::autoCatalogFromNkt(*p, bg(), tx, id, json::Value("500-600")); });
  // Runs on the store itself instead of a transaction, with an id that matches no product. The
  // test only needs this not to throw.
  catalog::autoCatalogFromNkt(*p, bg(), p->db(), "cpnone00000000000000000", json::Value("500"));
  EXPECT_EQ(sh.one("SELECT catalog_key FROM products WHERE id = ?", plain), "toys");
  EXPECT_EQ(sh.one("SELECT catalog_key FROM product_models WHERE id = 'pm1'"), "toys");
  EXPECT_EQ(sh.one("SELECT catalog_key FROM products WHERE id = ?", keyed), "own");
  EXPECT_EQ(sh.one("SELECT catalog_key FROM products WHERE id = ?", empty), "toys");
  EXPECT_EQ(sh.one("SELECT catalog_key FROM product_models WHERE id = 'pm2'"), "");
  // The caller's transaction decides.
  std::string later = sh.product("k4", {{"name", "Откат"}});
  // The lambda throws after the write, so inTx does not commit it.
  try {
    catalog::inTx(*p, bg(), [&](sqlitedb::Tx& tx) {
      catalog::autoCatalogFromNkt(*p, bg(), tx, later, json::Value("500"));
      throw std::runtime_error("назад");
    });
  } catch (const std::runtime_error&) {
  }
  // COALESCE turns NULL into the text 'NULL', so the check can tell NULL apart from an empty key.
  EXPECT_EQ(sh.one("SELECT COALESCE(catalog_key, 'NULL') FROM products WHERE id = ?", later), "NULL");
}

// With no products the first call reports 0. Then c1 gets footwear through shortening, and c2
// replaces its empty key with toys. c3's "777-1" has no map entry and is counted as skipped. c4
// keeps "own" and is counted in neither total. The inactive c5 and c6, which belongs to another
// branch, stay NULL, shown as "-" in id order.
TEST(NktKeys, CatalogFromNkt) {
  Shop sh(false);
  sh.file("server/src/data/oktruCategoryMap.json", kMap);
  EXPECT_EQ(sh.call("POST", "/api/products/catalog-from-nkt").message(), "Категория проставлена: 0");
  sh.product("c1", {{"name", "1"}, {"nkt_category_code", "100-200-300-400"}});
  sh.product("c2", {{"name", "2"}, {"nkt_category_code", "500"}, {"catalog_key", ""}});
  sh.product("c3", {{"name", "3"}, {"nkt_category_code", "777-1"}});
  sh.product("c4", {{"name", "4"}, {"nkt_category_code", "500"}, {"catalog_key", "own"}});
  sh.product("c5", {{"name", "5"}, {"nkt_category_code", "500"}, {"is_active", false}});
  sh.product("c6", {{"name", "6"}, {"nkt_category_code", "500"}}, sh.otherBranch());
  auto a = sh.call("POST", "/api/products/catalog-from-nkt");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Категория проставлена: 2, без соответствия в таблице: 1");
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"skipped":1,"updated":2})");
  EXPECT_EQ(sh.one("SELECT GROUP_CONCAT(COALESCE(catalog_key, '-')) FROM (SELECT catalog_key FROM products ORDER BY id)"),
            "footwear,toys,-,own,-,-");
  // A cashier may not run the bulk fill.
  EXPECT_EQ(sh.call("POST", "/api/products/catalog-from-nkt", "", sh.cashier).status, 403);
}

TEST(NktLocalRead, ItemsStatusHistory) {
  {
    // With no rows, every dictionary is still listed in a fixed order, each with count 0 and
    // syncedAt null.
    Shop empty(false);
    auto st = empty.get("/api/nkt/dict-status");
    EXPECT_EQ(json::marshal(st.v["data"]),
              R"([{"count":0,"dict":"oktru","syncedAt":null},{"count":0,"dict":"tnved","syncedAt":null},)"
              R"({"count":0,"dict":"country","syncedAt":null},{"count":0,"dict":"measure_unit","syncedAt":null},)"
              R"({"count":0,"dict":"clothes_type","syncedAt":null},{"count":0,"dict":"product_size_type","syncedAt":null},)"
              R"({"count":0,"dict":"package","syncedAt":null},{"count":0,"dict":"material_packaging","syncedAt":null},)"
              R"({"count":0,"dict":"packaging_type","syncedAt":null}])");
  }
  Shop sh;
  // An empty stamp reads as null. The counts include retired rows: the fixture has 13 OKTRU rows
  // and 10 TNVED rows, each set with one retired row.
  sh.setSetting("nkt.dict_synced_at", R"({"oktru":"2024-05-01T10:00:00.000Z","tnved":"","at":"x"})");
  auto st = sh.get("/api/nkt/dict-status");
  EXPECT_EQ(json::marshal(st.v["data"][0]), R"({"count":13,"dict":"oktru","syncedAt":"2024-05-01T10:00:00.000Z"})");
  EXPECT_EQ(json::marshal(st.v["data"][1]), R"({"count":10,"dict":"tnved","syncedAt":null})");

  // In code order the rows are 100, 100-200, 100-200-300, 100-200-300-400, so page 2 of size 2
  // holds the third and fourth.
  auto page = sh.get("/api/nkt/dict-items?dict=oktru&limit=2&page=2");
  EXPECT_EQ(json::marshal(page.v["data"]),
            R"({"items":[{"code":"100-200-300","name":"Обувь мужская","nameKk":null,"retiredAt":null},)"
            R"({"code":"100-200-300-400","name":"Ботинки мужские кожаные","nameKk":null,"retiredAt":null}],"limit":2,"page":2,"total":13})");
  // The limit is clamped to the range 1 to 500, and page 0 is not refused.
  EXPECT_EQ(sh.get("/api/nkt/dict-items?dict=oktru&limit=-5&page=0").v["data"]["limit"], json::Value(1));
  EXPECT_EQ(sh.get("/api/nkt/dict-items?dict=oktru&limit=1000").v["data"]["limit"], json::Value(500));
  // The search also matches the Kazakh name, and total counts only the matching rows.
  auto kk = sh.get("/api/nkt/dict-items?dict=country&q=%D2%9A%D0%B0%D0%B7");  // "Қаз": the Kazakh name
  EXPECT_EQ(sh.codes_in("/api/nkt/dict-items?dict=country&q=%D2%9A%D0%B0%D0%B7", "items"), "398");
  EXPECT_EQ(kk.v["data"]["total"], json::Value(1));
  auto retired = sh.get("/api/nkt/dict-items?dict=tnved&q=6403510000");
  // A retired row stays listed, with its retirement time in ISO form.
  EXPECT_EQ(retired.v["data"]["items"][0]["retiredAt"], json::Value("2024-01-01T00:00:00.000Z"));
  EXPECT_EQ(sh.get("/api/nkt/dict-items?dict=nope").v["data"]["total"], json::Value(0));
  // Fractional paging values, a page above the accepted bound and a repeated parameter are all
  // handed to the fallback.
  for (const char* bad : {"limit=1.5", "page=1.5", "page=1000000001", "a=1&a=2"})
    EXPECT_TRUE(Shop::handedOver(sh.get(std::string("/api/nkt/dict-items?dict=oktru&") + bad))) << bad;

  // History: newest first, ties by id; another branch's product answers [].
  std::string mine = sh.product("h1", {{"name", "Мой"}});
  // This product belongs to another branch, so its history must not show through the first
  // branch's route.
  std::string theirs = sh.product("h2", {{"name", "Чужой"}}, sh.otherBranch());
  // Inserts one history row with a fixed value and source, at the given time.
  auto hist = [&](const std::string& id, const std::string& hid, const char* type, const char* at) {
    sh.insert("nkt_code_history",
              {{"id", hid}, {"product_id", id}, {"code_type", type}, {"value", "0460"}, {"source", "test"}, {"created_at", at}});
  };
  hist(mine, "hb", "gtin", "2024-01-02 00:00:00.000");
  // "ha" has the same time as "hb" and a smaller id, so it sorts first. "hc" is older and comes
  // last.
  hist(mine, "ha", "ntin", "2024-01-02 00:00:00.000");
  hist(mine, "hc", "xtin", "2024-01-01 00:00:00.000");
  hist(theirs, "hd", "gtin", "2024-01-03 00:00:00.000");
  auto h = sh.get("/api/nkt/products/" + mine + "/history");
  // Members come out in camelCase, and the unset status is null.
  EXPECT_EQ(json::marshal(h.v["data"][0]),
            R"({"codeType":"ntin","createdAt":"2024-01-02T00:00:00.000Z","id":"ha","productId":")" + mine +
                R"(","source":"test","status":null,"value":"0460"})");
  std::string ids;
  for (const auto& r : h.v["data"].asArray()) ids += r["id"].asString();
  EXPECT_EQ(ids, "hahbhc");
  EXPECT_EQ(sh.data("/api/nkt/products/" + theirs + "/history"), "[]");
  // An id of the wrong shape answers 404.
  EXPECT_EQ(sh.get("/api/nkt/products/SHORT/history").status, 404);
}

}  // namespace

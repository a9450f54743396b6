// The national catalogue dictionaries and the TNVED pairs against the fake
// cloud: cursors, the full re-download and its mark, the catch-up, the
// batches of the upsert, the pair clean-up and exchange.
#include "cloud/shop.h"
#include "cloud/sync.h"
#include "mysqldb/ids.h"
#include "platform/crypto.h"

namespace {

using cloudtest::Shop;

// The nine dictionaries in the order the sync requests them, as checked at 468.
const char* const kDicts[] = {"oktru",   "tnved",   "country",           "measure_unit",  "clothes_type",
                              "product_size_type", "package", "material_packaging", "packaging_type"};

struct DictShop : Shop {
  DictShop() {
    connect(cloud.url());
    // Each dictionary answers empty by default, and the TNVED map has empty GET and POST replies,
    // so a run needs no further setup.
    for (const char* d : kDicts) cloud.ok(std::string("GET /api/nkt-dict/") + d, R"({"items":[],"total":0})");
    cloud.ok("GET /api/catalog/tnved-map", R"({"pairs":[]})");
    cloud.ok("POST /api/catalog/tnved-map", "{}");
  }
  // Runs the whole dictionary sync. full true drops every since cursor.
  json::Value run(bool full = false) { return cloud::DictSync(*agent, ctx, "", full); }
  // Builds a JSON array with codes from, from+1 … from+n−1. extra is spliced inside each object
  // before its closing brace.
  static std::string items(int from, int n, const std::string& extra = "") {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
      s += i ? "," : "";
      s += R"({"code":")" + std::to_string(from + i) + R"(","name":"Позиция )" + std::to_string(from + i) +
           R"(","level":1,"hasChild":0)" + extra + "}";
    }
    return s + "]";
  }
  std::string since(const std::string& dict, size_t nth) {
    auto r = cloud.requests("GET /api/nkt-dict/" + dict);
    if (nth >= r.size()) return "<none>";
    return r[nth].query;
  }
  // Inserts one OKTRU–TNVED pair row for the branch with the given source and hits.
  void pair(const std::string& oktru, const std::string& tnved, const std::string& source, int hits = 1) {
    st.db.exec(ctx,
               "INSERT INTO nkt_oktru_tnved (id, branch_id, oktru_code, tnved, source, hits, updated_at) "
               "VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
               mysqldb::NewID(), st.branch, oktru, tnved, source, hits);
  }
};

TEST(NktDicts, FirstRunCursorsBatchesAndFullDownload) {
  DictShop s;
  // 1 200 items with a bad one at 1 100: the third statement (200) fails,
  // the first two (500, 500) stay.
  std::string bad = DictShop::items(0, 1100);
  // Drops the closing ']' so more items can be appended.
  bad.pop_back();
  // substr(1) drops the second array's '['. The result is items 0–1099, the code-only item at
  // index 1100, then 1101–1199: 1200 in all.
  bad += R"(,{"code":"x"},)" + DictShop::items(1101, 99).substr(1);
  s.cloud.ok("GET /api/nkt-dict/oktru", R"({"items":)" + bad + R"(,"total":1200,"syncedAt":"2026-03-01T00:00:00.000Z"})");
  s.cloud.ok("GET /api/nkt-dict/tnved", R"({"items":)" + DictShop::items(0, 3) + "}");
  json::Value r = s.run();
  // Nine requests in table order, none with since.
  std::vector<std::string> paths;
  for (const auto& q : s.cloud.requests())
    if (q.path.rfind("/api/nkt-dict/", 0) == 0) paths.push_back(q.path.substr(14) + "?" + q.query);
  ASSERT_EQ(paths.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(paths[i], std::string(kDicts[i]) + "?");
  // Only the first two 500-item statements stay: 1000 rows.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM nkt_dict_items WHERE dict = 'oktru'"), 1000);
  const json::Array& res = r["result"].asArray();
  EXPECT_TRUE(res[0].asMap().contains("error"));
  EXPECT_EQ(json::marshal(res[1]), R"({"dict":"tnved","updated":3})");
  EXPECT_EQ(json::marshal(res[2]), R"({"dict":"country","have":0,"updated":0})");
  // Only tnved's 3 count towards the total, because oktru failed.
  EXPECT_EQ(r["total"].asInt(), 3);
  json::Value state = s.agent->settingAny(s.ctx, "", "nkt.dict_synced_at");
  EXPECT_FALSE(state.asMap().contains("oktru"));  // a failed write keeps the cursor
  // tnved's reply had no syncedAt, so its cursor is the current time.
  EXPECT_EQ(state["tnved"].asString(), mysqldb::JSTime(s.agent->now()));
  EXPECT_EQ(state["@pulledAt"].asString(), mysqldb::JSTime(s.agent->now()));

  // The cloud has 5 000 tnved, the store 3 and nothing new: downloaded again
  // whole, marked, and not again within seven days.
  s.cloud.sequence("GET /api/nkt-dict/tnved",
                   {fakes::FakeCloud::envelope(200, R"({"items":[],"total":5000})"),
                    fakes::FakeCloud::envelope(200, R"({"items":)" + DictShop::items(0, 5) + R"(,"total":5000,"syncedAt":"c2"})"),
                    fakes::FakeCloud::envelope(200, R"({"items":[],"total":5000})")});
  // One hour later the since request finds nothing new. The store holds far fewer than the cloud's
  // 5000, so a second request without since downloads tnved whole.
  s.clock.set(cloudtest::t0() + std::chrono::hours(1));
  r = s.run();
  EXPECT_EQ(s.since("tnved", 1), "since=" + mysqldb::JSTime(cloudtest::t0()));
  EXPECT_EQ(s.since("tnved", 2), "");
  EXPECT_EQ(json::marshal(r["result"].asArray()[1]), R"({"dict":"tnved","total":5000,"updated":5})");
  state = s.agent->settingAny(s.ctx, "", "nkt.dict_synced_at");
  // The full download's syncedAt becomes the cursor, and @full:tnved marks when it ran.
  EXPECT_EQ(state["tnved"].asString(), "c2");
  EXPECT_EQ(state["@full:tnved"].asString(), mysqldb::JSTime(s.agent->now()));
  // At 30 h, within seven days of the mark, only the since request is made, with 4 tnved requests
  // in all, although 5 < 5000.
  s.clock.set(cloudtest::t0() + std::chrono::hours(30));
  r = s.run();
  EXPECT_EQ(s.since("tnved", 3), "since=c2");
  EXPECT_EQ(s.cloud.requests("GET /api/nkt-dict/tnved").size(), 4u);
  EXPECT_EQ(json::marshal(r["result"].asArray()[1]), R"({"dict":"tnved","have":5,"total":5000,"updated":0})");

  // full: everything without since, and no mark kept.
  r = s.run(true);
  for (const char* d : kDicts) EXPECT_EQ(s.cloud.requests(std::string("GET /api/nkt-dict/") + d).back().query, "") << d;
  state = s.agent->settingAny(s.ctx, "", "nkt.dict_synced_at");
  // A full run clears the re-download mark.
  EXPECT_FALSE(state.asMap().contains("@full:tnved"));
}

// The first reply marks KZ retired with a Kazakh name and children. The second clears all three.
TEST(NktDicts, RetiredItemsAndCatchUp) {
  DictShop s;
  s.cloud.sequence("GET /api/nkt-dict/country",
                   {fakes::FakeCloud::envelope(200, R"({"items":[{"code":"KZ","name":"Казахстан","nameKk":"Қазақстан","retiredAt":"2026-01-01T00:00:00.000Z","hasChild":true}],"syncedAt":"s1"})"),
                    fakes::FakeCloud::envelope(200, R"({"items":[{"code":"KZ","name":"Казахстан","nameKk":""}],"syncedAt":"s2"})")});
  s.run();
  auto row = [&] {
    auto r = s.st.db.queryRow(s.ctx, "SELECT id, retired_at, name_kk, has_child FROM nkt_dict_items WHERE code = 'KZ'");
    return r;
  };
  auto first = row();
  ASSERT_TRUE(first);
  EXPECT_FALSE((*first)[1].isNull());
  EXPECT_EQ((*first)[2].asText(), "Қазақстан");
  EXPECT_EQ((*first)[3].asInt(), 1);
  // Catch-up: 23 h after the pull skipped, 24 h after it runs.
  s.clock.set(cloudtest::t0() + std::chrono::hours(23));
  json::Value c = cloud::catchUpDictionaries(*s.agent, s.ctx, "");
  // 23 h is 23 × 3 600 000 = 82 800 000 ms, short of the 24 h needed.
  EXPECT_EQ(json::marshal(c), R"({"ageMs":82800000,"skipped":true})");
  s.clock.set(cloudtest::t0() + std::chrono::hours(24));
  c = cloud::catchUpDictionaries(*s.agent, s.ctx, "");
  EXPECT_TRUE(c.asMap().contains("result"));
  auto second = row();
  EXPECT_EQ((*second)[0].asText(), (*first)[0].asText());  // the row keeps its id
  EXPECT_TRUE((*second)[1].isNull());
  EXPECT_TRUE((*second)[2].isNull());
  // With no retiredAt, an empty nameKk and no hasChild, the fields become null, null and 0.
  EXPECT_EQ((*second)[3].asInt(), 0);
}

TEST(NktDicts, PairsCleanUpAndExchange) {
  DictShop s;
  // The TNVED dictionary is empty (a failed first download): nothing is
  // deleted.
  s.pair("1234-5678", "0101210000", "manual", 3);
  // Shared pairs include a dotted, spaced TNVED code and a 5-digit OKTRU group. They also include
  // the own pair, a duplicate of the first pair with stores 5, and a bare 7.
  s.cloud.ok("GET /api/catalog/tnved-map",
             R"({"pairs":[{"oktru":"9999-111","tnved":"01.01.29 0000"},{"oktru":"12345-678","tnved":"0101290000","stores":4},)"
             R"({"oktru":"1234-5678","tnved":"0101210000","stores":9},{"oktru":"9999-111","tnved":"0101290000","stores":5},7]})");
  s.run();
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM nkt_oktru_tnved WHERE source = 'manual'"), 1);
  auto posts = s.cloud.requests("POST /api/catalog/tnved-map");
  ASSERT_EQ(posts.size(), 1u);
  // Only own pairs are posted, without hits or source.
  EXPECT_EQ(posts[0].body, R"({"pairs":[{"oktru":"1234-5678","tnved":"0101210000"}]})");
  // The SHA-1 of the posted pair list is stored, so an unchanged list is not posted again.
  EXPECT_EQ(s.agent->settingAny(s.ctx, "", "nkt.tnved_shared_hash").asString(),
            platform::sha1Hex(R"([{"oktru":"1234-5678","tnved":"0101210000"}])"));
  // The shared pair with dots is taken once (its later copy's count); the
  // 5-digit group is skipped; the own pair keeps its source and hits.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM nkt_oktru_tnved WHERE source = 'cloud'"), 1);
  EXPECT_EQ(s.st.count("SELECT hits FROM nkt_oktru_tnved WHERE source = 'cloud' AND oktru_code = '9999-111' AND "
                       "tnved = '0101290000'"),
            5);
  EXPECT_EQ(s.st.count("SELECT hits FROM nkt_oktru_tnved WHERE source = 'manual'"), 3);

  // Unchanged own list: nothing posted. A shared pair without stores → 2;
  // the old cloud pair is no longer shared → removed.
  s.cloud.ok("GET /api/catalog/tnved-map", R"({"pairs":[{"oktru":"111-222","tnved":"123456"}]})");
  s.run();
  // Same own list, same hash: still one POST.
  EXPECT_EQ(s.cloud.requests("POST /api/catalog/tnved-map").size(), 1u);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM nkt_oktru_tnved WHERE source = 'cloud' AND oktru_code = '9999-111'"), 0);
  // A shared pair without stores gets hits 2.
  EXPECT_EQ(s.st.count("SELECT hits FROM nkt_oktru_tnved WHERE source = 'cloud' AND tnved = '123456'"), 2);

  // With the TNVED dictionary loaded, a pair whose code is retired or
  // missing goes; the live one stays.
  s.cloud.ok("GET /api/nkt-dict/tnved",
             R"({"items":[{"code":"0101210000","name":"Лошади"},{"code":"123456","name":"X","retiredAt":"2026-01-01T00:00:00Z"}]})");
  s.cloud.ok("GET /api/catalog/tnved-map", R"({"pairs":[]})");
  s.run();
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM nkt_oktru_tnved"), 1);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM nkt_oktru_tnved WHERE tnved = '0101210000'"), 1);
}

TEST(NktDicts, AtMostFiveThousandOwnPairsAndEmptyListOnce) {
  DictShop s;
  // Even an empty own list is posted once, and its hash is kept.
  s.run();
  auto posts = s.cloud.requests("POST /api/catalog/tnved-map");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"pairs":[]})");
  EXPECT_EQ(s.agent->settingAny(s.ctx, "", "nkt.tnved_shared_hash").asString(), platform::sha1Hex("[]"));
  s.run();
  EXPECT_EQ(s.cloud.requests("POST /api/catalog/tnved-map").size(), 1u);
  auto tx = s.st.db.begin(s.ctx);
  // 6000 catalogue pairs with OKTRU codes 100000–105999.
  for (int i = 0; i < 6000; ++i)
    tx.exec(s.ctx,
            "INSERT INTO nkt_oktru_tnved (id, branch_id, oktru_code, tnved, source, hits, updated_at) "
            "VALUES (?, ?, ?, '123456', 'catalog', 1, UTC_TIMESTAMP(3))",
            mysqldb::NewID(), s.st.branch, std::to_string(100000 + i));
  tx.commit();
  cloud::TnvedShare r = cloud::shareTnved(*s.agent, s.ctx, s.st.branch, *s.agent->resolveCloud(s.ctx, ""));
  // At most 5000 are sent: the first 5000 by code, 100000 to 104999.
  EXPECT_EQ(r.sent, 5000);
  json::Value body = json::parse(s.cloud.requests("POST /api/catalog/tnved-map").back().body);
  ASSERT_EQ(body["pairs"].asArray().size(), 5000u);
  EXPECT_EQ(body["pairs"].asArray()[0]["oktru"].asString(), "100000");
  EXPECT_EQ(body["pairs"].asArray()[4999]["oktru"].asString(), "104999");
}

}  // namespace

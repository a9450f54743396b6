// The public search: its time-out, the normalised cards, the cloud's
// barcode answer and the outage window.
#include "catalog/nkt/nktsearch.h"
#include "nktshop.h"
#include "platform/worker.h"

namespace {

using nkttest::bg;
using nkttest::Shop;

// Method and path of the fake's public search, used to script its reply and read what it received.
const std::string kSearch = "POST " + fakes::FakeNkt::searchPath();

// nkt.search_timeout is read as seconds and returned in milliseconds. In the cases, 1.5, 30 and
// the string "10" convert, true reads as one second, and a missing, 45, 0.5, text or array value
// falls back to 3000.
TEST(NktSearch, TimeoutSetting) {
  // No key and no cloud, so only the public search is in play.
  Shop sh(false, false);
  auto p = sh.service();
  struct Case {
    const char* raw;
    int64_t ms;
  };
  for (const Case& c : std::initializer_list<Case>{
           {nullptr, 3000}, {"45", 3000}, {"0.5", 3000}, {"30", 30000}, {R"("10")", 10000}, {"1.5", 1500},
           {R"("x")", 3000}, {"[1]", 3000}, {"true", 1000}}) {
    // A null raw value removes the setting, so the default is checked.
    if (c.raw) sh.setSetting("nkt.search_timeout", c.raw);
    else sh.dropSetting("nkt.search_timeout");
    EXPECT_EQ(catalog::nktSearchTimeout(*p, bg()).count(), c.ms) << (c.raw ? c.raw : "none");
  }
}

// normalizeSearchItem turns a raw card into the fields the routes return, keeping the raw map
// beside them.
TEST(NktSearch, NormalisedCard) {
  auto it = catalog::normalizeSearchItem(json::parse(
      R"({"id":7,"gtin":"4600000000013","ntin":0,"nameKk":"Көйлек","categoryCodeL1":"100","categoryNameRuL1":"Одежда",)"
      R"("categoryCodeL3":300,"categoryNameRuL3":"Платья","attributes":[null,{"code":"brand","value":null,"valueRu":"Zed"},)"
      R"({"id":"country","value":"","valueRu":"KZ"},{"code":"measure","values":["шт"]},{"code":"a4282e5d","value":0}]})"));
  // The card holds a fixed set of keys, with absent ones as null. The brand's null value falls
  // back to valueRu, and the measure is read from values. The country entry is ignored because it
  // has "id" in place of "code".
  EXPECT_EQ(json::marshal(it.m["card"]),
            R"({"article":null,"brand":"Zed","country":null,"manufacturer":null,"measure":"шт","packageQty":null,)"
            R"("producerCountry":null,"quantity":null,"tnved":null,"xtin":null})");
  // Attributes keep entries that have a code and some value, including a zero; the null entry and
  // the entry without a code are skipped.
  EXPECT_EQ(json::marshal(it.m["attributes"]), R"({"a4282e5d":0,"brand":"Zed","measure":"шт"})");
  // The name comes from the deepest category level given; the code is null in this case.
  EXPECT_EQ(json::marshal(it.m["category"]), R"({"code":null,"name":"Платья"})");
  // Every level given becomes an ancestor, with the numeric code turned into text and the missing
  // Kazakh name as "".
  EXPECT_EQ(json::marshal(it.raw["categoryAncestors"]),
            R"([{"code":"100","nameKk":"","nameRu":"Одежда"},{"code":"300","nameKk":"","nameRu":"Платья"}])");
  // Without nameRu the name falls back to nameKk.
  EXPECT_EQ(it.m["name"], json::Value("Көйлек"));
  // An NTIN of 0 becomes null.
  EXPECT_EQ(it.m["ntin"], json::Value());
  // A numeric id is kept as a number under nktId.
  EXPECT_EQ(it.m["nktId"], json::Value(7.0));
  // Attributes given as an object yield none, no name becomes the text "null", and no id means no
  // nktId key.
  auto bare = catalog::normalizeSearchItem(json::parse(R"({"attributes":{"code":"brand"}})"));
  EXPECT_EQ(bare.name, "null");
  EXPECT_FALSE(bare.m.contains("nktId"));
  EXPECT_EQ(json::marshal(bare.m["attributes"]), "{}");
  EXPECT_EQ(json::marshal(bare.m["category"]), R"({"code":null,"name":""})");
}

TEST(NktSearch, RequestBodyAndShortQueries) {
  Shop sh(false, false);
  auto p = sh.service();
  sh.nkt.card(R"({"gtin":"4600000000013","ntin":"0200000000017","nameRu":"Платье летнее"})");
  // A query of one letter after trimming returns nothing and sends no request.
  EXPECT_TRUE(catalog::nktSearchByName(*p, bg(), " я ", nullptr, nullptr).items.empty());
  EXPECT_TRUE(sh.nkt.requests(kSearch).empty());
  struct Case {
    json::Value page, size;
    const char* want;  // page and size as sent
  };
  // Page: a numeric string converts, a negative or absent one becomes 0, and 1.5 is kept. Size:
  // absent, 0 or text becomes 20, and 500 is capped at 100.
  for (const Case& c : std::initializer_list<Case>{{json::Value("2"), json::Value(), "2 20"},
                                                   {json::Value(-1.0), json::Value(0.0), "0 20"},
                                                   {json::Value(), json::Value("x"), "0 20"},
                                                   {json::Value(1.5), json::Value(500.0), "1.5 100"}}) {
    // The page is always passed by pointer, even when it holds null; a null size is passed as
    // nullptr.
    auto s = catalog::nktSearchByName(*p, bg(), "  платье ", &c.page, c.size.isNull() ? nullptr : &c.size);
    ASSERT_EQ(s.items.size(), 1u);
    EXPECT_EQ(s.total, json::Value(1.0));
    auto body = json::parse(sh.nkt.requests(kSearch).back().body);
    EXPECT_EQ(json::marshal(body["page"]) + " " + json::marshal(body["size"]), c.want);
  }
  auto rec = sh.nkt.requests(kSearch).back();
  // The query is sent trimmed, alongside fixed sort and filter fields.
  EXPECT_EQ(rec.body,
            R"({"attributes":{},"baseNtin":null,"page":1.5,"query":"платье","size":100,"sort":"relevance",)"
            R"("withAttributesFilter":false,"withCategoriesFilter":true})");
  EXPECT_EQ(rec.headers.get("Accept-Language"), "ru");
  // This unkeyed shop sends an empty X-API-KEY.
  EXPECT_EQ(rec.headers.get("X-API-KEY"), "");
}

// A timed-out search opens a 30 s window in which name searches fail at once; a manual clock moves
// time past the window.
TEST(NktSearch, OutageWindow) {
  Shop sh(false, false);
  auto p = sh.service();
  // The outage logic reads this clock until it is reset; the Shop's destructor resets it to
  // nullptr.
  platform::ManualClock clock(std::chrono::system_clock::now());
  catalog::setNktOutageClock(&clock);
  // A one-second limit against a reply delayed by three seconds forces the time-out.
  sh.setSetting("nkt.search_timeout", "1");
  sh.nkt.fail(kSearch, fakes::FakeNkt::slow(std::chrono::milliseconds(3000)));
  auto s = catalog::nktSearchByName(*p, bg(), "платье", nullptr, nullptr);
  EXPECT_TRUE(s.failed);
  const std::string first = catalog::nktFailReason();
  // rfind at position 0 checks that the reason starts with the time-out text.
  EXPECT_EQ(first.rfind("timeout of 1000ms exceeded (", 0), 0u) << first;
  // The error report is sent in the background, so this waits for it.
  auto r = sh.reportsAtLeast(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["code"], json::Value("nkt.search_failed"));
  EXPECT_EQ(r[0]["route"], json::Value("nkt/search"));
  EXPECT_EQ(r[0]["message"], json::Value("НКТ не ответил: " + first));
  EXPECT_EQ(json::marshal(r[0]["context"]), R"({"query":"платье","timeoutMs":1000})");

  // While the window is open a name search asks nobody and says why; each
  // refusal puts the prefix once more in front.
  const size_t asked = sh.nkt.requests(kSearch).size();
  const std::string prefix = "недавний сбой связи с Нацкаталогом, повтор через 30 с: ";
  // The first refusal prepends the prefix to the failure reason.
  EXPECT_TRUE(catalog::nktSearchByName(*p, bg(), "платье", nullptr, nullptr).failed);
  EXPECT_EQ(catalog::nktFailReason(), prefix + first);
  EXPECT_TRUE(catalog::nktSearchByName(*p, bg(), "юбка", nullptr, nullptr).failed);
  // The prefix piles up: each refusal adds it in front of the last reason.
  EXPECT_EQ(catalog::nktFailReason(), prefix + prefix + first);
  // No search was sent while the window was open.
  EXPECT_EQ(sh.nkt.requests(kSearch).size(), asked);

  // A barcode the cloud knows is answered even now.
  sh.setSetting("cloud.api_url", json::marshal(json::Value(sh.cloud.url())));
  // The store key set here is sent to the cloud as x-store-key.
  sh.setSetting("cloud.store_key", R"("cloud-key")");
  sh.cloud.nktBarcode("4600000000013", R"({"items":[{"gtin":"4600000000013","ntin":"0200000000017"}],)"
                                       R"("pageInfo":{"totalSize":1}})");
  // A 13-digit query is looked up in the cloud's barcode answer, which bypasses the window.
  s = catalog::nktSearchByName(*p, bg(), "4600000000013", nullptr, nullptr);
  EXPECT_FALSE(s.failed);
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].ntin, json::Value("0200000000017"));
  EXPECT_EQ(sh.cloud.requests("GET /api/store/nkt/barcode").back().headers.get("x-store-key"), "cloud-key");
  EXPECT_EQ(sh.nkt.requests(kSearch).size(), asked);
  // 15 digits, or 13 with a blank inside, skip the cloud (and meet the window).
  const size_t toCloud = sh.cloud.requests("GET /api/store/nkt/barcode").size();
  // A 15-digit code and a 13-digit code with a blank are not sent to the cloud, so they meet the
  // open window.
  EXPECT_TRUE(catalog::nktSearchByName(*p, bg(), "460000000001399", nullptr, nullptr).failed);
  EXPECT_TRUE(catalog::nktSearchByName(*p, bg(), "460000 0000013", nullptr, nullptr).failed);
  EXPECT_EQ(sh.cloud.requests("GET /api/store/nkt/barcode").size(), toCloud);

  // 30 s later the catalogue is asked again.
  clock.set(clock.now() + std::chrono::seconds(31));
  // After 31 s the window has passed, and the search gets an empty page.
  sh.nkt.fail(kSearch, fakes::Reply::json(200, R"({"items":[],"pageInfo":{"totalSize":0}})"));
  EXPECT_FALSE(catalog::nktSearchByName(*p, bg(), "платье", nullptr, nullptr).failed);
  // Exactly one search request was added.
  EXPECT_EQ(sh.nkt.requests(kSearch).size(), asked + 1);
}

// A 500 or an empty 200 fails the search with "ответ" and the status as its reason, and each is
// reported, but nktPublicDown stays false.
TEST(NktSearch, BadAnswersDoNotOpenTheWindow) {
  Shop sh(false, false);
  auto p = sh.service();
  for (const auto& [reply, reason] : {std::pair{fakes::Reply::json(500, "{}"), "ответ 500"},
                                      std::pair{fakes::FakeNkt::empty(200), "ответ 200"}}) {
    sh.nkt.fail(kSearch, reply);
    EXPECT_TRUE(catalog::nktSearchByName(*p, bg(), "платье", nullptr, nullptr).failed);
    EXPECT_EQ(catalog::nktFailReason(), reason);
    EXPECT_FALSE(catalog::nktPublicDown());
  }
  // One report for each bad answer.
  EXPECT_EQ(sh.reportsAtLeast(2).size(), 2u);
  // With an address of its own a refused search opens no window either.
  setenv("NKT_SEARCH_URL", (fakes::FakeCloud::refusedURL() + "/s/").c_str(), 1);
  // A refused connection to an address set in the environment fails the search without opening the
  // window; with no cloud configured, the barcode is not sent to the cloud.
  EXPECT_TRUE(catalog::nktSearchByName(*p, bg(), "4600000000013", nullptr, nullptr).failed);
  EXPECT_FALSE(catalog::nktPublicDown());
  EXPECT_TRUE(sh.cloud.requests("GET /api/store/nkt/barcode").empty());
  unsetenv("NKT_SEARCH_URL");
}

}  // namespace

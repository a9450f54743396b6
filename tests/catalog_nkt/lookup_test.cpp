// The code lookup: the portal API with the key, then the public search
// filtered by the code; the candidates and the routes' answer.
#include "catalog/nkt/nktlookup.h"
#include "nktshop.h"

namespace {

using nkttest::bg;
using nkttest::Shop;

const std::string kSearch = "POST " + fakes::FakeNkt::searchPath();
std::string product(const std::string& code) { return "GET " + fakes::FakeNkt::portalPath() + "/products/" + code; }

TEST(NktLookup, PortalFirstThenSearch) {
  Shop sh;
  auto p = sh.service();
  auto c = catalog::nktConfig(*p, bg(), sh.st.branch);
  ASSERT_FALSE(c.mock);
  sh.nkt.card(R"({"id":"n1","gtin":"4600000000013","ntin":"0200000000017","nameRu":"Платье",)"
              R"("attributes":[{"code":"brand","value":"Zed"},{"code":"a0238c5b","value":0},)"
              R"({"code":"country","value":"","values":["KZ"]}]})");
  auto l = catalog::nktLookupAny(*p, bg(), c, "4600000000013");
  EXPECT_EQ(l.answer["found"], json::Value(true));
  EXPECT_EQ(l.answer["matches"], json::Value(1.0));
  EXPECT_EQ(l.answer["nktId"], json::Value("n1"));
  EXPECT_EQ(json::marshal(l.answer["attributes"]), R"({"a0238c5b":0,"brand":"Zed"})");
  EXPECT_TRUE(l.candidates.empty());
  EXPECT_TRUE(sh.nkt.requests(kSearch).empty());
  EXPECT_EQ(sh.nkt.requests(product("4600000000013")).back().headers.get("X-API-KEY"), nkttest::kKey);

  // The portal's NOT_FOUND: the search decides, on the code without blanks;
  // the portal was asked with the code as given.
  sh.nkt.clearCards();
  sh.nkt.fail(product("0200000000024"), fakes::Reply::json(404, R"({"code":"NOT_FOUND"})"));
  auto none = catalog::nktLookupAny(*p, bg(), c, "0200000000024");
  EXPECT_EQ(json::marshal(none.answer), R"({"found":false,"matches":0})");
  EXPECT_EQ(json::parse(sh.nkt.requests(kSearch).back().body)["query"], json::Value("0200000000024"));
  catalog::nktLookupAny(*p, bg(), c, "0200 000000024");
  EXPECT_EQ(sh.nkt.requests().back().path, fakes::FakeNkt::searchPath());
  EXPECT_EQ(json::parse(sh.nkt.requests(kSearch).back().body)["query"], json::Value("0200000000024"));
  EXPECT_EQ(sh.nkt.requests(product("0200 000000024")).size(), 1u);
  // White space only: {"found": false} without matches.
  EXPECT_EQ(json::marshal(catalog::nktLookupAny(*p, bg(), c, " \t").answer), R"({"found":false})");

  // A null attribute is the portal's fault: the search answers instead.
  sh.nkt.card(R"({"gtin":"4600000000020","ntin":"0200000000031","nameRu":"Юбка","attributes":[null]})");
  auto viaSearch = catalog::nktLookupAny(*p, bg(), c, "4600000000020");
  EXPECT_EQ(viaSearch.answer["found"], json::Value(true));
  EXPECT_EQ(viaSearch.candidates.size(), 1u);
  EXPECT_THROW(catalog::nktLookupAPI(bg(), c, "4600000000020"), catalog::NktAxiosErr);

  // A rejected key: not found with the flag, the search still asked, the
  // flag passed on.
  sh.nkt.acceptKey("another");
  auto api = catalog::nktLookupAPI(bg(), c, "4600000000020");
  EXPECT_EQ(json::marshal(api), R"({"error":"Unauthorized","found":false,"keyRejected":true})");
  auto passed = catalog::nktLookupAny(*p, bg(), c, "4600000000020");
  EXPECT_EQ(passed.answer["keyRejected"], json::Value(true));
  EXPECT_EQ(passed.answer["found"], json::Value(true));
  // An empty 200 is no card: "status 200".
  sh.nkt.fail(product("1"), fakes::FakeNkt::empty(200));
  EXPECT_EQ(json::marshal(catalog::nktLookupAPI(bg(), c, "1")), R"({"error":"status 200","found":false,"keyRejected":false})");
}

TEST(NktLookup, MockAsksOnlyTheSearch) {
  Shop sh(false);
  auto p = sh.service();
  auto c = catalog::nktConfig(*p, bg(), sh.st.branch);
  ASSERT_TRUE(c.mock);
  sh.nkt.card(R"({"gtin":"4600000000013","ntin":"0200000000017","nameRu":"Платье"})");
  auto l = catalog::nktLookupAny(*p, bg(), c, "4600000000013");
  EXPECT_EQ(l.answer["found"], json::Value(true));
  EXPECT_FALSE(l.answer.contains("keyRejected"));
  for (const auto& rec : sh.nkt.requests()) EXPECT_EQ(rec.path, fakes::FakeNkt::searchPath());
  // A failed search is told inside the answer.
  sh.nkt.fail(kSearch, fakes::Reply::json(500, "{}"));
  auto failed = catalog::nktLookupAny(*p, bg(), c, "4600000000013");
  EXPECT_EQ(json::marshal(failed.answer), R"({"failReason":"ответ 500","failed":true,"found":false,"matches":0})");
  // One character: no search, no failure.
  EXPECT_EQ(json::marshal(catalog::nktLookupAny(*p, bg(), c, "7").answer), R"({"found":false,"matches":0})");
}

TEST(NktLookup, MatchesAndCandidates) {
  Shop sh(false);
  auto p = sh.service();
  auto c = catalog::nktConfig(*p, bg(), sh.st.branch);
  // Three cards of one GTIN text: two of one NTIN text, one with that NTIN
  // as a number; a fourth carries the code as a number only.
  sh.nkt.card(R"({"gtin":"4600000000013","ntin":"200000000017","nameRu":"Первая"})");
  sh.nkt.card(R"({"gtin":"4600000000013","ntin":"200000000017","nameRu":"Вторая"})");
  sh.nkt.card(R"({"gtin":"4600000000013","ntin":200000000017,"nameRu":"Третья"})");
  sh.nkt.card(R"({"gtin":4600000000013,"ntin":"0200000000099","nameRu":"Число"})");
  auto l = catalog::nktLookupAny(*p, bg(), c, "4600000000013");
  EXPECT_EQ(l.answer["matches"], json::Value(2.0));
  EXPECT_EQ(l.answer["name"], json::Value("Первая"));
  ASSERT_EQ(l.candidates.size(), 3u);
  auto slim = catalog::slimCandidates(l.candidates);
  ASSERT_EQ(slim.size(), 2u);
  EXPECT_EQ(slim[0]["name"], json::Value("Первая"));
  EXPECT_EQ(slim[1]["name"], json::Value("Третья"));
  EXPECT_EQ(json::marshal(slim[1]["raw"]), R"({"categoryAncestors":[]})");

  // A KZTIN given as a number matches by its text.
  sh.nkt.clearCards();
  sh.nkt.card(R"({"gtin":"4600000000044","ntin":"0200000000055","kztin":2700000000012,"nameRu":"Казахстанский"})");
  EXPECT_EQ(catalog::nktLookupAny(*p, bg(), c, "2700000000012").answer["found"], json::Value(true));

  // The routes' answer.
  json::Map notFound{{"found", false}, {"matches", 3.0}};
  EXPECT_EQ(catalog::nktAnswer(notFound, {}, true)["matches"], json::Value(0.0));
  json::Map found{{"found", true}, {"matches", 0.0}};
  auto a = catalog::nktAnswer(found, {}, false, json::Map{{"applied", true}, {"mock", "x"}});
  EXPECT_EQ(json::marshal(a), R"({"applied":true,"candidates":[],"found":true,"matches":1,"mock":"x"})");
}

}  // namespace

// The "nkt-catalog" routes over real HTTP: the connection, dictionaries,
// request status, barcode search, supplier hints and the name searches.
#include "catalog/core/owns.h"
#include "catalog/nkt/nktcatalog.h"
#include "net/http.h"
#include "nktshop.h"

namespace {

using nkttest::Shop;

// Method and path prefix of the fake portal; joined with "GET " and a tail, it is the key that
// scripts a portal reply and reads back the requests the portal got.
const std::string kPortal = fakes::FakeNkt::portalPath();

// OwnsNktCatalog decides from the method and path alone whether this module answers. In the table
// only GET is claimed, one trailing slash passes but two do not, a dictionary needs a non-empty
// name, "children/" needs an id, while "items/" with its slash is still claimed.
TEST(NktCatalogRoutes, Predicate) {
  // One method and path, and whether the module should claim it.
  struct Case {
    const char* method;
    const char* path;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "/api/nkt/connection", true},
           {"GET", "/api/nkt/connection/", true},
           {"GET", "/api/nkt/connection//", false},
           {"HEAD", "/api/nkt/connection", false},
           {"POST", "/api/nkt/search", false},
           {"GET", "/api/nkt/dictionaries/oktru/roots", true},
           {"GET", "/api/nkt/dictionaries/oktru/roots/x", false},
           {"GET", "/api/nkt/dictionaries//roots", false},
           {"GET", "/api/nkt/dictionaries/oktru/children/5", true},
           {"GET", "/api/nkt/dictionaries/oktru/children/", false},
           {"GET", "/api/nkt/dictionaries/oktru/items/", true},
           {"GET", "/api/nkt/dictionaries/oktru/other", false},
           {"GET", "/api/nkt/requests/r1/status", true},
           {"GET", "/api/nkt/requests/r1/sync", false},
       }) {
    // A bare request with no server behind it, so the predicate is tested on its own.
    net::Request r = net::makeRequest(c.method, c.path);
    EXPECT_EQ(catalog::OwnsNktCatalog(r), c.want) << c.method << " " << c.path;
  }
  // In these cases a segment of ASCII letters, digits and the marks . _ ~ - passes, even "...";
  // only the exact dot segments are refused.
  for (const char* s : {"oktru", "a.b_c~d-1", "..."}) EXPECT_EQ(catalog::nktSeg(s), std::string(s) != "...") << s;
  // The empty segment, "." and "..", a blank, a percent sign, a slash and a non-ASCII letter all
  // fail.
  for (const char* s : {"", ".", "..", "a b", "a%b", "a/b", "й"}) EXPECT_FALSE(catalog::nktSeg(s)) << s;
}

// Without a key the connection reports the public mode, and the dictionary, attribute and status
// routes answer fixed mock bodies without asking the fake.
TEST(NktCatalogRoutes, ConnectionAndMockAnswers) {
  // No key is stored for the branch, so the configuration is a mock one.
  Shop mock(false);
  auto a = mock.get("/api/nkt/connection");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["mode"], json::Value("public"));
  EXPECT_EQ(a.v["data"]["hasToken"], json::Value(false));
  // The mock dictionary page is empty but keeps the page shape.
  EXPECT_EQ(json::marshal(mock.get("/api/nkt/dictionaries/oktru/items/").v["data"]), R"({"content":[],"totalPages":0})");
  EXPECT_EQ(json::marshal(mock.get("/api/nkt/attributes").v["data"]), R"({"attributes":[],"mock":true})");
  // In mock mode the status answers even for an id the portal would not get.
  EXPECT_EQ(mock.get("/api/nkt/requests/%25x/status").v["data"]["code"], json::Value("completed"));
  // None of the mock answers above reached the fake catalogue.
  EXPECT_TRUE(mock.nkt.requests().empty());
  // The permission key is checked first.
  EXPECT_EQ(mock.call("GET", "/api/nkt/connection", "", "bad-token").status, 401);

  // This shop stores kKey for the branch, and the fake accepts it; the connection then reports the
  // token mode, with the trailing slash accepted.
  Shop keyed;
  a = keyed.get("/api/nkt/connection/");
  EXPECT_EQ(json::marshal(a.v["data"]),
            R"({"hasToken":true,"hint":"Нацкаталог подключён своим ключом","mode":"token"})");
}

// With a key, dictionary, attribute and status routes are forwarded to the portal, and the
// portal's body comes back under "data".
TEST(NktCatalogRoutes, PortalPassThrough) {
  Shop sh;
  // fail() scripts the fake's reply for one method and path; here the reply is a success.
  sh.nkt.fail("GET " + kPortal + "/dictionaries/oktru/items", fakes::Reply::json(200, R"({"content":[1]})"));
  auto a = sh.get("/api/nkt/dictionaries/oktru/items");
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"content":[1]})");
  // Without paging parameters the route sends page 1 and size 50.
  EXPECT_EQ(sh.nkt.requests("GET " + kPortal + "/dictionaries/oktru/items").back().query, "page=1&size=50");
  // An empty page falls back to 1, while an explicit size is passed through.
  sh.get("/api/nkt/dictionaries/oktru/items?page=&size=10");
  EXPECT_EQ(sh.nkt.requests("GET " + kPortal + "/dictionaries/oktru/items").back().query, "page=1&size=10");
  // A repeated parameter is the old server's.
  EXPECT_TRUE(Shop::handedOver(sh.get("/api/nkt/dictionaries/oktru/items?page=1&page=2")));

  // A dictionary name made of dots, tildes, underscores and hyphens is forwarded as given.
  sh.nkt.fail("GET " + kPortal + "/dictionaries/a.b~c_d-1/children/7", fakes::Reply::json(200, "[2]"));
  EXPECT_EQ(json::marshal(sh.get("/api/nkt/dictionaries/a.b~c_d-1/children/7").v["data"]), "[2]");
  // A portal 404 is answered with its status.
  a = sh.get("/api/nkt/dictionaries/none/roots");
  // The portal's status is kept, and the message is the client library's status text.
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.message(), "Request failed with status code 404");
  // Segments the portal must not get: a blank, a percent sign, dots only.
  const size_t asked = sh.nkt.requests().size();
  // handedOver recognises each of these answers by the offline back end's refusal.
  for (const char* path : {"/api/nkt/dictionaries/a%20b/roots", "/api/nkt/dictionaries/a%25b/roots",
                           "/api/nkt/dictionaries/%2E%2E/roots", "/api/nkt/dictionaries/x/children/%2E",
                           "/api/nkt/requests/%2E%2E/status"})
    EXPECT_TRUE(Shop::handedOver(sh.get(path))) << path;
  // A doubled slash is not this module's either.
  EXPECT_NE(sh.get("/api/nkt/connection//").status, 200);
  // The portal was asked nothing more.
  EXPECT_EQ(sh.nkt.requests().size(), asked);

  // The attributes route maps to the portal's product-request attributes, and the array comes back
  // wrapped under "attributes".
  sh.nkt.fail("GET " + kPortal + "/products/requests/attributes", fakes::Reply::json(200, R"([{"code":"brand"}])"));
  EXPECT_EQ(json::marshal(sh.get("/api/nkt/attributes/").v["data"]), R"({"attributes":[{"code":"brand"}]})");
  // statuses() scripts the portal's status reply for one request id; the route returns only the
  // inner status object.
  sh.nkt.statuses("req-9", {R"({"status":{"code":"rejected","value":"Отклонено"}})"});
  EXPECT_EQ(json::marshal(sh.get("/api/nkt/requests/req-9/status").v["data"]),
            R"({"code":"rejected","value":"Отклонено"})");
}

// The barcode route on a mock shop, and the supplier hints that come from the fake cloud.
TEST(NktCatalogRoutes, BarcodeSearchAndSupplier) {
  Shop sh(false);
  // A missing barcode gets this message; an empty one gets status 400.
  EXPECT_EQ(sh.get("/api/nkt/search").message(), "Укажите штрихкод");
  EXPECT_EQ(sh.get("/api/nkt/search?barcode=").status, 400);
  // card() adds a card that the fake's search serves.
  sh.nkt.card(R"({"gtin":"4600000000013","ntin":"0200000000017","nameRu":"Платье","fullCategoryCode":"100-200"})");
  auto a = sh.get("/api/nkt/search?barcode=4600000000013");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["found"], json::Value(true));
  // The mock flag marks an answer given to a shop without its own key.
  EXPECT_EQ(a.v["data"]["mock"], json::Value(true));
  EXPECT_EQ(a.v["data"]["matches"], json::Value(1.0));
  // asMap().contains tells a missing key from one that is present but null.
  EXPECT_FALSE(a.v["data"].asMap().contains("catalogKey"));  // no map entry: no key at all
  EXPECT_EQ(a.v["data"]["candidates"].size(), 1u);

  // Without a GTIN or NTIN the hint list is empty.
  EXPECT_EQ(json::marshal(sh.get("/api/nkt/supplier").v["data"]), R"({"items":[]})");
  sh.cloud.catalogSupplier(R"([{"name":"ТОО Поставщик","bin":"123456789012"}])");
  a = sh.get("/api/nkt/supplier?gtin=4600000000013");
  EXPECT_EQ(a.v["data"]["items"][0]["bin"], json::Value("123456789012"));
  // The cloud gets both parameters, with the absent NTIN sent as empty.
  EXPECT_EQ(sh.cloud.requests("GET /api/catalog/supplier").back().query, "ntin=&gtin=4600000000013");
  // A failing cloud still leaves an empty list in the data.
  sh.cloud.fail("GET /api/catalog/supplier", 500, "нет");
  EXPECT_EQ(json::marshal(sh.get("/api/nkt/supplier?ntin=1").v["data"]), R"({"items":[]})");
}

// The catalogue name search: the minimum length, strict filtering by every word, and image
// trimming.
TEST(NktCatalogRoutes, CatalogSearch) {
  Shop sh(false);
  sh.nkt.card(R"({"gtin":"1","ntin":"0200000000017","nameRu":"Платье женское летнее","images":["a.jpg","b.jpg","c.jpg"]})");
  sh.nkt.card(R"({"gtin":"2","ntin":"0200000000024","nameRu":"Платье детское"})");
  // A one-letter query gets the hint, and no request is made.
  auto a = sh.get("/api/nkt/catalog-search?q=%D0%BF");
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"hint":"нужно хотя бы 2 символа","items":[],"total":0})");
  EXPECT_TRUE(sh.nkt.requests().empty());
  a = sh.get("/api/nkt/catalog-search?q=" + std::string("%D0%BF%D0%BB%D0%B0%D1%82%D1%8C%D0%B5+%D0%B6%D0%B5%D0%BD%D1%81%D0%BA%D0%BE%D0%B5"));
  // "платье женское": strict keeps the card with both words only.
  EXPECT_EQ(a.v["data"]["shown"], json::Value(1.0));
  // Only the first of the card's three images is kept.
  EXPECT_EQ(json::marshal(a.v["data"]["items"][0]["images"]), R"(["a.jpg"])");
  // The strict flag is matched case-sensitively: "False" leaves it on.
  a = sh.get("/api/nkt/catalog-search?q=%D0%BF%D0%BB%D0%B0%D1%82%D1%8C%D0%B5&strict=False");
  EXPECT_EQ(a.v["data"]["strict"], json::Value(true));
  a = sh.get("/api/nkt/catalog-search?q=%D0%BF%D0%BB%D0%B0%D1%82%D1%8C%D0%B5&strict=false");
  EXPECT_EQ(a.v["data"]["strict"], json::Value(false));
  // Not strict, both cards the search returned are counted and listed.
  EXPECT_EQ(a.v["data"]["received"], json::Value(2.0));
  // A card without images gets an empty array.
  EXPECT_EQ(json::marshal(a.v["data"]["items"][1]["images"]), "[]");
}

// By-name merges the shop's own products, catalogue cards and cloud hits into one list keyed by
// NTIN; similar-requests lists own products that carry a catalogue request.
TEST(NktCatalogRoutes, ByNameAndSimilar) {
  Shop sh(false);
  // This branch's product with an NTIN and a barcode; the next has a blank NTIN, and the third
  // lives in another branch.
  const std::string mine = sh.product("own1", {{"name", "Платье летнее синее"}, {"ntin", "0200000000017"}, {"barcode", "4601"}});
  sh.product("own2", {{"name", "Платье летнее красное"}, {"ntin", " "}});
  sh.product("own3", {{"name", "Платье летнее"}, {"ntin", "0200000000099"}}, sh.otherBranch());
  sh.nkt.card(R"j({"gtin":"1","ntin":"0200000000017","nameRu":"Платье летнее синее (карточка)"})j");
  sh.nkt.card(R"({"gtin":"2","ntin":"0200000000031","nameRu":"Платье летнее"})");
  sh.nkt.card(R"({"gtin":"3","nameRu":"Платье летнее без NTIN"})");
  // The cloud offers one new NTIN and one that repeats a catalogue card.
  sh.cloud.catalogByName(R"([{"ntin":"0200000000048","name":"Из облака","stores":4},{"ntin":"0200000000031","name":"Дубль"}])");
  // The encoded name query used by both by-name and similar-requests.
  const std::string q = "name=%D0%9F%D0%BB%D0%B0%D1%82%D1%8C%D0%B5+%D0%BB%D0%B5%D1%82%D0%BD%D0%B5%D0%B5";
  auto a = sh.get("/api/nkt/by-name?" + q);
  ASSERT_EQ(a.status, 200) << a.body;
  // Collects "ntin:source" pairs in the order of the answer.
  std::string got;
  for (const auto& it : a.v["data"]["items"].asArray())
    got += it["ntin"].asString() + ":" + it["source"].asString() + " ";
  // Own rows come first, then catalogue, then cloud. The blank-NTIN product, the other branch's
  // product, the card without an NTIN and the repeated NTINs are absent.
  EXPECT_EQ(got, "0200000000017:own 0200000000031:nkt 0200000000048:cloud ");
  // The own row's GTIN is taken from the product's barcode column.
  EXPECT_EQ(a.v["data"]["items"][0]["gtin"], json::Value("4601"));
  EXPECT_EQ(a.v["data"]["items"][0]["mine"], json::Value(true));
  // A cloud row carries the cloud's store count.
  EXPECT_EQ(a.v["data"]["items"][2]["stores"], json::Value(4.0));
  // The product being edited is left out of the own rows only.
  a = sh.get("/api/nkt/by-name?" + q + "&productId=" + mine);
  // With the edited product left out, the catalogue card with the same NTIN moves to the front.
  EXPECT_EQ(a.v["data"]["items"][0]["source"], json::Value("nkt"));
  EXPECT_EQ(a.v["data"]["items"][0]["ntin"], json::Value("0200000000017"));
  // A query too short after trimming gets a hint and no items.
  EXPECT_EQ(json::marshal(sh.get("/api/nkt/by-name?name=+%D0%B0%D0%B1+").v["data"]),
            R"({"hint":"нужно хотя бы 3 символа","items":[]})");
  // A letter the old server splits its own way: its answer.
  EXPECT_TRUE(Shop::handedOver(sh.get("/api/nkt/by-name?name=%D0%9F%D0%BB%D0%B0%D1%82%D1%8C%D0%B5+%E1%B2%80")));

  // A product with a catalogue request id and a moderation status, which similar-requests should
  // find.
  sh.product("req1", {{"name", "Платье летнее в заявке"}, {"nkt_request_id", "req-1"}, {"nkt_status", "onModeration"}});
  a = sh.get("/api/nkt/similar-requests?" + q);
  ASSERT_EQ(a.v["data"]["items"].size(), 1u);
  EXPECT_EQ(a.v["data"]["items"][0]["nktRequestId"], json::Value("req-1"));
  // A short name gives an empty list here, with no hint.
  EXPECT_EQ(json::marshal(sh.get("/api/nkt/similar-requests?name=%D0%B0%D0%B1").v["data"]), R"({"items":[]})");
}

}  // namespace

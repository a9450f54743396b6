// The product card's writes on a bare service over a test store: what goes
// to the back end, the permission keys, the national-catalogue side through
// a recording stand-in, the barcode lookup against a fake legacy server, and
// the short-code retry.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "catalog/harness.h"
#include "catalog/product/cardseams.h"
#include "catalog/product/productcreate.h"
#include "catalog/product/productplan.h"
#include "fakes/fake_server.h"
#include "json/json.h"
#include "sqlitedb/helpers.h"

namespace {

using cattest::bg;

// Each override appends one text line under mu. Tests then compare the exact order and arguments
// of the calls made to the national-catalogue side.
struct Recording : catalog::NktCodes {
  std::mutex mu;
  std::vector<std::string> calls;
  std::string mapped;  // what catalogKeyForOktru answers
  // Line layout: id, the codes map as JSON, then the status, source and branch from the options.
  void applyCodes(catalog::Products&, const platform::Context&, const std::string& id, const json::Map& codes,
                  const catalog::CodeOpts& o) override {
    std::lock_guard l(mu);
    calls.push_back("codes " + id + " " + json::marshal(json::Value(codes)) + " " + o.status.asString() + " " +
                    o.source + " " + o.branchID);
  }
  void addSelectedOktruQuiet(catalog::Products&, const platform::Context&, const std::string& br,
                             const std::string& code) override {
    std::lock_guard l(mu);
    calls.push_back("oktru " + br + " " + code);
  }
  // Logs the code it was asked about and answers with mapped, which ends up in the card's
  // catalog_key.
  std::string catalogKeyForOktru(catalog::Products&, const json::Value& code) override {
    std::lock_guard l(mu);
    calls.push_back("key " + code.asString());
    return mapped;
  }
  void autoCatalogFromNkt(catalog::Products&, const platform::Context&, sqlitedb::Tx*, const std::string& id,
                          const json::Value& code) override {
    std::lock_guard l(mu);
    calls.push_back("auto " + id + " " + code.asString());
  }
};

// Seeds branch b1 and one product whose short code 10001 the short-code test draws on purpose. The
// legacy argument is passed to the store, and the barcode lookup test gives the fake server's URL
// there.
struct Shop {
  explicit Shop(const std::string& legacy = "off") : st(legacy) {
    zktest::insert(st.db, "branches", {{"id", "b1"}, {"name", "B1"}, {"updated_at", "2024-01-01 00:00:00.000"}});
    zktest::insert(st.db, "products", {{"id", "cp01000000000000000000"},
                                       {"branch_id", "b1"},
                                       {"name", "Есть"},
                                       {"short_code", "10001"},
                                       {"updated_at", "2024-01-01 00:00:00.000"}});
    // The fallback handler is what requests the service does not take reach, and fb records what
    // arrived.
    p = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), st.dir + "/install");
    srv = std::make_unique<cattest::Served>(catalog::asHandler(p));
  }
  // Reads the first column of the first row. It gives "-" when there is no row and "NULL" for a
  // null value, so both can be compared as plain text.
  std::string scalar(const std::string& sql) const {
    auto row = st.db.queryRow(bg(), sql);
    return !row ? "-" : (*row)[0].isNull() ? "NULL" : (*row)[0].asText();
  }
  cattest::Store st;
  cattest::Fallback fb;
  std::shared_ptr<catalog::Products> p;
  std::unique_ptr<cattest::Served> srv;
};

// A text/plain body, and a JSON type with a non-UTF-8 charset, are both passed to the fallback
// unchanged. The fallback's 299 comes back, and the seeded product stays the only row.
TEST(CardSeams, BodiesThatAreNotJSONReachTheBackEndWhole) {
  Shop s;
  auto a = s.srv->call("POST", "/api/products", "owner", R"({"name":"x"})", "text/plain");
  EXPECT_EQ(a.status, 299);
  EXPECT_EQ(s.fb.marker, "handler");
  EXPECT_EQ(s.fb.body, R"({"name":"x"})");
  a = s.srv->call("PUT", "/api/products/cp01000000000000000000", "owner", R"({"name":"y"})",
                  "application/json; charset=latin1");
  EXPECT_EQ(a.status, 299);
  EXPECT_EQ(s.fb.target, "/api/products/cp01000000000000000000");
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM products"), "1");
}

// An editor is refused delete, restore, purge and create with the same Russian message, yet may
// update the card and add a barcode.
TEST(CardSeams, EachRouteItsOwnKey) {
  Shop s;
  const std::string id = "/api/products/cp01000000000000000000";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", id}, {"POST", id + "/restore"}, {"POST", id + "/purge"}, {"POST", "/api/products"}}) {
    auto a = s.srv->call(method, path, "editor", "{}", "application/json");
    EXPECT_EQ(a.status, 403) << method << " " << path << " " << a.body;
    EXPECT_NE(a.body.find("Недостаточно прав для этой операции"), std::string::npos);
  }
  EXPECT_EQ(s.srv->call("PUT", id, "editor", R"({"name":"Новое"})", "application/json").status, 200);
  EXPECT_EQ(s.scalar("SELECT name FROM products"), "Новое");
  EXPECT_EQ(s.srv->call("POST", id + "/barcodes", "editor", R"({"barcode":"123"})", "application/json").status, 201);
  // An elevated session passes a route whose key it lacks.
  EXPECT_EQ(s.srv->call("DELETE", id, "elevated").status, 200);
  EXPECT_EQ(s.srv->call("POST", id + "/restore", "elevated").status, 200);
}

// The category key is asked for the last entry of nktCategory. The codes call carries the trimmed
// NTIN and the GTIN with status existingProductSelected, source card and the user's branch. The
// OKTRU from nktFields is added last.
TEST(CardSeams, NationalCatalogueSideGetsTheCodes) {
  Shop s;
  auto rec = std::make_shared<Recording>();
  rec->mapped = "dairy:milk";
  s.p->nkt = rec;
  auto a = s.srv->call("POST", "/api/products", "owner",
                       R"({"name":"Н","ntin":" 0200000000024 ","gtin":"04600000000013","nktFields":{"oktru":"01.02"},)"
                       R"("nktCategory":[{"code":"x"},{"code":"01.02.03","nameRu":"Молоко"}]})",
                       "application/json");
  ASSERT_EQ(a.status, 201) << a.body;
  auto v = json::parse(a.body);
  const std::string id = v["data"]["id"].asString();
  // Exactly three calls, in this order: key lookup, codes, OKTRU.
  ASSERT_EQ(rec->calls.size(), 3u);
  EXPECT_EQ(rec->calls[0], "key 01.02.03");
  EXPECT_EQ(rec->calls[1], "codes " + id + R"( {"gtin":"04600000000013","ntin":"0200000000024"} )" +
                               "existingProductSelected card b1");
  EXPECT_EQ(rec->calls[2], "oktru b1 01.02");
  EXPECT_EQ(s.scalar("SELECT catalog_key || ' ' || nkt_category_code || ' ' || nkt_category_name FROM products WHERE "
                     "name = 'Н'"),
            "dairy:milk 01.02.03 Молоко");

  // An update with a new category and NTIN.
  rec->calls.clear();
  // With a new category on an update, autoCatalogFromNkt is called in place of the key lookup. The
  // codes map holds only the NTIN that was sent.
  a = s.srv->call("PUT", "/api/products/" + id, "owner",
                  R"({"ntin":"0200000000031","nktCategory":[{"code":"05","name":"Сыр"}]})", "application/json");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(rec->calls.size(), 2u);
  EXPECT_EQ(rec->calls[0], "auto " + id + " 05");
  EXPECT_EQ(rec->calls[1], "codes " + id + R"( {"ntin":"0200000000031"} existingProductSelected card b1)");

  // Without the national-catalogue side a card with an NTIN is the back end's.
  s.p->nkt.reset();
  a = s.srv->call("POST", "/api/products", "owner", R"({"name":"Без","ntin":"0200000000024"})", "application/json");
  EXPECT_EQ(a.status, 299);
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM products WHERE name = 'Без'"), "0");
}

// One call per case: a found hit needs a 200 with readable JSON and data.found true. gtin is taken
// only when it is text, so 5 leaves it empty. A server error, HTML, or an answer slower than the
// 500 ms deadline all read as not found.
TEST(CardSeams, BarcodeLookupAsTheUser) {
  fakes::FakeServer nkt;
  Shop s(nkt.url());
  net::Request r = net::makeRequest("POST", "/api/products");
  r.headers.set("Authorization", "Bearer t1");
  struct Case {
    const char* what;
    fakes::Reply reply;
    bool found;
    std::string gtin;
  };
  fakes::Reply slow = fakes::Reply::json(200, R"({"data":{"found":true}})");
  slow.delay = std::chrono::milliseconds(1500);
  const Case cases[] = {
      {"found with gtin", fakes::Reply::json(200, R"({"success":true,"data":{"found":true,"gtin":"0460"}})"), true,
       "0460"},
      {"found without", fakes::Reply::json(200, R"({"data":{"found":true,"gtin":5}})"), true, ""},
      {"not found", fakes::Reply::json(200, R"({"data":{"found":false}})"), false, ""},
      {"server error", fakes::Reply::json(500, R"({"data":{"found":true}})"), false, ""},
      {"not json", fakes::Reply::json(200, "<html>"), false, ""},
      {"time-out", slow, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nkt.clear();
    nkt.on("GET /api/nkt/search", c.reply);
    // The barcode has to reach the server URL-escaped, and the user's bearer token is copied from
    // r.
    auto hit = catalog::nktLookup(*s.p, bg().withTimeout(std::chrono::milliseconds(500)), r, "48 7&");
    EXPECT_EQ(hit.found, c.found);
    EXPECT_EQ(hit.gtin, c.gtin);
    auto seen = nkt.requests("GET /api/nkt/search");
    // One request per case shows that no failure is retried.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "barcode=48%207%26");
    EXPECT_EQ(seen[0].headers.get("Authorization"), "Bearer t1");
  }
  nkt.stop();
  // With the server stopped, the lookup still returns a not-found result rather than throwing.
  EXPECT_FALSE(catalog::nktLookup(*s.p, bg(), r, "1").found);
}

// The draw function is called until it yields a code no product holds. 10001 is taken by the
// seeded product, so three taken draws plus 20002 make four calls.
TEST(CardSeams, ShortCodeTakenIsDrawnAgain) {
  Shop s;
  catalog::User u;
  u.ID = "u1";
  u.BranchID = "b1";
  catalog::CreatePlan plan;
  plan.cols = {"name"};
  plan.args = {sqlitedb::Arg("Новый")};
  int drawn = 0;
  auto taken3 = [&] { return ++drawn <= 3 ? std::string("10001") : std::string("20002"); };
  const std::string id = catalog::insertProduct(*s.p, bg(), u, plan, taken3);
  EXPECT_EQ(drawn, 4);
  EXPECT_EQ(s.scalar("SELECT short_code || ' ' || id FROM products WHERE name = 'Новый'"), "20002 " + id);
  drawn = 0;
  // A draw that never changes still stops at four calls, and the sqlitedb::SqlError is let out.
  auto always = [&] {
    ++drawn;
    return std::string("10001");
  };
  EXPECT_THROW(catalog::insertProduct(*s.p, bg(), u, plan, always), sqlitedb::SqlError);
  EXPECT_EQ(drawn, 4);
}

}  // namespace

// The dispatcher: which requests the catalog service answers natively and
// which reach the fallback unchanged; the predicates and their look-up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "catalog/core/answers.h"
#include "catalog/core/owns.h"
#include "catalog/core/productread.h"
#include "catalog/core/products.h"
#include "gateway/gateway.h"
#include "gateway/modules.h"
#include "harness.h"
#include "json/json.h"
#include "net/router.h"

using namespace cattest;

TEST(Dispatch, UnclaimedRequestsReachTheFallbackUnchanged) {
  Store st;
  Fallback fb;
  auto p = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), st.dir);
  Served s(catalog::asHandler(p));
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/api/products?page=abc"},      // the list's query check refuses it
      {"GET", "/api/products?a=1&a=2"},       // a repeated key
      {"HEAD", "/api/products?page=abc"},     // HEAD goes where its GET goes
      {"GET", "/api/products/barcode/"},      // nothing after the slash
      {"GET", "/api/products/Cabcdefghijklmnopqrstu"},   // upper case: not an id
      {"GET", "/api/products/abd"},           // too short for an id
      {"PUT", "/api/nope/"},                  // no feature claims it
      {"GET", "/api/clients/C0000000000000000000001/history"},  // upper case: not a client id
      {"GET", "/api/nope?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    int before = fb.calls;
    auto a = s.call(c.method, c.target, "", std::string(c.method) == "PUT" ? "{\"k\":1}" : "");
    EXPECT_EQ(a.status, 299);
    EXPECT_EQ(fb.calls, before + 1);
    EXPECT_EQ(fb.target, c.target);
    EXPECT_EQ(fb.marker, "");  // handed on as it came, not as a refused native request
    if (std::string(c.method) == "PUT") {
      EXPECT_EQ(fb.body, "{\"k\":1}");
    }
  }
}

TEST(Dispatch, ClaimedProductReadsPassTheGuardFirst) {
  Store st;
  Fallback fb;
  auto p = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), st.dir);
  Served s(catalog::asHandler(p));
  // Claimed: the guard answers before anything reaches the fallback.
  for (const char* t : {"/api/products?page=2&limit=50", "/api/products/", "/api/products/barcode/4870001",
                        "/api/products/cabcdefghijklmnopqrstu"}) {
    SCOPED_TRACE(t);
    auto a = s.call("GET", t);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, "{\"message\":\"Требуется авторизация\",\"success\":false}\n");
    // HEAD is served as its GET, without the body.
    auto h = s.call("HEAD", t);
    EXPECT_EQ(h.status, 401);
    EXPECT_EQ(h.body, "");
    EXPECT_EQ(h.headers.get("Content-Type"), a.headers.get("Content-Type"));
    EXPECT_EQ(h.headers.get("Content-Length"), a.headers.get("Content-Length"));
  }
  EXPECT_EQ(fb.calls, 0);
  // Signed in: the native list answers.
  auto a = s.call("GET", "/api/products?page=2&limit=50", "owner");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(fb.calls, 0);
  // Claimed by the predicate, but no route takes two segments after barcode/.
  EXPECT_EQ(s.call("GET", "/api/products/barcode/a/b", "owner").status, 404);
}

TEST(Dispatch, OwnsProductFollowsTheQueryAndIdRules) {
  struct Case {
    const char* method;
    const char* target;
    bool owned;
  } cases[] = {
      {"GET", "/api/products", true},
      {"GET", "/api/products/", true},
      {"GET", "/api/products?page=2&limit=50", true},
      {"GET", "/api/products?page=&limit=", true},
      {"GET", "/api/products?page=abc", false},
      {"GET", "/api/products?limit=1234567890", false},  // ten digits
      {"GET", "/api/products?page=123456789", true},
      {"GET", "/api/products?a[b]=1", false},
      {"GET", "/api/products?q=%ZZ", false},
      {"GET", "/api/products?q=%FF", false},  // not UTF-8
      {"GET", "/api/products?a=1;b=2", false},
      {"GET", "/api/products?search=+a++b+", true},
      {"HEAD", "/api/products", false},
      {"POST", "/api/products", false},
      {"GET", "/api/products/barcode/x", true},
      {"GET", "/api/products/barcode/", false},
      {"GET", "/api/products/barcode/a/b", true},
      {"GET", "/api/products/cabcdefghijklmnopqr", false},  // 19 characters: 20 is the minimum
      {"GET", "/api/products/cabcdefghijklmnopqrst", true},
      {"GET", "/api/products/c0123456789012345678901234567890", true},   // 32
      {"GET", "/api/products/c01234567890123456789012345678901", false}, // 33
      {"GET", "/api/products/abc", false},
      {"GET", "/api/productsx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(catalog::OwnsProduct(req(c.method, c.target)), c.owned);
  }
}

TEST(Dispatch, ListQueryNormalisesSearchTexts) {
  auto q = catalog::listQuery("search=%20%20a%C2%A0%20b%09&page=2&x=");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->at("search"), "a b");
  EXPECT_EQ(q->at("page"), "2");
  EXPECT_EQ(q->at("x"), "");
  std::string many;
  for (int i = 0; i < 101; ++i) many += "k" + std::to_string(i) + "=1&";
  EXPECT_FALSE(catalog::listQuery(many));
}

TEST(Dispatch, TabledPredicatesOfUnbuiltFeatures) {
  struct Case {
    catalog::Predicate fn;
    const char* method;
    const char* target;
    bool owned;
  } cases[] = {
      {catalog::OwnsSettingsUpdate, "PUT", "/api/settings", true},
      {catalog::OwnsSettingsUpdate, "PUT", "/api/settings/", true},
      {catalog::OwnsSettingsUpdate, "PUT", "/api/settings//", false},
      {catalog::OwnsSettingsUpdate, "POST", "/api/settings", false},
      {catalog::OwnsSettingsRead, "GET", "/api/settings/", true},
      {catalog::OwnsSettingsRead, "GET", "/api/settings/loyalty-tiers/", false},
      {catalog::OwnsAuthSession, "POST", "/api/auth/login/", true},
      {catalog::OwnsAuthSession, "GET", "/api/auth/login", false},
      {catalog::OwnsCoreSwitch, "PUT", "/api/core-modules/", true},
      {catalog::OwnsCoreSwitch, "DELETE", "/api/core-modules", false},
      {catalog::OwnsProductAbc, "GET", "/api/products/abc/", true},
      {catalog::OwnsClientGroups, "DELETE", "/api/client-groups", true},
      {catalog::OwnsClientGroups, "GET", "/api/client-groupsx", false},
      {catalog::OwnsWholesale, "GET", "/api/integrations/wholesale", false},
      {catalog::OwnsWholesale, "POST", "/api/integrations/wholesale/x", true},
      {catalog::OwnsPhoneSend, "GET", "/api/phones/inbox", true},
      {catalog::OwnsInventoryStaff, "HEAD", "/api/inventory/staff", false},
      {catalog::OwnsPayrollRead, "GET", "/api/payroll/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(c.fn(req(c.method, c.target)), c.owned);
  }
}

TEST(Dispatch, PredicateTableAndLookUp) {
  const auto& all = catalog::allPredicates();
  ASSERT_EQ(all.size(), 108u);
  EXPECT_STREQ(all.front().name, "OwnsProduct");
  EXPECT_STREQ(all[16].name, "OwnsSettingsUpdate");
  EXPECT_STREQ(all.back().name, "OwnsOwnerTasks");
  // Every predicate the module table names is known.
  for (const auto& row : gateway::knownModules())
    if (*row.predicate) {
      EXPECT_NE(catalog::predicateByName(row.predicate), nullptr) << row.predicate;
    }
  EXPECT_EQ(catalog::predicateByName("OwnsNothing"), nullptr);
  EXPECT_EQ(catalog::predicateByName("OwnsProduct"), &catalog::OwnsProduct);
  // A feature that is not built claims nothing through the look-up or the chain.
  auto assembly = req("GET", "/api/assembly");
  EXPECT_TRUE(catalog::OwnsAssembly(assembly));
  EXPECT_FALSE(catalog::predicateByName("OwnsAssembly")(assembly));
  for (const auto& e : catalog::ownsChain()) {
    EXPECT_TRUE(catalog::predicateBuilt(e.name)) << e.name;
  }
  EXPECT_EQ(gateway::predicateFor("OwnsProduct"), &catalog::OwnsProduct);
  EXPECT_FALSE(gateway::predicateFor("OwnsAssembly")(assembly));
}

namespace {

gateway::Config offlineConfig(const std::string& dir) {
  gateway::Config c;
  c.Listen = "127.0.0.1:0";
  c.Legacy = "off";
  c.DataDir = dir + "/data";
  c.InstallPath = dir + "/install";
  return c;
}

}  // namespace

TEST(Dispatch, OfflineGatewayMountsTheCatalogModules) {
  std::string dir = fakes::tempDir("zk-catalog-gw");
  {
    auto db = sqlitedb::Open(dir + "/store.db");
    sqlitedb::Seed(bg(), db, 4);
    db.close();
  }
  setenv("DATABASE_URL", ("sqlite:" + dir + "/store.db").c_str(), 1);
  auto g = gateway::Gateway::New(offlineConfig(dir));
  unsetenv("DATABASE_URL");
  Served s(g->handler());

  auto list = json::parse(s.call("GET", "/api/core/routes").body);
  const json::Value* mods = list.get("data");
  ASSERT_TRUE(mods && mods->isArray());
  std::map<std::string, const json::Value*> byName;
  for (const auto& m : mods->asArray()) byName[m["name"].asString()] = &m;
  ASSERT_EQ(byName.size(), 112u);
  for (const char* name : {"products", "catalog", "settings-update", "sale-edit", "owner-tasks", "camera", "auth-me"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE((*byName[name])["enabled"].asBool());
    EXPECT_EQ((*byName[name])["error"].asString(), "");
  }

  // A request on a module's pattern that its predicate leaves alone
  // reaches the offline back end.
  auto a = s.call("GET", "/api/clients/C0000000000000000000001/history");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"message\":\"Запись не найдена\",\"success\":false}\n");
  // A catalog service whose fallback is the gateway: unclaimed requests get
  // the back end's answers.
  auto p = catalog::NewProducts(*g->db(), &g->legacyClient(), g->handler(), dir);
  Served direct(catalog::asHandler(p));
  auto nope = direct.call("GET", "/api/nope?x=1");
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.body, "{\"message\":\"Маршрут /api/nope?x=1 не найден\",\"success\":false}\n");
  p.reset();
  g->closeDone();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(Dispatch, UnsupportedAndFailingRoutes) {
  Store st;
  Fallback fb;
  auto p = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), st.dir);
  // Extra routes under a path the product predicate claims.
  p->mux->handle("GET /api/products/barcode/{a}/broken",
                 [](net::ResponseWriter&, net::Request&) { throw std::runtime_error("диск полон"); });
  p->mux->handle("GET /api/products/barcode/{a}/unsupported", [](net::ResponseWriter&, net::Request& r) {
    catalog::readBody(r);
    throw catalog::ErrUnsupported();
  });
  Served direct(catalog::asHandler(p));
  auto a = direct.call("GET", "/api/products/barcode/x/unsupported", "", "{\"k\":1}", "application/json");
  EXPECT_EQ(a.status, 299);
  EXPECT_EQ(fb.body, "{\"k\":1}");
  EXPECT_EQ(fb.marker, "handler");
  auto b = direct.call("GET", "/api/products/barcode/x/broken");
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body, "{\"message\":\"База кассы не ответила: диск полон\",\"success\":false}\n");
}

// The owner's module switch over real HTTP: who may read and change it,
// what is stored and audited, and the reload of the gateway's switches.
#include <gtest/gtest.h>

#include "catalog/auth/jwt.h"
#include "catalog/core/products.h"
#include "catalog_auth/harness.h"
#include "fakes/fake_server.h"
#include "legacy/legacy.h"
#include "sqlitedb/helpers.h"

using authtest::Answer;
using authtest::Served;
using authtest::Store;

namespace {

platform::Context bg() { return platform::Context::background(); }

// Returns the stored value text for a settings key, or an empty string when no row exists.
std::string setting(Store& st, const std::string& key) {
  auto row = st.db.queryRow(bg(), "SELECT value FROM settings WHERE `key` = ?", key);
  return row ? (*row)[0].asText() : std::string();
}

void storeSetting(Store& st, const std::string& key, const std::string& raw) {
  st.db.exec(bg(),
             "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3))",
             mysqldb::NewID(), st.branch, key, sqlitedb::RawJson{raw});
}

// An access token of a staff member, as the sign-in would issue it.
std::string tokenOf(const Store& st, const authtest::Staff& who) {
  // Signs with the access key for one hour, with a fresh token id for each call.
  catalog::jwtClaims c;
  c.Sub = who.id;
  c.BranchID = st.branch;
  c.Role = who.role;
  c.Jti = mysqldb::NewID();
  return catalog::jwtSign(authtest::kAccess, std::chrono::hours(1), c);
}

// An elevation token sets Typ to "elev" and carries the branch in Br rather than BranchID. It is
// valid for 30 minutes and is sent in the X-Elevation header.
std::string elevation(const Store& st) {
  catalog::jwtClaims c;
  c.Sub = st.owner.id;
  c.Typ = "elev";
  c.Br = st.branch;
  return catalog::jwtSign(authtest::kAccess, std::chrono::minutes(30), c);
}

}  // namespace

TEST(CoreSwitch, OwnerChangesTheModulesAndTheJournalKeep) {
  Store st;
  Served s(st);
  std::string owner = tokenOf(st, st.owner);

  // The duplicate "sale-edit" is stored once, in order. The body is compared exactly, with the
  // trailing newline, and journalKeep is {} while nothing is stored.
  Answer put = s.call("PUT", "/api/core-modules", R"({"modules":["sale-edit","sale-edit","sale-pay"]})", owner);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body,
            R"({"data":{"journalKeep":{},"modules":["sale-edit","sale-pay"]},"message":"OK","success":true})"
            "\n");
  EXPECT_EQ(setting(st, "core.modules"), R"(["sale-edit","sale-pay"])");
  // The audit row records the owner, the branch, the caller's address and a before/after pair.
  // before is [] because nothing was stored yet.
  auto audit = st.db.queryRow(bg(), "SELECT user_id, branch_id, details, ip FROM audit_logs WHERE action = 'core.modules'");
  ASSERT_TRUE(audit);
  EXPECT_EQ((*audit)[0].asText(), st.owner.id);
  EXPECT_EQ((*audit)[1].asText(), st.branch);
  EXPECT_EQ((*audit)[2].asText(), R"({"after":["sale-edit","sale-pay"],"before":[]})");
  EXPECT_EQ((*audit)[3].asText(), "127.0.0.1");

  // Only the retention: the modules stay; kinds not named keep their value.
  storeSetting(st, "core.journal_keep", R"({"return":"month","sale":"success","bogus":"day","shift":"year"})");
  // The stored retention holds an unknown kind and the invalid value "year". Both are dropped on
  // read, so the result and the audit's before keep only return and sale, and only sale changes.
  Answer keep = s.call("PUT", "/api/core-modules", R"({"journalKeep":{"sale":"day"}})", owner);
  ASSERT_EQ(keep.status, 200) << keep.body;
  EXPECT_EQ(json::marshal(keep.v["data"]),
            R"({"journalKeep":{"return":"month","sale":"day"},"modules":["sale-edit","sale-pay"]})");
  EXPECT_EQ(setting(st, "core.journal_keep"), R"({"return":"month","sale":"day"})");
  auto keepAudit =
      st.db.queryRow(bg(), "SELECT details FROM audit_logs WHERE action = 'core.journal_keep'");
  ASSERT_TRUE(keepAudit);
  EXPECT_EQ((*keepAudit)[0].asText(),
            R"({"after":{"return":"month","sale":"day"},"before":{"return":"month","sale":"success"}})");

  // An empty list switches every module off and is valid.
  EXPECT_EQ(s.call("PUT", "/api/core-modules", R"({"modules":[]})", owner).v["data"]["modules"].size(), 0u);
}

// Names must start with a lowercase letter and use hyphens. A single letter, a 32-character name
// and 501 names are all refused. A bad journalKeep is refused even when modules is valid.
TEST(CoreSwitch, InvalidBodiesChangeNothing) {
  Store st;
  Served s(st);
  std::string owner = tokenOf(st, st.owner);
  const std::string list = "Ожидается список модулей";
  const std::string keep =
      "Срок хранения журнала: разделы sale, return, shift, receiving, product, значения success, day, month";
  std::string many = "[";
  // Builds ["m0","m1",…], putting a comma before every name but the first.
  for (int i = 0; i < 501; ++i) many += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
  many += "]";
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"{}", list},
      {"[]", list},
      {R"({"modules":null})", list},
      {R"({"modules":"sale-edit"})", list},
      {R"({"modules":["s"]})", list},
      {R"({"modules":["Sale-edit"]})", list},
      {R"({"modules":["sale_edit"]})", list},
      {R"({"modules":["1sale"]})", list},
      {R"({"modules":["a234567890123456789012345678901x"]})", list},
      {R"({"modules":[7]})", list},
      {R"({"modules":)" + many + "}", list},
      {R"({"modules":["sale-edit"],"journalKeep":{"sale":"week"}})", keep},
      {R"({"modules":["sale-edit"],"journalKeep":{"gift":"day"}})", keep},
      {R"({"journalKeep":null})", keep},
      {R"({"journalKeep":["sale"]})", keep},
      {R"({"journalKeep":{"sale":1}})", keep},
  };
  for (const auto& c : cases) {
    Answer a = s.call("PUT", "/api/core-modules", c.body, owner);
    EXPECT_EQ(a.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(a.message(), c.message) << c.body.substr(0, 80);
  }
  // After all the refusals, no core setting is stored and nothing is audited.
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM settings WHERE `key` LIKE 'core.%'"), 0);
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM audit_logs WHERE action LIKE 'core.%'"), 0);

  // Thirty-one characters is the longest name; 500 names the most.
  std::string fiveHundred = "[";
  for (int i = 0; i < 500; ++i) fiveHundred += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
  fiveHundred += "]";
  EXPECT_EQ(s.call("PUT", "/api/core-modules", R"({"modules":["a234567890123456789012345678901"]})", owner).status,
            200);
  EXPECT_EQ(s.call("PUT", "/api/core-modules", R"({"modules":)" + fiveHundred + "}", owner).status, 200);
  // A body that is not JSON is handed to the back end (offline, its
  // answer for a malformed body).
  Answer notJSON = s.call("PUT", "/api/core-modules", "modules", owner);
  EXPECT_EQ(notJSON.status, 400);
  EXPECT_EQ(notJSON.message(), "Некорректный JSON в теле запроса");
  // Only the two accepted changes above are audited. The body that is not JSON left no audit row.
  EXPECT_EQ(st.count("SELECT COUNT(*) FROM audit_logs WHERE action LIKE 'core.%'"), 2);
}

TEST(CoreSwitch, WhoMayReadIt) {
  Store st;
  Served s(st);
  std::string cashier = tokenOf(st, st.cashier);
  struct Case {
    const char* what;
    std::string method, path, token;
    net::Headers headers;
    int status;
    std::string message;
  };
  net::Headers elevated;
  elevated.set("X-Elevation", elevation(st));
  const Case cases[] = {
      {"a cashier", "GET", "/api/core-modules", cashier, {}, 403, "Нет доступа для вашей роли"},
      {"a cashier's change", "PUT", "/api/core-modules", cashier, {}, 403, "Нет доступа для вашей роли"},
      {"an elevated cashier", "GET", "/api/core-modules", cashier, elevated, 200, "OK"},
      {"not signed in", "GET", "/api/core-modules", "", {}, 401, "Требуется авторизация"},
  };
  for (const auto& c : cases) {
    // A body is sent only with PUT. Headers carry the elevation token where a case needs it.
    Answer a = s.call(c.method, c.path, c.method == "PUT" ? R"({"modules":[]})" : "", c.token, c.headers);
    EXPECT_EQ(a.status, c.status) << c.what << " " << a.body;
    EXPECT_EQ(a.message(), c.message) << c.what;
  }
  // The service itself also answers the path with one trailing "/".
  {
    // Builds the products service directly, with net::notFound as its fallback, and calls
    // ServeHTTP without the gateway. GET answers 200, and PUT with {} gets 400, as {} did through
    // the gateway.
    auto p = catalog::NewProducts(st.db, &s.g->legacyClient(), net::notFound, st.install);
    const std::string owner = tokenOf(st, st.owner);
    for (const char* method : {"GET", "PUT"}) {
      net::Request r = net::makeRequest(method, "/api/core-modules/", method == std::string("PUT") ? "{}" : "");
      r.headers.set("Authorization", "Bearer " + owner);
      r.headers.set("Content-Type", "application/json");
      net::ResponseRecorder rec;
      catalog::ServeHTTP(*p, rec, r);
      EXPECT_EQ(rec.code, method == std::string("GET") ? 200 : 400) << method << rec.body;
    }
  }
  // A POST is not the switch's: it reaches the back end.
  EXPECT_EQ(s.call("POST", "/api/core-modules", "{}", cashier).status, 404);

  // Stored values that are not what the switch writes read without their
  // bad parts.
  storeSetting(st, "core.modules", R"(["sale-edit",7,"Bad","sale-edit",null,"x"])");
  // On read, non-strings, null and badly formed names are dropped, but duplicates are kept, unlike
  // on write.
  Answer got = s.call("GET", "/api/core-modules", "", cashier, elevated);
  EXPECT_EQ(json::marshal(got.v["data"]["modules"]), R"(["sale-edit","sale-edit"])");
  // A stored object instead of a list reads as an empty module list.
  st.db.exec(bg(), "UPDATE settings SET value = ? WHERE `key` = 'core.modules'", sqlitedb::RawJson{R"({"a":1})"});
  EXPECT_EQ(s.call("GET", "/api/core-modules", "", cashier, elevated).v["data"]["modules"].size(), 0u);
}

TEST(CoreSwitch, TheSwitchFollowsBesideALegacyServer) {
  // The core answers the sign-in check and the module configuration itself;
  // everything else goes to the legacy server.
  Store st;
  // The module is switched on in settings before the gateway is built, so the reload below can
  // find it.
  storeSetting(st, "core.modules", R"(["core-switch"])");
  fakes::FakeServer legacy;
  legacy.otherwise(fakes::Reply::json(200, R"({"success":true,"data":{}})"));
  // These variables are set for the whole process before the gateway is built. Only CORE_NATIVE is
  // unset at the end.
  setenv("CORE_NATIVE", "auth,modules", 1);
  setenv("DATABASE_URL", ("sqlite:" + st.file).c_str(), 1);
  gateway::Config c;
  c.Listen = "127.0.0.1:0";
  c.Legacy = legacy.url();
  c.DataDir = st.data;
  c.InstallPath = st.install;
  zktest::LogCapture log;
  auto g = gateway::Gateway::New(c);
  net::Server srv(g->handler());
  srv.listen("127.0.0.1:0");
  std::thread th([&] { srv.serve(); });
  std::string base = "http://127.0.0.1:" + std::to_string(srv.port());

  // The reload must succeed and turn core-switch on from the stored setting.
  EXPECT_TRUE(g->ReloadFromSettings(bg()));
  EXPECT_TRUE(g->moduleOn("core-switch"));

  catalog::jwtClaims claims;
  claims.Sub = st.owner.id;
  claims.BranchID = st.branch;
  claims.Role = "owner";
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(20);
  net::HttpClient client(o);
  net::ClientRequest r;
  r.method = "PUT";
  r.url = base + "/api/core-modules";
  r.headers.set("Authorization", "Bearer " + catalog::jwtSign(authtest::kAccess, std::chrono::hours(1), claims));
  r.headers.set("Content-Type", "application/json");
  r.body = R"({"modules":["core-switch","sale-edit"]})";
  // The PUT is answered by the core itself: the legacy fake never sees it, and sale-edit is on in
  // the gateway right after the answer.
  auto resp = client.send(r);
  EXPECT_EQ(resp.status, 200) << resp.body;
  EXPECT_TRUE(g->moduleOn("sale-edit"));
  EXPECT_TRUE(legacy.requests("PUT /api/core-modules").empty());

  // The server is stopped, its thread joined and the gateway closed and released before the log is
  // taken, so the captured text holds every line written up to shutdown.
  srv.shutdown(std::chrono::seconds(2));
  th.join();
  g->closeDone();
  g->runClosers();
  g.reset();
  std::string text = log.take();
  EXPECT_NE(text.find("[ДВЕРЬ] модуль core-switch: включён (settings)"), std::string::npos) << text;
  EXPECT_NE(text.find("[ДВЕРЬ] модуль sale-edit: включён (settings)"), std::string::npos) << text;
  unsetenv("CORE_NATIVE");
}

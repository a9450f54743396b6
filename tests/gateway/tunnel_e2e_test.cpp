// The real binary links its tunnel to the cloud named by the default
// branch's cloud settings, and names that cloud in its security policy.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "fakes/binary.h"
#include "fakes/fake_cloud.h"
#include "json/json.h"
#include "net/client.h"
#include "platform/crypto.h"
#include "sqlitedb/db.h"

namespace {

net::ClientResponse get(const fakes::ServingCore& s, const std::string& path) {
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(10);
  net::HttpClient c(o);
  net::ClientRequest r;
  r.url = "http://" + s.addr + path;
  return c.send(r);
}

// Writes one setting of the first branch.
void setBranchSetting(sqlitedb::DB& db, const std::string& key, const std::string& jsonValue) {
  auto ctx = platform::Context::background();
  db.exec(ctx,
          "INSERT INTO settings (id, branch_id, `key`, value) SELECT ?, id, ?, ? FROM branches ORDER BY id LIMIT 1",
          "e2e-" + key, key, jsonValue);
}

}  // namespace

TEST(TunnelE2E, DialsTheCloudOfTheBranchSettings) {
  fakes::FakeCloud cloud;
  cloud.acceptTunnel("branch-key-7");

  std::map<std::string, std::string> env;
  std::string data = fakes::tempDir("tunnel-e2e");
  env["CORE_DATA_DIR"] = data;
  env["DATABASE_URL"] = "sqlite:" + data + "/store.db";
  env["JWT_ACCESS_SECRET"] = "e2e-access";
  env["JWT_REFRESH_SECRET"] = "e2e-refresh";
  env["BCRYPT_ROUNDS"] = "4";
  env["INITIAL_OWNER_PASSWORD"] = "2468";
  env["TZ"] = "UTC";
  {
    fakes::CoreProcess init({"init-sqlite", data + "/store.db"}, env);
    ASSERT_EQ(init.wait(std::chrono::seconds(60)), 0) << init.log();
    sqlitedb::DB db = sqlitedb::OpenPlain(data + "/store.db", 1);
    setBranchSetting(db, "cloud.api_url", json::marshal(json::Value(cloud.url())));
    // A key kept in the clear (no sealed prefix) is used as it is.
    setBranchSetting(db, "cloud.store_key", "\"branch-key-7\"");
  }
  fakes::ServingCore s = fakes::startServing(env);
  ASSERT_TRUE(fakes::waitServing(s)) << s.p->log();

  ASSERT_TRUE(cloud.waitTunnel(1, std::chrono::seconds(20))) << s.p->log();
  EXPECT_TRUE(s.p->waitLog("[TUNNEL] подключён к облаку — удалённый доступ к магазину активен"));
  auto up = cloud.requests("GET /api/agent/tunnel");
  ASSERT_FALSE(up.empty());
  EXPECT_EQ(up[0].headers.get("X-Store-Key"), "branch-key-7");

  // A request from the cloud runs against the till with the owner's rights.
  ASSERT_TRUE(cloud.sendFrame(R"({"id":5,"method":"GET","path":"/api/auth/me"})"));
  auto a = cloud.tunnelAnswers(1, std::chrono::seconds(20));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(json::marshal(a[0]["id"]), "5");
  EXPECT_EQ(json::marshal(a[0]["status"]), "200");
  std::string body = platform::base64Decode(a[0]["bodyB64"].asString()).value_or("");
  EXPECT_NE(body.find("\"owner\""), std::string::npos) << body;

  // The offline front's policy lets the client reach that cloud: the first
  // answer may still carry the old policy while the lookup runs.
  std::string origin = cloud.url();
  std::string csp;
  for (int i = 0; i < 100; ++i) {
    csp = get(s, "/api/health").headers.get("Content-Security-Policy");
    if (csp.find(origin) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(csp.find("connect-src 'self' ws: wss: " + origin), std::string::npos) << csp;

  s.p->signal(SIGTERM);
  s.p->wait();
}

TEST(TunnelE2E, AnUnlinkedBranchIsNotDialledAndNamesNoCloud) {
  fakes::FakeCloud cloud;
  cloud.acceptTunnel("branch-key-7");
  // The address alone (no store key) links nothing.
  fakes::ServingCore s = fakes::startServingStore({{"CLOUD_API_URL", cloud.url()}});
  ASSERT_TRUE(fakes::waitServing(s)) << s.p->log();
  std::string csp;
  for (int i = 0; i < 6; ++i) {
    csp = get(s, "/api/health").headers.get("Content-Security-Policy");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(csp.find(cloud.url()), std::string::npos) << csp;
  EXPECT_EQ(cloud.tunnelLinks(), 0);
  EXPECT_TRUE(cloud.requests("GET /api/agent/tunnel").empty());
  s.p->signal(SIGTERM);
  s.p->wait();
}

// The real binary against the fake cloud and storage host: the owner's
// "snapshot now" reaches the storage and the cloud, and the stored copy
// opens outside our code with the live row counts.
#include <gtest/gtest.h>

#include "catalog/admin/secrets.h"
#include "catalog_cloudbackup/backupshop.h"
#include "fakes/binary.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_storage.h"
#include "net/client.h"
#include "sqlitedb/db.h"

namespace {

const char* const kEncKey = "e2e-encryption-key-of-the-backup-test-0123456789";

// A store made by init-sqlite and connected to the cloud before the start.
struct Core {
  explicit Core(const std::string& cloudUrl) {
    env["CORE_DATA_DIR"] = data = fakes::tempDir("backup-e2e");
    env["DATABASE_URL"] = "sqlite:" + data + "/store.db";
    env["JWT_ACCESS_SECRET"] = "e2e-access";
    env["JWT_REFRESH_SECRET"] = "e2e-refresh";
    env["BCRYPT_ROUNDS"] = "4";
    env["INITIAL_OWNER_PASSWORD"] = "2468";
    env["ENCRYPTION_KEY"] = kEncKey;
    env["TZ"] = "UTC";
    fakes::CoreProcess init({"init-sqlite", data + "/store.db"}, env);
    EXPECT_EQ(init.wait(std::chrono::seconds(60)), 0) << init.log();
    auto db = sqlitedb::Open(data + "/store.db");
    auto ctx = platform::Context::background();
    branch = (*db.queryRow(ctx, "SELECT id FROM branches ORDER BY id LIMIT 1"))[0].asText();
    owner = (*db.queryRow(ctx, "SELECT id FROM users WHERE login = 'owner'"))[0].asText();
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"cloud.api_url", cloudUrl}, {"cloud.store_key", catalog::EncryptSecretWith(kEncKey, "sk_e2e_key")}})
      db.exec(ctx,
              "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3))",
              "t-" + k, branch, k, json::marshal(json::Value(v)));
    db.exec(ctx, "INSERT INTO shifts (id, branch_id, user_id, status) VALUES ('sh1', ?, ?, 'open')", branch, owner);
    for (int i = 0; i < 3; i++)
      db.exec(ctx,
              "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status) VALUES (?, ?, 'sh1', ?, ?, "
              "'completed')",
              "sale-" + std::to_string(i), branch, owner, "R-" + std::to_string(i));
    db.close();
  }
  void start() {
    s = fakes::startServing(env);
    ASSERT_TRUE(fakes::waitServing(s)) << s.p->log();
  }
  std::string token() {
    net::HttpClient http;
    auto login = http.post("http://" + s.addr + "/api/auth/login", "application/json",
                           R"({"login":"owner","password":"2468"})");
    EXPECT_EQ(login.status, 200) << login.body;
    return json::parse(login.body)["data"]["accessToken"].asString();
  }
  net::ClientResponse post(const std::string& path, const std::string& body) {
    net::ClientRequest r("POST", "http://" + s.addr + path);
    r.headers.set("Authorization", "Bearer " + token());
    r.headers.set("Content-Type", "application/json");
    r.body = body;
    return net::HttpClient().send(r);
  }
  std::map<std::string, std::string> env;
  std::string data, branch, owner;
  fakes::ServingCore s;
};

TEST(BackupBinary, SnapshotNowReachesStorageAndCloud) {
  fakes::FakeCloud cloud;
  fakes::FakeStorage storage;
  cloud.acceptSnapshots(storage.url());
  Core c(cloud.url());
  c.start();
  auto a = c.post("/api/integrations/cloud/snapshot-now", "{}");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body)["data"], json::parse(R"({"started":true})"));
  ASSERT_TRUE(cloudtest::eventually([&] { return !cloud.completeBodies().empty(); }, std::chrono::seconds(30)))
      << c.s.p->log();
  ASSERT_TRUE(c.s.p->waitLog("[SNAPSHOT] по требованию: готово")) << c.s.p->log();
  // Begin, the upload, then the commit, in that order.
  std::vector<std::string> road;
  for (const auto& r : cloud.requests())
    if (r.path.rfind("/api/sync/snapshot/", 0) == 0) road.push_back(r.method + " " + r.path);
  EXPECT_EQ(road, (std::vector<std::string>{"POST /api/sync/snapshot/begin", "POST /api/sync/snapshot/snap-1/complete"}));
  EXPECT_EQ(cloud.requests("POST /api/sync/snapshot/begin")[0].headers.get("x-store-key"), "sk_e2e_key");
  const auto puts = storage.requests();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_FALSE(puts[0].headers.has("x-store-key"));
  const json::Value body = cloud.completeBodies()[0];
  EXPECT_EQ(json::marshal(body).substr(0, 8), R"({"size":)");
  EXPECT_EQ(body["dbName"], json::Value("sqlite"));
  const std::string db = backuptest::openOutside(storage.object("snap-1"), cloud.snapshots()[0].keyHex,
                                                 body["iv"].asString(), body["authTag"].asString(),
                                                 fakes::tempDir("outside"));
  EXPECT_EQ(backuptest::sqliteCount(db, "sales"), 3);
  EXPECT_EQ(std::to_string(backuptest::sqliteCount(db, "users")) + "\n",
            backuptest::queryOn(c.data + "/store.db", "SELECT COUNT(*) FROM users"));
  EXPECT_EQ(backuptest::queryOn(c.data + "/store.db",
                                "SELECT COUNT(*) FROM settings WHERE \"key\" = 'sync.last_snapshot_at'"),
            "1\n");
  c.s.p->signal(SIGTERM);
  c.s.p->wait();
}

// A fresh till enrolled into the store of the snapshot: the restore runs,
// the process ends and is started again, the copy is swapped in and the
// finishing pulls the catalogue and the day's delta.
TEST(BackupBinary, FreshTillRestoresTheStore) {
  fakes::FakeCloud cloud;
  fakes::FakeStorage storage;
  cloud.acceptSnapshots(storage.url());
  // The former till takes its snapshot.
  Core former(cloud.url());
  former.start();
  ASSERT_EQ(former.post("/api/integrations/cloud/snapshot-now", "{}").status, 200);
  ASSERT_TRUE(cloudtest::eventually([&] { return !cloud.completeBodies().empty(); }, std::chrono::seconds(30)))
      << former.s.p->log();
  former.s.p->signal(SIGTERM);
  former.s.p->wait();
  cloud.infoEdit([](json::Map& info) { info.set("encryptionKey", kEncKey); });

  // The new till: a clean store, enrolled by code.
  std::map<std::string, std::string> env;
  env["CLOUD_API_URL"] = cloud.url();
  env["ENCRYPTION_KEY"] = kEncKey;
  fakes::ServingCore till = fakes::startServingStore(env);
  ASSERT_TRUE(fakes::waitServing(till)) << till.p->log();
  cloud.ok("GET /api/enroll/e1",
           R"({"status":"confirmed","tenant":"acme","storeId":"st-1","apiKey":"sk_enrolled","agentKey":"ag-1",)"
           R"("owner":{"name":"Айгуль","phone":"8 701 123 45 67"},)"
           R"("restore":{"snapshotId":"snap-1","storeName":"Лавка","snapshotAt":"2026-03-02T08:00:00.000Z"}})");
  cloud.ok("GET /api/sync/catalog", R"({"items":[]})");
  cloud.restoreDelta(
      "sales", {json::marshal(json::Array{json::Map{{"id", "day-sale"},
                                                    {"receiptNo", "R-DAY"},
                                                    {"branchId", former.branch},
                                                    {"shiftId", "sh1"},
                                                    {"userId", former.owner},
                                                    {"status", "completed"}}})});
  net::HttpClient http;
  auto get = [&](const std::string& path) {
    net::ClientRequest r("GET", "http://" + till.addr + path);
    return http.send(r);
  };
  ASSERT_EQ(get("/api/auth/enroll/e1").status, 200);
  auto applied = http.post("http://" + till.addr + "/api/auth/enroll/apply", "application/json", R"({"id":"e1"})");
  ASSERT_EQ(applied.status, 200) << applied.body << till.p->log();
  json::Value a = json::parse(applied.body);
  EXPECT_EQ(a["data"]["restore"], json::Value(true));
  EXPECT_TRUE(a["data"]["runId"].isString());
  // The run ends in a planned restart.
  EXPECT_EQ(till.p->wait(std::chrono::seconds(60)), 0) << till.p->log();
  EXPECT_NE(till.p->log().find("[ВОССТАНОВЛЕНИЕ] база из копии готова"), std::string::npos) << till.p->log();
  for (const auto& r : storage.requests()) EXPECT_FALSE(r.headers.has("x-store-key"));

  fakes::startAgain(till);
  ASSERT_TRUE(fakes::waitServing(till)) << till.p->log();
  ASSERT_TRUE(till.p->waitLog("[ВОССТАНОВЛЕНИЕ] база кассы заменена копией из облака")) << till.p->log();
  json::Value st;
  ASSERT_TRUE(cloudtest::eventually(
      [&] {
        auto r = get("/api/auth/restore-status");
        if (r.status != 200) return false;
        st = json::parse(r.body)["data"];
        return st["state"] == json::Value("done") || st["state"] == json::Value("failed");
      },
      std::chrono::seconds(30)))
      << till.p->log();
  ASSERT_EQ(st["state"], json::Value("done")) << json::marshal(st) << till.p->log();
  EXPECT_EQ(st["secretsRestored"], json::Value(true));
  EXPECT_EQ(st["message"], json::Value("Магазин восстановлен по копии от 02.03.2026, 13:00. Долито: чеков 1, "
                                       "возвратов 0, записей 0, товаров 0 (остатки обновлены: 0)."));
  EXPECT_EQ(st["counts"]["sales"], json::parse(R"({"Created":1,"Updated":0,"Skipped":0})"));
  EXPECT_FALSE(cloud.requests("GET /api/sync/catalog").empty());
  EXPECT_EQ(cloud.requests("GET /api/sync/restore-delta").size(), 3u);
  // The former store's sales and the day's one, in the swapped-in file.
  EXPECT_EQ(backuptest::queryOn(till.data + "/store.db", "SELECT COUNT(*) FROM sales"), "4\n");
  till.p->signal(SIGTERM);
  till.p->wait();
}

}  // namespace

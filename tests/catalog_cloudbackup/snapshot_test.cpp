// The snapshot build and upload through the fake cloud and storage host,
// read back outside our code; the catch-up rules on the injected clock; the
// size check, the MySQL address and tools with a stand-in dump program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "catalog/cloudbackup/snapfile.h"
#include "catalog_cloudbackup/backupshop.h"
#include "cloud/backup.h"
#include "platform/streamcrypto.h"

namespace {

using backuptest::BackupShop;
using json::Value;

TEST(Snapshot, UploadsToStorageCommitsAndReadsBackOutside) {
  BackupShop s;
  s.products(3);
  s.sale();
  s.sale();
  s.cloud.nextSnapshotId("ночь/1 a");
  std::map<std::string, int64_t> live;
  for (const char* t : {"products", "sales", "users", "settings"})
    live[t] = s.st.count(std::string("SELECT COUNT(*) FROM ") + t);
  Value r = cloud::runSnapshot(*s.agent, s.ctx, "");
  ASSERT_EQ(r["ok"], Value(true)) << json::marshal(r);
  EXPECT_EQ(r["snapshotId"], Value("ночь/1 a"));
  const auto snaps = s.cloud.snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  // The storage got the file with the cloud's upload header and no store key.
  const auto puts = s.storage.requests();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].query, "sig=abc123");
  EXPECT_EQ(puts[0].headers.get("x-amz-meta-store"), "fake");
  EXPECT_EQ(puts[0].headers.get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(puts[0].headers.has("x-store-key"));
  EXPECT_FALSE(puts[0].headers.has("x-api-key"));
  // The commit: the id encoded in the path, the members in order.
  const auto posts = s.cloud.requests();
  bool sawComplete = false;
  for (const auto& p : posts)
    if (p.target == "/api/sync/snapshot/%D0%BD%D0%BE%D1%87%D1%8C%2F1%20a/complete") sawComplete = true;
  EXPECT_TRUE(sawComplete);
  const auto bodies = s.cloud.completeBodies();
  ASSERT_EQ(bodies.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& kv : bodies[0].asObject()) keys.push_back(kv.K);
  EXPECT_EQ(keys, (std::vector<std::string>{"size", "sha256", "iv", "authTag", "dbName"}));
  const std::string stored = s.storage.object("ночь/1 a");
  EXPECT_EQ(bodies[0]["size"].asInt(), static_cast<int64_t>(stored.size()));
  EXPECT_EQ(bodies[0]["iv"].asString().size(), 24u);
  EXPECT_EQ(bodies[0]["authTag"].asString().size(), 32u);
  EXPECT_EQ(bodies[0]["dbName"], Value("sqlite"));
  platform::Sha256Stream sha;
  sha.update(stored);
  EXPECT_EQ(bodies[0]["sha256"].asString(), sha.hexDigest());
  // Read back outside our code: the live row counts.
  const std::string db = backuptest::openOutside(stored, snaps[0].keyHex, bodies[0]["iv"].asString(),
                                                 bodies[0]["authTag"].asString(), fakes::tempDir("outside"));
  for (const char* t : {"products", "sales", "users", "settings"})
    EXPECT_EQ(backuptest::sqliteCount(db, t), live[t]) << t;
  EXPECT_EQ(s.lastSnapshotSetting(), Value(mysqldb::JSTime(s.clock.now())));
  // Nothing stays in the scratch folder, which is private.
  EXPECT_TRUE(backuptest::filesIn(s.scratch()).empty());
  EXPECT_EQ(fakes::fileMode(s.scratch()), 0700u);
}

TEST(Snapshot, FailedUploadLeavesNoFileAndNoTime) {
  BackupShop s;
  s.storage.failPuts(403);
  Value r = cloud::runSnapshot(*s.agent, s.ctx, "");
  EXPECT_EQ(r, Value(json::Map{{"ok", false}, {"error", "Request failed with status code 403"}}));
  EXPECT_TRUE(backuptest::filesIn(s.scratch()).empty());
  EXPECT_TRUE(s.lastSnapshotSetting().isNull());
  EXPECT_TRUE(s.cloud.completeBodies().empty());
}

TEST(Snapshot, OneAtATime) {
  BackupShop s;
  fakes::Reply slow;
  slow.delay = std::chrono::milliseconds(1500);
  s.storage.server().on("PUT /obj/snap-1", slow);
  Value first;
  std::thread t([&] { first = cloud::runSnapshot(*s.agent, s.ctx, ""); });
  ASSERT_TRUE(cloudtest::eventually([&] { return !s.storage.requests().empty(); }));
  EXPECT_EQ(cloud::runSnapshot(*s.agent, s.ctx, ""),
            Value(json::Map{{"ok", false}, {"reason", "копия уже снимается"}, {"running", true}}));
  t.join();
  EXPECT_EQ(first["ok"], Value(true));
  // Once it ended, the next one runs.
  EXPECT_EQ(cloud::runSnapshot(*s.agent, s.ctx, "")["ok"], Value(true));
}

TEST(Snapshot, NoCloudAndBadKeys) {
  {
    cloudtest::Shop bare;
    EXPECT_EQ(cloud::runSnapshot(*bare.agent, bare.ctx, ""),
              Value(json::Map{{"ok", false}, {"reason", "облако не настроено"}}));
  }
  BackupShop s;
  for (std::string key : {std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a') + "g", std::string()}) {
    try {
      cloud::buildSnapshot(*s.agent, s.ctx, key);
      ADD_FAILURE() << key;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Ключ шифрования должен быть 32 байта (64 hex)");
    }
    EXPECT_TRUE(backuptest::filesIn(s.scratch()).empty());
  }
  // An upper-case key is a key.
  auto snap = cloud::buildSnapshot(*s.agent, s.ctx, std::string(64, 'A'));
  EXPECT_EQ(snap.dbName, "sqlite");
  EXPECT_EQ(fakes::fileMode(snap.file), 0600u);
  catalog::removeFile(snap.file);
}

TEST(Snapshot, TooSmallRule) {
  EXPECT_EQ(catalog::tooSmall(580720, 1000, 5000), "");
  EXPECT_EQ(catalog::tooSmall(580719, 1000, 5000),
            "Снимок подозрительно мал: 567 КБ при 1000 товарах и 5000 чеках. Похоже, дамп снят не с той базы или "
            "оборвался — такую копию сохранять нельзя.");
  EXPECT_EQ(catalog::tooSmall(0, 0, 0), "");
  EXPECT_EQ(catalog::tooSmall(10, -1, 0), "");
  // 1536 bytes are 1.5 KiB: rounded half up.
  EXPECT_NE(catalog::tooSmall(1536, 1, 0).find(": 2 КБ при 1 товарах и 0 чеках"), std::string::npos);
}

TEST(Snapshot, CatchUpOnTheClock) {
  BackupShop s;
  auto put = [&](std::optional<std::chrono::hours> ago, std::chrono::minutes extra = std::chrono::minutes(0)) {
    if (ago)
      s.agent->writeKey(s.ctx, s.st.branch, "sync.last_snapshot_at",
                        mysqldb::JSTime(s.clock.now() - *ago - extra));
    else
      s.db().exec(s.ctx, "DELETE FROM settings WHERE `key` = 'sync.last_snapshot_at'");
  };
  const Value fresh = json::Map{{"ok", true}, {"skipped", "копия свежая"}};
  const Value busy = json::Map{{"ok", true}, {"skipped", "касса занята — догоним позже"}};
  put(std::chrono::hours(23), std::chrono::minutes(59));
  EXPECT_EQ(cloud::catchUpSnapshot(*s.agent, s.ctx, ""), fresh);
  EXPECT_TRUE(s.cloud.snapshots().empty());

  // An open receipt 10 minutes old defers a copy 30 hours old...
  const std::string open = s.sale("open", s.clock.now() - std::chrono::minutes(10));
  put(std::chrono::hours(30));
  EXPECT_EQ(cloud::catchUpSnapshot(*s.agent, s.ctx, ""), busy);
  EXPECT_TRUE(s.cloud.snapshots().empty());
  // ...but not one 72 hours old, nor a store that never had one.
  put(std::chrono::hours(72));
  EXPECT_EQ(cloud::catchUpSnapshot(*s.agent, s.ctx, "")["ok"], Value(true));
  EXPECT_EQ(s.cloud.snapshots().size(), 1u);
  put(std::nullopt);
  EXPECT_EQ(cloud::catchUpSnapshot(*s.agent, s.ctx, "")["ok"], Value(true));
  EXPECT_EQ(s.cloud.snapshots().size(), 2u);

  // A receipt opened 20 minutes ago does not defer.
  s.db().exec(s.ctx, "UPDATE sales SET created_at = ? WHERE id = ?", s.clock.now() - std::chrono::minutes(20), open);
  put(std::chrono::hours(30));
  EXPECT_EQ(cloud::catchUpSnapshot(*s.agent, s.ctx, "")["ok"], Value(true));
  EXPECT_EQ(s.cloud.snapshots().size(), 3u);
}

TEST(Snapshot, DatabaseUrlOfMysql) {
  auto c = catalog::parseDbURL("mysql://zenk:p%40ss+w@db.local/shop?ssl=true");
  EXPECT_EQ(c.user, "zenk");
  EXPECT_EQ(c.password, "p@ss+w");
  EXPECT_EQ(c.host, "db.local");
  EXPECT_EQ(c.port, "3306");
  EXPECT_EQ(c.database, "shop");
  c = catalog::parseDbURL("DATABASE mysql://u%zz:@127.0.0.1:3307/zenk_db");
  EXPECT_EQ(c.user, "u%zz");
  EXPECT_EQ(c.password, "");
  EXPECT_EQ(c.port, "3307");
  EXPECT_EQ(c.database, "zenk_db");
  EXPECT_THROW(catalog::parseDbURL("file:/data/zenk.db"), std::runtime_error);
}

TEST(Snapshot, MysqlToolsAreFound) {
  const std::string install = fakes::tempDir("install");
  EXPECT_EQ(catalog::findMysqlClient("/usr/bin/mysqldump"), "mysql");
  std::filesystem::create_directories(install + "/runtime/mysql/bin");
  backuptest::writeAll(install + "/runtime/mysql/bin/mysqldump.exe", "");
  EXPECT_EQ(catalog::findMysqlDump(install), install + "/runtime/mysql/bin/mysqldump.exe");
  // The client beside it only when it is there; else the bare name.
  EXPECT_EQ(catalog::findMysqlClient(install + "/runtime/mysql/bin/mysqldump.exe"), "mysql");
  backuptest::writeAll(install + "/runtime/mysql/bin/mysql.exe", "");
  EXPECT_EQ(catalog::findMysqlClient(install + "/runtime/mysql/bin/mysqldump.exe"),
            install + "/runtime/mysql/bin/mysql.exe");
  backuptest::writeAll(install + "/runtime/mysql/bin/mysqldump", "");
  backuptest::writeAll(install + "/runtime/mysql/bin/mysql", "");
  EXPECT_EQ(catalog::findMysqlClient(install + "/runtime/mysql/bin/MYSQLDUMP"), install + "/runtime/mysql/bin/mysql");
  EXPECT_EQ(catalog::findMysqlClient(install + "/runtime/mysql/bin/mysqldump"), install + "/runtime/mysql/bin/mysql");
}

// A stand-in for the MySQL tools: records its arguments and MYSQL_PWD, and
// answers as the test says.
struct FakeTool {
  FakeTool() : dir(fakes::tempDir("mysqltool")) {}
  void script(const std::string& body) {
    path = dir + "/tool.sh";
    backuptest::writeAll(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + dir + "/args\"\nprintf '%s' \"$MYSQL_PWD\" > \"" +
                                   dir + "/pwd\"\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  std::string args() { return backuptest::readAll(dir + "/args"); }
  std::string pwd() { return backuptest::readAll(dir + "/pwd"); }
  std::string dir, path;
};

struct MysqlStore {
  MysqlStore(BackupShop& s, FakeTool& tool) : saved(catalog::dumpCmd), savedStore(cloud::sqliteStore) {
    s.set("DATABASE_URL", "mysql://zenk:p%40ss@db.local:3307/shop");
    catalog::dumpCmd = [&tool](const std::string& program, const std::vector<std::string>& args,
                               const std::string& password) {
      auto cmd = catalog::mysqlCmd(program, args, password);
      cmd.program = tool.path;
      return cmd;
    };
    cloud::sqliteStore = [](cloud::CloudNative&) { return false; };
  }
  ~MysqlStore() {
    catalog::dumpCmd = saved;
    cloud::sqliteStore = savedStore;
  }
  catalog::ToolCommand saved;
  std::function<bool(cloud::CloudNative&)> savedStore;
};

TEST(Snapshot, MysqlDumpThroughTheToolCommand) {
  BackupShop s;
  FakeTool tool;
  MysqlStore mysql(s, tool);
  // A dump of ~40 KB of SQL text.
  tool.script("i=0; while [ $i -lt 800 ]; do echo \"INSERT INTO t VALUES ($i, 'строка номер $i со словами');\"; "
              "i=$((i+1)); done\n");
  auto snap = cloud::buildSnapshot(*s.agent, s.ctx, std::string(64, 'b'));
  EXPECT_EQ(snap.dbName, "shop");
  EXPECT_EQ(tool.args(),
            "--user=zenk\n--host=db.local\n--port=3307\n--single-transaction\n--quick\n--routines\n--triggers\n"
            "--default-character-set=utf8mb4\nshop\n");
  EXPECT_EQ(tool.pwd(), "p@ss");
  EXPECT_NE(snap.file.find(".sql.gz.enc"), std::string::npos);
  catalog::decryptSnapshot(snap.file, std::string(64, 'b'), snap.iv, snap.authTag, s.scratch() + "/dump.sql");
  const std::string sql = backuptest::readAll(s.scratch() + "/dump.sql");
  EXPECT_EQ(sql.rfind("INSERT INTO t VALUES (0, ", 0), 0u);
  EXPECT_NE(sql.find("(799, 'строка номер 799 со словами');\n"), std::string::npos);
  catalog::removeFile(snap.file);
  catalog::removeFile(s.scratch() + "/dump.sql");

  // A failed dump fails, also when it mentions the password warning.
  tool.script("echo 'mysqldump: [Warning] Using a password on the command line interface can be insecure.' >&2\n"
              "echo 'CREATE TABLE x (id int);'; exit 2\n");
  try {
    cloud::buildSnapshot(*s.agent, s.ctx, std::string(64, 'b'));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "mysqldump завершился с кодом 2: mysqldump: [Warning] Using a password on the command line "
                 "interface can be insecure.\n");
  }
  EXPECT_TRUE(backuptest::filesIn(s.scratch()).empty());
  // A dump under 500 bytes is empty.
  tool.script("echo 'SELECT 1;'\n");
  try {
    cloud::buildSnapshot(*s.agent, s.ctx, std::string(64, 'b'));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Снимок пустой");
  }
  EXPECT_TRUE(backuptest::filesIn(s.scratch()).empty());
}

}  // namespace

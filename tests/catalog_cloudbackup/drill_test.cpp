// The restore drill against snapshots of the live store kept by the fake
// cloud and storage host, and against copies sealed outside our code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "catalog/cloudbackup/snapfile.h"
#include "catalog_cloudbackup/backupshop.h"
#include "cloud/backup.h"

namespace {

using backuptest::BackupShop;
using json::Value;

// A snapshot of the live store taken through the fake cloud.
std::string snapshotNow(BackupShop& s) {
  Value r = cloud::runSnapshot(*s.agent, s.ctx, "");
  EXPECT_EQ(r["ok"], Value(true)) << json::marshal(r);
  return r["snapshotId"].asString();
}

// Seals a database file outside our code (gzip, then AES-256-GCM) and
// keeps it in the cloud as a completed snapshot.
void sealedSnapshot(BackupShop& s, const std::string& id, const std::string& dbFile) {
  const std::string dir = fakes::tempDir("seal");
  const std::string key = std::string(64, 'c'), iv = "00112233445566778899aabb";
  const std::string out = dir + "/sealed";
  backuptest::outside("python3", {"-c",
                                  "import sys, gzip\n"
                                  "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                                  "k, iv, src, dst = sys.argv[1:]\n"
                                  "data = gzip.compress(open(src, 'rb').read(), mtime=0)\n"
                                  "open(dst, 'wb').write(AESGCM(bytes.fromhex(k)).encrypt(bytes.fromhex(iv), data, None))\n",
                                  key, iv, dbFile, out});
  std::string sealed = backuptest::readAll(out);
  const std::string tag = platform::hexEncode(sealed.substr(sealed.size() - 16));
  sealed.resize(sealed.size() - 16);
  s.storage.put(id, sealed);
  fakes::FakeCloud::Snap snap;
  snap.id = id;
  snap.keyHex = key;
  snap.iv = iv;
  snap.authTag = tag;
  snap.dbName = "sqlite";
  snap.size = static_cast<int64_t>(sealed.size());
  snap.completed = true;
  snap.createdAt = snap.completedAt = "2026-03-02T08:00:00.000Z";
  s.cloud.addSnapshot(snap);
}

// A copy of the live store changed by the statements (run in sqlite3).
std::string changedCopy(BackupShop& s, const std::vector<std::string>& sql) {
  const std::string dir = fakes::tempDir("copy");
  const std::string file = dir + "/copy.db";
  s.db().exec(s.ctx, "VACUUM INTO ?", file);
  backuptest::execOn(file, sql);
  return file;
}

TEST(Drill, SnapshotOfTheLiveStorePasses) {
  BackupShop s;
  s.products(2);
  s.sale();
  const std::string id = snapshotNow(s);
  s.sale();  // the live store goes on: a live count above the copy's passes
  Value r = cloud::runDrill(*s.agent, s.ctx, "");
  ASSERT_EQ(r["ok"], Value(true)) << json::marshal(r);
  EXPECT_EQ(r["db"], Value("sqlite"));
  EXPECT_EQ(r["snapshotId"], Value(id));
  EXPECT_FALSE(r.get("reason"));
  EXPECT_FALSE(r.get("error"));
  const Value& restore = r["steps"]["restore"];
  EXPECT_GE(restore["tables"].asInt(), 40);
  std::vector<std::string> order;
  for (const auto& kv : restore["restored"].asObject()) order.push_back(kv.K);
  EXPECT_EQ(order, (std::vector<std::string>{"sales", "sale_items", "cash_book", "shifts", "settings", "products",
                                             "returns"}));
  EXPECT_EQ(restore["restored"]["sales"], Value(1));
  EXPECT_EQ(restore["live"]["sales"], Value(2));
  EXPECT_EQ(restore["restored"]["products"], Value(2));
  EXPECT_EQ(r["steps"]["download"]["checksumOk"], Value(true));
  EXPECT_GT(r["steps"]["decrypt"]["sqlSize"].asInt(), 0);
  // The report went to the cloud with its members in order.
  const auto reports = s.cloud.drillReports();
  ASSERT_EQ(reports.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& kv : reports[0].asObject()) keys.push_back(kv.K);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "steps", "db", "snapshotId", "durationMs"}));
  EXPECT_TRUE(backuptest::filesIn(s.scratch()).empty());
}

TEST(Drill, TamperedCopyIsRefused) {
  BackupShop s;
  s.sale();
  const std::string id = snapshotNow(s);
  ASSERT_TRUE(s.storage.flipByte(id, 200));
  // With the checksum in the restore information.
  Value r = cloud::runDrill(*s.agent, s.ctx, "");
  EXPECT_EQ(r["ok"], Value(false));
  EXPECT_EQ(r["error"], Value("контрольная сумма снимка не совпала"));
  EXPECT_FALSE(r["steps"].get("download"));
  EXPECT_TRUE(backuptest::filesIn(s.scratch()).empty());
  // Without it: the decompression or the tag fails.
  s.cloud.infoEdit([](json::Map& info) { info.erase("sha256"); });
  r = cloud::runDrill(*s.agent, s.ctx, "");
  EXPECT_EQ(r["ok"], Value(false));
  const std::string err = r["error"].asString();
  EXPECT_TRUE(err.rfind("gzip: ", 0) == 0 || err == "Unsupported state or unable to authenticate data") << err;
  EXPECT_TRUE(r["steps"].get("download"));
  EXPECT_FALSE(r["steps"].get("decrypt"));
  EXPECT_TRUE(backuptest::filesIn(s.scratch()).empty());
  // An intact file with a wrong tag decompresses, then fails its check.
  s.storage.flipByte(id, 200);
  s.cloud.infoEdit([](json::Map& info) {
    info.erase("sha256");
    info.set("authTag", std::string(32, '0'));
  });
  r = cloud::runDrill(*s.agent, s.ctx, "");
  EXPECT_EQ(r["error"], Value("Unsupported state or unable to authenticate data"));
  EXPECT_TRUE(backuptest::filesIn(s.scratch()).empty());
  EXPECT_EQ(s.cloud.drillReports().size(), 3u);
}

TEST(Drill, VerdictsOfOddCopies) {
  struct Case {
    const char* name;
    std::vector<std::string> sql;
    const char* reason;
  };
  BackupShop s;
  s.sale();
  // A copy left with 39 tables: triggers, views and virtual tables (with
  // their shadow tables) go first, then tables the drill does not read,
  // last ones first, until 39 are left.
  auto fewer = [&](const std::string& file) {
    auto copy = sqlitedb::OpenPlain(file, 1);
    copy.exec(s.ctx, "PRAGMA foreign_keys=OFF");
    for (const auto& t : copy.query(s.ctx, "SELECT type, name FROM sqlite_master WHERE type IN ('trigger', 'view')"))
      copy.exec(s.ctx, "DROP " + std::string(t[0].asText() == "view" ? "VIEW" : "TRIGGER") + " \"" + t[1].asText() + "\"");
    for (const auto& t : copy.query(s.ctx, "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL%'"))
      copy.exec(s.ctx, "DROP TABLE \"" + t[0].asText() + "\"");
    const std::string tables = "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";
    for (;;) {
      auto rows = copy.query(s.ctx, tables + " AND name NOT IN ('sales','sale_items','cash_book','shifts','settings',"
                                             "'products','returns') ORDER BY name DESC");
      if (copy.query(s.ctx, tables).size() <= 39 || rows.empty()) break;
      copy.exec(s.ctx, "DROP TABLE \"" + rows[0][0].asText() + "\"");
    }
    EXPECT_EQ(copy.query(s.ctx, tables).size(), 39u);
    copy.close();
  };
  const std::vector<Case> cases = {
      {"fewer tables", {}, "мало таблиц"},
      {"a sale more than live",
       {"INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status) SELECT 'extra', branch_id, shift_id, "
        "user_id, 'X-1', 'completed' FROM sales LIMIT 1"},
       "в снимке строк больше, чем в базе"},
      {"no settings", {"DELETE FROM settings"}, "нет данных"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = changedCopy(s, c.sql);
    if (c.sql.empty()) fewer(copy);
    sealedSnapshot(s, "odd-" + std::to_string(++n), copy);
    Value r = cloud::runDrill(*s.agent, s.ctx, "");
    EXPECT_EQ(r["ok"], Value(false)) << json::marshal(r);
    EXPECT_EQ(r["reason"], Value(c.reason)) << json::marshal(r);
    EXPECT_EQ(r["snapshotId"], Value("odd-" + std::to_string(n)));
  }
  EXPECT_EQ(json::Value(s.cloud.drillReports().size()), json::Value(cases.size()));
}

TEST(Drill, EmptyListMysqlNewestAndNoCloud) {
  BackupShop s;
  s.cloud.snapshotList("[]");
  EXPECT_EQ(cloud::runDrill(*s.agent, s.ctx, ""),
            Value(json::Map{{"ok", false}, {"reason", "в облаке ещё нет снимков"}}));
  auto reports = s.cloud.drillReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json::marshal(reports[0]), R"({"ok":false,"steps":{},"db":"sqlite"})");

  s.cloud.snapshotList(R"([{"id":"m1","dbName":"zenk"},{"id":"s0","dbName":"sqlite"}])");
  EXPECT_EQ(cloud::runDrill(*s.agent, s.ctx, ""),
            Value(json::Map{{"ok", false},
                            {"reason", "последний снимок — дамп MySQL, касса на SQLite: ждём первого снимка SQLite"}}));
  reports = s.cloud.drillReports();
  EXPECT_EQ(json::marshal(reports.back()), R"({"ok":false,"steps":{},"db":"sqlite","snapshotId":"m1"})");
  EXPECT_TRUE(s.storage.requests().empty());

  cloudtest::Shop bare;
  EXPECT_EQ(cloud::runDrill(*bare.agent, bare.ctx, ""),
            Value(json::Map{{"ok", false}, {"reason", "облако не настроено"}}));
}

}  // namespace

namespace {

TEST(Drill, MysqlDrillDrivesTheClient) {
  BackupShop s;
  const std::string dir = fakes::tempDir("mysqlclient");
  const std::string tool = dir + "/mysql.sh", log = dir + "/log";
  backuptest::writeAll(tool, "#!/bin/sh\n{ echo \"pwd=$MYSQL_PWD\"; printf '[%s]' \"$@\"; echo; } >> \"" + log +
                                 "\"\ncase \"$*\" in *DROP*|*CREATE*) ;; *) cat >> \"" + log + "\";; esac\n");
  ::chmod(tool.c_str(), 0755);
  const auto savedCmd = catalog::mysqlCmd;
  const auto savedStore = cloud::sqliteStore;
  catalog::mysqlCmd = [&](const std::string&, const std::vector<std::string>& args, const std::string& password) {
    platform::ChildCommand cmd = savedCmd(tool, args, password);
    return cmd;
  };
  cloud::sqliteStore = [](cloud::CloudNative&) { return false; };
  s.set("DATABASE_URL", "mysql://zenk:secret@db.local/shop");
  const std::string dump = dir + "/dump.sql";
  backuptest::writeAll(dump, "CREATE TABLE sales (id int);\n");
  sealedSnapshot(s, "my-1", dump);
  s.clock.set(cloudtest::t0());
  Value r = cloud::runDrill(*s.agent, s.ctx, "");
  catalog::mysqlCmd = savedCmd;
  cloud::sqliteStore = savedStore;
  EXPECT_EQ(r["ok"], Value(false));
  EXPECT_FALSE(r.get("db"));
  EXPECT_TRUE(r["steps"].get("decrypt"));
  // The restored counts are read through the main connection, which is
  // the SQLite store here: that step fails and the scratch database is
  // dropped all the same.
  EXPECT_TRUE(r.get("error"));
  const std::string name = "zenk_drill_" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              cloudtest::t0().time_since_epoch())
                                                              .count());
  EXPECT_EQ(backuptest::readAll(log),
            "pwd=secret\n[--user=zenk][--host=db.local][--port=3306][--default-character-set=utf8mb4][-e][CREATE "
            "DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci]\n"
            "pwd=secret\n[--user=zenk][--host=db.local][--port=3306][--default-character-set=utf8mb4][" + name +
            "]\nCREATE TABLE sales (id int);\n"
            "pwd=secret\n[--user=zenk][--host=db.local][--port=3306][--default-character-set=utf8mb4][-e][DROP "
            "DATABASE IF EXISTS `" + name + "`]\n");
  EXPECT_TRUE(backuptest::filesIn(s.scratch()).empty());
}

}  // namespace

// The store copy file, its archive, the settings-file writer, the move
// record and the start-up swap with its crash points.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "catalog/admin/secrets.h"
#include "fakes/binary.h"
#include "gateway/config.h"
#include "json/json.h"
#include "gateway/liteexport.h"
#include "gateway/liteimport.h"
#include "gateway/litemove.h"
#include "platform/crypto.h"
#include "sqlitedb/db.h"
#include "sqlitedb/seed.h"

namespace fs = std::filesystem;
using namespace gateway;

namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void put(const std::string& p, const std::string& s) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << s;
}
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(LiteFile, SealsAndOpens) {
  std::string a = sealLiteBackup("payload", "1234"), b = sealLiteBackup("payload", "1234");
  EXPECT_EQ(a.size(), 53u + 7);
  EXPECT_EQ(a.substr(0, 9), "ZENKLITE1");
  EXPECT_NE(a, b);  // fresh salt and nonce
  EXPECT_EQ(openLiteBackup(a, "1234"), "payload");
  EXPECT_EQ(openLiteBackup(b, "1234"), "payload");
  EXPECT_EQ(openLiteBackup(sealLiteBackup("x", "ай"), "ай"), "x");
  EXPECT_EQ(errorOf([] { sealLiteBackup("", "1234"); }), "пустая копия");

  // 53 bytes with the right header and a valid tag: an empty payload.
  std::string salt(16, 's'), nonce(12, 'n');
  auto sealed = platform::gcmSeal(platform::pbkdf2Sha256("1234", salt, kLiteRounds, 32), nonce, "");
  std::string empty = "ZENKLITE1" + salt + nonce + sealed.tag;
  ASSERT_EQ(empty.size(), 53u);
  EXPECT_EQ(openLiteBackup(empty, "1234"), "");

  std::string flipped = a;
  flipped[40] ^= 1;
  std::string v2 = a;
  v2[8] = '2';
  std::string magic = a;
  magic[0] = 'X';
  struct {
    std::string file, pin, message;
  } refused[] = {
      {empty.substr(0, 52), "1234", "Это не файл копии ZENK POS Lite"},
      {v2, "1234", "Это не файл копии ZENK POS Lite"},
      {magic, "1234", "Это не файл копии ZENK POS Lite"},
      {"", "1234", "Это не файл копии ZENK POS Lite"},
      {a, "1235", "Неверный ПИН"},
      {flipped, "1234", "Неверный ПИН"},
  };
  for (const auto& c : refused) EXPECT_EQ(errorOf([&] { openLiteBackup(c.file, c.pin); }), c.message);
}

TEST(LiteFile, ArchiveMembers) {
  std::string big(100000, 'z');
  std::string zip = zipLite({{"zenk.db", big}, {"env", "ENCRYPTION_KEY=\n"}});
  EXPECT_LT(zip.size(), big.size() / 10);  // deflated
  LiteArchive a(zip);
  EXPECT_EQ(zipFile(a, "zenk.db"), big);
  EXPECT_EQ(zipFile(a, "env"), "ENCRYPTION_KEY=\n");
  EXPECT_EQ(zipFile(a, "zenk.db", 1000), big.substr(0, 1000));  // cut at the limit
  EXPECT_EQ(errorOf([&] { zipFile(a, "other"); }), "В файле нет other");
  EXPECT_NE(errorOf([] { LiteArchive bad("not a zip at all"); }), "");
  EXPECT_EQ(utf8Chars("ПИН-1234"), 8u);
}

TEST(LiteFile, DownloadName) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(liteDownloadName(1700000000), "kassa-2023-11-14.zenklite");
  EXPECT_EQ(liteStamp(1700000000), "20231114-221320");
}

TEST(LiteEnv, EnvLines) {
  auto m = envFileBytes("# c\nA=1\n  B = \"two\"  \r\nnoeq\n=x\nA=3\nC=\"\"q\"\"\nD=\n");
  EXPECT_EQ(m["A"], "3");
  EXPECT_EQ(m["B"], "two");
  EXPECT_EQ(m["C"], "q");
  EXPECT_EQ(m["D"], "");
  EXPECT_EQ(m.count(""), 0u);
  EXPECT_EQ(m.size(), 4u);
}

TEST(LiteEnv, SetEnvKey) {
  std::string dir = fakes::tempDir("envkey");
  struct {
    const char* what;
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {"missing file", std::nullopt, "ENCRYPTION_KEY=k\r\n"},
      {"key on two lines", "A=1\nENCRYPTION_KEY=old\n ENCRYPTION_KEY =x\n", "A=1\r\nENCRYPTION_KEY=k\r\nENCRYPTION_KEY=k\r\n"},
      {"appended before the final empty line", "A=1\r\nB=2\r\n", "A=1\r\nB=2\r\nENCRYPTION_KEY=k\r\n"},
      {"no final line end", "A=1", "A=1\r\nENCRYPTION_KEY=k\r\n"},
      {"empty file", "", "ENCRYPTION_KEY=k\r\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string p = dir + "/env" + std::to_string(++n);
    if (c.before) put(p, *c.before);
    setEnvKey(p, "ENCRYPTION_KEY", "k", "20240101-000000");
    EXPECT_EQ(slurp(p), c.after) << c.what;
    bool bak = fs::exists(p + ".bak-20240101-000000");
    EXPECT_EQ(bak, c.before && !c.before->empty()) << c.what;
    if (bak) {
      EXPECT_EQ(slurp(p + ".bak-20240101-000000"), *c.before) << c.what;
      EXPECT_EQ(fakes::fileMode(p + ".bak-20240101-000000"), 0600u);
    }
    EXPECT_EQ(fakes::fileMode(p), 0600u);
  }
}

TEST(LiteEnv, ResealsCloudRows) {
  std::string till(40, 't'), copy(40, 'c'), other(40, 'o');
  std::string sealed = catalog::EncryptSecretWith(till, "secret");
  std::map<std::string, std::string> rows{{"cloud.token", "\"" + sealed + "\""},
                                          {"cloud.url", "\"https://x\""},
                                          {"cloud.n", "5"}};
  reseal(rows, till, copy);
  auto v = json::parse(rows["cloud.token"]);
  EXPECT_EQ(catalog::DecryptSecretWith(copy, v.asString()).value_or(""), "secret");
  EXPECT_EQ(rows["cloud.url"], "\"https://x\"");
  EXPECT_EQ(rows["cloud.n"], "5");

  std::map<std::string, std::string> foreign{{"cloud.key", "\"" + catalog::EncryptSecretWith(other, "s") + "\""}};
  EXPECT_EQ(errorOf([&] { reseal(foreign, till, copy); }), "cloud.key: не расшифровался ключом кассы");
}

TEST(LiteMoveRecord, TokensLiveFifteenMinutesAndFiveTries) {
  using namespace std::chrono;
  LiteMove m;
  auto t0 = system_clock::time_point(seconds(1700000000));
  EXPECT_EQ(m.check("anything", t0), "");
  auto is = m.issue(t0);
  EXPECT_EQ(is.token.size(), 24u);
  EXPECT_EQ(is.key.size(), 24u);
  EXPECT_EQ(is.token.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(m.check(is.token, t0 + seconds(899)), is.key);
  EXPECT_EQ(m.check(is.token, t0 + seconds(900)), is.key);
  EXPECT_EQ(m.check(is.token, t0 + seconds(901)), "");
  EXPECT_EQ(m.check("", t0), "");
  EXPECT_EQ(m.check(is.token.substr(1), t0), "");
  std::string wrong = is.token;
  wrong[5] = wrong[5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(m.check(wrong, t0), "");
  EXPECT_EQ(m.state().state, "");
  for (int i = 0; i < 4; ++i) m.set("failed", "x", true);
  EXPECT_EQ(m.check(is.token, t0), is.key);
  m.set("failed", "x", true);
  EXPECT_EQ(m.check(is.token, t0), "");  // five failures close the move
  EXPECT_EQ(m.state().msg, "x");
  auto again = m.issue(t0);
  EXPECT_EQ(m.check(is.token, t0), "");  // the first token is useless now
  EXPECT_EQ(m.check(again.token, t0), again.key);
  EXPECT_EQ(m.state().state, "");
  EXPECT_EQ(m.state().msg, "");
}

// ------------------------------------------------------------ start-up swap

namespace {

struct SwapDir {
  std::string data = fakes::tempDir("swap-data"), install = fakes::tempDir("swap-install");
  std::string db = data + "/store.db";
  Config cfg() const {
    Config c;
    c.DataDir = data;
    c.InstallPath = install;
    return c;
  }
  SwapDir() {
    ::setenv("DATABASE_URL", ("sqlite:" + db).c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~SwapDir() { ::unsetenv("DATABASE_URL"); }
  std::string pending() const { return data + "/import"; }
  std::vector<std::string> before() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().find("store.db.before-lite-") == 0) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

TEST(PendingSwap, MovesTheDatabaseWithItsCompanionsAndWritesTheKey) {
  SwapDir d;
  put(d.db, "old");
  put(d.db + "-wal", "oldwal");
  put(d.db + "-shm", "oldshm");
  put(d.pending() + "/zenk.db", "new");
  put(d.pending() + "/encryption.key", "the-copy-key\n");
  put(d.install + "/server/.env", "PORT=1\n");
  applyLiteImport(d.cfg());
  EXPECT_EQ(slurp(d.db), "new");
  EXPECT_FALSE(fs::exists(d.db + "-wal"));
  EXPECT_FALSE(fs::exists(d.db + "-shm"));
  auto b = d.before();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(slurp(b[0]), "old");
  EXPECT_EQ(slurp(b[0] + "-wal"), "oldwal");
  EXPECT_EQ(slurp(b[0] + "-shm"), "oldshm");
  EXPECT_FALSE(fs::exists(d.pending()));
  EXPECT_EQ(slurp(d.install + "/server/.env"), "PORT=1\r\nENCRYPTION_KEY=the-copy-key\r\n");
  // Nothing pending: nothing happens.
  applyLiteImport(d.cfg());
  EXPECT_EQ(slurp(d.db), "new");
}

TEST(PendingSwap, NonSqliteStoreLeavesThePendingFolder) {
  SwapDir d;
  ::setenv("DATABASE_URL", "mysql://x", 1);
  put(d.pending() + "/zenk.db", "new");
  applyLiteImport(d.cfg());
  EXPECT_TRUE(fs::exists(d.pending() + "/zenk.db"));
}

TEST(PendingSwap, ASwapThatCannotSetThePreviousDatabaseAsidePutsEverythingBack) {
  SwapDir d;
  std::string prev = d.db + ".before-lite-20240101-000000";
  put(d.pending() + "/previous.txt", prev);
  put(d.db, "old");
  put(d.db + "-wal", "oldwal");
  put(d.db + "-shm", "oldshm");
  put(prev + "-shm", "someone else's");  // the last companion cannot move
  put(d.pending() + "/zenk.db", "new");
  applyLiteImport(d.cfg());
  EXPECT_EQ(slurp(d.db), "old");
  EXPECT_EQ(slurp(d.db + "-wal"), "oldwal");
  EXPECT_EQ(slurp(d.db + "-shm"), "oldshm");
  EXPECT_FALSE(fs::exists(prev));
  EXPECT_FALSE(fs::exists(prev + "-wal"));
  EXPECT_EQ(slurp(d.pending() + "/zenk.db"), "new");  // kept for the next start
  EXPECT_FALSE(fs::exists(d.pending() + "/previous.txt"));
}

TEST(PendingSwap, ASwapCutShortIsFinishedUnderTheSameName) {
  struct {
    const char* what;
    bool mainMoved, walMoved, newMoved;
  } crashes[] = {
      {"after the name was kept", false, false, false},
      {"after the main file moved", true, false, false},
      {"after the write-ahead log moved", true, true, false},
      {"after the new database moved in", true, true, true},
  };
  for (const auto& c : crashes) {
    SwapDir d;
    std::string prev = d.db + ".before-lite-20240101-000000";
    put(d.pending() + "/previous.txt", prev);
    put(d.pending() + "/encryption.key", "k");
    put(c.mainMoved ? prev : d.db, "old");
    put(c.walMoved ? prev + "-wal" : d.db + "-wal", "oldwal");
    if (c.newMoved) {
      put(d.db, "new");
    } else {
      put(d.pending() + "/zenk.db", "new");
    }
    applyLiteImport(d.cfg());
    EXPECT_EQ(slurp(d.db), "new") << c.what;
    EXPECT_EQ(slurp(prev), "old") << c.what;
    EXPECT_EQ(slurp(prev + "-wal"), "oldwal") << c.what;
    EXPECT_EQ(d.before().size(), 2u) << c.what;
    EXPECT_FALSE(fs::exists(d.pending())) << c.what;
    EXPECT_EQ(slurp(d.install + "/server/.env"), "ENCRYPTION_KEY=k\r\n") << c.what;
  }
}

TEST(PendingSwap, RowsLeftInTheWriteAheadLogByACrashStayWithThePreviousDatabase) {
  SwapDir d;
  // A child writes rows in WAL mode and dies without a checkpoint or close.
  pid_t pid = ::fork();
  if (pid == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(d.db.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x);", nullptr, nullptr,
                 nullptr);
    for (int i = 0; i < 50; ++i) sqlite3_exec(db, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_GT(fs::file_size(d.db + "-wal"), 0u);
  put(d.pending() + "/zenk.db", "new");
  applyLiteImport(d.cfg());
  auto b = d.before();
  ASSERT_FALSE(b.empty());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(b[0].c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM t", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 50);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

namespace {

// A store made by the schema and its first data, closed.
std::string seededStore(const std::string& dir) {
  std::string file = dir + "/copy.db";
  auto db = sqlitedb::Open(file);
  sqlitedb::Seed(platform::Context::background(), db, 4);
  db.exec(platform::Context::background(),
          "INSERT INTO settings (id, branch_id, `key`, value) SELECT 'c1', id, 'cloud.store_key', '\"k\"' FROM branches");
  db.close();
  return file;
}

}  // namespace

TEST(LitePrepare, FitsTheCopyToThisTill) {
  std::string file = seededStore(fakes::tempDir("lite-prep"));
  LiteCounts c = prepareLiteDB(platform::Context::background(), file, "$2b$04$this.till.hash", {});
  EXPECT_GE(c.users, 1);
  auto db = sqlitedb::OpenPlain(file, 1);
  auto ctx = platform::Context::background();
  EXPECT_EQ(db.queryRow(ctx, "SELECT password_hash FROM users WHERE login = 'owner'")->values().at(0).asText(),
            "$2b$04$this.till.hash");
  EXPECT_FALSE(db.queryRow(ctx, "SELECT 1 FROM settings WHERE `key` = 'cloud.store_key'"));
  db.close();
}

TEST(LitePrepare, RefusesADamagedFileOrAStoreWithoutItsOwner) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> spoil;
    const char* message;
  };
  const Case cases[] = {
      {"not a database", [](const std::string& f) { put(f, std::string(8192, 'x')); }, "файл базы повреждён"},
      {"damaged pages",
       [](const std::string& f) {
         std::string bytes = slurp(f);
         ASSERT_GT(bytes.size(), 16384u);
         for (size_t i = 4096; i < bytes.size(); i += 97) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
         put(f, bytes);
       },
       "файл базы повреждён"},
      {"no owner",
       [](const std::string& f) {
         auto db = sqlitedb::OpenPlain(f, 1);
         db.exec(platform::Context::background(), "UPDATE users SET login = 'boss' WHERE login = 'owner'");
         db.close();
       },
       "в базе нет владельца"},
  };
  for (const Case& c : cases) {
    std::string file = seededStore(fakes::tempDir("lite-prep"));
    c.spoil(file);
    EXPECT_EQ(errorOf([&] { prepareLiteDB(platform::Context::background(), file, "$2b$04$h", {}); }), c.message)
        << c.name;
  }
}

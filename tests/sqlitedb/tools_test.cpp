// The database tools and the subcommands on real files.
#include "sqlitedb/tools.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <sstream>

#include "helpers.h"
#include "sqlitedb/commands.h"
#include "sqlitedb/seed.h"

using namespace sqlitedb;
using zktest::bg;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The log text without the date and time stamps.
std::string unstamped(const std::string& text) {
  std::string out;
  // Each line longer than 20 characters loses a fixed 20-character prefix, and shorter lines are
  // kept whole. Every line gets a newline back, so non-empty input always ends in "\n", which is
  // what the log comparisons below expect.
  for (const auto& l : lines(text)) out += (l.size() > 20 ? l.substr(20) : l) + "\n";
  return out;
}

// Creates the store file through Open and inserts exactly one branch, id 'b1' named 'Магазин'. The
// backup, query and command tests all check their output against this single row.
void makeStore(const std::string& path) {
  DB db = Open(path);
  db.exec(bg(), "INSERT INTO branches (id, name, updated_at) VALUES ('b1', 'Магазин', UTC_TIMESTAMP(3))");
  db.close();
}

}  // namespace

TEST(SqliteTools, Path) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  sqlite://C:/data/zenk.db  ", "C:/data/zenk.db"},
      {"sqlite:store.db", "store.db"},
      {"file:x.db", "x.db"},
      {"mysql://root@localhost/zenk", ""},
      {"", ""},
  };
  // The input is streamed into the failure message so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(Path(c.in), c.out) << c.in;
}

TEST(SqliteTools, BackupRefusals) {
  zktest::TempDir dir;
  try {
    Backup(dir.file("missing.db"), dir.file("copy.db"));
    // Reached only if Backup returned instead of throwing.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "stat " + dir.file("missing.db") + ": no such file or directory");
  }
  makeStore(dir.file("store.db"));
  {
    // The inner scope destroys the stream, so "keep me" is flushed to disk before Backup looks at
    // the file.
    std::ofstream(dir.file("taken.db")) << "keep me";
  }
  try {
    Backup(dir.file("store.db"), dir.file("taken.db"));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "файл " + dir.file("taken.db") + " уже есть");
  }
  // A refused backup must leave an existing destination byte for byte as it was.
  EXPECT_EQ(zktest::readFile(dir.file("taken.db")), "keep me");
}

TEST(SqliteTools, IncompleteCopyIsRemoved) {
  zktest::TempDir dir;
  // A schema with only six tables gives a copy that Backup rejects as incomplete, after it has
  // already written the copy.
  DB small = openWithSchema(dir.file("small.db"), zktest::smallSchema());
  small.close();
  try {
    // The destination sits in a folder that does not exist yet.
    Backup(dir.file("small.db"), dir.file("out/copy.db"));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "копия неполная: таблиц 6 (<nil>)");
  }
  // No plaintext copy of the store stays behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/copy.db")));
  // The write-ahead log file next to the copy must be gone as well.
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/copy.db-wal")));
}

TEST(SqliteTools, BackupOfALiveStore) {
  zktest::TempDir dir;
  makeStore(dir.file("store.db"));
  // A second connection holds an open write transaction with an uncommitted rename while the
  // backup runs.
  DB live = Open(dir.file("store.db"));  // the server keeps working meanwhile
  Tx tx = live.begin(bg());
  tx.exec(bg(), "UPDATE branches SET name = 'в работе'");
  // Backup also has to create both missing folders a and b.
  Backup(dir.file("store.db"), dir.file("a/b/copy.db"));
  tx.rollback();
  live.close();
  DB copy = OpenRO(dir.file("a/b/copy.db"));
  // The copy shows the committed name, not the uncommitted 'в работе'.
  EXPECT_EQ(copy.queryRow(bg(), "SELECT name FROM branches")->values()[0].str(), "Магазин");
  copy.close();
}

TEST(SqliteTools, QueryOutput) {
  zktest::TempDir dir;
  makeStore(dir.file("store.db"));
  {
    DB db = Open(dir.file("store.db"));
    // The fraction .500 checks that trailing zeros are dropped in the output, giving .5.
    db.exec(bg(), "UPDATE branches SET created_at = '2024-05-01 10:00:00.500', address = '<a&b>'");
    db.close();
  }
  std::ostringstream out;
  // Leading spaces and a lowercase select are accepted. Each row becomes one JSON object with keys
  // sorted. Of the two dup columns the later value 'b' wins. NULL prints as null, the blob x'4142'
  // as the string "AB", and both timestamp strings gain a T and a trailing Z.
  Query(dir.file("store.db"),
        "  select name, id, created_at, address, bin, 1.5 AS r, 7 AS i, x'4142' AS blob, "
        "'2024-05-01 10:00:00' AS t0, 'a' AS dup, 'b' AS dup FROM branches",
        out);
  EXPECT_EQ(out.str(),
            "{\"address\":\"\\u003ca\\u0026b\\u003e\",\"bin\":null,\"blob\":\"AB\",\"created_at\":\"2024-05-01T10:00:00.5Z\","
            "\"dup\":\"b\",\"i\":7,\"id\":\"b1\",\"name\":\"Магазин\",\"r\":1.5,\"t0\":\"2024-05-01T10:00:00Z\"}\n");
  std::ostringstream many;
  // The recursive query yields 500 rows but only the first 200 are printed. The statement starts
  // with SELECT because one starting with WITH is refused.
  Query(dir.file("store.db"),
        "SELECT x FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500) SELECT x FROM c)",
        many);
  auto ls = lines(many.str());
  ASSERT_EQ(ls.size(), 200u);
  EXPECT_EQ(ls.front(), "{\"x\":1}");
  EXPECT_EQ(ls.back(), "{\"x\":200}");
  std::ostringstream pragma;
  Query(dir.file("store.db"), "PRAGMA user_version", pragma);
  EXPECT_EQ(pragma.str(), "{\"user_version\":0}\n");
}

TEST(SqliteTools, QueryRefusals) {
  zktest::TempDir dir;
  makeStore(dir.file("store.db"));
  std::ostringstream out;
  // The prefix check rejects each of these before running them, including a lowercase statement
  // with leading spaces and a read-only query that starts with WITH.
  for (const char* sql : {"DELETE FROM branches", "  update branches set name = 'x'", "WITH x AS (SELECT 1) SELECT 1"}) {
    try {
      Query(dir.file("store.db"), sql, out);
      FAIL() << sql;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "только SELECT или PRAGMA");
    }
  }
  // Read-only: a writing PRAGMA fails in the engine.
  EXPECT_THROW(Query(dir.file("store.db"), "PRAGMA user_version = 5", out), DbError);
  // A missing file is an error, and the file is not created by the attempt.
  EXPECT_THROW(Query(dir.file("nope.db"), "SELECT 1", out), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir.file("nope.db")));
  // None of the failed calls wrote partial output.
  EXPECT_EQ(out.str(), "");
}

TEST(SqliteTools, SizeMB) {
  zktest::TempDir dir;
  std::string path = dir.file("sized.db");
  // 20 pages of 64 KiB: 1,310,720 bytes, 1.25 MiB, rounded half away: 1.3.
  sqlite3* raw = nullptr;
  // Raw sqlite3 is used so the page size can be set before the file exists. Page 1 plus one root
  // page for each of the 19 tables makes the 20 pages.
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::string sql = "PRAGMA page_size = 65536;";
  for (int i = 0; i < 19; ++i) sql += "CREATE TABLE t" + std::to_string(i) + " (x);";
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  ASSERT_EQ(std::filesystem::file_size(path), 1310720u);
  DB db = OpenRO(path);
  // The comparison is exact, so SizeMB must return precisely the double nearest 1.3.
  EXPECT_EQ(SizeMB(bg(), db), 1.3);
  db.close();
}

TEST(SqliteCommands, BcryptCostFromEnv) {
  struct Case {
    const char* env;
    int want;
  };
  // The default is 12. The cases pin the accepted range to 10 through 31. Empty, non-numeric,
  // trailing junk and negative values fall back to 12, while a leading '+' is accepted.
  const Case cases[] = {{nullptr, 12}, {"9", 12}, {"abc", 12}, {"10", 10}, {"14", 14}, {"", 12}, {"11x", 12},
                        {"31", 31}, {"32", 12},  {"+11", 11}, {"-11", 12}};
  for (const Case& c : cases) {
    if (c.env)
      setenv("BCRYPT_ROUNDS", c.env, 1);
    else
      unsetenv("BCRYPT_ROUNDS");
    EXPECT_EQ(bcryptCostFromEnv(), c.want) << (c.env ? c.env : "unset");
  }
  // Cleared so later tests in the same process start with the default cost.
  unsetenv("BCRYPT_ROUNDS");
}

TEST(SqliteCommands, InitSqliteTwice) {
  zktest::TempDir dir;
  std::string path = dir.file("new/store.db");
  // Cost 10 keeps hashing quick, and the stored hash prefix checked below proves it was used. With
  // INITIAL_OWNER_PASSWORD unset, a password is generated and logged.
  setenv("BCRYPT_ROUNDS", "10", 1);
  unsetenv("INITIAL_OWNER_PASSWORD");
  // Restores the built-in seed source in case an earlier test replaced it.
  resetStaticTableSource();
  std::string first, second;
  {
    zktest::LogCapture log;
    EXPECT_EQ(runInitSqlite(path), 0);
    first = unstamped(log.take());
  }
  {
    zktest::LogCapture log;
    // The second run on the same file must also succeed. It reports the seed data as already
    // present and logs no new password.
    EXPECT_EQ(runInitSqlite(path), 0);
    second = unstamped(log.take());
  }
  unsetenv("BCRYPT_ROUNDS");
  auto fl = lines(first);
  ASSERT_EQ(fl.size(), 2u) << first;
  // rfind with position 0 is a starts-with test, since the generated password differs on each run.
  EXPECT_EQ(fl[0].rfind("[SQLITE] первый вход владельца: логин owner, пароль ", 0), 0u);
  EXPECT_EQ(fl[1], "[SQLITE] база " + path + " готова (первичные данные: записаны)");
  EXPECT_EQ(second, "[SQLITE] база " + path + " готова (первичные данные: уже были)\n");
  DB db = OpenRO(path);
  // "$2b$10$" is the bcrypt prefix carrying the cost 10 set above.
  EXPECT_EQ(db.queryRow(bg(), "SELECT password_hash FROM users WHERE login = 'owner'")->values()[0].str().substr(0, 7),
            "$2b$10$");
  db.close();
}

TEST(SqliteCommands, InitSqliteFailures) {
  zktest::TempDir dir;
  {
    zktest::LogCapture log;
    // Opening fails, so the command returns 1 and logs the path with the engine's reason.
    EXPECT_EQ(runInitSqlite(dir.path()), 1);  // a folder is no database file
    EXPECT_EQ(unstamped(log.take()).rfind("[SQLITE] база " + dir.path() + " не открылась: ", 0), 0u);
  }
  // An empty source has neither default settings nor permission templates, so seeding fails even
  // though the file opens.
  setStaticTableSource(StaticTableSource());
  {
    zktest::LogCapture log;
    EXPECT_EQ(runInitSqlite(dir.file("s.db")), 1);
    EXPECT_EQ(unstamped(log.take()),
              "[SQLITE] первичные данные не записаны: нет вшитых настроек по умолчанию или шаблонов прав\n");
  }
  // Put back so later tests seed normally.
  resetStaticTableSource();
}

TEST(SqliteCommands, SqliteBackup) {
  zktest::TempDir dir;
  makeStore(dir.file("store.db"));
  {
    zktest::LogCapture log;
    EXPECT_EQ(runSqliteBackup(dir.file("store.db"), dir.file("copy.db")), 0);
    // Success returns 0 and logs one line with the copy's path.
    EXPECT_EQ(unstamped(log.take()), "[SQLITE] копия: " + dir.file("copy.db") + "\n");
  }
  {
    zktest::LogCapture log;
    // The error text from Backup is passed on after the prefix "копия не снята: ".
    EXPECT_EQ(runSqliteBackup(dir.file("store.db"), dir.file("copy.db")), 1);
    EXPECT_EQ(unstamped(log.take()), "[SQLITE] копия не снята: файл " + dir.file("copy.db") + " уже есть\n");
  }
  {
    zktest::LogCapture log;
    EXPECT_EQ(runSqliteBackup(dir.file("absent.db"), dir.file("copy2.db")), 1);
    // The same prefixing applies to the stat error for a missing source.
    EXPECT_EQ(unstamped(log.take()),
              "[SQLITE] копия не снята: stat " + dir.file("absent.db") + ": no such file or directory\n");
  }
}

TEST(SqliteCommands, SqliteQuery) {
  zktest::TempDir dir;
  makeStore(dir.file("store.db"));
  {
    zktest::LogCapture log;
    // Rows go to standard output, and on success nothing is logged. The raw log is compared with
    // "" directly because there is no stamp to strip.
    testing::internal::CaptureStdout();
    EXPECT_EQ(runSqliteQuery(dir.file("store.db"), "SELECT id, name FROM branches"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"id\":\"b1\",\"name\":\"Магазин\"}\n");
    EXPECT_EQ(log.take(), "");
  }
  {
    zktest::LogCapture log;
    testing::internal::CaptureStdout();
    // A refused statement prints no rows and logs the refusal message instead.
    EXPECT_EQ(runSqliteQuery(dir.file("store.db"), "DROP TABLE branches"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(unstamped(log.take()), "[SQLITE] только SELECT или PRAGMA\n");
  }
}

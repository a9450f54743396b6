// The driver against real SQLite files: pragmas, errors, conversions,
// transactions and the pool.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "helpers.h"
#include "sqlitedb/db.h"
#include "sqlitedb/rewrite.h"
#include "sqlitedb/schema.h"

using namespace sqlitedb;
using zktest::bg;

namespace {

class SqliteDriver : public ::testing::Test {
 protected:
  void SetUp() override { db = openWithSchema(dir.file("store.db"), zktest::smallSchema()); }
  void TearDown() override { db.close(); }
  void addBranch() { db.exec(bg(), "INSERT INTO branches (id, name, updated_at) VALUES ('b1', 'Главный', UTC_TIMESTAMP(3))"); }
  zktest::TempDir dir;
  DB db;
};

}  // namespace

TEST_F(SqliteDriver, ConnectionSettings) {
  EXPECT_EQ(db.queryRow(bg(), "PRAGMA journal_mode")->values()[0].str(), "wal");
  EXPECT_EQ(db.queryRow(bg(), "PRAGMA foreign_keys")->values()[0].i(), 1);
  EXPECT_EQ(db.queryRow(bg(), "PRAGMA synchronous")->values()[0].i(), 2);  // FULL
  EXPECT_EQ(db.queryRow(bg(), "PRAGMA busy_timeout")->values()[0].i(), 5000);
  // Foreign keys are enforced.
  EXPECT_THROW(db.exec(bg(), "INSERT INTO users (id, branch_id, login, updated_at) VALUES ('u1', 'nope', 'x', UTC_TIMESTAMP(3))"),
               DbError);
}

TEST_F(SqliteDriver, DuplicateKeyIsError1062) {
  addBranch();
  const char* ins = "INSERT INTO users (id, branch_id, login, updated_at) VALUES (?, 'b1', ?, UTC_TIMESTAMP(3))";
  db.exec(bg(), ins, "u1", "owner");
  try {
    db.exec(bg(), ins, "u2", "OWNER");  // the collation makes case irrelevant
    FAIL() << "no error";
  } catch (const SqlError& e) {
    EXPECT_EQ(e.number(), 1062);
    EXPECT_EQ(e.message(), "Duplicate entry for key 'users.login' (UNIQUE constraint failed: users.login)");
    EXPECT_STREQ(e.what(), "Error 1062: Duplicate entry for key 'users.login' (UNIQUE constraint failed: users.login)");
  }
  // A primary key clash is a duplicate too; other failures are not.
  EXPECT_THROW(db.exec(bg(), ins, "u1", "other"), SqlError);
  try {
    db.exec(bg(), "INSERT INTO nowhere VALUES (1)");
    FAIL();
  } catch (const SqlError&) {
    FAIL() << "mapped as a duplicate";
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "no such table: nowhere");
  }
}

TEST_F(SqliteDriver, TimesOnlyFromDatetimeAndExpressionColumns) {
  addBranch();
  db.exec(bg(),
          "INSERT INTO users (id, branch_id, login, note, born, updated_at) VALUES ('u1', 'b1', '2024-05-01', "
          "'2024-05-01 10:00:00', ?, '2024-05-01 10:00:00.123')",
          "2024-05-01T10:00:00.1Z");
  auto r = db.queryRow(bg(), "SELECT login, note, born, updated_at, created_at, '2024-05-01' AS e1, "
                             "'2024-05-01 10:00:00.1' AS e2, '2024-05-01 10:00' AS e3 FROM users");
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["login"].isText());  // TEXT columns stay text
  EXPECT_EQ((*r)["login"].str(), "2024-05-01");
  EXPECT_TRUE((*r)["note"].isText());
  ASSERT_TRUE((*r)["born"].isTime());  // stored from an ISO text as UTC
  EXPECT_EQ(formatDateTime((*r)["born"].t()), "2024-05-01 10:00:00.100");
  ASSERT_TRUE((*r)["updated_at"].isTime());
  EXPECT_EQ(formatDateTime((*r)["updated_at"].t()), "2024-05-01 10:00:00.123");
  EXPECT_TRUE((*r)["created_at"].isTime());  // the engine's default form
  EXPECT_TRUE((*r)["e1"].isTime());
  EXPECT_TRUE((*r)["e2"].isText());  // 21 characters
  EXPECT_TRUE((*r)["e3"].isText());
  EXPECT_EQ(r->columns()[2].declType, "DATETIME");
  EXPECT_EQ(r->columns()[0].declType, "TEXT");
  EXPECT_EQ(r->columns()[5].declType, "");
}

TEST_F(SqliteDriver, UtcTimestampAndBoundValues) {
  auto r = db.queryRow(bg(), "SELECT UTC_TIMESTAMP(3) AS now, ? AS b, ? AS t", true, std::string("x"));
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)["now"].isTime());
  auto diff = std::chrono::system_clock::now() - (*r)["now"].t();
  EXPECT_LT(std::chrono::abs(diff), std::chrono::seconds(5));
  EXPECT_EQ((*r)["b"].i(), 1);
  EXPECT_THROW(db.query(bg(), "SELECT utc_timestamp(3)"), DbError);
}

TEST_F(SqliteDriver, ArgumentCountIsChecked) {
  EXPECT_THROW(db.query(bg(), "SELECT ?, ?", 1), DbError);
  EXPECT_THROW(db.query(bg(), "SELECT 1", 1), DbError);
}

TEST_F(SqliteDriver, ExecReportsChangesAndInsertIds) {
  db.exec(bg(), "CREATE TABLE seqs (n INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)");
  auto a = db.exec(bg(), "INSERT INTO seqs (v) VALUES (?)", "a");
  auto b = db.exec(bg(), "INSERT INTO seqs (v) VALUES (?)", "b");
  EXPECT_EQ(a.rowsAffected, 1);
  EXPECT_EQ(b.lastInsertId, a.lastInsertId + 1);
  EXPECT_EQ(db.exec(bg(), "UPDATE seqs SET v = 'z'").rowsAffected, 2);
  // Several statements in one text, each with its own placeholders.
  db.exec(bg(), "INSERT INTO seqs (v) VALUES (?); INSERT INTO seqs (v) VALUES (?);", "c", "d");
  EXPECT_EQ(db.queryRow(bg(), "SELECT COUNT(*) FROM seqs")->values()[0].i(), 4);
}

TEST_F(SqliteDriver, TransactionsCommitAndRollBack) {
  addBranch();
  {
    Tx tx = db.begin(bg());
    tx.exec(bg(), "INSERT INTO notes (id, text) VALUES ('n1', 'one')");
    // Not committed: rolled back when the transaction goes away.
  }
  EXPECT_EQ(db.queryRow(bg(), "SELECT COUNT(*) FROM notes")->values()[0].i(), 0);
  {
    Tx tx = db.begin(bg());
    tx.exec(bg(), "INSERT INTO notes (id, text) VALUES ('n1', 'one')");
    EXPECT_EQ(tx.queryRow(bg(), "SELECT COUNT(*) FROM notes")->values()[0].i(), 1);
    tx.commit();
    EXPECT_FALSE(tx.active());
    EXPECT_THROW(tx.exec(bg(), "SELECT 1"), DbError);
  }
  EXPECT_EQ(db.queryRow(bg(), "SELECT COUNT(*) FROM notes")->values()[0].i(), 1);
  // A duplicate inside a transaction is the same mapped error.
  Tx tx = db.begin(bg());
  EXPECT_THROW(tx.exec(bg(), "INSERT INTO notes (id, text) VALUES ('n2', 'ONE')"), SqlError);
  tx.rollback();
}

TEST_F(SqliteDriver, ImmediateTransactionsTakeTheWriteLockAtBegin) {
  Tx first = db.begin(bg());
  // A second writer waits for the lock when it begins (up to the busy
  // time-out), not at its first write.
  std::atomic<bool> began{false};
  std::thread other([&] {
    Tx second = db.begin(bg());
    began = true;
    second.commit();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(began.load());
  first.commit();
  other.join();
  EXPECT_TRUE(began.load());
}

TEST_F(SqliteDriver, PoolServesManyThreads) {
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int k = 0; k < 8; ++k)
    ts.emplace_back([&, k] {
      for (int i = 0; i < 50; ++i) {
        Tx tx = db.begin(bg());
        tx.exec(bg(), "INSERT INTO notes (id, text) VALUES (?, ?)", std::to_string(k) + "-" + std::to_string(i),
                "t" + std::to_string(k) + "-" + std::to_string(i));
        tx.commit();
        if (db.queryRow(bg(), "SELECT COUNT(*) FROM notes")) ++ok;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 400);
  EXPECT_EQ(db.queryRow(bg(), "SELECT COUNT(*) FROM notes")->values()[0].i(), 400);
}

TEST_F(SqliteDriver, CancelledContextStopsStatements) {
  auto ctx = bg().withCancel();
  ctx.cancel();
  try {
    db.query(ctx, "SELECT 1");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "context canceled");
  }
  // A long statement is interrupted at its deadline.
  auto short_ = bg().withTimeout(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  try {
    db.query(short_,
             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "context deadline exceeded");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The connection is usable afterwards.
  EXPECT_EQ(db.queryRow(bg(), "SELECT 7")->values()[0].i(), 7);
}

TEST_F(SqliteDriver, ClosedHandleRefuses) {
  DB copy = db;
  db.close();
  EXPECT_THROW(copy.query(bg(), "SELECT 1"), DbError);
  db.close();
}

TEST(SqliteOpen, CreatesTheFolder) {
  zktest::TempDir dir;
  std::string path = dir.file("a/b/c/store.db");
  DB db = openWithSchema(path, zktest::smallSchema());
  EXPECT_TRUE(std::filesystem::exists(path));
  db.close();
}

TEST(SqliteOpen, ReadOnlyHandle) {
  zktest::TempDir dir;
  {
    DB db = openWithSchema(dir.file("s.db"), zktest::smallSchema());
    db.exec(bg(), "INSERT INTO notes (id, text) VALUES ('n', 't')");
    db.close();
  }
  DB ro = OpenRO(dir.file("s.db"));
  EXPECT_EQ(ro.queryRow(bg(), "SELECT text FROM notes")->values()[0].str(), "t");
  EXPECT_THROW(ro.exec(bg(), "INSERT INTO notes (id, text) VALUES ('m', 'u')"), DbError);
  EXPECT_EQ(ro.queryRow(bg(), "PRAGMA busy_timeout")->values()[0].i(), 10000);
  ro.close();
  // A missing file: the handle comes, its first statement fails.
  DB missing = OpenRO(dir.file("missing.db"));
  EXPECT_THROW(missing.query(bg(), "SELECT 1"), DbError);
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

TEST_F(SqliteDriver, StatementsInsideRowCallbacks) {
  for (int i = 0; i < 3; ++i) db.exec(bg(), "INSERT INTO notes (id, text) VALUES (?, ?)", std::to_string(i), "t" + std::to_string(i));
  // The same statement text again, and another, while the first still runs
  // on the transaction's connection.
  Tx tx = db.begin(bg());
  std::vector<std::string> seen;
  const char* sql = "SELECT id FROM notes ORDER BY id";
  tx.queryEach(bg(), sql, {}, [&](const Row& r) {
    seen.push_back(r[0].str());
    auto inner = tx.query(bg(), sql);
    EXPECT_EQ(inner.size(), 3u);
    tx.exec(bg(), "UPDATE notes SET amount = amount + 1 WHERE id = ?", r[0].str());
    return true;
  });
  tx.commit();
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(db.queryRow(bg(), "SELECT SUM(amount) FROM notes")->values()[0].asInt(), 3);
}

TEST_F(SqliteDriver, ResultsWithoutRowsKeepTheirColumns) {
  auto r = db.query(bg(), "SELECT id, text AS t FROM notes WHERE id = ?", "none");
  EXPECT_TRUE(r.empty());
  ASSERT_EQ(r.columns().size(), 2u);
  EXPECT_EQ(r.columns()[1].name, "t");
  EXPECT_EQ(r.columns()[1].declType, "TEXT");
  Tx tx = db.begin(bg());
  EXPECT_EQ(tx.query(bg(), "SELECT amount FROM notes").columns()[0].declType, "DECIMAL");
}

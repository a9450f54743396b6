// Schema creation and upgrade on real files: the small fixture for exact
// steps, the embedded schema for the whole store.
#include "sqlitedb/schema.h"
#include "sqlitedb/searchindex.h"
#include "sqlitedb/saletotals.h"

#include <gtest/gtest.h>

#include "helpers.h"

using namespace sqlitedb;
using zktest::bg;

namespace {

std::vector<std::string> logLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    // Drop the "YYYY/MM/DD HH:MM:SS " stamp.
    if (line.size() > 20) out.push_back(line.substr(20));
    pos = nl + 1;
  }
  return out;
}

long long count(const DB& db, const std::string& sql) { return db.queryRow(bg(), sql)->values()[0].asInt(); }

}  // namespace

TEST(SqliteSchema, ParseSmallFixture) {
  ParsedSchema s = parseSchema(zktest::smallSchema());
  EXPECT_EQ(s.tables, (std::vector<std::string>{"branches", "users", "clients", "shifts", "daily_reports", "notes"}));
  ASSERT_EQ(s.columns["users"].size(), 8u);  // the CONSTRAINT line is not a column
  EXPECT_EQ(s.columns["users"][0].name, "id");
  EXPECT_EQ(s.columns["users"][0].def, "\"id\" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI");
  EXPECT_EQ(s.columns["users"][7].def, "\"updated_at\" DATETIME NOT NULL");
  EXPECT_EQ(s.tableStatements["branches"].substr(0, 25), "CREATE TABLE \"branches\" (");
  EXPECT_EQ(s.tableStatements["branches"].substr(s.tableStatements["branches"].size() - 3), "\n);");
  ASSERT_EQ(s.indexes.size(), 4u);
  EXPECT_EQ(s.indexes[0].first, "users_login_key");
  EXPECT_EQ(s.indexes[0].second, "CREATE UNIQUE INDEX \"users_login_key\" ON \"users\"(\"login\");");
}

TEST(SqliteSchema, EmbeddedTextHasTheWholeStore) {
  ParsedSchema s = parseSchema();
  EXPECT_EQ(s.tables.size(), 87u);
  EXPECT_EQ(s.indexes.size(), 202u);
  EXPECT_EQ(s.tables.front(), "product_types");
}

TEST(SqliteSchema, AddColumnDef) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"\"updated_at\" DATETIME NOT NULL", "\"updated_at\" DATETIME"},
      {"\"qty\" INTEGER NOT NULL DEFAULT 0", "\"qty\" INTEGER NOT NULL DEFAULT 0"},
      {"\"created_at\" DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP", "\"created_at\" DATETIME"},
      {"\"created_at\" DATETIME NOT NULL default current_timestamp", "\"created_at\" DATETIME"},
      {"\"id\" TEXT NOT NULL PRIMARY KEY COLLATE MYSQL_CI", "\"id\" TEXT COLLATE MYSQL_CI"},
      {"\"seq\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT", "\"seq\" INTEGER"},
      {"\"uuid\" TEXT NOT NULL UNIQUE COLLATE MYSQL_CI", "\"uuid\" TEXT COLLATE MYSQL_CI"},
      {"\"role\" TEXT NOT NULL DEFAULT 'cashier' COLLATE MYSQL_CI",
       "\"role\" TEXT NOT NULL DEFAULT 'cashier' COLLATE MYSQL_CI"},
      {"\"note\" TEXT COLLATE MYSQL_CI", "\"note\" TEXT COLLATE MYSQL_CI"},
  };
  for (const Case& c : cases) EXPECT_EQ(addColumnDef(c.in), c.out) << c.in;
}

TEST(SqliteSchema, EmptyFileGetsTheWholeStoreWithoutSteps) {
  zktest::TempDir dir;
  zktest::LogCapture log;
  DB db = Open(dir.file("store.db"));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND "
                      "name NOT LIKE 'product!_search%' ESCAPE '!' AND name NOT IN ('sale_day_totals', 'change_counters')"),
            87);
  // Beside the data model: the products' search index, its key table and
  // triggers, the kept day totals of the sales and the change counters.
  EXPECT_TRUE(hasProductSearch(platform::Context::background(), db));
  EXPECT_TRUE(hasSaleTotals(platform::Context::background(), db));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"), 202);
  db.close();
  // Opening again finds nothing to do.
  DB again = Open(dir.file("store.db"));
  again.close();
  EXPECT_EQ(log.take(), "");
}

TEST(SqliteSchema, UpgradeAddsMissingTableColumnAndIndexes) {
  zktest::TempDir dir;
  std::string path = dir.file("old.db");
  {
    // An older store: no "notes" table, "users" without "note", and so
    // without the notes index; plus a table and a column the schema lacks.
    DB db = OpenRO(path);  // no schema work
    db.close();
    std::string old = zktest::smallSchema();
    old.erase(old.find("-- CreateTable\nCREATE TABLE \"notes\""),
              old.find("-- CreateIndex") - old.find("-- CreateTable\nCREATE TABLE \"notes\""));
    old.erase(old.find("    \"note\" TEXT COLLATE MYSQL_CI,\n"), std::string("    \"note\" TEXT COLLATE MYSQL_CI,\n").size());
    old.erase(old.find("-- CreateIndex\nCREATE UNIQUE INDEX \"notes_text_key\""));
    old += "CREATE TABLE \"extra\" (\"id\" TEXT);\nALTER TABLE \"branches\" ADD COLUMN \"legacy_flag\" INTEGER;\n";
    DB seeded = openWithSchema(path, old);
    seeded.exec(bg(), "INSERT INTO branches (id, name, updated_at) VALUES ('b1', 'x', UTC_TIMESTAMP(3))");
    seeded.exec(bg(), "INSERT INTO users (id, branch_id, login, updated_at) VALUES ('u1', 'b1', 'a', UTC_TIMESTAMP(3))");
    seeded.close();
  }
  zktest::LogCapture log;
  DB db = openWithSchema(path, zktest::smallSchema());
  std::vector<std::string> lines = logLines(log.take());
  EXPECT_EQ(lines, (std::vector<std::string>{"[SQLITE] схема догнана: колонка users.note",
                                             "[SQLITE] схема догнана: таблица notes",
                                             "[SQLITE] схема догнана: индекс notes_text_key"}));
  // The new column and table work; what the schema does not know stays.
  db.exec(bg(), "UPDATE users SET note = 'n'");
  db.exec(bg(), "INSERT INTO notes (id, text) VALUES ('x', 'y')");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM extra"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(legacy_flag) FROM branches"), 0);
  db.close();
}

// A store made before the XTIN index gains it on its next open, and the code
// lookup's XTIN query runs on it instead of scanning the branch.
// The name index: an older store gains it, and a look-up of names under the
// store's collation goes through it instead of walking the branch.
TEST(SqliteSchema, OlderStoreGainsTheNameIndex) {
  zktest::TempDir dir;
  const std::string path = dir.file("store.db");
  const std::string line = "-- CreateIndex\nCREATE INDEX \"products_branch_id_name_idx\" ON \"products\"(\"branch_id\", \"name\");\n";
  std::string old(Schema());
  ASSERT_NE(old.find(line), std::string::npos);
  old.erase(old.find(line), line.size());
  openWithSchema(path, old).close();
  zktest::LogCapture log;
  DB db = Open(path);
  EXPECT_EQ(logLines(log.take()), (std::vector<std::string>{"[SQLITE] схема догнана: индекс products_branch_id_name_idx"}));
  std::string plan;
  for (const auto& r : db.query(bg(), "EXPLAIN QUERY PLAN SELECT id FROM products p WHERE p.branch_id = ? AND +p.is_active = 1 "
                                      "AND p.name IN (?, ?) ORDER BY p.id",
                                "b1", "Чай", "кофе"))
    plan += r[3].asText() + "\n";
  EXPECT_NE(plan.find("USING INDEX products_branch_id_name_idx (branch_id=? AND name=?)"), std::string::npos) << plan;
  db.close();
}

TEST(SqliteSchema, OlderStoreGainsTheXtinIndex) {
  zktest::TempDir dir;
  const std::string path = dir.file("store.db");
  const std::string line = "-- CreateIndex\nCREATE INDEX \"products_branch_id_xtin_idx\" ON \"products\"(\"branch_id\", \"xtin\");\n";
  std::string old(Schema());
  ASSERT_NE(old.find(line), std::string::npos);
  old.erase(old.find(line), line.size());
  openWithSchema(path, old).close();
  zktest::LogCapture log;
  DB db = Open(path);
  EXPECT_EQ(logLines(log.take()), (std::vector<std::string>{"[SQLITE] схема догнана: индекс products_branch_id_xtin_idx"}));
  std::string plan;
  for (const auto& r : db.query(bg(), "EXPLAIN QUERY PLAN SELECT * FROM products WHERE branch_id = ? AND +is_active = 1 "
                                      "AND xtin = ? ORDER BY id LIMIT 1",
                                "b1", "XT1"))
    plan += r[3].asText() + "\n";
  EXPECT_NE(plan.find("USING INDEX products_branch_id_xtin_idx (branch_id=? AND xtin=?)"), std::string::npos) << plan;
  db.close();
}

// The marking-code check of a sale line and the fiscal queue's count of a
// receipt read by their own indexes, not by a walk of the branch's lines or
// of the whole queue.
TEST(SqliteSchema, MarkAndQueueLookupsUseTheirIndexes) {
  zktest::TempDir dir;
  DB db = Open(dir.file("store.db"));
  auto plan = [&](const std::string& sql, const auto&... args) {
    std::string out;
    for (const auto& r : db.query(bg(), "EXPLAIN QUERY PLAN " + sql, args...)) out += r[3].asText() + "\n";
    return out;
  };
  std::string mark = plan(
      "SELECT s.receipt_no FROM sale_items si JOIN sales s ON s.id = si.sale_id WHERE si.mark = ? AND "
      "si.status = 'active' AND s.branch_id = ? AND s.status IN ('open', 'completed') ORDER BY si.id LIMIT 1",
      "code", "b1");
  EXPECT_NE(mark.find("USING INDEX sale_items_mark_idx (mark=?)"), std::string::npos) << mark;
  std::string queue = plan(
      "SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'webkassa_fiscalize' AND queue_type = 'fiscal' AND "
      "record_id = ? AND synced_at IS NULL",
      "sale1");
  EXPECT_NE(queue.find("USING INDEX sync_outbox_record_id_idx (record_id=?)"), std::string::npos) << queue;
  db.close();
}

TEST(SqliteSchema, UpgradeStepsForIndexesAndRepairs) {
  zktest::TempDir dir;
  std::string path = dir.file("s.db");
  DB db = openWithSchema(path, zktest::smallSchema());
  // Duplicates that block a unique index; the older client phone index;
  // shifts and reports whose report ids are or are not plain numbers.
  db.exec(bg(), "DROP INDEX notes_text_key");
  db.exec(bg(), "INSERT INTO notes (id, text) VALUES ('1', 'same'), ('2', 'SAME')");
  db.exec(bg(), "CREATE INDEX clients_branch_id_phone_key ON clients (branch_id, phone)");
  db.exec(bg(),
          "INSERT INTO shifts (id, status, webkassa_z_report_id, webkassa_shift_number) VALUES "
          "('s1', 'closed', '57', NULL), ('s2', 'closed', '0123', NULL), ('s3', 'closed', '12a', NULL), "
          "('s4', 'open', '60', NULL), ('s5', 'closed', '70', 70)");
  db.exec(bg(),
          "INSERT INTO daily_reports (id, data) VALUES "
          "('d1', '{\"shiftClosed\":{\"zReportId\":\"41\"}}'), ('d2', '{\"shiftClosed\":{\"zReportId\":42},"
          "\"webkassaShiftNumber\":42}'), ('d3', 'not json'), ('d4', '{\"shiftClosed\":{\"zReportId\":\"007\"}}')");
  std::vector<std::string> steps = Upgrade(bg(), db, zktest::smallSchema());
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0],
            "индекс notes_text_key НЕ создан: Error 1062: Duplicate entry for key 'notes.text' "
            "(UNIQUE constraint failed: notes.text)");
  EXPECT_EQ(steps[1], "снят индекс clients_branch_id_phone_key");
  EXPECT_EQ(steps[2], "номера смен ОФД в отчётах: исправлено 1");
  EXPECT_EQ(steps[3], "номера смен ОФД в сменах: исправлено 1");
  EXPECT_EQ(db.queryRow(bg(), "SELECT webkassa_shift_number FROM shifts WHERE id = 's1'")->values()[0].i(), 57);
  EXPECT_TRUE(db.queryRow(bg(), "SELECT webkassa_shift_number FROM shifts WHERE id = 's2'")->values()[0].isNull());
  EXPECT_TRUE(db.queryRow(bg(), "SELECT webkassa_shift_number FROM shifts WHERE id = 's3'")->values()[0].isNull());
  EXPECT_TRUE(db.queryRow(bg(), "SELECT webkassa_shift_number FROM shifts WHERE id = 's4'")->values()[0].isNull());
  EXPECT_EQ(db.queryRow(bg(), "SELECT json_extract(data, '$.webkassaShiftNumber') FROM daily_reports WHERE id = 'd1'")
                ->values()[0].i(),
            41);
  // A second run repairs nothing more and finds the index question unchanged.
  std::vector<std::string> again = Upgrade(bg(), db, zktest::smallSchema());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].rfind("индекс notes_text_key НЕ создан", 0), 0u);
  // With only the older index (the newer one cannot be built over
  // duplicate rows) the older one stays.
  db.exec(bg(), "DROP INDEX clients_branch_id_phone_is_partner_key");
  db.exec(bg(), "CREATE INDEX clients_branch_id_phone_key ON clients (branch_id, phone)");
  db.exec(bg(), "INSERT INTO clients (id, branch_id, phone) VALUES ('c1', 'b', '1'), ('c2', 'b', '1')");
  std::vector<std::string> third = Upgrade(bg(), db, zktest::smallSchema());
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].rfind("индекс clients_branch_id_phone_is_partner_key НЕ создан", 0), 0u) << third[0];
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'clients_branch_id_phone_key'"), 1);
  db.close();
}

TEST(SqliteSchema, FailedColumnStopsTheOpen) {
  zktest::TempDir dir;
  std::string path = dir.file("bad.db");
  DB db = openWithSchema(path, zktest::smallSchema());
  db.exec(bg(), "INSERT INTO notes (id, text) VALUES ('n', 't')");
  db.close();
  // A schema whose new column cannot be added to a table with rows (a
  // default that is not constant) stops the open with the column named.
  std::string schema = zktest::smallSchema();
  schema.replace(schema.find("    \"amount\" DECIMAL NOT NULL DEFAULT 0\n"),
                 std::string("    \"amount\" DECIMAL NOT NULL DEFAULT 0\n").size(),
                 "    \"amount\" DECIMAL NOT NULL DEFAULT 0,\n    \"bad\" TEXT NOT NULL DEFAULT CURRENT_TIME\n");
  zktest::LogCapture log;
  try {
    openWithSchema(path, schema);
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("колонка notes.bad: ", 0), 0u) << e.what();
  }
}

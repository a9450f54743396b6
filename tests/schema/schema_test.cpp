// The embedded store schema (src/sqlitedb/schema.sql): loaded on a bare
// SQLite handle it must give the whole data model, keep the text layout the
// schema reader relies on, and enforce its foreign keys.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* kSchemaPath = ZK_SOURCE_DIR "/src/sqlitedb/schema.sql";

std::string readSchema() {
  std::ifstream in(kSchemaPath, std::ios::binary);
  EXPECT_TRUE(in.good()) << kSchemaPath;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Stand-in for the driver's MYSQL_CI: ASCII case-insensitive byte order.
int ciCompare(void*, int la, const void* a, int lb, const void* b) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  int n = std::min(la, lb);
  for (int i = 0; i < n; ++i) {
    int cx = std::tolower(x[i]), cy = std::tolower(y[i]);
    if (cx != cy) return cx < cy ? -1 : 1;
  }
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

class Db {
 public:
  Db() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    sqlite3_create_collation(db_, "MYSQL_CI", SQLITE_UTF8, nullptr, ciCompare);
    exec("PRAGMA foreign_keys = ON");
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* raw() { return db_; }

  // Runs a batch; returns the engine's result code (the error text goes to lastError).
  int exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    lastError = err ? err : "";
    sqlite3_free(err);
    return rc;
  }

  // Every row of a query, each column as text ("" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        r.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    return out;
  }

  long long scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? -1 : std::stoll(r[0][0]);
  }

  std::string lastError;

 private:
  sqlite3* db_ = nullptr;
};

// The tables of the legacy data model, in schema order.
const std::vector<std::string> kTables = {
    "product_types", "nkt_oktru_tnved", "nkt_dict_items", "branches", "product_attributes",
    "distributors", "distributor_api_keys", "distributor_api_usage", "distributor_reps",
    "distributor_products", "supplies", "supply_items", "product_batches", "users",
    "user_permissions", "roles", "role_permissions", "cashboxes", "mobile_sessions",
    "refresh_tokens", "password_reset_requests", "categories", "products", "product_kit_items",
    "product_models", "varad_catalog_items", "varad_sku_aliases", "varad_product_links",
    "varad_cabinet_sessions", "channel_orders", "nkt_code_history", "product_barcodes",
    "product_price_history", "product_changes", "stock_moves", "arrival_drafts",
    "stock_arrivals", "supplier_payments", "stock_arrival_items", "inventories",
    "inventory_cycles", "inventory_devices", "inventory_adjustments", "inventory_pass_lines",
    "inventory_scans", "inventory_items", "shifts", "pos_sessions", "cash_register_reports",
    "cash_handovers", "clients", "client_groups", "wholesale_marks", "wholesale_rules",
    "loyalty_tiers", "sale_assembly", "receipt_sequences", "sales", "sale_items",
    "sale_payments", "returns", "return_items", "return_payments", "terminal_refunds",
    "cash_book", "encashments", "expenses_config", "timesheets", "payroll", "post_shipments",
    "post_shipment_sales", "post_senders", "settings", "daily_reports", "sync_outbox",
    "idempotency_keys", "audit_logs", "remote_command_log", "error_logs", "suggestions",
    "product_photos", "supplier_returns", "supplier_return_items", "shift_crew", "sale_crew",
    "owner_tasks", "owner_task_marks"};

class SchemaLoaded : public ::testing::Test {
 protected:
  void SetUp() override {
    text = readSchema();
    ASSERT_EQ(db.exec(text), SQLITE_OK) << db.lastError;
  }
  std::string text;
  Db db;
};

TEST_F(SchemaLoaded, TablesInSchemaOrder) {
  std::vector<std::string> got;
  for (auto& r : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' "
                         "AND name NOT LIKE 'sqlite_%' ORDER BY rowid"))
    got.push_back(r[0]);
  EXPECT_EQ(got, kTables);
}

TEST_F(SchemaLoaded, IndexCounts) {
  long long total = 0, unique = 0;
  for (const auto& t : kTables) {
    for (auto& r : db.rows("SELECT \"unique\", origin FROM pragma_index_list('" + t + "')")) {
      if (r[1] != "c") continue;  // automatic indexes of primary keys are not schema indexes
      ++total;
      if (r[0] == "1") ++unique;
    }
  }
  EXPECT_EQ(total, 202);
  EXPECT_EQ(unique, 40);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            202);
}

TEST_F(SchemaLoaded, EveryTextColumnUsesTheStoreCollation) {
  int collated = 0;
  for (const auto& t : kTables) {
    for (auto& r : db.rows("SELECT name, type FROM pragma_table_info('" + t + "')")) {
      const char* type = nullptr;
      const char* coll = nullptr;
      int notNull = 0, pk = 0, autoinc = 0;
      ASSERT_EQ(sqlite3_table_column_metadata(db.raw(), nullptr, t.c_str(), r[0].c_str(), &type,
                                              &coll, &notNull, &pk, &autoinc),
                SQLITE_OK)
          << t << "." << r[0];
      std::string c = coll ? coll : "";
      if (r[1] == "TEXT") {
        EXPECT_EQ(c, "MYSQL_CI") << t << "." << r[0];
        ++collated;
      } else {
        EXPECT_NE(c, "MYSQL_CI") << t << "." << r[0] << " is " << r[1];
      }
    }
  }
  EXPECT_EQ(collated, 634);
}

TEST_F(SchemaLoaded, ColumnTypesAndKeys) {
  static const std::set<std::string> types = {"TEXT",    "INTEGER", "BIGINT",  "REAL",
                                              "DECIMAL", "DATETIME", "BOOLEAN", "JSON"};
  int idKeys = 0;
  std::map<std::string, std::string> otherKeys;
  for (const auto& t : kTables) {
    std::vector<std::string> pkCols;
    for (auto& r : db.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + t + "')")) {
      EXPECT_TRUE(types.count(r[1])) << t << "." << r[0] << " " << r[1];
      if (r[3] != "0") {
        pkCols.push_back(r[0]);
        EXPECT_EQ(r[2], "1") << t << "." << r[0] << " key must be NOT NULL";
      }
    }
    ASSERT_EQ(pkCols.size(), 1u) << t;
    if (pkCols[0] == "id")
      ++idKeys;
    else
      otherKeys[t] = pkCols[0];
  }
  EXPECT_EQ(idKeys, 84);
  std::map<std::string, std::string> want = {
      {"stock_moves", "seq"}, {"wholesale_marks", "ref_id"}, {"sale_assembly", "sale_id"}};
  EXPECT_EQ(otherKeys, want);
}

TEST_F(SchemaLoaded, ForeignKeyActions) {
  std::map<std::string, int> onDelete;
  for (const auto& t : kTables) {
    for (auto& r : db.rows("SELECT \"table\", \"from\", \"to\", on_update, on_delete "
                           "FROM pragma_foreign_key_list('" + t + "')")) {
      EXPECT_EQ(r[2], "id") << t << "." << r[1];
      EXPECT_EQ(r[3], "CASCADE") << t << "." << r[1];
      EXPECT_TRUE(std::find(kTables.begin(), kTables.end(), r[0]) != kTables.end()) << r[0];
      ++onDelete[r[4]];
    }
  }
  std::map<std::string, int> want = {{"CASCADE", 55}, {"RESTRICT", 52}, {"SET NULL", 20}};
  EXPECT_EQ(onDelete, want);
}

TEST_F(SchemaLoaded, TimestampColumns) {
  int created = 0, updatedNoDefault = 0;
  for (const auto& t : kTables) {
    for (auto& r : db.rows("SELECT name, type, \"notnull\", COALESCE(dflt_value, '') "
                           "FROM pragma_table_info('" + t + "')")) {
      if (r[0] == "created_at") {
        ++created;
        EXPECT_EQ(r[1] + r[2] + r[3], "DATETIME1CURRENT_TIMESTAMP") << t;
      }
      if (r[0] == "updated_at") {
        std::string want = t == "settings" ? "DATETIME1CURRENT_TIMESTAMP" : "DATETIME1";
        EXPECT_EQ(r[1] + r[2] + r[3], want) << t;
        if (t != "settings") ++updatedNoDefault;
      }
    }
  }
  EXPECT_EQ(created, 62);
  EXPECT_EQ(updatedNoDefault, 25);
}

// ---- layout of the text ----

TEST(SchemaText, Layout) {
  const std::string text = readSchema();
  const auto lines = splitLines(text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(startsWith(lines[0], "-- ")) << lines[0];
  EXPECT_EQ(lines[1],
            "-- Типы: DECIMAL — деньги/количество, DATETIME — текст «YYYY-MM-DD HH:MM:SS.mmm» в UTC "
            "(как MySQL), BOOLEAN — 0/1, JSON — текст.");

  static const std::regex tableHead("^CREATE TABLE \"(\\w+)\" \\($");
  static const std::regex columnLine("^    \"(\\w+)\" ([A-Z]+)( .*)?$");
  static const std::regex fkLine(
      "^    CONSTRAINT \"(\\w+)\" FOREIGN KEY \\(\"(\\w+)\"\\) REFERENCES \"(\\w+)\" \\(\"id\"\\) "
      "ON DELETE (CASCADE|RESTRICT|SET NULL) ON UPDATE CASCADE$");
  static const std::regex indexLine(
      "^CREATE (UNIQUE )?INDEX \"(\\w+)\" ON \"(\\w+)\"\\(((\"\\w+\")(, \"\\w+\")*)\\);$");

  std::vector<std::string> tables;
  int indexes = 0, textColumns = 0, fkeys = 0;
  bool inTable = false, seenIndex = false;
  std::string table, prev;
  std::vector<std::string> body;
  std::set<std::string> tableCols;

  auto closeTable = [&]() {
    ASSERT_FALSE(body.empty()) << table;
    for (size_t i = 0; i < body.size(); ++i) {
      bool last = i + 1 == body.size();
      EXPECT_EQ(body[i].back() == ',', !last) << table << ": " << body[i];
      std::string l = last ? body[i] : body[i].substr(0, body[i].size() - 1);
      std::smatch m;
      if (std::regex_match(l, m, columnLine)) {
        tableCols.insert(m[1]);
        if (m[2] == "TEXT") {
          ++textColumns;
          EXPECT_NE(l.find(" COLLATE MYSQL_CI"), std::string::npos) << table << ": " << l;
        } else {
          EXPECT_EQ(l.find("COLLATE"), std::string::npos) << table << ": " << l;
        }
      } else if (std::regex_match(l, m, fkLine)) {
        ++fkeys;
        EXPECT_EQ(m[1].str(), table + "_" + m[2].str() + "_fkey") << l;
        EXPECT_TRUE(tableCols.count(m[2])) << l;
      } else {
        ADD_FAILURE() << table << ": unexpected line " << l;
      }
    }
  };

  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::smatch m;
    if (inTable) {
      if (l == ");") {
        closeTable();
        inTable = false;
      } else {
        EXPECT_NE(trim(l), ")") << table << ": closing line must be exactly \");\"";
        body.push_back(l);
      }
    } else if (std::regex_match(l, m, tableHead)) {
      EXPECT_EQ(prev, "-- CreateTable") << l;
      EXPECT_FALSE(seenIndex) << "table after the indexes: " << l;
      table = m[1];
      tables.push_back(table);
      body.clear();
      tableCols.clear();
      inTable = true;
    } else if (startsWith(l, "CREATE")) {
      ASSERT_TRUE(std::regex_match(l, m, indexLine)) << l;
      EXPECT_EQ(prev, "-- CreateIndex") << l;
      seenIndex = true;
      ++indexes;
    } else {
      EXPECT_TRUE(l.empty() || l == "-- CreateTable" || l == "-- CreateIndex") << l;
    }
    if (!l.empty()) prev = l;
  }
  EXPECT_FALSE(inTable) << "unterminated table " << table;
  EXPECT_EQ(tables, kTables);
  EXPECT_EQ(indexes, 202);
  EXPECT_EQ(textColumns, 634);
  EXPECT_EQ(fkeys, 127);
}

// Index names: the table, the columns and "_idx" ("_key" when unique), except
// a few names the legacy model gave by hand.
TEST(SchemaText, IndexNames) {
  static const std::regex indexLine(
      "^CREATE (UNIQUE )?INDEX \"(\\w+)\" ON \"(\\w+)\"\\(([^;]*)\\);$");
  static const std::set<std::string> named = {
      "idx_products_product_type_key", "idx_daily_reports_branch_date",
      "channel_orders_branch_group_idx", "channel_orders_assembler_assembled_idx"};
  std::set<std::string> seen, exceptions;
  for (const auto& l : splitLines(readSchema())) {
    std::smatch m;
    if (!std::regex_match(l, m, indexLine)) continue;
    std::string want = m[3].str();
    std::string list = m[4].str();
    static const std::regex quoted("\"(\\w+)\"");
    for (std::sregex_iterator it(list.begin(), list.end(), quoted), end;
         it != end; ++it)
      want += "_" + (*it)[1].str();
    want += m[1].matched ? "_key" : "_idx";
    EXPECT_TRUE(seen.insert(m[2]).second) << "repeated index name " << m[2];
    if (m[2] != want) {
      exceptions.insert(m[2]);
      EXPECT_TRUE(named.count(m[2])) << m[2] << " should be " << want;
    }
  }
  EXPECT_EQ(exceptions, named);
}

// The schema reader finds tables by the shortest body up to a line ");" and
// indexes by a statement without a semicolon before ");".
TEST(SchemaText, ReaderPatternsFindEveryStatement) {
  const std::string text = readSchema();
  std::regex table("CREATE TABLE \"(\\w+)\" \\(([\\s\\S]*?)\\n\\);");
  std::regex index("CREATE (UNIQUE )?INDEX \"(\\w+)\" ON \"(\\w+)\"\\([^;]*\\);");
  std::vector<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), table), end; it != end; ++it)
    names.push_back((*it)[1]);
  EXPECT_EQ(names, kTables);
  auto n = std::distance(std::sregex_iterator(text.begin(), text.end(), index), std::sregex_iterator());
  EXPECT_EQ(n, 202);
}

// Every column line can be added to an existing table the way the upgrade
// adds missing columns: without the key, autoincrement, unique and
// CURRENT_TIMESTAMP parts, and without NOT NULL when no default remains.
TEST(SchemaText, EveryColumnCanBeAddedLater) {
  const auto lines = splitLines(readSchema());
  static const std::regex tableHead("^CREATE TABLE \"(\\w+)\" \\($");
  static const std::regex columnLine("^\\s*(\"(\\w+)\" .*?),?$");
  Db db;
  std::string table;
  int added = 0;
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, tableHead)) {
      table = m[1];
      ASSERT_EQ(db.exec("CREATE TABLE \"" + table + "\" (\"zz_seed\" INTEGER)"), SQLITE_OK);
      continue;
    }
    if (l == ");") {
      table.clear();
      continue;
    }
    if (table.empty() || !std::regex_match(l, m, columnLine)) continue;
    std::string def = m[1];
    def = std::regex_replace(def, std::regex("\\s+DEFAULT CURRENT_TIMESTAMP", std::regex::icase), "");
    for (const char* part : {" PRIMARY KEY", " AUTOINCREMENT", " UNIQUE"}) {
      for (size_t p; (p = def.find(part)) != std::string::npos;) def.erase(p, std::string(part).size());
    }
    if (def.find(" NOT NULL") != std::string::npos && def.find(" DEFAULT ") == std::string::npos)
      def.erase(def.find(" NOT NULL"), 9);
    EXPECT_EQ(db.exec("ALTER TABLE \"" + table + "\" ADD COLUMN " + def), SQLITE_OK)
        << table << ": " << def << ": " << db.lastError;
    ++added;
  }
  EXPECT_GT(added, 1000);
}

// ---- foreign keys at work ----

class SchemaStore : public SchemaLoaded {
 protected:
  void SetUp() override {
    SchemaLoaded::SetUp();
    ok("INSERT INTO branches (id, name, updated_at) VALUES ('b1', 'Магазин', '2024-01-01 00:00:00.000')");
    ok("INSERT INTO settings (id, branch_id, key, value) VALUES ('s1', 'b1', 'ofd.provider', '\"none\"')");
    ok("INSERT INTO categories (id, branch_id, name) VALUES ('c1', 'b1', 'Обувь')");
    for (const char* id : {"p1", "p2", "p3"})
      ok(std::string("INSERT INTO products (id, branch_id, category_id, name, updated_at) VALUES ('") +
         id + "', 'b1', 'c1', 'Товар " + id + "', '2024-01-01 00:00:00.000')");
    ok("INSERT INTO product_barcodes (id, product_id, barcode) VALUES ('g1', 'p1', '4600000000001'), "
       "('g2', 'p1', '4600000000002'), ('g3', 'p2', '4600000000003')");
    // p1 is a kit of p2 and p3; p2 is also a component of kit p3.
    ok("INSERT INTO product_kit_items (id, kit_id, product_id, qty) VALUES ('k1', 'p1', 'p2', 1), "
       "('k2', 'p1', 'p3', 2), ('k3', 'p3', 'p2', 1)");
  }
  void ok(const std::string& sql) { ASSERT_EQ(db.exec(sql), SQLITE_OK) << sql << ": " << db.lastError; }
  long long count(const std::string& table, const std::string& where = "1") {
    return db.scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }
};

TEST_F(SchemaStore, DeletingAProductCascadesToBarcodesAndKitRows) {
  ok("DELETE FROM products WHERE id = 'p1'");
  EXPECT_EQ(count("product_barcodes", "product_id = 'p1'"), 0);
  EXPECT_EQ(count("product_barcodes"), 1);
  EXPECT_EQ(count("product_kit_items", "kit_id = 'p1'"), 0);  // rows of the kit itself
  EXPECT_EQ(count("product_kit_items"), 1);

  ok("DELETE FROM products WHERE id = 'p2'");
  EXPECT_EQ(count("product_kit_items"), 0);  // p2 as a component of kit p3
  EXPECT_EQ(count("product_barcodes"), 0);
}

TEST_F(SchemaStore, DeletingABranchWithSettingsIsRefused) {
  ok("DELETE FROM products");
  ok("DELETE FROM categories");
  EXPECT_EQ(db.exec("DELETE FROM branches WHERE id = 'b1'"), SQLITE_CONSTRAINT) << db.lastError;
  EXPECT_EQ(count("branches"), 1);
  ok("DELETE FROM settings");
  ok("DELETE FROM branches WHERE id = 'b1'");
}

TEST_F(SchemaStore, DeleteActionsOfOtherParents) {
  // SET NULL: a deleted category leaves its products without a category.
  ok("DELETE FROM categories WHERE id = 'c1'");
  EXPECT_EQ(count("products", "category_id IS NULL"), 3);

  // RESTRICT: a product with sale lines stays.
  ok("INSERT INTO users (id, branch_id, name, login, password_hash, updated_at) "
     "VALUES ('u1', 'b1', 'Кассир', 'cashier', 'x', '2024-01-01 00:00:00.000')");
  ok("INSERT INTO shifts (id, branch_id, user_id) VALUES ('sh1', 'b1', 'u1')");
  ok("INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no) VALUES ('sa1', 'b1', 'sh1', 'u1', 'M1-1')");
  ok("INSERT INTO sale_items (id, sale_id, product_id, qty, price_out_base, price_out_actual, total) "
     "VALUES ('si1', 'sa1', 'p3', 1, 100, 100, 100)");
  EXPECT_EQ(db.exec("DELETE FROM products WHERE id = 'p3'"), SQLITE_CONSTRAINT);

  // CASCADE: deleting the receipt takes its lines, which frees the product.
  ok("DELETE FROM sales WHERE id = 'sa1'");
  EXPECT_EQ(count("sale_items"), 0);
  ok("DELETE FROM products WHERE id = 'p3'");
}

TEST_F(SchemaStore, TextKeysCompareUnderTheStoreCollation) {
  EXPECT_EQ(db.exec("INSERT INTO settings (id, branch_id, key, value) VALUES ('s2', 'b1', 'OFD.Provider', '1')"),
            SQLITE_CONSTRAINT);
  EXPECT_EQ(count("settings", "key = 'OFD.PROVIDER'"), 1);
}

}  // namespace

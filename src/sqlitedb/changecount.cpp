#include "sqlitedb/changecount.h"

namespace sqlitedb {

namespace {

const char* const kBump =
    "INSERT INTO change_counters (name, n) VALUES ('products.active', abs(random() % 1000000000000)) ON CONFLICT "
    "(name) DO UPDATE SET n = n + 1;\n";

std::string statements() {
  return std::string(
             "CREATE TABLE IF NOT EXISTS change_counters (name TEXT NOT NULL PRIMARY KEY, n INTEGER NOT NULL) "
             "WITHOUT ROWID;\n"
             "CREATE TRIGGER IF NOT EXISTS change_counters_products_ai AFTER INSERT ON products BEGIN\n") +
         kBump +
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS change_counters_products_ad AFTER DELETE ON products BEGIN\n" +
         kBump +
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS change_counters_products_au AFTER UPDATE OF is_active ON products WHEN "
         "old.is_active IS NOT new.is_active BEGIN\n" +
         kBump + "END;\n" + kBump;
}

}  // namespace

std::vector<std::string> ensureChangeCounters(const platform::Context& ctx, const DB& db) {
  auto have = db.queryRow(ctx,
                          "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'products'), "
                          "(SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name = 'change_counters') OR "
                          "(type = 'trigger' AND name LIKE 'change!_counters!_products!_%' ESCAPE '!'))");
  if (!have || (*have)[0].asInt() == 0 || (*have)[1].asInt() == 4) return {};
  try {
    Tx tx = db.begin(ctx);
    tx.exec(ctx, statements());
    tx.commit();
  } catch (const DbError& e) {
    return {std::string("счётчики изменений НЕ созданы: ") + e.what()};
  }
  return {"счётчики изменений"};
}

std::optional<std::int64_t> changeCount(const platform::Context& ctx, const DB& db, const std::string& name) {
  try {
    auto r = db.queryRow(ctx, "SELECT n FROM change_counters WHERE name = ?", name);
    if (r) return (*r)[0].asInt();
  } catch (const DbError&) {
    // no table: nothing kept
  }
  return std::nullopt;
}

}  // namespace sqlitedb

#pragma once
// Row maps: query results as the legacy server answered them. One map per
// row (a json::Map, so keys come out sorted), keyed by the camelCase column
// name, each value converted by the column's declared type:
//   INT, INTEGER, BIGINT, SMALLINT, MEDIUMINT, UNSIGNED INT/BIGINT → integer
//   TINYINT, BOOLEAN → true/false
//   REAL, FLOAT, DOUBLE, DECIMAL → double
//   DATE, DATETIME, TIMESTAMP → "2024-05-01T09:30:00.000Z" (text that is no
//     time stays as it is)
//   JSON → the stored JSON embedded as JSON (json::Value::raw; read it with
//     json::parse(v.text())); an empty text is null; text that is not JSON
//     is embedded as a JSON string, never raw
//   no declared type (an expression) → integers and doubles as they are,
//     times as the ISO text, anything else as text
//   anything else → text
// NULL is null whatever the type; no rows give [].
//
//   auto rows = rowsAsMaps(ctx, p.db(), "SELECT id, price_out FROM products WHERE branch_id = ?", br);
//   auto row = one(ctx, tx, "SELECT * FROM products WHERE id = ?", id);  // std::optional
//   if (row) use((*row)["priceOut"].asDouble());
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace catalog {

// One value by its column's declared type (the schema's text, e.g.
// "DECIMAL(12,2)"; empty for an expression).
json::Value convert(std::string_view declType, const sqlitedb::Value& raw);

// The key of a column: "branch_id" → "branchId"; "webkassa_datetime" →
// "webkassaDateTime" (the one irregular name).
std::string camel(std::string_view column);

// The row maps of a result (an empty array for no rows). A column name that
// occurs twice keeps the later column's value.
json::Array mapsOf(const sqlitedb::Result& res);

// Runs the query on q (the database handle or an open transaction) and gives
// its rows as row maps. Query failures propagate (sqlitedb::DbError).
template <class Q>
json::Array rowsAsMapsv(const platform::Context& ctx, Q& q, std::string_view sql,
                        std::span<const sqlitedb::Arg> args) {
  return mapsOf(q.queryv(ctx, sql, args));
}
template <class Q, class... A>
json::Array rowsAsMaps(const platform::Context& ctx, Q& q, std::string_view sql, A&&... args) {
  const sqlitedb::Arg a[] = {sqlitedb::Arg(), sqlitedb::Arg(std::forward<A>(args))...};
  return rowsAsMapsv(ctx, q, sql, std::span<const sqlitedb::Arg>(a + 1, sizeof...(A)));
}

// The first row map, or nullopt when the query gives no row.
template <class Q>
std::optional<json::Value> onev(const platform::Context& ctx, Q& q, std::string_view sql,
                                std::span<const sqlitedb::Arg> args) {
  auto rows = rowsAsMapsv(ctx, q, sql, args);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}
template <class Q, class... A>
std::optional<json::Value> one(const platform::Context& ctx, Q& q, std::string_view sql, A&&... args) {
  const sqlitedb::Arg a[] = {sqlitedb::Arg(), sqlitedb::Arg(std::forward<A>(args))...};
  return onev(ctx, q, sql, std::span<const sqlitedb::Arg>(a + 1, sizeof...(A)));
}

// Rows grouped by the value of one key (the camelCase key, e.g.
// "productId"); a row whose key is not a text goes to "". Rows keep the
// order the queries gave them.
using Grouped = std::map<std::string, json::Array>;

// Reads head + "(" + marks(n) + ")" + tail for the values in chunks of at
// most 1000, always on the main database handle, and groups the rows by
// key. No values: no query. A failing chunk throws (earlier rows dropped).
Grouped groupIn(const platform::Context& ctx, const sqlitedb::DB& db, std::string_view head,
                const std::vector<std::string>& values, std::string_view tail, std::string_view key);

// n question marks joined by commas: 3 → "?,?,?", 0 → "".
std::string marks(size_t n);

// Loose integer: an integer as it is; an integer-valued double as its
// integer; a text (or any other value's printed form) read as a base-10
// integer with optional sign, clamped to the 64-bit range; anything that
// does not read gives 0 (3.5 → 0, " 42" → 0, true → 0, null → 0).
int64_t asInt(const json::Value& v);
// Loose number: null → 0, numbers as they are, a text read as a decimal
// number (0 when it does not read), anything else 0.
double num(const json::Value& v);

// A text member of a row map ("" when it is missing or not a text).
inline std::string textOf(const json::Value& row, const char* k) {
  const json::Value* v = row.get(k);
  return v && v->isString() ? v->asString() : std::string();
}

// A member of a row map (null when it is missing).
inline json::Value member(const json::Value& row, const char* k) {
  const json::Value* v = row.get(k);
  return v ? *v : json::Value();
}

}  // namespace catalog

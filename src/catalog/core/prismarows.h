#pragma once
// Store rows in the object shape of the legacy server's data models, for the
// cloud back office and the error collector: one ordered object per row,
// camelCase field names in the schema's column order, decimals as texts (or
// numbers on request), times as ECMAScript ISO texts, JSON columns as
// nested values, booleans as true/false. The models come from a built-in
// table of every store table (prismaModels).
//
//   auto rows = prismaFind(ctx, p.db(), "Product", "branch_id = ?", "ORDER BY id", false, args);
//   auto user = prismaOne(ctx, tx, "User", "id = ?", false, args);  // std::optional
//
// Also here: updateJoin, an UPDATE joined with a second table in the SQL
// form of the database it runs on.
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace catalog {

// One field of a model: its name in the object, its column and its kind:
// 's' text, 'i' integer, 'b' big integer, 'd' decimal, 'f' real, 'j' JSON,
// 'o' boolean, 't' date-time.
struct PmField {
  std::string name;
  std::string col;
  char kind = 's';
};

struct PmModel {
  std::string table;
  std::vector<PmField> fields;
};

inline constexpr std::size_t kPrismaModelCount = 87;

// The model texts: "StockMove: stock_moves seq:seq:b uuid:uuid:s ...".
extern const std::array<std::string_view, kPrismaModelCount> prismaModelLines;

// Model name → model, parsed from prismaModelLines on first use.
const std::map<std::string, PmModel, std::less<>>& prismaModels();

// The model of that name; throws std::invalid_argument for an unknown name
// (callers pass fixed names).
const PmModel& prismaModel(std::string_view name);

// One column value in the model's shape (NULL → null for every kind):
//   'i', 'b': an integer as it is, else its text read as a base-10 integer
//             (0 when it does not read);
//   'd': with decNum the number (0 when its text does not read), else the
//        text of the number in plain decimal notation as ECMAScript prints
//        it (1500000.5 → "1500000.5", 12.50 → "12.5", -0 → "0");
//   'f': a double as it is, else its text read as a number;
//   'j': the stored text parsed with ECMAScript key order; text that does
//        not parse comes back as that text;
//   'o': an integer → true when not 0; a text → true only for "1";
//   't': a time or a "YYYY-MM-DD HH:MM:SS[.fff]" text (UTC) → the ISO text
//        "2024-05-01T10:00:00.000Z"; any other text as it is;
//   's': the stored text.
json::Value prismaValue(char kind, const sqlitedb::Value& v, bool decNum);

// The objects of a result read with the model's columns (in model order),
// leaving out the fields named in omit.
std::vector<json::Object> prismaRows(const PmModel& m, const sqlitedb::Result& res, bool decNum,
                                     const std::vector<std::string>& omit);

// "SELECT `col`, ... FROM `table`" + (" WHERE " + where) + (" " + tail),
// each part only when not empty.
std::string prismaSelect(const PmModel& m, std::string_view where, std::string_view tail);

// Reads rows of a model through q (the database handle or an open
// transaction). where and tail are fixed SQL texts (either may be empty);
// args fill the placeholders of both. Database failures propagate.
template <class Q>
std::vector<json::Object> prismaFind(const platform::Context& ctx, Q& q, std::string_view model,
                                     std::string_view where, std::string_view tail, bool decNum,
                                     std::span<const sqlitedb::Arg> args,
                                     const std::vector<std::string>& omit = {}) {
  const PmModel& m = prismaModel(model);
  return prismaRows(m, q.queryv(ctx, prismaSelect(m, where, tail), args), decNum, omit);
}

// The first row of prismaFind with the tail "LIMIT 1"; nullopt when none.
template <class Q>
std::optional<json::Object> prismaOne(const platform::Context& ctx, Q& q, std::string_view model,
                                      std::string_view where, bool decNum,
                                      std::span<const sqlitedb::Arg> args) {
  auto rows = prismaFind(ctx, q, model, where, "LIMIT 1", decNum, args);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// An UPDATE of table (alias) joined with join (jalias):
//   SQLite: UPDATE table AS alias SET <sets without "alias."> FROM join
//           jalias WHERE (on) AND (where); arguments setArgs, onArgs,
//           whereArgs;
//   MySQL:  UPDATE table alias JOIN join jalias ON on SET <sets> WHERE
//           where; arguments onArgs, setArgs, whereArgs.
// sets are "alias.column = expression" texts. Every text is a fixed SQL
// text of the caller; where must not be empty (std::invalid_argument).
struct JoinedUpdate {
  std::string sql;
  sqlitedb::Args args;
};
JoinedUpdate updateJoinSQL(bool sqlite, std::string_view table, std::string_view alias,
                           std::string_view join, std::string_view jalias, std::string_view on,
                           std::span<const sqlitedb::Arg> onArgs, const std::vector<std::string>& sets,
                           std::span<const sqlitedb::Arg> setArgs, std::string_view where,
                           std::span<const sqlitedb::Arg> whereArgs);

// Builds the statement with updateJoinSQL and executes it on h (the
// database handle or an open transaction). Database failures propagate.
template <class H>
sqlitedb::ExecResult updateJoin(const platform::Context& ctx, H& h, bool sqlite, std::string_view table,
                                std::string_view alias, std::string_view join, std::string_view jalias,
                                std::string_view on, std::span<const sqlitedb::Arg> onArgs,
                                const std::vector<std::string>& sets, std::span<const sqlitedb::Arg> setArgs,
                                std::string_view where, std::span<const sqlitedb::Arg> whereArgs) {
  JoinedUpdate u = updateJoinSQL(sqlite, table, alias, join, jalias, on, onArgs, sets, setArgs, where, whereArgs);
  return h.execv(ctx, u.sql, u.args);
}

}  // namespace catalog

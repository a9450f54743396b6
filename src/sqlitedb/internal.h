#pragma once
// Shared pieces of the data layer's implementation (not for other packages).
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sqlitedb/value.h"

namespace sqlitedb::detail {

// Throws the mapped form of an engine failure: SqlError 1062 for a violated
// unique constraint, DbError with the engine's text otherwise.
[[noreturn]] void throwMapped(const std::string& engineText, int code);

// The result-row time conversion of one text: 10, 19 or 23 characters in a
// stored time shape that parseDateTime accepts.
bool dateLike(std::string_view s, Time& out);

// Whether a bound text has the shape of an ISO time with a zone.
bool isoArgShape(std::string_view s);

// Whether a declared column type gets the time conversion: DATETIME, or none
// (an expression).
bool convertsTimes(const char* declType);

// Installs the collation, the functions and the aggregates on a connection;
// returns SQLITE_OK or the engine's code, with a message in `err`.
int installFunctions(sqlite3* db, std::string& err);

// The text of an engine value, as the SQL functions see it.
std::string valueText(sqlite3_value* v);

// Case and ё folding (simple lower case, then ё → е), appended to `out`.
void fold(std::string_view s, std::string& out);

// The fold of one code point (the unit of fold and of LIKE).
int32_t foldCodePoint(int32_t c);

// The collation's comparison (-1, 0, 1) of two texts.
int collateCI(std::string_view a, std::string_view b);
// The same through folding and the collator, without the ASCII shortcut.
int collateCIFull(std::string_view a, std::string_view b);

}  // namespace sqlitedb::detail

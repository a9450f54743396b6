#pragma once
// The MySQL dialect → SQLite translation and the value conversions that every
// statement of the store database passes.
#include <optional>
#include <string>
#include <string_view>

#include "sqlitedb/value.h"

namespace sqlitedb {

// The statement in SQLite form: fixed rules in order (the 18 of the MySQL
// dialect, then LEFT( as a quoted function name), applied only when one of
// the upper-case needles occurs; results are cached (emptied above 4096).
std::string Rewrite(std::string_view sql);

// The form in which an argument is stored: booleans as 1/0, times and ISO
// texts with a zone as UTC "YYYY-MM-DD HH:MM:SS.mmm", raw JSON as text;
// everything else unchanged.
Arg NormalizeArg(const Arg& a);

// Reads every stored time form (UTC when no zone is given).
std::optional<Time> parseDateTime(std::string_view s);

// UTC "YYYY-MM-DD HH:MM:SS.mmm", milliseconds cut.
std::string formatDateTime(Time t);

// The text form of a double used by the SQL functions: the shortest digits
// that read back to the same value; exponent form with a sign and at least
// two exponent digits (1e+06, 1.5e-05) when the decimal exponent is below -4
// or 6 and above.
std::string formatFloat(double d);

// Number of entries of the rewrite cache (for tests).
std::size_t rewriteCacheSize();

}  // namespace sqlitedb

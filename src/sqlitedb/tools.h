#pragma once
// Small operations on store database files: the database address, read-only
// opening (db.h), consistent copies, one console query, the size.
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "sqlitedb/db.h"

namespace sqlitedb {

// The file path of an SQLite address ("sqlite://", "sqlite:" or "file:"
// followed by the path, blanks around ignored); empty when the address is
// not an SQLite file.
std::string Path(std::string_view address);

// A consistent, compacted copy of `src` written to `dst` (which must not
// exist; its folder is created). The copy must hold at least 40 tables.
// A failed copy is removed. Throws std::runtime_error / DbError.
void Backup(const std::string& src, const std::string& dst);

// Runs one SELECT or PRAGMA statement read-only on the file and writes at
// most 200 rows to `out`, one JSON object a line (sorted keys). Throws.
void Query(const std::string& path, std::string_view sql, std::ostream& out);

// The database size in MiB, rounded to one decimal (halves away from zero).
double SizeMB(const platform::Context& ctx, const DB& db);

}  // namespace sqlitedb

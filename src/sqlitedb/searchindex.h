#pragma once
// The trigram index of the products' search texts: an FTS5 table over one
// document per product (name, brand, its codes and its extra barcodes), kept
// current by triggers written in plain SQL, so that every writer of the file
// keeps it right. It only narrows a search: the candidates it gives are a
// superset of the rows the LIKE conditions match, and those conditions still
// decide every row.
#include <string>
#include <vector>

#include "platform/context.h"
#include "sqlitedb/db.h"

namespace sqlitedb {

// Creates the index, its key table and its triggers when the store has the
// products tables and lacks them, and fills it from the products; returns
// the step texts for the upgrade log. A store whose engine cannot make the
// index keeps working without it (the step says why).
std::vector<std::string> ensureProductSearch(const platform::Context& ctx, const DB& db);

// Whether the store has the index (searches use it only then).
bool hasProductSearch(const platform::Context& ctx, const DB& db);

// The SQL condition on a product id column that keeps only the products the
// index can match, for rows that must match, for at least one alternative,
// every LIKE pattern of that alternative (default escape "\") in some of the
// indexed texts. Nothing ("") when an alternative leaves no run of three
// characters to look up, so no narrowing is possible. The MATCH text is the
// only argument and is appended to `args`.
std::string productSearchCond(const std::string& idColumn, const std::vector<std::vector<std::string>>& alternatives,
                              std::vector<std::string>& args);

// The FTS5 MATCH text for the alternatives, or "" as above (for tests and
// the benchmark).
std::string productSearchMatch(const std::vector<std::vector<std::string>>& alternatives);

}  // namespace sqlitedb

#pragma once
// The money reads of the back office (cash book, balance, shifts,
// encashments) and the batch row helpers the read routes share (the rows
// of a child table by parent id are cashbook.h's childRows).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/rowmaps.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace catalog {

// For each id the number of rows of the table whose column fk holds it (an
// id without rows is absent); chunks of 1000 ids, one statement each.
std::map<std::string, int64_t> countBy(const platform::Context& ctx, const sqlitedb::DB& db, std::string_view table,
                                       std::string_view fk, const std::vector<std::string>& ids);

// Number() of a query text; none for NaN and the infinities.
std::optional<double> jsNumQuery(std::string_view text);

// Whether an object key is an array index ("0" … "4294967294", canonical).
bool isArrayIndex(std::string_view key);

}  // namespace catalog

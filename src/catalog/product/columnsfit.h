#pragma once
// Whether user-supplied values fit the columns they are written into. A
// MySQL store refuses texts longer than their column and decimals beyond
// their precision; SQLite stores any length. This build opens SQLite stores
// only (a MySQL DATABASE_URL is refused at start), so every value fits; the
// handlers still ask before writing into the tables that have size limits
// on MySQL, and hand the request to the legacy server when a value does
// not fit.
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

// The i-th value is to be written into the i-th column of the table.
bool columnsFit(Products& p, const platform::Context& ctx, std::string_view table,
                const std::vector<std::string>& columns, const std::vector<json::Value>& values);

}  // namespace catalog

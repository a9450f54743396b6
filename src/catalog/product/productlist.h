#pragma once
// The product list ("GET /api/products"): the query gates shared by every
// native read route with query parameters, and the page of products with
// its total, optional totals block and optional model rows. The route
// function itself is `list` (productread.h).
#include <optional>
#include <string>
#include <string_view>

#include "catalog/core/products.h"
#include "catalog/product/productfilter.h"
#include "json/json.h"

namespace catalog {

// The query gate: the raw query (without "?") decoded as form pairs ("&"
// separated, empty pairs skipped, "+" a blank, percent escapes decoded).
// Refused (nullopt) for a pair holding ";" or a bad escape, more than 100
// distinct keys, a repeated key, a key with "[" or "]", or a key or value
// that is not valid UTF-8. "search", "q", "query" and "term" come back with
// runs of ECMAScript white space made one blank and the ends trimmed.
std::optional<QueryValues> expressQuery(std::string_view rawQuery);

// listQuery (productread.h) is expressQuery plus: "page" and "limit", when
// not empty, are 1 to 9 ASCII digits.

// The "data" member of the list answer: "items", "limit", "lowThreshold",
// "page", "summary" and "total". Database failures propagate; a filter or
// totals block that cannot be formed natively throws ErrUnsupported.
json::Map listData(Products& p, const platform::Context& ctx, const QueryValues& q, const std::string& branch);

}  // namespace catalog

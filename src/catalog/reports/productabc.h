#pragma once
// ABC/XYZ analysis of the products a branch sold in a period
// ("GET /api/products/abc", module "product-abc").
#include <string>

#include "catalog/core/products.h"
#include "catalog/reports/reportrange.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

// The advice of one matrix cell ("AX" … "CZ"); empty for any other key.
std::string abcCellAdvice(const std::string& cell);

// The summary of an answer without products.
json::Map abcEmptySummary(const std::string& metric, RTime from, RTime to);

void productAbc(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

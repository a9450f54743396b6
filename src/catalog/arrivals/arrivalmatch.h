#pragma once
// Matching invoice rows to the catalogue: the products of the branch by
// name and by barcode, GTIN or extra barcode. OwnsArrivalMatch is declared
// in core/owns.h, routeArrivalMatch in core/registrars.h.
#include <optional>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

void arrivalMatchRows(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// One request list as trimmed, distinct texts (first 5000); none when an
// element is an object, a list or a number without a plain text form.
std::optional<std::vector<std::string>> uniqTrimmed(const json::Value* v);

}  // namespace catalog

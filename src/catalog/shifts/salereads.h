#pragma once
// The back office's sale list ("GET /api/sales") and one sale
// ("GET /api/sales/{id}").
#include "catalog/core/products.h"
#include "net/http.h"

namespace catalog {

void saleList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void saleGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

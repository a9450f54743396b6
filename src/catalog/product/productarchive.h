#pragma once
// Moving a product to the archive of inactive products and back, and
// deleting an archived product for good while nothing that reports rely on
// refers to it.
#include "catalog/core/products.h"

namespace catalog {

// DELETE /api/products/{id}: refused while an active kit lists the product.
void deactivate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// POST /api/products/{id}/restore: refused while another active product or
// model of the branch holds one of its codes.
void restore(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// POST /api/products/{id}/purge: only an inactive product without sales,
// returns, goods arrivals or inventory counts.
void purge(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

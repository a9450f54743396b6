#pragma once
// Three small operations of the product list: one product's stock set to a
// counted figure (FIFO batches kept in step), a supplier added by name, and
// every short code of the branch that is not all digits replaced.
#include "catalog/core/products.h"

namespace catalog {

void adjustQty(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void supplierCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void digitizeShortCodes(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

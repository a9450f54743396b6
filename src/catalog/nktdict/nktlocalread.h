#pragma once
// The back office's pages of the local dictionaries, their fill and sync
// state, and the national-catalogue code history of one product.
#include "catalog/core/products.h"

namespace catalog {

void nktDictItems(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void nktDictStatus(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// Only the history of a product of the user's branch; any other id answers [].
void nktCodeHistory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

#pragma once
// Supply reject and reopen.
#include "catalog/core/products.h"

namespace catalog {

void supplyReject(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void supplyReopen(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

#pragma once
// The routes of the "nkt-codes" module: look a code up and put the card on
// a product, apply a code picked by name, bind the card's supplier, and one
// product's registration request (register, card request, sync, publish)
// with the connection test. OwnsNktCodes and routeNktCodes are declared in
// core/owns.h and core/registrars.h.
#include "catalog/core/products.h"

namespace catalog {

void nktLookupRoute(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void nktApplyCode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void nktApplySupplier(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void nktRegister(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void nktCreateCard(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void nktSyncCode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void nktPublish(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void nktTestConnection(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

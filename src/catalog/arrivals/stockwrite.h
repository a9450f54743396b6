#pragma once
// The stock write API: the branch's shared arrival form draft, the
// write-off of one batch and setting a product's best-before date.
// OwnsStockWrite is declared in core/owns.h, routeStockWrite in
// core/registrars.h.
#include "catalog/core/products.h"
#include "net/http.h"

namespace catalog {

void arrivalDraftGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void arrivalDraftPut(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void arrivalDraftDelete(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void batchWriteOff(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void productExpirySet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// The largest draft accepted, in UTF-16 units of its compact JSON.
inline constexpr std::size_t kArrivalDraftMax = 2 * 1024 * 1024;

}  // namespace catalog

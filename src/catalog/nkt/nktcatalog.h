#pragma once
// The read routes of the "nkt-catalog" module: the connection, the portal's
// dictionaries, attributes and request status, the barcode search and the
// supplier hints (the name searches are in nktbyname.h). OwnsNktCatalog and
// routeNktCatalog are declared in core/owns.h and core/registrars.h.
#include <string_view>

#include "catalog/core/products.h"

namespace catalog {

// A path segment that may go into a portal address: letters, digits, ".",
// "_", "~" and "-", and not only dots (so "." and ".." never reach it).
bool nktSeg(std::string_view s);

void nktConnection(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// kind: "" (the list), "roots", "children" or "items".
void nktDictionaries(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, std::string_view kind);
void nktAttributes(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void nktRequestStatus(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void nktSearch(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void nktSupplier(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

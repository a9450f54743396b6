#pragma once
// Spending resets and the bulk actions of the client list; the scheduled
// loyalty reset is LoyaltyAutoReset (core/nativejobs.h).
#include <string>

#include "catalog/core/products.h"
#include "net/http.h"

namespace catalog {

void clientResetSpent(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void clientResetAll(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// mode: "discount", "hide" or "restore".
void clientBulk(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, const std::string& mode);
void clientBulkDiscount(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void clientBulkHide(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void clientBulkRestore(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

#pragma once
// The read side of staff administration: accounts, one account with its
// overrides, an account's effective permissions, roles, one role's
// permissions, open password reset requests, the till's seller picker and
// the current branch card. Every read is limited to the caller's branch.
#include "catalog/core/products.h"
#include "net/http.h"

namespace catalog {

void userList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void resetRequests(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void sellers(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void userGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void userPermissions(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void roleList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void rolePermissions(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void branchCurrent(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

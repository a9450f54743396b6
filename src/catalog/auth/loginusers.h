#pragma once
// The public routes of the sign-in screen: the tiles of the staff who can
// sign in, and a request that an administrator resets a password.
#include "catalog/core/products.h"
#include "net/http.h"

namespace catalog {

// GET "/api/auth/login-users"
void loginUsers(Products& p, net::ResponseWriter& w, net::Request& r);
// POST "/api/auth/forgot"
void authForgot(Products& p, net::ResponseWriter& w, net::Request& r);

}  // namespace catalog

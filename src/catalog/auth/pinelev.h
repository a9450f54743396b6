#pragma once
// The signed-in staff routes of the sign-in group: a manager's PIN and its
// check, the owner's badge elevation, the password change and the screen
// preferences.
#include "catalog/core/products.h"
#include "net/http.h"

namespace catalog {

// POST "/api/auth/pin"
void requestPin(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// POST "/api/auth/pin/verify"
void verifyPin(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// POST "/api/auth/elevate"
void authElevate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// POST "/api/auth/change-password"
void changePassword(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// PUT "/api/auth/me/ui"
void saveUIPrefs(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

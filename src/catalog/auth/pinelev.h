#pragma once
// The signed-in staff routes of the sign-in group: a manager's PIN and its
// check, the owner's badge elevation, the password change and the screen
// preferences.
#include <string>

#include "catalog/core/products.h"
#include "net/http.h"
#include "platform/context.h"

namespace sqlitedb {
class Tx;
}

namespace catalog {

// POST "/api/auth/pin"
void requestPin(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// POST "/api/auth/pin/verify"
void verifyPin(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// POST "/api/auth/elevate"
void authElevate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// POST "/api/auth/change-password"
void changePassword(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// Ends a user's sign-ins after a new password (the user's own change, or a
// reset by an administrator): deletes every refresh row of the user except
// the one of keepRefreshToken (when not empty).
void dropRefreshTokens(sqlitedb::Tx& tx, const platform::Context& ctx, const std::string& userId,
                       const std::string& keepRefreshToken = "");

// PUT "/api/auth/me/ui"
void saveUIPrefs(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

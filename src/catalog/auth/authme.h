#pragma once
// The signed-in user answer (carried by the sign-in, refresh and phone-code
// answers, and served by "GET /api/auth/me"), and the initial-password state
// of the owner account.
#include <optional>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// {"id", "branchId", "name", "login", "role", "permissions",
// "mustChangePassword", "uiPrefs"} for a users row map. Errors of the
// catalogue and of the queries propagate.
json::Value authUser(Products& p, const platform::Context& ctx, const json::Value& row);

// The row's login is "owner" and its branch's initial owner password has not
// been replaced.
bool factoryPending(Products& p, const platform::Context& ctx, const json::Value& row);

// Whether the owner's initial password has been replaced: the branch setting
// "security.factory_password_changed" is true; or else, with the initial
// password known, the first active "owner" account no longer matches it (or
// there is none), which writes the setting. A database failure never reads as
// replaced.
bool factoryChanged(Products& p, const platform::Context& ctx, const std::string& branch);

// The configured initial owner password (INITIAL_OWNER_PASSWORD, the value
// the first data of a new store uses); nullopt when the store's password was
// drawn at random and only its hash is known.
std::optional<std::string> initialOwnerPassword();

}  // namespace catalog

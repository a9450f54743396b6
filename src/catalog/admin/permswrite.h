#pragma once
// The permission writes: a role's allowances (role_permissions) and an
// account's exceptions to its role (user_permissions), both checked against
// the permission catalogue.
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

struct permIn {
  std::string key;
  bool allowed = false;
};

// The body's "permissions" list checked against the catalogue: entries in
// body order, or a refusal (message and status; no entry is kept then). An
// element that is not an object, or a "key" that is an object or a list,
// throws ErrUnsupported; a catalogue that cannot be loaded throws its error.
struct PermsInResult {
  std::vector<permIn> entries;
  std::string message;
  int status = 0;
};
PermsInResult permsIn(Products& p, const platform::Context& ctx, const json::Value& body);

// Tells the legacy server to drop its cached role (bridge operation
// "role-permissions-invalidate", 3 s of its own); a failure is only logged.
void invalidateRole(Products& p, const std::string& branch, const std::string& roleKey);

// PUT "/api/users/{id}/permissions"
void userPermissionsUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// PUT "/api/roles/{key}/permissions"
void rolePermissionsUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

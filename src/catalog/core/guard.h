#pragma once
// The route wrappers: every native route is registered through one of them.
// Each resolves the signed-in user first (me), which answers the failures
// itself; auth then checks the route's permission keys.
//
//   p.mux->handle("GET /api/products", auth(p, "products.view", list, {"pos.sell", "returns.create"}));
//   p.mux->handle("GET /api/owner-tasks", signedIn(p, tasksList));
#include <optional>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "net/http.h"

namespace catalog {

// Resolves the caller through the legacy client's Me. Failures are answered
// here and give nullopt: an AuthError → its status (401 when 0) and message
// ("Требуется авторизация" when empty); any other failure → 502
// "Касса перезапускается — подождите несколько секунд" with "code"
// "legacy_unavailable"; a phone session outside its screen → 403
// "Этот экран телефону недоступен".
std::optional<User> me(const Handler& h, net::ResponseWriter& w, net::Request& r);
inline std::optional<User> me(const Products& p, net::ResponseWriter& w, net::Request& r) {
  return me(*p.Handler, w, r);
}

// The permission guard: the user must hold the key or one of the
// alternative keys (the owner and an elevated session always pass); else 403
// "Недостаточно прав для этой операции".
net::Handler auth(const Handler& h, std::string key, handler fn, std::vector<std::string> alts = {});
net::Handler auth(Products& p, std::string key, handler fn, std::vector<std::string> alts = {});
net::Handler auth(Products& p, std::string key, RouteFn fn, std::vector<std::string> alts = {});

// Any signed-in user.
net::Handler signedIn(const Handler& h, handler fn);
net::Handler signedIn(Products& p, handler fn);
net::Handler signedIn(Products& p, RouteFn fn);

// The owner or an elevated session only (the module switches); else 403
// "Нет доступа для вашей роли".
net::Handler ownerOnly(Products& p, RouteFn fn);

// After a saved module-switch change whose first reload failed: up to 10
// rounds in the background, each waiting 1 s and then calling ReloadModules
// with a 3 s limit, until one succeeds. Nothing is reported.
void reloadRetry(Products& p);

}  // namespace catalog

#include "catalog/auth/authme.h"

#include <cstdlib>

#include "catalog/auth/perms.h"
#include "catalog/core/answers.h"
#include "catalog/core/errors.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/rowmaps.h"
#include "net/router.h"
#include "catalog/core/settings.h"
#include "sqlitedb/seed.h"

namespace catalog {

namespace {

// The stored preferences: the JSON column's value unless it is JSON null or
// not JSON at all.
json::Value uiPrefsOf(const json::Value& row) {
  const json::Value* v = row.get("uiPrefs");
  if (!v || v->isNull()) return json::Value();
  if (v->isRaw()) {
    auto parsed = json::tryParse(v->text());
    if (!parsed || parsed->isNull()) return json::Value();
    return *v;
  }
  if (v->isString()) {
    auto parsed = json::tryParse(v->asString());
    if (!parsed || parsed->isNull()) return json::Value();
    return json::Value::raw(v->asString());
  }
  return *v;
}

void meRoute(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::optional<json::Value> row;
  try {
    row = one(r.ctx, p.db(), "SELECT * FROM users WHERE id = ? LIMIT 1", u.ID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  if (!row)
    return nktExpressFail(p, w, r, u.BranchID, "/me",
                          NktAxiosErr(500, "Cannot read properties of null (reading 'permissions')"));
  json::Value answer;
  try {
    answer = authUser(p, r.ctx, *row);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  if (u.Elevated) answer["elevated"] = true;
  if (u.mobile) {
    json::Map m{{"session", u.mobile->Session},
                {"api", u.mobile->API},
                {"any", u.mobile->Any},
                {"read", u.mobile->Read},
                {"exact", u.mobile->Exact}};
    if (!u.mobile->Scope.empty()) m.set("scope", u.mobile->Scope);
    answer["mobile"] = std::move(m);
  }
  ok(w, 200, std::move(answer));
}

}  // namespace

std::optional<std::string> initialOwnerPassword() {
  const char* env = std::getenv("INITIAL_OWNER_PASSWORD");
  if (!env || !*env) return std::nullopt;
  return std::string(env);
}

json::Value authUser(Products& p, const platform::Context& ctx, const json::Value& row) {
  std::vector<std::string> keys =
      grantedKeys(p, ctx, textOf(row, "branchId"), textOf(row, "role"), textOf(row, "id"));
  return json::Map{{"id", member(row, "id")},
                   {"branchId", member(row, "branchId")},
                   {"name", member(row, "name")},
                   {"login", member(row, "login")},
                   {"role", member(row, "role")},
                   {"permissions", keys},
                   {"mustChangePassword", factoryPending(p, ctx, row)},
                   {"uiPrefs", uiPrefsOf(row)}};
}

bool factoryPending(Products& p, const platform::Context& ctx, const json::Value& row) {
  const json::Value* login = row.get("login");
  if (!login || !login->isString() || login->asString() != "owner") return false;
  return !factoryChanged(p, ctx, textOf(row, "branchId"));
}

bool factoryChanged(Products& p, const platform::Context& ctx, const std::string& branch) {
  try {
    auto v = settingValue(p, ctx, branch, "security.factory_password_changed");
    if (v) {
      auto parsed = json::tryParse(*v);
      if (parsed && parsed->isBool() && parsed->asBool()) return true;
    }
  } catch (const std::exception&) {
    // An unreadable setting is looked at through the owner's hash below.
  }
  std::optional<sqlitedb::Row> owner;
  try {
    owner = p.db().queryRow(ctx,
                            "SELECT password_hash FROM users WHERE login = 'owner' AND is_active = 1 ORDER BY id "
                            "LIMIT 1");
  } catch (const std::exception&) {
    return false;  // a failing database tells nothing: nothing is recorded
  }
  if (owner) {
    auto initial = initialOwnerPassword();
    // A password drawn at random for this store is known only by its hash:
    // the state stays pending until the owner replaces it here.
    if (!initial) return false;
    if (sqlitedb::bcryptCheck(*initial, (*owner)["password_hash"].asText())) return false;
  }
  try {
    upsertSettingJSON(p, ctx, branch, "security.factory_password_changed", "true");
  } catch (const std::exception&) {
  }
  return true;
}

bool OwnsAuthMe(const net::Request& r) { return r.method == "GET" && oneSlash(r.path) == "/api/auth/me"; }

void routeAuthMe(Products& p) {
  p.mux->handle("GET /api/auth/me", signedIn(p, meRoute));
  p.mux->handle("GET /api/auth/me/{$}", signedIn(p, meRoute));
}

}  // namespace catalog

/*
 * Handles PUT of permission lists for one user or one role of the caller's branch. A body goes
 * through permissionsBody and then entriesOf: an unreadable body, or entries that permsIn marks
 * unsupported, are handed to the legacy handler through toLegacy, while unknown keys get a 400
 * naming them. A user update stores only overrides that differ from the role's grant, and a role
 * update upserts every entry and then asks the legacy bridge to drop the role's cached grants.
 * Both write in one transaction, then audit, emit users:changed and answer with the stored rows.
 */
#include "catalog/admin/permswrite.h"

#include <optional>
#include <utility>

#include "catalog/auth/perms.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/rowmaps.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

namespace {

constexpr std::string_view kNotList = "permissions должен быть массивом";

// Turns stored rows into {key, allowed}, with allowed forced to a boolean.
json::Array rowsAsEntries(const json::Array& rows) {
  json::Array out;
  for (const auto& row : rows)
    out.push_back(json::Map{{"key", member(row, "permissionKey")}, {"allowed", truthy(row["isAllowed"])}});
  return out;
}

// Reads the body of a permissions update; false when the request has been
// answered already (handed on, or refused without a list).
bool permissionsBody(Products& p, net::ResponseWriter& w, net::Request& r, Body& b) {
  b = readBody(r);
  if (!b.ok) {
    toLegacy(p, w, r, b.raw);
    return false;
  }
  // The list shape is checked before any store read, so a non-array gives 400 even for an unknown
  // user or role.
  if (!std::as_const(b.obj)["permissions"].isArray()) {
    bad(w, 400, kNotList);
    return false;
  }
  return true;
}

// The body's entries; none when the request has been answered (a shape the
// core does not take is handed on, unknown keys are refused). Store errors
// are thrown.
std::optional<PermsInResult> entriesOf(Products& p, net::ResponseWriter& w, net::Request& r, const Body& b) {
  PermsInResult in;
  try {
    in = permsIn(p, r.ctx, b.obj);
  } catch (const ErrUnsupported&) {
    toLegacy(p, w, r, b.raw);
    return std::nullopt;
  }
  if (in.status) {
    bad(w, in.status, in.message);
    return std::nullopt;
  }
  return in;
}

}  // namespace

// Claims only PUT ending in /permissions: a users path whose segment after "/api/users/" (11
// characters) passes recordID, or a roles path with one non-empty key segment.
// /api/roles/cashier/permissions matches; /api/roles/a/b/permissions and a bare /permissions do
// not.
bool OwnsPermissionsWrite(const net::Request& r) {
  if (r.method != "PUT") return false;
  std::string_view path = r.path;
  constexpr std::string_view tail = "/permissions";
  if (path.size() <= tail.size() || path.substr(path.size() - tail.size()) != tail) return false;
  path.remove_suffix(tail.size());
  if (startsWith(path, "/api/users/")) return recordID(path.substr(11));
  if (startsWith(path, "/api/roles/")) {
    std::string_view key = path.substr(11);
    return !key.empty() && key.find('/') == std::string_view::npos;
  }
  return false;
}

void routePermissionsWrite(Products& p) {
  // Both routes require the settings.users permission.
  p.mux->handle("PUT /api/users/{id}/permissions", auth(p, "settings.users", userPermissionsUpdate));
  p.mux->handle("PUT /api/roles/{key}/permissions", auth(p, "settings.users", rolePermissionsUpdate));
}

PermsInResult permsIn(Products& p, const platform::Context& ctx, const json::Value& body) {
  PermsInResult out;
  const json::Value& list = body["permissions"];
  if (!list.isArray()) {
    out.message = std::string(kNotList);
    out.status = 400;
    return out;
  }
  auto cat = perms(p, ctx);
  std::vector<std::string> unknown;
  for (const auto& e : list.asArray()) {
    // Any entry that is not an object makes the whole request unsupported.
    if (!e.isAnyObject()) throw ErrUnsupported();
    const json::Value* k = e.get("key");
    std::string key = k && k->isString() ? k->asString() : std::string();
    auto label = cat->labels.find(key);
    // A key is known only when the catalog has it with a non-empty label.
    bool known = !key.empty() && label != cat->labels.end() && !label->second.empty();
    if (!known) {
      // A missing or null key is listed as an empty name; another key is listed through jsStr, and
      // a key jsStr cannot render makes the request unsupported.
      if (!k || k->isNull()) {
        unknown.emplace_back();
      } else {
        auto s = jsStr(*k);
        if (!s) throw ErrUnsupported();
        unknown.push_back(*s);
      }
      continue;
    }
    out.entries.push_back({key, truthy(e["allowed"])});
  }
  // One unknown key drops every entry so nothing is written: keys ["a", "zzz"] with zzz unknown
  // give 400 naming only zzz.
  if (!unknown.empty()) {
    std::string m = "Неизвестные ключи прав: ";
    for (size_t i = 0; i < unknown.size(); ++i) m += (i ? ", " : "") + unknown[i];
    out.entries.clear();
    out.message = std::move(m);
    out.status = 400;
  }
  return out;
}

void invalidateRole(Products& p, const std::string& branch, const std::string& roleKey) {
  try {
    // Bounded at 3 s; a failure is only logged, so the committed update still succeeds.
    p.lg().Bridge(platform::Context::background().withTimeout(std::chrono::seconds(3)),
                  "role-permissions-invalidate", json::Map{{"branchId", branch}, {"roleKey", roleKey}});
  } catch (const std::exception& e) {
    platform::logf("[ПРАВА] кэш роли у кассы не сброшен: {}", e.what());
  }
}

void userPermissionsUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b;
  if (!permissionsBody(p, w, r, b)) return;
  const std::string id = r.pathValue("id");
  try {
    // The target user must belong to the caller's branch, else 404.
    auto acc = one(r.ctx, p.db(), "SELECT id, branch_id, role FROM users WHERE id = ? AND branch_id = ? LIMIT 1", id,
                   u.BranchID);
    if (!acc) return bad(w, 404, "Сотрудник не найден");
    // Entries are checked after the lookup, so an unknown user gets 404 before any key error.
    auto in = entriesOf(p, w, r, b);
    if (!in) return;
    auto cat = perms(p, r.ctx);
    RoleGrants g = roleMap(p, r.ctx, u.BranchID, textOf(*acc, "role"), *cat);
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      // An override is kept only where it differs from the role.
      for (const auto& e : in->entries) {
        // A full-access role counts every key as allowed. If the role allows x, sending allowed
        // true deletes the user's override for x and sending false stores it as false.
        bool roleValue = g.fullAccess || g.allowed[e.key];
        if (e.allowed == roleValue) {
          tx.exec(r.ctx, "DELETE FROM user_permissions WHERE user_id = ? AND permission_key = ?", id, e.key);
        } else {
          tx.exec(r.ctx,
                  "INSERT INTO user_permissions (id, user_id, permission_key, is_allowed) VALUES (?, ?, ?, ?) ON "
                  "DUPLICATE KEY UPDATE is_allowed = VALUES(is_allowed)",
                  mysqldb::NewID(), id, e.key, e.allowed);
        }
      }
    });
    audit(p, r.ctx, "user.permissions_update", "user", id, u);
    auto rows = rowsAsMaps(r.ctx, p.db(),
                           "SELECT permission_key, is_allowed FROM user_permissions WHERE user_id = ? ORDER BY id", id);
    emit(p, u.BranchID, "users:changed", json::Map{});
    ok(w, 200, json::Map{{"overrides", rowsAsEntries(rows)}}, "Права обновлены (исключения поверх роли)");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void rolePermissionsUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b;
  if (!permissionsBody(p, w, r, b)) return;
  try {
    auto role = one(r.ctx, p.db(), "SELECT id, `key`, full_access FROM roles WHERE branch_id = ? AND `key` = ? LIMIT 1",
                    u.BranchID, r.pathValue("key"));
    if (!role) return bad(w, 404, "Роль не найдена");
    // Roles with full access cannot be restricted, so their entries are never read.
    if (truthy((*role)["fullAccess"])) return bad(w, 400, "Роль с полным доступом (Владелец) нельзя ограничивать");
    auto in = entriesOf(p, w, r, b);
    if (!in) return;
    std::string roleId = textOf(*role, "id"), key = textOf(*role, "key");
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      for (const auto& e : in->entries)
        tx.exec(r.ctx,
                "INSERT INTO role_permissions (id, role_id, permission_key, is_allowed) VALUES (?, ?, ?, ?) ON "
                "DUPLICATE KEY UPDATE is_allowed = VALUES(is_allowed)",
                mysqldb::NewID(), roleId, e.key, e.allowed);
    });
    // Runs only after the transaction has committed.
    invalidateRole(p, u.BranchID, key);
    audit(p, r.ctx, "role.permissions_update", "role", roleId, u, json::Value(json::Map{{"key", key}}));
    auto rows = rowsAsMaps(r.ctx, p.db(),
                           "SELECT permission_key, is_allowed FROM role_permissions WHERE role_id = ? ORDER BY id", roleId);
    emit(p, u.BranchID, "users:changed", json::Map{});
    // The role answer is the bare array of its rows, unlike the user answer's overrides object.
    ok(w, 200, rowsAsEntries(rows), "Права роли обновлены — применены ко всем сотрудникам этой роли");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

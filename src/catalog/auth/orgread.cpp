#include "catalog/auth/orgread.h"

#include "catalog/auth/perms.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/productread.h"
#include "catalog/core/registrars.h"
#include "catalog/core/rowmaps.h"
#include "net/router.h"

namespace catalog {

namespace {

void both(Products& p, const std::string& pattern, const net::Handler& h) {
  p.mux->handle(pattern, h);
  p.mux->handle(pattern + "/{$}", h);
}

}  // namespace

bool OwnsOrgRead(const net::Request& r) {
  if (r.method != "GET") return false;
  std::string_view path = oneSlash(r.path);
  if (oneOf(path, {"/api/roles", "/api/users", "/api/users/sellers", "/api/branches/current",
                   "/api/users/reset-requests"}))
    return true;
  if (startsWith(path, "/api/users/")) {
    auto s = segments(path.substr(11));
    if (s.size() == 1 && !s[0].empty()) return true;
    return s.size() == 2 && !s[0].empty() && s[1] == "permissions";
  }
  if (startsWith(path, "/api/roles/")) {
    auto s = segments(path.substr(11));
    return s.size() == 2 && !s[0].empty() && s[1] == "permissions";
  }
  return false;
}

void routeOrgRead(Products& p) {
  both(p, "GET /api/users", auth(p, "settings.users", userList));
  both(p, "GET /api/users/reset-requests", auth(p, "settings.users", resetRequests));
  both(p, "GET /api/users/sellers", auth(p, "pos.sell", sellers, {"reports.edit_sale"}));
  both(p, "GET /api/users/{id}", auth(p, "settings.users", userGet));
  both(p, "GET /api/users/{id}/permissions", auth(p, "settings.users", userPermissions));
  both(p, "GET /api/roles", auth(p, "settings.users", roleList));
  both(p, "GET /api/roles/{key}/permissions", auth(p, "settings.users", rolePermissions));
  both(p, "GET /api/branches/current", signedIn(p, branchCurrent));
}

void userList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = listQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  json::Array rows;
  try {
    auto active = q->find("active");
    if (active != q->end()) {
      rows = rowsAsMaps(r.ctx, p.db(),
                        "SELECT * FROM users WHERE branch_id = ? AND is_active = ? ORDER BY created_at ASC, id ASC",
                        u.BranchID, active->second == "true");
    } else {
      rows = rowsAsMaps(r.ctx, p.db(), "SELECT * FROM users WHERE branch_id = ? ORDER BY created_at ASC, id ASC",
                        u.BranchID);
    }
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  json::Array out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(publicUser(row));
  ok(w, 200, std::move(out));
}

void resetRequests(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Array rows;
  try {
    rows = rowsAsMaps(r.ctx, p.db(),
                      "SELECT rr.id, rr.user_id, rr.branch_id, rr.is_handled, rr.handled_at, rr.created_at, "
                      "u.id AS account_id, u.name AS account_name, u.login AS account_login "
                      "FROM password_reset_requests rr JOIN users u ON u.id = rr.user_id "
                      "WHERE rr.branch_id = ? AND rr.is_handled = 0 ORDER BY rr.created_at DESC, rr.id ASC",
                      u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  json::Array out;
  for (const auto& row : rows) {
    json::Map m;
    for (const char* k : {"id", "userId", "branchId", "isHandled", "handledAt", "createdAt"}) m.set(k, member(row, k));
    m.set("user", json::Map{{"id", member(row, "accountId")},
                            {"name", member(row, "accountName")},
                            {"login", member(row, "accountLogin")}});
    out.push_back(std::move(m));
  }
  ok(w, 200, std::move(out));
}

void sellers(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    ok(w, 200,
       rowsAsMaps(r.ctx, p.db(),
                  "SELECT id, name, role FROM users WHERE branch_id = ? AND is_active = 1 ORDER BY name ASC, id ASC",
                  u.BranchID));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void userGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::optional<UserRecord> rec;
  try {
    rec = userOf(p, r.ctx, r.pathValue("id"), u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  if (!rec) return bad(w, 404, "Сотрудник не найден");
  ok(w, 200, publicUser(rec->row, rec->permRows));
}

void userPermissions(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto rec = userOf(p, r.ctx, r.pathValue("id"), u.BranchID);
    if (!rec) return bad(w, 404, "Сотрудник не найден");
    auto meta = perms(p, r.ctx);
    RoleGrants g = roleMap(p, r.ctx, textOf(rec->row, "branchId"), textOf(rec->row, "role"), *meta);
    std::map<std::string, bool> overrides;
    for (const auto& row : rec->permRows) overrides[textOf(row, "permissionKey")] = truthy(row["isAllowed"]);
    json::Array entries;
    for (const auto& k : meta->keys) {
      bool roleDefault = g.fullAccess || g.allowed[k];
      auto o = overrides.find(k);
      auto label = meta->labels.find(k);
      entries.push_back(json::Map{{"key", k},
                                  {"label", label == meta->labels.end() ? std::string() : label->second},
                                  {"roleDefault", roleDefault},
                                  {"override", o == overrides.end() ? json::Value() : json::Value(o->second)},
                                  {"allowed", o == overrides.end() ? roleDefault : o->second}});
    }
    ok(w, 200,
       json::Map{{"role", member(rec->row, "role")}, {"fullAccess", g.fullAccess}, {"permissions", std::move(entries)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void roleList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto roles = rowsAsMaps(r.ctx, p.db(), "SELECT * FROM roles WHERE branch_id = ? ORDER BY created_at ASC, id ASC",
                            u.BranchID);
    std::vector<std::string> ids;
    for (const auto& role : roles) ids.push_back(textOf(role, "id"));
    Grouped perms_ = groupIn(r.ctx, p.db(), "SELECT * FROM role_permissions WHERE role_id IN ", ids, " ORDER BY id",
                             "roleId");
    std::map<std::string, int64_t> counts;
    for (const auto& row : p.db().query(r.ctx,
                                        "SELECT role, COUNT(*) AS c FROM users WHERE branch_id = ? AND is_active = 1 "
                                        "GROUP BY role",
                                        u.BranchID))
      counts[row["role"].asText()] = row["c"].asInt();
    auto meta = perms(p, r.ctx);
    json::Array out;
    for (const auto& role : roles) {
      std::string key = textOf(role, "key");
      std::string name = textOf(role, "name");
      if (name.empty()) name = roleLabel(key);
      if (name.empty()) name = key;
      bool full = truthy(role["fullAccess"]);
      int64_t allowed = 0;
      if (full) {
        allowed = static_cast<int64_t>(meta->keys.size());
      } else if (auto it = perms_.find(textOf(role, "id")); it != perms_.end()) {
        for (const auto& pr : it->second)
          if (truthy(pr["isAllowed"])) ++allowed;
      }
      auto c = counts.find(key);
      out.push_back(json::Map{{"key", member(role, "key")},
                              {"name", name.empty() ? json::Value() : json::Value(name)},
                              {"isSystem", member(role, "isSystem")},
                              {"fullAccess", member(role, "fullAccess")},
                              {"allowedCount", allowed},
                              {"userCount", c == counts.end() ? int64_t(0) : c->second}});
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void rolePermissions(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto role = one(r.ctx, p.db(), "SELECT * FROM roles WHERE branch_id = ? AND `key` = ? LIMIT 1", u.BranchID,
                    r.pathValue("key"));
    if (!role) return bad(w, 404, "Роль не найдена");
    std::map<std::string, bool> rows;
    for (const auto& pr : rowsAsMaps(r.ctx, p.db(), "SELECT * FROM role_permissions WHERE role_id = ? ORDER BY id",
                                     textOf(*role, "id")))
      rows[textOf(pr, "permissionKey")] = truthy(pr["isAllowed"]);
    auto meta = perms(p, r.ctx);
    bool full = truthy((*role)["fullAccess"]);
    json::Array entries;
    for (const auto& k : meta->keys) {
      auto it = rows.find(k);
      auto label = meta->labels.find(k);
      entries.push_back(json::Map{{"key", k},
                                  {"label", label == meta->labels.end() ? std::string() : label->second},
                                  {"allowed", full || (it != rows.end() && it->second)}});
    }
    ok(w, 200,
       json::Map{{"role", json::Map{{"key", member(*role, "key")},
                                    {"name", member(*role, "name")},
                                    {"isSystem", member(*role, "isSystem")},
                                    {"fullAccess", member(*role, "fullAccess")}}},
                 {"permissions", std::move(entries)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void branchCurrent(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto row = one(r.ctx, p.db(), "SELECT * FROM branches WHERE id = ? LIMIT 1", u.BranchID);
    ok(w, 200, row ? std::move(*row) : json::Value());
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

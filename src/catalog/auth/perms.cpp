#include "catalog/auth/perms.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include "catalog/core/ecma.h"
#include "catalog/core/rowmaps.h"
#include "legacy/legacy.h"

namespace catalog {

namespace {

std::mutex permMu;
std::shared_ptr<const permMeta> permVal;

// Keys that a stored role without a row for them takes from the built-in
// allowances.
const char* const lateDefaultKeys[] = {"settings.update_app"};

const char* const publicUserKeys[] = {"id",
                                      "branchId",
                                      "name",
                                      "login",
                                      "phone",
                                      "qrCode",
                                      "role",
                                      "position",
                                      "photoUrl",
                                      "salaryType",
                                      "salaryFixed",
                                      "salaryPerShift",
                                      "salaryPercent",
                                      "varadPercent",
                                      "varadPerParcel",
                                      "varadPerAssemblyDay",
                                      "varadAssembler",
                                      "ndaAcceptedAt",
                                      "ndaVersion",
                                      "isActive",
                                      "createdAt"};

std::shared_ptr<const permMeta> parseCatalogue(const std::string& raw) {
  json::Value doc = json::parse(raw, {json::Numbers::Double, json::Objects::Repeated});
  if (!doc.isAnyObject()) throw std::runtime_error("permission-keys: ответ не объект");
  auto meta = std::make_shared<permMeta>();

  // The last member of a repeated name decides, as a decoder of the whole
  // answer would.
  auto member = [&](const char* k) -> const json::Value* {
    const json::Value* found = nullptr;
    for (const auto& kv : doc.asObject())
      if (kv.K == k) found = &kv.V;
    return found;
  };

  const json::Value* keys = member("keys");
  if (keys && !keys->isNull()) {
    if (!keys->isObject()) throw std::runtime_error("permission-keys: keys не объект");
    meta->keysRaw = json::marshal(*keys);
    for (const auto& kv : keys->asObject()) {
      if (!kv.V.isString()) throw std::runtime_error("permission-keys: подпись права " + kv.K + " не текст");
      if (!meta->labels.count(kv.K)) meta->keys.push_back(kv.K);
      meta->labels[kv.K] = kv.V.asString();
    }
  }
  if (const json::Value* rd = member("roleDefaults"); rd && !rd->isNull()) {
    if (!rd->isObject()) throw std::runtime_error("permission-keys: roleDefaults не объект");
    for (const auto& role : rd->asObject()) {
      if (role.V.isNull()) continue;
      if (!role.V.isObject()) throw std::runtime_error("permission-keys: roleDefaults." + role.K + " не объект");
      auto& m = meta->roleDefaults[role.K];
      for (const auto& kv : role.V.asObject()) m[kv.K] = truthy(kv.V);
    }
  }
  if (const json::Value* h = member("hints"); h && !h->isNull()) {
    if (!h->isObject()) throw std::runtime_error("permission-keys: hints не объект");
    for (const auto& kv : h->asObject()) {
      if (!kv.V.isString()) throw std::runtime_error("permission-keys: подсказка " + kv.K + " не текст");
      meta->hints[kv.K] = kv.V.asString();
    }
  }
  if (const json::Value* g = member("groups"); g && !g->isNull()) {
    if (!g->isArray()) throw std::runtime_error("permission-keys: groups не список");
    for (const auto& e : g->asArray()) {
      if (!e.isObject()) throw std::runtime_error("permission-keys: группа не объект");
      permGroup pg;
      for (const auto& kv : e.asObject()) {
        if (kv.K == "group") {
          if (!kv.V.isString() && !kv.V.isNull()) throw std::runtime_error("permission-keys: имя группы не текст");
          pg.Group = kv.V.asString();
        } else if (kv.K == "keys") {
          pg.Keys.clear();
          if (kv.V.isNull()) continue;
          if (!kv.V.isArray()) throw std::runtime_error("permission-keys: ключи группы не список");
          for (const auto& k : kv.V.asArray()) {
            if (!k.isString()) throw std::runtime_error("permission-keys: ключ группы не текст");
            pg.Keys.push_back(k.asString());
          }
        }
      }
      meta->groups.push_back(std::move(pg));
    }
  }
  return meta;
}

}  // namespace

std::shared_ptr<const permMeta> perms(Products& p, const platform::Context& ctx) {
  std::lock_guard l(permMu);
  if (permVal) return permVal;
  std::string raw = p.lg().BridgeGet(ctx, "permission-keys");
  permVal = parseCatalogue(raw);
  return permVal;
}

void resetPermsCache() {
  std::lock_guard l(permMu);
  permVal.reset();
}

std::string roleLabel(const std::string& key) {
  static const std::map<std::string, std::string> labels = {{"cashier", "Кассир"},
                                                            {"manager", "Менеджер"},
                                                            {"accountant", "Бухгалтер"},
                                                            {"merchandiser", "Товаровед"},
                                                            {"owner", "Владелец"}};
  auto it = labels.find(key);
  return it == labels.end() ? std::string() : it->second;
}

RoleGrants roleMap(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& role,
                   const permMeta& meta) {
  RoleGrants g;
  for (const auto& k : meta.keys) g.allowed[k] = false;
  auto stored = one(ctx, p.db(), "SELECT * FROM roles WHERE branch_id = ? AND `key` = ? LIMIT 1", branch, role);
  auto defs = meta.roleDefaults.find(role);
  if (stored) {
    g.fullAccess = truthy((*stored)["fullAccess"]);
    auto rows = rowsAsMaps(ctx, p.db(),
                           "SELECT permission_key, is_allowed FROM role_permissions WHERE role_id = ? ORDER BY id",
                           textOf(*stored, "id"));
    std::set<std::string> seen;
    for (const auto& r : rows) {
      std::string k = textOf(r, "permissionKey");
      auto it = g.allowed.find(k);
      if (it == g.allowed.end()) continue;
      it->second = truthy(r["isAllowed"]);
      seen.insert(k);
    }
    for (const char* late : lateDefaultKeys) {
      if (seen.count(late) || !g.allowed.count(late)) continue;
      bool v = false;
      if (defs != meta.roleDefaults.end()) {
        auto d = defs->second.find(late);
        v = d != defs->second.end() && d->second;
      }
      g.allowed[late] = v;
    }
  } else if (defs != meta.roleDefaults.end()) {
    for (auto& [k, v] : g.allowed) {
      auto d = defs->second.find(k);
      if (d != defs->second.end()) v = d->second;
    }
    g.fullAccess = role == "owner";
  }
  if (g.fullAccess)
    for (auto& [k, v] : g.allowed) v = true;
  return g;
}

std::vector<std::string> grantedKeys(Products& p, const platform::Context& ctx, const std::string& branch,
                                     const std::string& role, const std::string& userId) {
  auto meta = perms(p, ctx);
  RoleGrants g = roleMap(p, ctx, branch, role, *meta);
  std::vector<std::string> list;
  for (const auto& k : meta->keys)
    if (g.allowed[k]) list.push_back(k);
  auto rows = rowsAsMaps(ctx, p.db(),
                         "SELECT permission_key, is_allowed FROM user_permissions WHERE user_id = ? ORDER BY id",
                         userId);
  for (const auto& r : rows) {
    std::string k = textOf(r, "permissionKey");
    if (truthy(r["isAllowed"])) {
      if (std::find(list.begin(), list.end(), k) == list.end()) list.push_back(k);
    } else {
      std::erase(list, k);
    }
  }
  return list;
}

json::Value publicUser(const json::Value& row, const std::optional<json::Array>& permRows, bool withBadge) {
  json::Map out;
  for (const char* k : publicUserKeys) {
    const json::Value* v = row.get(k);
    if (std::string_view(k) == "qrCode") {
      bool set = v && v->isString() && !v->asString().empty();
      out.set("hasQrCode", set);
      if (withBadge) out.set("qrCode", v ? *v : json::Value());
      continue;
    }
    if (!v) {
      out.set(k, json::Value());
    } else if (v->isNumber()) {
      out.set(k, decimalArg(v->asDouble()));
    } else {
      out.set(k, *v);
    }
  }
  const json::Value* h = row.get("passwordHash");
  out.set("noPassword", !h || !h->isString() || h->asString().empty());
  if (permRows) {
    json::Array list;
    for (const auto& r : *permRows) {
      const json::Value* k = r.get("permissionKey");
      const json::Value* a = r.get("isAllowed");
      list.push_back(json::Map{{"key", k ? *k : json::Value()}, {"allowed", a ? *a : json::Value()}});
    }
    out.set("permissions", std::move(list));
  }
  return out;
}

std::optional<UserRecord> userOf(Products& p, const platform::Context& ctx, const std::string& id,
                                 const std::string& branch) {
  auto row = one(ctx, p.db(), "SELECT * FROM users WHERE id = ? AND branch_id = ? LIMIT 1", id, branch);
  if (!row) return std::nullopt;
  UserRecord rec{std::move(*row), {}};
  rec.permRows = rowsAsMaps(ctx, p.db(), "SELECT * FROM user_permissions WHERE user_id = ? ORDER BY id", id);
  return rec;
}

}  // namespace catalog

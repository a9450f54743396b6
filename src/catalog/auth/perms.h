#pragma once
// The permission model of the store: the catalogue of permission keys, what
// a role allows in a branch, a user's effective keys (the role's allowances
// with the user's own overrides laid over them in either direction), and the
// API form of a staff account.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

struct permGroup {
  std::string Group;
  std::vector<std::string> Keys;
};

// The permission catalogue, fetched once per process from the bridge
// operation "permission-keys".
struct permMeta {
  std::vector<std::string> keys;  // catalogue order, each once
  std::string keysRaw;            // the "keys" object as received
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> hints;
  std::vector<permGroup> groups;
  std::map<std::string, std::map<std::string, bool>> roleDefaults;  // role → key → allowed
};

// The catalogue; a failed fetch throws and is tried again by the next caller.
std::shared_ptr<const permMeta> perms(Products& p, const platform::Context& ctx);

// What a role allows in a branch: every catalogue key with its allowance.
struct RoleGrants {
  std::map<std::string, bool> allowed;
  bool fullAccess = false;
};
RoleGrants roleMap(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& role,
                   const permMeta& meta);

// A user's effective keys: the catalogue keys the role grants, in catalogue
// order; then each user_permissions row of the user in id order: an allowed
// key is appended unless already listed, a denied one removed.
std::vector<std::string> grantedKeys(Products& p, const platform::Context& ctx, const std::string& branch,
                                     const std::string& role, const std::string& userId);

// The built-in names of the system roles ("cashier" → "Кассир", ...); "" for
// another key.
std::string roleLabel(const std::string& key);

// The API form of an account: the members of publicUserKeys from the row
// (numbers as their decimal text, null where the row has none), "noPassword",
// and, when permission rows are given, "permissions" [{key, allowed}]. The
// badge code signs in by itself, so it is not handed out: "hasQrCode" tells
// whether one is set; withBadge (only where a code is being issued) adds it
// as "qrCode".
json::Value publicUser(const json::Value& row, const std::optional<json::Array>& permRows = std::nullopt,
                       bool withBadge = false);

// The account with this id in this branch (row map) and its user_permissions
// rows in id order; nullopt when there is none. Errors propagate.
struct UserRecord {
  json::Value row;
  json::Array permRows;
};
std::optional<UserRecord> userOf(Products& p, const platform::Context& ctx, const std::string& id,
                                 const std::string& branch);

// Forgets the cached catalogue (tests).
void resetPermsCache();

}  // namespace catalog

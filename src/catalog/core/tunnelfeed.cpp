#include "catalog/core/tunnelfeed.h"

#include "catalog/auth/jwt.h"
#include "catalog/cloud/cloudcfg.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "sqlitedb/db.h"

namespace catalog {

std::pair<std::string, std::string> TunnelCloud(Products& p, const platform::Context& ctx) {
  std::string branch = defaultBranch(p, ctx);
  if (branch.empty()) return {};
  try {
    CloudCfg c = cloudConfig(p, ctx, branch);
    if (!c.configured) return {};
    return {c.url, c.storeKey};
  } catch (const std::exception&) {
    return {};
  }
}

std::string OwnerToken(const platform::Context& ctx, const sqlitedb::DB& db, const std::string& secret,
                       std::chrono::seconds lifetime) {
  auto row = db.queryRow(ctx,
                         "SELECT id, branch_id, role FROM users WHERE role = 'owner' AND is_active = 1 "
                         "ORDER BY created_at ASC LIMIT 1");
  if (!row) return "";
  jwtClaims c;
  c.Sub = (*row)[0].asText();
  c.BranchID = (*row)[1].asText();
  c.Role = (*row)[2].asText();
  return jwtSign(secret, lifetime, c);
}

}  // namespace catalog

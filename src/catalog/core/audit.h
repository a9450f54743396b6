#pragma once
// The audit log: one audit_logs row per change that a route records.
#include <optional>
#include <string>

#include "catalog/core/dbtx.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// Inserts one row: a new id, the user's branch, the user id (NULL when
// empty), the action, the entity type and id (NULL when empty), the details
// by the answer writer (NULL when none or null) and the current UTC time.
// Written on a context detached from the request (the row is kept when the
// client has gone). The caller's address is not written. A failure is only
// logged "[СПРАВОЧНИКИ] аудит %s: %v".
void audit(const Handler& h, const platform::Context& ctx, const std::string& action,
           const std::string& entityType, const std::string& entityId, const User& u,
           const std::optional<json::Value>& details = std::nullopt);
// The same row through a query handle, so a caller's transaction can hold it
// (the row commits or rolls back with the change it records).
void auditIn(const platform::Context& ctx, const dbtx& q, const std::string& action, const std::string& entityType,
             const std::string& entityId, const User& u, const std::optional<json::Value>& details = std::nullopt);
inline void audit(const Products& p, const platform::Context& ctx, const std::string& action,
                  const std::string& entityType, const std::string& entityId, const User& u,
                  const std::optional<json::Value>& details = std::nullopt) {
  audit(*p.Handler, ctx, action, entityType, entityId, u, details);
}

}  // namespace catalog

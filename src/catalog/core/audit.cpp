/*
 * Writes audit_logs rows: audit wraps the service's database in a dbtx and passes it to auditIn,
 * which performs the insert on whatever handle it is given, so a transaction handle makes the row
 * part of that transaction.
 */
#include "catalog/core/audit.h"

#include "catalog/core/answers.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

void audit(const Handler& h, const platform::Context& ctx, const std::string& action,
           const std::string& entityType, const std::string& entityId, const User& u,
           const std::optional<json::Value>& details) {
  auditIn(ctx, dbtx(h.db), action, entityType, entityId, u, details);
}

void auditIn(const platform::Context& ctx, const dbtx& q, const std::string& action, const std::string& entityType,
             const std::string& entityId, const User& u, const std::optional<json::Value>& details) {
  try {
    sqlitedb::Arg det;
    // Details are stored as raw JSON text; absent or null details leave det as a
    // default-constructed Arg.
    if (details && !details->isNull()) det = sqlitedb::RawJson{json::marshal(*details)};
    q.exec(ctx.detached(),
              "INSERT INTO audit_logs (id, branch_id, user_id, action, entity_type, entity_id, details, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
              mysqldb::NewID(), u.BranchID, nullable(u.ID), action, nullable(entityType), nullable(entityId), det);
  } catch (const std::exception& e) {
    platform::logf("[СПРАВОЧНИКИ] аудит {}: {}", action, e.what());
  }
}

}  // namespace catalog

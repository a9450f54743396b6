/*
 * Writes one cloud-queue row into sync_outbox through a dbtx and keeps any failure of that insert
 * from escaping to the caller. Outside a transaction the insert runs directly. Inside one it is
 * wrapped in the savepoint cloud_outbox, so a failed insert is undone alone while the caller's
 * transaction stays usable. Every failure is logged and returned as text, and an empty string
 * means the row was written.
 */
#include "catalog/cloudsync/outbox.h"

#include <exception>

#include "catalog/core/dbtx.h"
#include "mysqldb/ids.h"
#include "platform/log.h"
#include "sqlitedb/db.h"

namespace catalog {

namespace {

// Each row gets a fresh id from mysqldb::NewID, a created_at with millisecond precision from
// UTC_TIMESTAMP(3), zero attempts and queue_type 'cloud'. The payload is marshalled to JSON text
// and passed as RawJson.
void insertRow(const platform::Context& ctx, const dbtx& q, std::string_view branch, std::string_view table,
               std::string_view recordId, std::string_view operation, const json::Value& payload) {
  q.exec(ctx,
         "INSERT INTO sync_outbox (id, branch_id, table_name, record_id, operation, payload, created_at, attempts, "
         "queue_type) VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3), 0, 'cloud')",
         mysqldb::NewID(), branch, table, recordId, operation, sqlitedb::RawJson{json::marshal(payload)});
}

}  // namespace

std::string outboxCloud(const platform::Context& ctx, const dbtx& q, std::string_view branch,
                        std::string_view table, std::string_view recordId, std::string_view operation,
                        const json::Value& payload) {
  std::string err;
  try {
    // Without an open transaction there is nothing to set a savepoint in, so a failure here falls
    // straight to the outer catch.
    if (!q.inTransaction()) {
      insertRow(ctx, q, branch, table, recordId, operation, payload);
      return "";
    }
    q.exec(ctx, "SAVEPOINT cloud_outbox");
    try {
      insertRow(ctx, q, branch, table, recordId, operation, payload);
      q.exec(ctx, "RELEASE SAVEPOINT cloud_outbox");
      return "";
    } catch (const std::exception& e) {
      err = e.what();
      // Rolling back to the savepoint undoes only the insert, and releasing it drops the savepoint
      // so the caller's transaction goes on. If either step fails, that failure is only logged and
      // the insert's error is the one returned.
      try {
        q.exec(ctx, "ROLLBACK TO SAVEPOINT cloud_outbox");
        q.exec(ctx, "RELEASE SAVEPOINT cloud_outbox");
      } catch (const std::exception& e2) {
        platform::logf("[SYNC] откат строки очереди: {}", e2.what());
      }
    }
  } catch (const std::exception& e) {
    err = e.what();
  }
  platform::logf("[SYNC] {} {} не встал в очередь отправки в облако: {}", table, recordId, err);
  // Covers an exception whose what() is empty, so a failure never comes back as the empty success
  // value.
  return err.empty() ? std::string("ошибка записи очереди") : err;
}

}  // namespace catalog

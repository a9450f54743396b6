// Queue upkeep: sent rows and old service records deleted by age, and the
// bulk re-sends (the sales history of a newly connected branch, once-only
// re-sends of some sales).
#include "catalog/core/products.h"
#include "cloud/native.h"
#include "cloud/sync.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace cloud {

namespace {

// Counts back in 24-hour steps from now, not in calendar days.
TimePoint daysAgo(CloudNative& a, int days) { return a.now() - std::chrono::hours(24 * days); }

bool noCloudLink(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  if (a.config(ctx, branch).first.configured) return false;
  if (!a.env("CLOUD_API_URL").empty()) return false;
  const int64_t keys =
      branch.empty()
          ? count(a, ctx, "SELECT COUNT(*) FROM settings WHERE `key` = 'cloud.store_key'")
          : count(a, ctx, "SELECT COUNT(*) FROM settings WHERE `key` = 'cloud.store_key' AND branch_id = ?", {branch});
  return keys == 0;
}

std::string branchOr(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  return branch.empty() ? a.firstBranch(ctx) : branch;
}

}  // namespace

// Each round selects up to 5000 ids matching the condition and deletes them by id. It stops after
// a short round, an empty one, any database error or 200 rounds, so at most 1,000,000 rows go per
// call. Errors are swallowed, and the count of rows deleted so far is returned. The table needs an
// id column.
int64_t deleteInBatches(CloudNative& a, const platform::Context& ctx, const std::string& table,
                        const std::string& condition, const std::vector<sqlitedb::Arg>& args) {
  const auto& db = a.products().db();
  int64_t total = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<sqlitedb::Arg> ids;
    try {
      for (const auto& r : db.queryv(ctx, "SELECT id FROM " + table + " WHERE " + condition + " LIMIT 5000", args))
        ids.emplace_back(r[0].asText());
    } catch (const std::exception&) {
      break;
    }
    if (ids.empty()) break;
    std::string sql = "DELETE FROM " + table + " WHERE id IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ", ?" : "?";
    sql += ")";
    try {
      total += db.execv(ctx, sql, ids).rowsAffected;
    } catch (const std::exception&) {
      break;
    }
    // A round shorter than 5000 means nothing more matched.
    if (ids.size() < 5000) break;
  }
  return total;
}

// Retention is 30 days for sent error logs, 90 for unsent ones and for the remote command log, and
// 730 for the audit log. Unsent cloud-queue rows older than 365 days are deleted only when
// noCloudLink holds for the branch. That delete has no branch filter, so it covers every branch.
void pruneServiceLogs(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  const auto& db = a.products().db();
  try {
    db.exec(ctx, "DELETE FROM error_logs WHERE sent_at IS NOT NULL AND last_at < ?", daysAgo(a, 30));
  } catch (const std::exception&) {
  }
  try {
    db.exec(ctx, "DELETE FROM error_logs WHERE sent_at IS NULL AND last_at < ?", daysAgo(a, 90));
  } catch (const std::exception&) {
  }
  const int64_t commands = deleteInBatches(a, ctx, "remote_command_log", "created_at < ?", {daysAgo(a, 90)});
  const int64_t audits = deleteInBatches(a, ctx, "audit_logs", "created_at < ?", {daysAgo(a, 730)});
  int64_t unsent = 0;
  if (noCloudLink(a, ctx, branch))
    unsent = deleteInBatches(a, ctx, "sync_outbox", "synced_at IS NULL AND created_at < ? AND queue_type = 'cloud'",
                             {daysAgo(a, 365)});
  if (commands > 0 || audits > 0 || unsent > 0)
    platform::logf("[SYNC] журналы: команды {}, аудит {}, неотправленное без облака {} — удалено по сроку", commands,
                   audits, unsent);
}

// Deletes cloud-queue rows sent more than 14 days ago in one statement, for the given branch only
// when one is given. If that fails, it logs, returns 0 and skips the service-log pruning.
int64_t pruneOutbox(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  int64_t n = 0;
  try {
    std::string sql = "DELETE FROM sync_outbox WHERE queue_type = 'cloud' AND synced_at IS NOT NULL AND synced_at < ?";
    std::vector<sqlitedb::Arg> args{sqlitedb::Arg(daysAgo(a, 14))};
    if (!branch.empty()) {
      sql += " AND branch_id = ?";
      args.emplace_back(branch);
    }
    n = a.products().db().execv(ctx, sql, args).rowsAffected;
  } catch (const std::exception& e) {
    platform::logf("[SYNC] чистка очереди: {}", e.what());
    return 0;
  }
  if (n > 0) platform::logf("[SYNC] очередь: удалено {} отправленных записей старше 14 дн.", n);
  pruneServiceLogs(a, ctx, branch);
  return n;
}

// Queues the branch's completed, returned and partially returned sales, then all its returns, each
// oldest first. Without force it runs once per branch, because sync.history_backfilled is set
// after queuing whatever the count.
json::Value enqueueHistory(CloudNative& a, const platform::Context& ctx, const std::string& branchIn, bool force) {
  const std::string branch = branchOr(a, ctx, branchIn);
  if (branch.empty()) return json::Map{{"queued", 0}, {"skipped", "нет филиала"}};
  if (!force && !a.settingAny(ctx, branch, "sync.history_backfilled").isNull())
    return json::Map{{"queued", 0}, {"skipped", "история уже отправлялась"}};
  const auto& db = a.products().db();
  std::vector<OutRow> rows;
  for (const auto& r : db.query(ctx,
                                "SELECT id FROM sales WHERE branch_id = ? AND status IN ('completed', 'returned', "
                                "'partial_returned') ORDER BY created_at ASC, id ASC",
                                branch))
    rows.push_back({branch, "sale", r[0].asText(), json::Map{}});
  const std::size_t sales = rows.size();
  for (const auto& r : db.query(ctx, "SELECT id FROM returns WHERE branch_id = ? ORDER BY created_at ASC, id ASC", branch))
    rows.push_back({branch, "return", r[0].asText(), json::Map{}});
  const std::size_t returns = rows.size() - sales;
  insertOutbox(a, ctx, rows);
  // The mark is written after insertOutbox, so if that throws there is no mark and the next call
  // queues everything again.
  a.writeKey(ctx, branch, "sync.history_backfilled", mysqldb::JSTime(a.now()));
  platform::logf("[SYNC] история поставлена в очередь: чеков {}, возвратов {}", sales, returns);
  return json::Map{{"queued", rows.size()}, {"sales", sales}, {"returns", returns}};
}

// Queues, once per branch and key, the sales with a final status that match the extra SQL
// condition, each with its receipt number. The key is stored even when nothing matched, so an
// empty run is not repeated.
json::Value enqueueSalesOnce(CloudNative& a, const platform::Context& ctx, const std::string& branchIn,
                             const std::string& key, const std::string& condition) {
  const std::string branch = branchOr(a, ctx, branchIn);
  if (branch.empty()) return json::Map{{"queued", 0}};
  // Any settings row with this key counts as done, whatever its value.
  if (a.products().db().queryRow(ctx, "SELECT 1 FROM settings WHERE branch_id = ? AND `key` = ? LIMIT 1", branch, key))
    return json::Map{{"queued", 0}, {"skipped", "уже досылались"}};
  std::vector<OutRow> rows;
  for (const auto& r : a.products().db().query(ctx,
                                               "SELECT id, receipt_no FROM sales WHERE branch_id = ? AND " + condition +
                                                   " AND status IN ('completed', 'returned', 'partial_returned') "
                                                   "ORDER BY id",
                                               branch))
    rows.push_back({branch, "sale", r[0].asText(),
                    json::Map{{"receiptNo", r[1].isNull() ? json::Value() : json::Value(r[1].asText())}}});
  insertOutbox(a, ctx, rows);
  a.writeKey(ctx, branch, key, mysqldb::JSTime(a.now()));
  if (!rows.empty()) platform::logf("[SYNC] {}: чеков на досылку в облако {}", key, rows.size());
  return json::Map{{"queued", rows.size()}, {"sales", rows.size()}};
}

}  // namespace cloud

// Queue sequence numbers: one count per branch, told to the cloud with
// every push and heartbeat; the cloud's answer continues the count and
// brings missing rows back into the queue.
#include <algorithm>
#include <map>
#include <set>

#include "catalog/cloudsync/seqnum.h"
#include "catalog/core/dbtx.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "cloud/native.h"
#include "cloud/sync.h"
#include "platform/log.h"

namespace cloud {

// Gives each row with no number yet (seq <= 0) the next number of its branch's counter, which is
// kept in the "sync.seq" setting. The numbers reach the in-memory rows only after the commit. The
// method returns at once when every row is already numbered, so no transaction is opened.
void seqAssign(CloudNative& a, const platform::Context& ctx, std::vector<OutRec>& rows) {
  bool any = false;
  for (const auto& r : rows) any = any || r.seq <= 0;
  if (!any) return;
  // Maps each branch to the last number given out, read once per branch before the transaction.
  // Example: a stored 41 and three new rows of one branch give 42, 43 and 44, and 44 is stored.
  std::map<std::string, int64_t> counter;
  for (auto& r : rows) {
    if (r.seq > 0 || counter.count(r.branchID)) continue;
    counter[r.branchID] = catalog::toSeq(a.settingAny(ctx, r.branchID, "sync.seq"));
  }
  // The rows' numbers and each branch's counter commit together: a kill in
  // between can give no number twice.
  sqlitedb::Tx tx = a.products().db().begin(ctx);
  // Holds row and number pairs until commit, so a transaction that throws leaves the rows
  // unnumbered.
  std::vector<std::pair<OutRec*, int64_t>> given;
  for (auto& r : rows) {
    if (r.seq > 0) continue;
    const int64_t n = counter[r.branchID] + 1;
    // The "seq IS NULL" guard stops a row from being numbered twice. Zero affected rows means the
    // row already has a number or no longer exists.
    auto res = tx.exec(ctx, "UPDATE sync_outbox SET seq = ? WHERE id = ? AND seq IS NULL", n, r.id);
    if (res.rowsAffected == 0) {
      // Numbered meanwhile (never by another push: the push is single-flight).
      auto row = tx.queryRow(ctx, "SELECT seq FROM sync_outbox WHERE id = ?", r.id);
      // Takes the stored number. A row that is gone or still has no number stays unnumbered, and
      // the counter does not move.
      if (row && !(*row)[0].isNull()) given.emplace_back(&r, (*row)[0].asInt());
      continue;
    }
    counter[r.branchID] = n;
    given.emplace_back(&r, n);
  }
  // Writes back every branch that was read, including unchanged ones. A row with an empty branch
  // id gets a number, but that counter is never stored.
  for (const auto& [br, n] : counter) {
    if (br.empty()) continue;
    catalog::upsertSettingJSON(ctx, catalog::dbtx(tx), br, "sync.seq", std::to_string(n));
  }
  tx.commit();
  for (auto& [r, n] : given) r->seq = n;
}

// Returns true only when "seqLost" was added. The caller passes that to seqApply as lostSent, so
// the stored list is cleared once the cloud has answered.
bool seqBody(CloudNative& a, const platform::Context& ctx, const std::string& branch, int64_t known,
             json::Object& body) {
  body.append("syncSeq", std::max(known, catalog::toSeq(getSyncSetting(a, ctx, branch, "sync.seq"))));
  auto lost = catalog::seqList(getSyncSetting(a, ctx, branch, "sync.seq_lost"));
  if (lost.empty()) return false;
  json::Array l;
  for (auto n : lost) l.push_back(n);
  body.append("seqLost", std::move(l));
  return true;
}

void seqApply(CloudNative& a, const platform::Context& ctx, const std::string& branch, const json::Value* seqMember,
              bool lostSent) {
  // A missing member does nothing, not even clear a lost list that was sent.
  if (!seqMember) return;
  try {
    if (lostSent) {
      try {
        a.setSyncSetting(ctx, branch, "sync.seq_lost", json::Value());
      } catch (const std::exception&) {
      }
    }
    const json::Value& s = *seqMember;
    const bool obj = s.isAnyObject();
    // A member that is not an object gives next 0, which skips the counter step and leaves an
    // empty missing list.
    const int64_t next = obj ? catalog::toSeq(s["next"]) : 0;
    // The counter holds the last number given, so next - 1 is stored. Example: stored 40 and next
    // 57 give 56, and the next row gets 57. The counter only moves forward.
    if (next > 1 && catalog::toSeq(getSyncSetting(a, ctx, branch, "sync.seq")) < next - 1) {
      try {
        a.setSyncSetting(ctx, branch, "sync.seq", next - 1);
      } catch (const std::exception&) {
      }
      platform::logf("[SYNC] номер очереди продолжен с {} (облако видело больше — касса из копии базы?)", next);
    }
    const auto missing = catalog::seqList(obj ? s["missing"] : json::Value());
    if (missing.empty()) return;
    std::string cond = "queue_type = 'cloud' AND seq IN (";
    std::vector<sqlitedb::Arg> args;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      cond += i ? ",?" : "?";
      args.emplace_back(missing[i]);
    }
    cond += ")";
    if (!branch.empty()) {
      cond += " AND branch_id = ?";
      args.emplace_back(branch);
    }
    const auto& db = a.products().db();
    // If the numbers still held cannot be read, nothing is reset or recorded as lost.
    std::set<int64_t> held;
    try {
      for (const auto& r : db.queryv(ctx, "SELECT seq FROM sync_outbox WHERE " + cond, args)) held.insert(r[0].asInt());
    } catch (const std::exception& e) {
      platform::logf("[SYNC] досылка: {}", e.what());
      return;
    }
    try {
      // Only rows already marked sent are reset, because unsent rows go out anyway.
      auto res = db.execv(ctx, "UPDATE sync_outbox SET synced_at = NULL WHERE synced_at IS NOT NULL AND " + cond, args);
      if (res.rowsAffected > 0)
        platform::logf("[SYNC] облако не нашло {} записей — отправляю снова", res.rowsAffected);
    } catch (const std::exception&) {
    }
    json::Array lost;
    for (auto n : missing)
      if (!held.count(n)) lost.push_back(n);
    if (lost.empty()) return;
    // New lost numbers come first and the stored ones follow. The cap of 500 therefore drops the
    // older stored entries.
    for (auto n : catalog::seqList(getSyncSetting(a, ctx, branch, "sync.seq_lost"))) lost.push_back(n);
    if (lost.size() > 500) lost.resize(500);
    const std::size_t n = lost.size();
    try {
      a.setSyncSetting(ctx, branch, "sync.seq_lost", json::Value(std::move(lost)));
    } catch (const std::exception&) {
    }
    platform::logf("[SYNC] {} номеров уже нет в очереди кассы (чистка 14 дней) — сообщу облаку", n);
  } catch (const std::exception& e) {
    platform::logf("[SYNC] номера очереди: {}", e.what());
  }
}

}  // namespace cloud

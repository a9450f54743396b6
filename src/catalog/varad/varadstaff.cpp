// Assemblers of marketplace orders: the agreement, the removal of an
// assembler, and the reassignment of the sales made from orders.
#include "catalog/cloudsync/outbox.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/idempotent.h"
#include "catalog/core/settings.h"
#include "catalog/varad/varadactions.h"
#include "catalog/varad/varadorders.h"
#include "legacy/legacy.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Reads the branch setting "varad.assembler_nda_text" and returns its string form only when the
// value is present and truthy. Otherwise it returns an empty string, so an unset, false, zero or
// blank setting all read as no agreement text.
std::string ndaText(Products& p, const platform::Context& ctx, const std::string& branch) {
  const json::Map m = settingJSONMap(p, ctx, branch, {"varad.assembler_nda_text"});
  const json::Value* v = m.get("varad.assembler_nda_text");
  return v && truthy(*v) ? jsAnyString(*v) : std::string();
}

}  // namespace

// Posts "wake-sync" with the reason over the legacy client's bridge as a background task with a
// 5-second limit. Any exception is swallowed, so the caller's request never waits on or fails
// because of the wake-up. The client pointer is read before the task is queued.
void wakeSync(Products& p, const std::string& reason) {
  legacy::Client* lg = p.Handler->legacy;
  runInBackground(*p.Handler, [lg, reason](const platform::Context& done) {
    try {
      lg->BridgePost(done.withTimeout(std::chrono::seconds(5)), "wake-sync", json::Map{{"reason", reason}});
    } catch (const std::exception&) {
    }
  });
}

// The first 16 hex characters of the text's SHA-256 identify the wording that was accepted. An
// empty text gets the fixed label "empty" instead of a hash. Any edit to the setting therefore
// yields a different version at the next acceptance.
std::string ndaVersion(const std::string& text) { return text.empty() ? "empty" : sha256Hex(text).substr(0, 16); }

// The accepted flag is false when the user row is missing or nda_accepted_at is NULL. The stored
// nda_version is not compared with the current text, so acceptance of an earlier wording still
// reads as accepted.
void varadNda(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string text = ndaText(p, r.ctx, u.BranchID);
  auto row = p.db().queryRow(r.ctx, "SELECT nda_accepted_at FROM users WHERE id = ?", u.ID);
  ok(w, 200, json::Map{{"text", text}, {"accepted", row && !(*row)[0].isNull()}}, "OK");
}

void varadNdaAccept(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody&, const User& u) {
  // The version is derived from the setting as it reads at acceptance time; the request body is
  // not consulted.
  const std::string version = ndaVersion(ndaText(p, r.ctx, u.BranchID));
  p.db().exec(r.ctx,
              "UPDATE users SET nda_accepted_at = UTC_TIMESTAMP(3), nda_version = ?, updated_at = UTC_TIMESTAMP(3) WHERE "
              "id = ?",
              version, u.ID);
  audit(p, r.ctx, "varad.assembler_nda_accept", "", "", u, json::Value(json::Map{{"version", version}}));
  ok(w, 200, json::Map{{"accepted", true}}, "OK");
}

// Refused for mobile users. The employee lookup is limited to the caller's branch, so an id from
// another branch gets 404. The kick revokes the employee's sessions, then returns their assembled
// group orders to the pool, then writes the audit.
void varadKick(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (u.mobile) return bad(w, 403, "Отключить сборщика можно только на кассе");
  const std::string id = r.pathValue("userId");
  auto row = p.db().queryRow(r.ctx, "SELECT id, name FROM users WHERE id = ? AND branch_id = ?", id, u.BranchID);
  if (!row) return bad(w, 404, "Сотрудник не найден");
  const std::string name = (*row)[1].isNull() ? std::string() : (*row)[1].asText();
  // Only sessions not yet revoked are touched, so the count is of newly revoked sessions and a
  // repeated kick reports 0. This update runs before and outside the transaction below.
  const int64_t sessions =
      p.db()
          .exec(r.ctx,
                "UPDATE mobile_sessions SET revoked_at = UTC_TIMESTAMP(3), revoked_by = ? WHERE branch_id = ? AND "
                "user_id = ? AND revoked_at IS NULL",
                u.ID, u.BranchID, id)
          .rowsAffected;
  int64_t rolledBack = 0;
  // Each assembled group-assembly order held by this employee goes back to 'accepted' with its
  // assembler and claim time cleared. All such orders change together in one transaction, in
  // ascending id order.
  inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
    for (const auto& o : tx.query(r.ctx,
                                  "SELECT id, payload FROM channel_orders WHERE branch_id = ? AND channel = 'varad' AND "
                                  "group_assembly = 1 AND assembler_id = ? AND local_status = 'assembled' ORDER BY id ASC",
                                  u.BranchID, id)) {
      // A NULL, unparsable or non-object payload becomes an empty map, so the stored payload is
      // always an object afterwards. The "assembly" key is erased from whichever of the two object
      // kinds the payload is.
      json::Value payload = o[1].isNull() ? json::Value() : json::tryParse(o[1].asText()).value_or(json::Value());
      if (!payload.isAnyObject()) payload = json::Map{};
      if (json::Map* m = payload.ifMap()) m->erase("assembly");
      if (json::Object* ob = payload.ifObject()) ob->erase("assembly");
      tx.exec(r.ctx,
              "UPDATE channel_orders SET local_status = 'accepted', assembler_id = NULL, assembly_claimed_at = NULL, "
              "payload = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
              jsonArg(payload), o[0].asText());
      ++rolledBack;
    }
  });
  audit(p, r.ctx, "varad.assembler_kick", "", id, u,
        json::Value(json::Map{{"name", name}, {"sessions", sessions}, {"rolledBack", rolledBack}}));
  ok(w, 200, json::Map{{"sessions", sessions}, {"rolledBack", rolledBack}},
     "Сборщик «" + name + "» отключён; возвращено в пул: " + std::to_string(rolledBack));
}

// A userId given as an object or array is rejected as unsupported. Any other value is turned into
// a string or, when falsy, an empty target. The target must be an active employee of the caller's
// branch, or the result is 404.
void varadSalesReassign(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u) {
  const json::Value* uid = b.obj.isAnyObject() ? b.obj.get("userId") : nullptr;
  if (uid && (uid->isAnyObject() || uid->isArray())) throw ErrUnsupported();
  const std::string target = uid ? jsStrOrFalsy(*uid).value_or(std::string()) : std::string();
  const json::Value* idsIn = b.obj.isAnyObject() ? b.obj.get("saleIds") : nullptr;
  // A saleIds array restricts the move to those ids. When saleIds is absent or not an array, every
  // Varad sale of the branch is considered.
  const bool listed = idsIn && idsIn->isArray();
  std::vector<std::string> selected;
  if (listed)
    for (const auto& v : idsIn->asArray()) {
      // Falsy entries are skipped without counting toward the cap. Once 1000 ids are kept the loop
      // stops before the type check, so later entries are neither kept nor rejected. Example: 1500
      // strings keep the first 1000.
      if (!truthy(v)) continue;
      if (selected.size() >= 1000) break;
      if (!v.isString()) throw ErrUnsupported();
      selected.push_back(v.asString());
    }
  auto user = p.db().queryRow(r.ctx, "SELECT id, name FROM users WHERE id = ? AND branch_id = ? AND is_active = 1",
                              target, u.BranchID);
  if (!user) return bad(w, 404, "Сотрудник не найден или уволен");
  const std::string name = (*user)[1].isNull() ? std::string() : (*user)[1].asText();
  std::vector<std::string> saleIds;
  // A list given as [] or holding only falsy entries skips the lookup entirely. Nothing then moves
  // and total is 0, rather than falling back to all sales of the branch.
  if (!listed || !selected.empty()) {
    std::string sql = "SELECT sale_id FROM channel_orders WHERE branch_id = ? AND channel = 'varad' AND sale_id IS NOT NULL";
    std::vector<sqlitedb::Arg> args{sqlitedb::Arg(u.BranchID)};
    if (listed) {
      sql += " AND sale_id IN (" + marks(selected.size()) + ")";
      for (const auto& s : selected) args.emplace_back(s);
    }
    for (const auto& row : p.db().queryv(r.ctx, sql, args)) saleIds.push_back(row[0].asText());
  }
  // total counts every Varad sale found, including those already recorded on the target.
  const int64_t total = static_cast<int64_t>(saleIds.size());
  std::vector<std::pair<std::string, std::string>> moving;
  if (total > 0) {
    std::vector<sqlitedb::Arg> args;
    for (const auto& s : saleIds) args.emplace_back(s);
    // The target is bound last because its placeholder, "user_id <> ?", follows the IN list in the
    // statement.
    args.emplace_back(target);
    for (const auto& row : p.db().queryv(r.ctx,
                                         "SELECT id, receipt_no FROM sales WHERE id IN (" + marks(saleIds.size()) +
                                             ") AND user_id <> ? ORDER BY id ASC",
                                         args))
      moving.emplace_back(row[0].asText(), row[1].isNull() ? std::string() : row[1].asText());
  }
  // Only sales whose user differs are updated. Each moved sale then gets a cloud outbox "update"
  // entry carrying its receipt number, and sync is woken once for the whole batch.
  if (!moving.empty()) {
    std::vector<sqlitedb::Arg> args{sqlitedb::Arg(target)};
    for (const auto& m : moving) args.emplace_back(m.first);
    p.db().execv(r.ctx, "UPDATE sales SET user_id = ? WHERE id IN (" + marks(moving.size()) + ")", args);
    for (const auto& m : moving)
      outboxCloud(r.ctx, dbtx(p.db()), u.BranchID, "sale", m.first, "update", json::Map{{"receiptNo", m.second}});
    wakeSync(p, "перенос Varad-продаж");
  }
  const int64_t moved = static_cast<int64_t>(moving.size());
  // "selected" is the number of ids kept after filtering and the cap, and 0 when no list was
  // given.
  audit(p, r.ctx, "varad.sales_reassign", "", "", u,
        json::Value(json::Map{{"to", target}, {"moved", moved}, {"selected", listed ? static_cast<int64_t>(selected.size()) : 0}}));
  // A moved count of 0 picks the second message, which includes the case where no Varad sales were
  // found at all.
  ok(w, 200, json::Map{{"moved", moved}, {"total", total}},
     moved > 0 ? "Перенесено Varad-продаж: " + std::to_string(moved) + " — теперь на " + name
               : std::string("Все Varad-продажи уже записаны на этого сотрудника"));
}

}  // namespace catalog

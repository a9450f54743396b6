// Supply reject and reopen: one handler with a flag. Each update names the
// status it leaves, so a request never overrides a status another request
// changed in between (an approved supply is never rejected or reopened).
#include "catalog/supplies/supplystatus.h"

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/product/columnsfit.h"
#include "catalog/supplies/supplyapprove.h"
#include "catalog/supplies/supplyrecords.h"

namespace catalog {

namespace {

// One body for both routes. The flag picks the allowed starting status, the update and the events.
void supplyStatusChange(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, bool reject) {
  Body b = readBody(r);
  // An unreadable body, or a reason that is neither empty nor text, is passed to the legacy
  // handler.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value given = member(b.obj, "reason");
  // A falsy reason, such as an empty string, is stored as NULL.
  json::Value reason = truthy(given) ? given : json::Value();
  if (!reason.isNull() && !reason.isString()) return toLegacy(p, w, r, b.raw);
  const std::string id = r.pathValue("id");
  const char* const kNotPending = "Поставка уже обработана";
  const char* const kNotRejected = "Вернуть в работу можно только отклонённую поставку";
  try {
    // A supply of another branch is answered as not found (404).
    auto s = one(r.ctx, p.db(), "SELECT id, status, source, reject_reason FROM supplies WHERE id = ? AND branch_id = ?",
                 id, u.BranchID);
    if (!s) return bad(w, 404, "Поставка не найдена");
    if (reject) {
      if (textOf(*s, "status") != "pending") return bad(w, 400, kNotPending);
      // A reason that does not fit the column is handed to the legacy handler instead of being
      // written.
      if (!columnsFit(p, r.ctx, "supplies", {"reject_reason"}, {reason})) return toLegacy(p, w, r, b.raw);
      auto res = p.db().exec(r.ctx,
                             "UPDATE supplies SET status = 'rejected', reviewed_by_user_id = ?, "
                             "reviewed_at = UTC_TIMESTAMP(3), reject_reason = ?, updated_at = UTC_TIMESTAMP(3) "
                             "WHERE id = ? AND status = 'pending'",
                             nullable(u.ID), reason.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(reason.asString()), id);
      // Zero rows means another request changed the status between the read above and this update.
      if (res.rowsAffected == 0) return bad(w, 400, kNotPending);
      audit(p, r.ctx, "supply.reject", "supply", id, u, json::Map{{"reason", reason}});
      emit(p, u.BranchID, "supply:rejected", json::Map{{"id", id}});
      platformSupplyStatus(p, id, "rejected", reason);
    } else {
      // Reopening clears the reason and the review fields. The audit record keeps the old reason.
      if (textOf(*s, "status") != "rejected") return bad(w, 400, kNotRejected);
      auto res = p.db().exec(r.ctx,
                             "UPDATE supplies SET status = 'pending', reject_reason = NULL, reviewed_by_user_id = NULL, "
                             "reviewed_at = NULL, updated_at = UTC_TIMESTAMP(3) WHERE id = ? AND status = 'rejected'",
                             id);
      if (res.rowsAffected == 0) return bad(w, 400, kNotRejected);
      const json::Value was = member(*s, "rejectReason");
      audit(p, r.ctx, "supply.reopen", "supply", id, u, json::Map{{"wasRejectedFor", truthy(was) ? was : json::Value()}});
      // Emits "supply:new" with the supply's source.
      emit(p, u.BranchID, "supply:new", json::Map{{"id", id}, {"source", member(*s, "source")}});
    }
    // The id was already checked against the branch, so it is re-read by id alone.
    auto back = one(r.ctx, p.db(), "SELECT * FROM supplies WHERE id = ?", id);
    if (!back) throw std::runtime_error("поставка не перечитана: поставки нет");
    ok(w, 200, supplySerialize(*back, nullptr, std::nullopt),
       reject ? "Поставка отклонена" : "Поставка возвращена на модерацию — поправьте и проведите");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace

void supplyReject(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  supplyStatusChange(p, w, r, u, true);
}
void supplyReopen(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  supplyStatusChange(p, w, r, u, false);
}

}  // namespace catalog

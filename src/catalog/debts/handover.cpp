// A parked layaway or debt handed to a till as an open receipt, and back.
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/debts/debtcommon.h"
#include "catalog/debts/debtlayaway.h"
#include "catalog/sales/saleedit.h"
#include "catalog/sales/salepay.h"
#include "catalog/sales/saleview.h"

namespace catalog {

namespace {

// Shared 409 text for a guarded status update that finds the receipt no longer in the expected
// state.
const char* const kBusy = "Чек уже обрабатывается или закрыт — обновите кассу";

// Hands a parked debt (debt true) or layaway (debt false) to a till as an open receipt. The body's
// posSessionId must name a session whose shift belongs to the user's branch and is open, and the
// receipt takes that session and its shift. The update repeats the state check in its WHERE
// clause. If another request moved the receipt between the read and the write, no row changes and
// the answer is 409.
void toCashier(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, bool debt) {
  const std::string id = r.pathValue("id");
  const auto& ctx = r.ctx;
  withBody(p, w, r, [&](const Body& b) {
    auto saleRow = saleInBranch(p, ctx, id, u.BranchID);
    if (!saleRow) return bad(w, 404, debt ? "Долг не найден" : "Отложка не найдена");
    const json::Value& sale = *saleRow;
    if (debt && !(textOf(sale, "status") == "debt" && member(sale, "debtWriteOffAt").isNull()))
      return bad(w, 400, "Это не действующий долг");
    if (!debt && !(textOf(sale, "status") == "layaway" && member(sale, "layawayCancelledAt").isNull()))
      return bad(w, 400, "Это не активная отложка");
    const json::Value& sess = b.obj["posSessionId"];
    // A session id that is not text sends the raw body to the legacy handler.
    if (!sess.isString()) return toLegacy(p, w, r, b.raw);
    // A till of another branch's shift is not one of this branch's tills.
    auto ps = p.db().queryRow(ctx,
                              "SELECT ps.id, ps.shift_id, s.status FROM pos_sessions ps JOIN shifts s ON s.id = "
                              "ps.shift_id WHERE ps.id = ? AND s.branch_id = ?",
                              sess.asString(), u.BranchID);
    if (!ps) return bad(w, 400, "Касса не выбрана — обновите страницу");
    if ((*ps)[2].asText() != "open") return bad(w, 400, "Смена закрыта");
    const std::string session = (*ps)[0].asText();
    auto upd = p.db().exec(ctx,
                           debt ? "UPDATE sales SET status = 'open', pos_session_id = ?, shift_id = ? WHERE id = ? AND "
                                  "status = 'debt' AND debt_write_off_at IS NULL"
                                : "UPDATE sales SET status = 'open', pos_session_id = ?, shift_id = ? WHERE id = ? AND "
                                  "status = 'layaway' AND layaway_cancelled_at IS NULL",
                           session, (*ps)[1].asText(), id);
    if (upd.rowsAffected == 0) return bad(w, 409, kBusy);
    // Marking the session busy runs outside any transaction with the status change. A failure here
    // is swallowed, and the receipt stays handed over.
    try {
      p.db().exec(ctx, "UPDATE pos_sessions SET status = 'busy' WHERE id = ?", session);
    } catch (const std::exception&) {
    }
    emit(p, u.BranchID, "pos:session_updated", json::Map{{"id", session}});
    emit(p, u.BranchID, debt ? "debt:changed" : "layaway:changed", json::Map{{"id", id}});
    auto view = fullSale(p, ctx, id, u.BranchID);
    if (!view) return bad(w, 404, debt ? "Долг не найден" : "Отложка не найдена");
    // The layaway answer also carries priceChanges, computed from the sale as read before the
    // handover. The debt answer has none.
    if (debt) return answer(w, "Долг на кассе — примите оставшуюся сумму и завершите продажу", std::move(*view));
    (*view)["priceChanges"] = priceChanges(p, ctx, sale, u.BranchID);
    answer(w, "Отложка на кассе — примите оплату и завершите продажу", std::move(*view));
  });
}

// Returns an open receipt to debt (debt true) or to layaway (debt false). Each payment row counts
// as a prepayment or, when not flagged as one, as a surcharge, and any surcharge blocks the return
// in both cases.
void backTo(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, bool debt) {
  const std::string id = r.pathValue("id");
  const auto& ctx = r.ctx;
  withBody(p, w, r, [&](const Body&) {
    auto saleRow = saleInBranch(p, ctx, id, u.BranchID);
    if (!saleRow) return bad(w, 404, "Чек не найден");
    const json::Value& sale = *saleRow;
    if (textOf(sale, "status") != "open") return bad(w, 400, "Чек уже закрыт");
    bool prepaid = false, surcharge = false;
    for (const auto& pm : rowsAsMaps(ctx, p.db(), "SELECT * FROM sale_payments WHERE sale_id = ? ORDER BY id", id))
      (truthy(member(pm, "isPrepayment")) ? prepaid : surcharge) = true;
    // The origin is read from the row itself. A set debtAt means the receipt came from a debt. A
    // layaway is recognised by a prepayment or deducted stock, without debtAt.
    const bool fromDebt = !member(sale, "debtAt").isNull();
    if (debt) {
      if (!fromDebt) return bad(w, 400, "Этот чек не из долга");
      if (surcharge) return bad(w, 400, "В чеке есть оплата доплаты — уберите её, потом вернёте в долг");
    } else {
      if (!((prepaid || truthy(member(sale, "stockDeducted"))) && !fromDebt))
        return bad(w, 400, "Этот чек не из отложки");
      if (surcharge) return bad(w, 400, "В чеке есть оплата доплаты — уберите её, потом вернёте в отложку");
      // A layaway with no active items cannot go back, and the message points the user to
      // cancelling it instead.
      auto n = p.db().queryRow(ctx, "SELECT COUNT(*) FROM sale_items WHERE sale_id = ? AND status = 'active'", id);
      if (!n || (*n)[0].asInt() == 0)
        return bad(w, 400,
                   "В чеке не осталось товара. Отмените отложку — товар вернётся на склад, предоплата клиенту.");
    }
    // Only a receipt still open at the till goes back: one completed
    // meanwhile stays completed. The change, the till and the cloud row
    // commit together.
    const std::string receipt = textOf(sale, "receiptNo");
    const bool moved = inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      // Guarding on status = 'open' leaves a receipt completed in the meantime completed. Freeing
      // the session and queueing the snapshot share the same transaction.
      auto upd = tx.exec(ctx, "UPDATE sales SET status = ? WHERE id = ? AND status = 'open'", debt ? "debt" : "layaway", id);
      if (upd.rowsAffected == 0) return false;
      freeSession(ctx, dbtx(tx), member(sale, "posSessionId"));
      queueSnapshot(ctx, dbtx(tx), u.BranchID, id, receipt);
      return true;
    });
    if (!moved) return bad(w, 409, kBusy);
    // The answer is the row read again after the move and decoded with saleNumFields. An empty
    // result answers a null value.
    auto after = p.db().query(ctx, "SELECT * FROM sales WHERE id = ? AND branch_id = ?", id, u.BranchID);
    json::Array rows = decMaps(after, saleNumFields());
    audit(p, ctx, debt ? "sale.to_debt" : "sale.to_layaway", "sale", id, u,
          json::Value(json::Map{{"receiptNo", receipt}}));
    // The session event uses the session id the receipt held before it was freed.
    emit(p, u.BranchID, "pos:session_updated", json::Map{{"id", member(sale, "posSessionId")}});
    emit(p, u.BranchID, debt ? "debt:changed" : "layaway:changed", json::Map{{"id", id}});
    answer(w, debt ? "Чек возвращён в долг" : "Чек возвращён в отложку",
           rows.empty() ? json::Value() : std::move(rows.front()));
  });
}

}  // namespace

// The four public handlers only choose between the debt and layaway forms of the two shared
// bodies.
void layawayToCashier(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  toCashier(p, w, r, u, false);
}
void debtToCashier(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  toCashier(p, w, r, u, true);
}
void toLayaway(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) { backTo(p, w, r, u, false); }
void toDebt(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) { backTo(p, w, r, u, true); }

}  // namespace catalog

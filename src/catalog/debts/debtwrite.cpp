// Customer debts: an open receipt handed over on a debt, its partial cash
// payments and its write-off.
#include <cmath>

#include "catalog/admin/settingsextra.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/debts/debtcommon.h"
#include "catalog/debts/debtlayaway.h"
#include "catalog/sales/salepay.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/saleview.h"
#include "catalog/sales/salewrite.h"
#include "catalog/shifts/cashbook.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

// Amount still owed on a sale: its net total minus what prepaidSum returns for the sale's payment
// rows, rounded to two places. It reads through the handle it is given, so inside a transaction it
// also sees payments inserted there. Example: totalNet 10000 and payments summing to 3000 give
// 7000.
double remainingIn(const platform::Context& ctx, const dbtx& q, const json::Value& sale) {
  auto pays = rowsAsMaps(ctx, q, "SELECT * FROM sale_payments WHERE sale_id = ? ORDER BY id", textOf(sale, "id"));
  return round2(num(member(sale, "totalNet")) - prepaidSum(pays));
}

// Refusal text for an amount that would clear the whole remainder. This path takes only part
// payments in cash, and full settlement goes through the till handover.
std::string fullPayMsg(double rest) {
  return "Полное погашение — через кассу («На кассу»). Здесь только частичное наличными (остаток " + moneyText(rest) +
         " ₸).";
}

// A debt is active only while its status is "debt" and no write-off time is set. debtWriteOff also
// leaves the status at "debt", so the status alone cannot tell an active debt from a written-off
// one.
bool parkedDebt(const json::Value& sale) {
  return textOf(sale, "status") == "debt" && member(sale, "debtWriteOffAt").isNull();
}

}  // namespace

// Turns an open receipt into a customer debt. parkStart reads the shared body fields (amount, due
// date, comment, client) and answers the request itself when go is false. The receipt must have no
// payment yet and must end up with a client. The first cash installment must be at least zero and
// below the net total: with totalNet 5000, amounts 0 to 4999 pass and 5000 is refused as an
// ordinary sale.
void debtCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  const auto& ctx = r.ctx;
  withBody(p, w, r, [&](const Body& b) {
    ParkStart ps = parkStart(p, w, r, u, b, id, true, [] { return true; });
    if (!ps.go) return;
    const json::Value& sale = ps.sale;
    const BodyInt& amount = ps.amount;
    const BodyDate& due = ps.due;
    const BodyText& comment = ps.comment;
    const ClientPick& client = ps.client;
    if (paidAmount(p, ctx, id) > 0) return bad(w, 400, "В чеке уже есть оплата — долг недоступен");
    // A client picked in the body wins, otherwise the sale's existing client is kept, and with
    // neither the request is refused.
    std::string clientId = !client.id.empty() ? client.id : (truthy(member(sale, "clientId")) ? textOf(sale, "clientId") : "");
    if (clientId.empty()) return bad(w, 400, "Укажите клиента — долг оформляется на конкретного клиента");
    if (amount.value < 0) return bad(w, 400, "Сумма не может быть отрицательной");
    const double total = num(member(sale, "totalNet"));
    if (static_cast<double>(amount.value) >= total)
      return bad(w, 400, "Взнос не меньше суммы — проведите обычную продажу");
    // When the body has no comment field, the receipt keeps its comment. A comment field that is
    // present replaces it, even when it is empty.
    const std::string note = comment.present ? comment.text : textOf(sale, "comment");
    const std::string receipt = textOf(sale, "receiptNo");
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    bool moved = inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      // The status = 'open' guard makes the switch happen once. If another request closed or
      // parked the receipt after it was read, no row changes and the callback returns false, so
      // stock, payment and cash book are left alone and the caller answers 409.
      auto upd = tx.exec(ctx,
                         "UPDATE sales SET status = 'debt', stock_deducted = 1, debt_at = ?, debt_due_date = ?, "
                         "client_id = ?, split_group_id = NULL, comment = ? WHERE id = ? AND status = 'open'",
                         std::chrono::system_clock::time_point(now),
                         due.at ? sqlitedb::Arg(std::chrono::system_clock::time_point(*due.at)) : sqlitedb::Arg(),
                         clientId, nullable(note), id);
      if (upd.rowsAffected == 0) return false;
      // Stock is deducted when the debt is created, in the same transaction that sets
      // stock_deducted to 1.
      deductStockOrder(ctx, tx, id, "si.created_at DESC, si.id ASC");
      // A zero installment writes no payment row and no cash entry. A positive one is stored as a
      // cash prepayment and booked as incoming cash on the sale's shift.
      if (amount.value > 0) {
        tx.exec(ctx,
                "INSERT INTO sale_payments (id, sale_id, payment_type, method_code, method_name, amount, "
                "is_prepayment, created_at) VALUES (?, ?, 'cash', 'cash', 'Наличные', ?, 1, UTC_TIMESTAMP(3))",
                mysqldb::NewID(), id, amount.value);
        cashBook(p, ctx, dbtx(tx), u.BranchID, textOf(sale, "shiftId"), static_cast<double>(amount.value), u.ID,
                 "debt_payment", "in", receipt, "Взнос при оформлении долга");
      }
      // The till session the receipt held is freed and a snapshot is queued in the same
      // transaction as the status change.
      freeSession(ctx, dbtx(tx), member(sale, "posSessionId"));
      queueSnapshot(ctx, dbtx(tx), u.BranchID, id, receipt);
      return true;
    });
    if (!moved) return bad(w, 409, "Чек уже обрабатывается или закрыт — обновите кассу");
    // Split-group cleanup, audit, event and answer run only after the transaction reports the
    // move. split_group_id was already cleared by the update.
    leaveSplitGroup(p, ctx, sale);
    audit(p, ctx, "sale.debt", "sale", id, u, json::Value(json::Map{{"total", total}, {"initial", amount.value}}));
    emit(p, u.BranchID, "debt:changed", json::Map{{"id", id}, {"receiptNo", receipt}});
    answer(w, "Долг оформлен", saleView(p, ctx, id, u.BranchID));
  });
}

// Takes a partial cash payment on an active debt. The checks run twice: once against a plain read,
// to refuse early with 400, and again inside the transaction after locking the row. Two concurrent
// payments therefore cannot both pass against the same remainder: the second sees the first insert
// and gets 409 if it would now clear the debt. With 2000 left, 1999 passes and 2000 is refused.
void debtPay(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  const auto& ctx = r.ctx;
  withBody(p, w, r, [&](const Body& b) {
    auto saleRow = saleInBranch(p, ctx, id, u.BranchID);
    if (!saleRow) return bad(w, 404, "Долг не найден");
    const json::Value& sale = *saleRow;
    if (!parkedDebt(sale)) return bad(w, 400, "Это не действующий долг");
    const double rest = remainingIn(ctx, dbtx(p.db()), sale);
    BodyInt amount = bodyInt(b.obj["amount"]);
    // A body the typed parsers cannot read is handed whole to the legacy handler instead of being
    // answered here.
    if (!amount.ok) return toLegacy(p, w, r, b.raw);
    if (amount.value <= 0) return bad(w, 400, "Укажите сумму погашения");
    if (static_cast<double>(amount.value) >= rest) return bad(w, 400, fullPayMsg(rest));
    const std::string shift = cashShift(p, ctx, u.BranchID, sale);
    const PaySource src = paySource(b.obj);
    if (!src.ok) return toLegacy(p, w, r, b.raw);
    const bool cabinet = src.cabinet;
    const std::string& name = src.name;
    const std::string receipt = textOf(sale, "receiptNo");
    inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      // FOR UPDATE locks the sale row so payments on the same sale take turns. The row is then
      // read again, so status and write-off come from the locked state.
      tx.queryRow(ctx, "SELECT id FROM sales WHERE id = ? FOR UPDATE", id);
      auto fresh = one(ctx, tx, "SELECT * FROM sales WHERE id = ?", id);
      // Inside the callback, refusals are thrown as HttpError with their status, because the
      // callback returns nothing that could signal them.
      if (!fresh || !parkedDebt(*fresh)) throw HttpError(400, "Это не действующий долг");
      const double left = remainingIn(ctx, dbtx(tx), *fresh);
      if (static_cast<double>(amount.value) >= left) throw HttpError(409, fullPayMsg(left));
      tx.exec(ctx,
              "INSERT INTO sale_payments (id, sale_id, payment_type, method_code, method_name, amount, is_prepayment, "
              "source, accepted_by_name, created_at) VALUES (?, ?, 'cash', 'cash', 'Наличные', ?, 1, ?, ?, "
              "UTC_TIMESTAMP(3))",
              mysqldb::NewID(), id, amount.value, sourceText(src),
              cabinet ? sqlitedb::Arg(name) : sqlitedb::Arg());
      std::string cmt = "Погашение долга";
      // A payment accepted in the owner's cabinet stores the accepter's name on the row and is
      // booked as owner_cash, with the name added to the comment when it is known. Any other
      // payment is booked as debt_payment.
      if (cabinet) {
        cmt = "Принял владелец — погашение долга";
        if (!name.empty()) cmt += " (" + name + ")";
      }
      cashBook(p, ctx, dbtx(tx), u.BranchID, shift, static_cast<double>(amount.value), u.ID,
               cabinet ? "owner_cash" : "debt_payment", "in", receipt, cmt);
      queueSnapshot(ctx, dbtx(tx), u.BranchID, id, receipt);
    });
    // The remainder is computed again after the transaction, so it includes this payment. closed
    // is always false because a payment here never reaches the full amount.
    const double remaining = remainingIn(ctx, dbtx(p.db()), sale);
    audit(p, ctx, "debt.pay", "sale", id, u,
          json::Value(json::Map{{"amount", amount.value}, {"remaining", remaining}, {"source", sourceText(src)}}));
    emit(p, u.BranchID, "debt:changed", json::Map{{"id", id}, {"receiptNo", receipt}});
    answer(w, "Погашение принято",
           json::Map{{"remaining", remaining}, {"closed", false}, {"sale", saleView(p, ctx, id, u.BranchID)}});
  });
}

// Writes off what is left of a debt, whether it is parked (status debt) or handed to a till
// (status open with debtAt set). Users without cash.expense_large are bound by the branch setting
// limits.cashier_max_expense: when the limit is below the remainder, a manager PIN from the body
// is required and consumed. Example: with a limit of 5000, 7000 left needs a PIN and 3000 left
// does not.
void debtWriteOff(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  const auto& ctx = r.ctx;
  withBody(p, w, r, [&](const Body& b) {
    auto saleRow = saleInBranch(p, ctx, id, u.BranchID);
    if (!saleRow) return bad(w, 404, "Долг не найден");
    const json::Value& sale = *saleRow;
    // A receipt brought to a till from a debt is open but still carries its debtAt time.
    const bool atTill = textOf(sale, "status") == "open" && !member(sale, "debtAt").isNull();
    if (!parkedDebt(sale) && !atTill) return bad(w, 400, "Это не действующий долг");
    const double rest = remainingIn(ctx, dbtx(p.db()), sale);
    BodyText reason = bodyText(b.obj["reason"], 500);
    if (!reason.ok) return toLegacy(p, w, r, b.raw);
    if (!u.Can({"cash.expense_large"})) {
      SettingVal lim = settingVal(p, ctx, u.BranchID, "limits.cashier_max_expense");
      // A missing setting, an object or array setting, or an infinite limit sends the request to
      // the legacy handler instead of being decided here.
      if (!lim.found || lim.value.isAnyObject() || lim.value.isArray()) return toLegacy(p, w, r, b.raw);
      const double limit = jsNum(lim.value).value;
      if (std::isinf(limit)) return toLegacy(p, w, r, b.raw);
      if (limit < rest) {
        const json::Value& pin = b.obj["pin"];
        if (!truthy(pin))
          return bad(w, 403, "Списание долга свыше " + moneyText(limit) + " ₸ требует PIN менеджера");
        PinCheck pc = consumePin(p, ctx, pin, u.BranchID);
        if (!pc.ok) return toLegacy(p, w, r, b.raw);
        if (!pc.valid) return bad(w, 403, pc.reason);
      }
    }
    // A non-empty reason becomes the comment; otherwise the sale's existing comment is kept.
    const json::Value comment = reason.present && !reason.text.empty() ? json::Value(reason.text) : member(sale, "comment");
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // The state read above must still hold: a debt completed at a till
    // meanwhile is not turned back into a debt.
    const std::string receipt = textOf(sale, "receiptNo");
    // The write-off, the till and the cloud row commit together.
    const bool done = inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      // There is one guarded update for each starting state. Both set the status to 'debt' and
      // require that no write-off exists yet, so a receipt completed or written off in the
      // meantime changes no row.
      auto upd = tx.exec(ctx,
                         atTill ? "UPDATE sales SET status = 'debt', debt_write_off_at = ?, comment = ? WHERE id = ? "
                                  "AND debt_write_off_at IS NULL AND status = 'open' AND debt_at IS NOT NULL"
                                : "UPDATE sales SET status = 'debt', debt_write_off_at = ?, comment = ? WHERE id = ? "
                                  "AND debt_write_off_at IS NULL AND status = 'debt'",
                         std::chrono::system_clock::time_point(now),
                         comment.isString() ? sqlitedb::Arg(comment.asString()) : sqlitedb::Arg(), id);
      if (upd.rowsAffected == 0) return false;
      if (atTill) freeSession(ctx, dbtx(tx), member(sale, "posSessionId"));
      queueSnapshot(ctx, dbtx(tx), u.BranchID, id, receipt);
      return true;
    });
    // After a miss the row is read again only to choose the message. A set write-off time means
    // the debt was already written off; anything else gets "not an active debt".
    if (!done) {
      auto now2 = p.db().queryRow(ctx, "SELECT debt_write_off_at FROM sales WHERE id = ?", id);
      if (now2 && !(*now2)[0].isNull()) return bad(w, 409, "Долг уже списан");
      return bad(w, 409, "Это не действующий долг");
    }
    // The audit records the remainder computed before the transaction.
    audit(p, ctx, "debt.writeoff", "sale", id, u, json::Value(json::Map{{"receiptNo", receipt}, {"remaining", rest}}));
    emit(p, u.BranchID, "debt:changed", json::Map{{"id", id}});
    answer(w, "Долг списан", nullptr);
  });
}

}  // namespace catalog

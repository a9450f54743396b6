// Correcting the method of one payment of a closed receipt: the payment row,
// the cash book, the receipt's edit stamp and what it means for
// fiscalisation.
#include <chrono>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/rowmaps.h"
#include "catalog/sales/salepay.h"
#include "catalog/sales/saletotals.h"
#include "catalog/shifts/cashbook.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

namespace {

// A method counts as cash when either its "kind" or its "code" member equals "cash". This decides
// whether a cash book entry grows or shrinks.
bool cashMethod(const json::Value& m) {
  return member(m, "kind") == json::Value("cash") || member(m, "code") == json::Value("cash");
}

// The fiscal type number of a payment type code. An unknown code counts as 1, so it compares equal
// to any known type whose number is 1.
int wkOf(std::string_view code) {
  const PayType* t = payTypeOf(code);
  return t ? t->wk : 1;
}

// Keeps a string as it is and turns any other value into JSON null.
json::Value textOrNull(const json::Value& v) { return v.isString() ? v : json::Value(); }

}  // namespace

// Corrects the method of one payment on a closed receipt. The steps are: validate the request,
// resolve the old and new methods, and derive the cash difference, commission and fiscal outcome.
// One transaction then updates the payment, the cash book and the receipt and queues the work that
// follows. After commit it nudges the fiscal queue, writes the audit entry and answers with the
// fresh payment row.
void saleEditPayment(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // An unreadable body is passed to the legacy back end unanswered here.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value code = b.obj["methodCode"];
  // A methodCode that is an array or object is also left to the legacy handler; any scalar goes on
  // to method resolution.
  if (code.isArray() || code.isAnyObject()) return toLegacy(p, w, r, b.raw);
  const std::string saleId = r.pathValue("id"), paymentId = r.pathValue("paymentId");
  try {
    // The join restricts the payment to its receipt and to the user's branch, so a wrong receipt
    // id or another branch's payment answers 404.
    auto pay = one(r.ctx, p.db(),
                   "SELECT sp.*, s.receipt_no, s.status AS sale_status, s.is_fiscalized AS sale_fiscalized, "
                   "s.fiscal_skipped, s.shift_id, s.debt_at FROM sale_payments sp JOIN sales s ON s.id = sp.sale_id "
                   "WHERE sp.id = ? AND sp.sale_id = ? AND s.branch_id = ?",
                   paymentId, saleId, u.BranchID);
    if (!pay) return bad(w, 404, "Оплата не найдена");
    const json::Value& pm = *pay;
    if (textOf(pm, "saleStatus") == "open")
      return bad(w, 400, "Чек ещё открыт — способ оплаты меняется прямо на кассе (уберите оплату и внесите заново)");
    if (textOf(pm, "source") == "cabinet") {
      const std::string by = textOf(pm, "acceptedByName");
      return bad(w, 400, "Оплату принял владелец в кабинете" + (by.empty() ? "" : " (" + by + ")") +
                             " — способ менять нельзя");
    }
    // The old method is looked up by methodCode when truthy, else by paymentType, else by null.
    const json::Value oldCode = truthy(member(pm, "methodCode"))    ? member(pm, "methodCode")
                                : truthy(member(pm, "paymentType")) ? member(pm, "paymentType")
                                                                    : json::Value();
    auto oldM = resolvePayMethod(p, r.ctx, u.BranchID, oldCode);
    auto newM = resolvePayMethod(p, r.ctx, u.BranchID, code);
    // The new method is validated before the old one. An unknown new method therefore answers
    // "Неизвестный способ оплаты" even when the old one is also unresolved.
    if (!newM) return bad(w, 400, "Неизвестный способ оплаты");
    const json::Value* active = newM->get("active");
    // Only an explicit boolean false in "active" disables a method; a missing or non-boolean value
    // lets it through.
    if (active && active->isBool() && !active->asBool()) return bad(w, 400, "Этот способ оплаты отключён в настройках");
    if (!oldM) return bad(w, 400, "Способ оплаты не найден");
    if (sameCode(member(*newM, "code"), member(*oldM, "code"))) return bad(w, 400, "Это тот же способ оплаты");
    Provider prov = ofdProvider(p, r.ctx);
    // When the fiscal operator cannot be learned, the whole request goes to the legacy handler.
    if (!prov.ok) return toLegacy(p, w, r, b.raw);

    const double amount = num(member(pm, "amount"));
    const bool oldCash = cashMethod(*oldM), newCash = cashMethod(*newM);
    // Only a move into or out of cash changes the cash book. For an amount of 5000, card→cash
    // gives +5000, cash→card gives −5000, and card→card gives 0.
    const double cashChange = newCash && !oldCash ? amount : oldCash && !newCash ? -amount : 0;
    const double pct = numOr0(member(*newM, "commission")).first;
    // The commission is a percentage rounded to tiyn. For 12345 at 1.5%, jsRound(18517.5)=18518
    // and 18518/100 gives 185.18.
    const double commission = jsRound(amount * pct) / 100;
    // The label of the method the payment had is the stored method name, else the old method's
    // name, else the raw payment type.
    const json::Value editedFrom = truthy(member(pm, "methodName"))    ? member(pm, "methodName")
                                   : truthy(member(*oldM, "name"))     ? member(*oldM, "name")
                                   : truthy(member(pm, "paymentType")) ? member(pm, "paymentType")
                                                                       : json::Value();
    const std::string newType = toEnumType(*newM);
    const std::string oldType = textOf(pm, "paymentType");
    // The receipt is sent to the fiscal operator only when all four conditions hold: it was
    // skipped from fiscalisation, it is not yet fiscalised, it is now paid by a non-cash method,
    // and an operator is configured.
    const bool toOfd = truthy(member(pm, "fiscalSkipped")) && !truthy(member(pm, "saleFiscalized")) && !newCash &&
                       prov.name != "none";
    // One millisecond stamp serves both the payment's and the receipt's edited_at.
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const std::string receiptNo = textOf(pm, "receiptNo");
    const std::string editor = !u.Name.empty() ? u.Name : u.Login;
    // A null value becomes SQL NULL; a non-string value is stored as its ECMAScript string form.
    auto textArg = [](const json::Value& v) {
      return v.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(v.isString() ? v.asString() : jsString(v));
    };
    // What the checks saw of the payment; a second edit that got here at the
    // same time finds it changed and stops instead of moving the cash twice.
    auto seen = p.db().queryRow(r.ctx, "SELECT payment_type, method_code, edited_at FROM sale_payments WHERE id = ?",
                                paymentId);
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      auto fresh = tx.queryRow(r.ctx, "SELECT payment_type, method_code, edited_at FROM sale_payments WHERE id = ?",
                               paymentId);
      auto same = [](const sqlitedb::Value& a, const sqlitedb::Value& b) {
        return a.isNull() == b.isNull() && (a.isNull() || a.asText() == b.asText());
      };
      // The transaction goes on only if the row still has the type, code and stamp read before it.
      // The type must also still equal the one all the checks used. Otherwise it answers 409 and
      // nothing is written.
      if (!seen || !fresh || !same((*seen)[0], (*fresh)[0]) || !same((*seen)[1], (*fresh)[1]) ||
          !same((*seen)[2], (*fresh)[2]) || (*fresh)[0].asText() != oldType)
        throw HttpError(409, "Способ этой оплаты только что изменили — обновите экран");
      tx.exec(r.ctx,
              "UPDATE sale_payments SET payment_type = ?, method_code = ?, method_name = ?, commission_percent = ?, "
              "commission_amount = ?, edited_at = ?, edited_from = ? WHERE id = ?",
              newType, textArg(member(*newM, "code")), textArg(member(*newM, "name")), pct, commission,
              std::chrono::system_clock::time_point(now), textArg(editedFrom), paymentId);
      if (cashChange != 0) {
        const bool pre = truthy(member(pm, "isPrepayment"));
        // A normal payment belongs to the "sale" entry. A prepayment belongs to "layaway_payment"
        // when the receipt has no debt stamp, and to "debt_payment" when it has one.
        const std::string type = !pre ? "sale" : member(pm, "debtAt").isNull() ? "layaway_payment" : "debt_payment";
        std::string sql =
            "SELECT id, amount FROM cash_book WHERE branch_id = ? AND type = ? AND direction = 'in' AND reference_id = ?";
        sqlitedb::Args args{sqlitedb::Arg(u.BranchID), sqlitedb::Arg(type), sqlitedb::Arg(receiptNo)};
        // Prepayment entries are matched on this payment's amount as well, not only on the receipt
        // number.
        if (pre) {
          sql += " AND amount = ?";
          args.emplace_back(amount);
        }
        // Of several matching entries, the newest one is adjusted.
        sql += " ORDER BY created_at DESC, id DESC LIMIT 1";
        auto row = tx.queryRowv(r.ctx, sql, args);
        const double was = row && !(*row)[1].isNull() ? (*row)[1].asDouble() : 0;
        // For example, an entry of 3000 with a change of −3000 gives 0, so the entry is deleted.
        // With no entry and a change of +2000, a new entry of 2000 is made. With no entry and a
        // negative change, nothing happens.
        const double next = jsRound((was + cashChange) * 100) / 100;
        if (row) {
          if (next <= 0) tx.exec(r.ctx, "DELETE FROM cash_book WHERE id = ?", (*row)[0].asText());
          else tx.exec(r.ctx, "UPDATE cash_book SET amount = ? WHERE id = ?", next, (*row)[0].asText());
        } else if (next > 0) {
          // The new entry goes into the branch's open shift when one exists, else into the shift
          // the receipt was sold in.
          auto open = tx.queryRow(r.ctx, "SELECT id FROM shifts WHERE branch_id = ? AND status = 'open' ORDER BY id LIMIT 1",
                                  u.BranchID);
          const std::string shift = open ? (*open)[0].asText() : textOf(pm, "shiftId");
          cashBook(p, r.ctx, dbtx(tx), u.BranchID, shift, next, u.ID, type, "in", receiptNo,
                   "Исправлен способ оплаты чека " + receiptNo + " (стало наличными)");
        }
      }
      // When the receipt is queued for the fiscal operator, its skip flag is cleared in the same
      // statement that stamps the edit.
      tx.exec(r.ctx,
              toOfd ? "UPDATE sales SET edited_at = ?, edited_by_name = ?, fiscal_skipped = 0 WHERE id = ?"
                    : "UPDATE sales SET edited_at = ?, edited_by_name = ? WHERE id = ?",
              std::chrono::system_clock::time_point(now), nullable(editor), saleId);
      if (toOfd)
        fiscalOutboxOnce(p, r.ctx, dbtx(tx), u.BranchID, saleId,
                         json::Map{{"receiptNo", receiptNo}, {"source", "edit_payment"}});
      // The receipt snapshot is queued inside the transaction, so it commits or rolls back with
      // the edit.
      queueSnapshot(r.ctx, dbtx(tx), u.BranchID, saleId, receiptNo);
    });
    // The bridge is asked to process the queue only after commit. Its failure is only logged,
    // because the queued row stays for later processing.
    if (toOfd) {
      try {
        p.lg().BridgePost(r.ctx, "ofd-process-queue", json::Map{{"branchId", u.BranchID}});
      } catch (const std::exception& e) {
        platform::logf("[WK] отправка после смены оплаты мостом: {}", e.what());
      }
    }
    const bool typeChanged = wkOf(oldType) != wkOf(newType);
    json::Value note;
    // The note covers two cases. Either the receipt was just sent, or it was already fiscalised
    // under a different fiscal type, in which case the fiscal receipt is left unchanged. In every
    // other case the note stays null.
    if (toOfd) {
      note = "Оплата безналом — чек отправлен в ОФД. Результат виден в отчёте «Сверка с ОФД».";
    } else if (truthy(member(pm, "saleFiscalized")) && typeChanged) {
      const PayType* t = payTypeOf(oldType);
      const std::string label = t ? std::string(t->label) : oldType;
      note = "Чек уже отправлен в ОФД как «" + label + "» (тип для налоговой отличается от «" +
             textOf(*newM, "name") + "»). В нашей базе способ исправлен, фискальный чек не меняется.";
    }
    audit(p, r.ctx, "sale.edit_payment", "sale_payment", paymentId, u,
          json::Value(json::Map{{"receiptNo", receiptNo},
                                {"amount", amount},
                                {"from", editedFrom},
                                {"to", textOrNull(member(*newM, "name"))},
                                {"commissionPercent", pct},
                                {"fiscalTypeChanged", typeChanged},
                                {"sentToOfd", toOfd}}));
    // The answer carries the payment as re-read after commit. When the row is not found, "payment"
    // is null.
    auto row = paymentRow(p, r.ctx, paymentId);
    // When there is a note, it becomes the message.
    const std::string message = note.isString() ? note.asString() : "Способ оплаты изменён";
    writeJSON(w, 200,
              json::Map{{"success", true},
                        {"message", message},
                        {"data", json::Map{{"payment", row ? std::move(*row) : json::Value()}, {"fiscalNote", note}}}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

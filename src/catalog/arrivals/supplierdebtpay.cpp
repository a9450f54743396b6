// Paying one amount of a supplier's debt: spread over its unpaid arrivals,
// oldest first, one supplier payment per arrival reached.
#include <cmath>

#include "catalog/arrivals/arrivalwrite.h"
#include "catalog/arrivals/supplierpay.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/rowmaps.h"

namespace catalog {

// Malformed shapes go to toLegacy: a missing or empty supplierId, an array or object amount, or a
// non-string method or comment. Bad values are answered with 400.
void supplierDebtPay(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& body = b.obj;
  const json::Value* sid = body.get("supplierId");
  if (!sid || !sid->isString() || sid->asString().empty()) return toLegacy(p, w, r, b.raw);
  const json::Value* amountV = body.get("amount");
  const json::Value* methodV = body.get("method");
  if (amountV && (amountV->isArray() || amountV->isAnyObject())) return toLegacy(p, w, r, b.raw);
  if (methodV && !methodV->isNull() && !methodV->isString()) return toLegacy(p, w, r, b.raw);
  const json::Value* commentV = body.get("comment");
  if (commentV && truthy(*commentV) && !commentV->isString()) return toLegacy(p, w, r, b.raw);
  const std::string supplierId = sid->asString();
  const std::string method = methodV && methodV->isString() ? methodV->asString() : "";
  const std::string comment = commentV && truthy(*commentV) ? commentV->asString() : "";
  try {
    // The open shift is read before the transaction and outside it. The cash_book rows get that
    // id, or null when no shift is open.
    auto shift = openShiftID(p, r.ctx, u.BranchID);
    // The amount is rounded to whole tenge, so 1500.4 becomes 1500 and 0.4 becomes 0, which is
    // rejected. A negative or NaN amount also counts as 0.
    double amount = jsRound(amountV ? jsNumOf(amountV) : 0);
    if (std::isnan(amount) || amount < 0) amount = 0;
    if (amount == 0 || std::isinf(amount)) return bad(w, 400, "Укажите сумму платежа");
    if (!supplierPayMethod(method) || method == "debt") return bad(w, 400, "Укажите способ оплаты");
    auto sup = p.db().queryRow(r.ctx, "SELECT name FROM distributors WHERE id = ? AND branch_id = ? LIMIT 1", supplierId,
                               u.BranchID);
    if (!sup) return bad(w, 404, "Поставщик не найден");
    const std::string name = (*sup)[0].asText();

    json::Array closed;
    double remainder = amount;
    // The whole spread runs in one transaction, so any throw below rolls back every payment of
    // this call.
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      auto rows = tx.query(r.ctx,
                           "SELECT id, total_cost, paid_amount, invoice_no FROM stock_arrivals WHERE branch_id = ? AND "
                           "supplier_id = ? ORDER BY created_at ASC, id ASC",
                           u.BranchID, supplierId);
      struct Open {
        std::string id, invoice;
        double debt;
        double paidNum;
      };
      std::vector<Open> open;
      double total = 0;
      for (const auto& row : rows) {
        // A null total_cost or paid_amount counts as 0.
        const double tc = row[1].isNull() ? 0 : row[1].asDouble(), pa = row[2].isNull() ? 0 : row[2].asDouble();
        // Money to 0.01: 200 - 199.6 is a debt of 0.4, not 0.4000000000000057.
        double debt = round2(tc - pa);
        if (std::isnan(debt) || debt < 0) debt = 0;
        if (debt <= 0) continue;
        open.push_back({row[0].asText(), row[3].isNull() ? "" : row[3].asText(), debt, pa});
        total = round2(total + debt);
      }
      // The check runs before any write: a payment larger than all open debts is refused whole.
      // With debts of 300 and 500, a payment of 1000 is refused with a debt of 800.
      if (amount > total) throw HttpError(400, "Долг поставщика — " + jsNumStr(total) + " ₸, платёж больше долга");
      for (const auto& a : open) {
        if (remainder <= 0) break;
        // Arrivals are paid oldest first. With debts of 300 and 500 and a payment of 600, the
        // first closes, the second gets 300 and still owes 200, and the loop ends at a remainder
        // of 0.
        const double part = std::min(a.debt, remainder);
        // The update matches only the paid_amount read above. If another request changed it in
        // between, no row matches and the whole payment rolls back with 409.
        auto res = tx.exec(r.ctx, "UPDATE stock_arrivals SET paid_amount = ? WHERE id = ? AND paid_amount = ?",
                           decimalArg(a.paidNum + part), a.id, decimalArg(a.paidNum));
        if (res.rowsAffected != 1) throw HttpError(409, "Долг только что изменился — повторите платёж");
        const std::string note = !comment.empty()   ? comment
                                 : a.invoice.empty() ? std::string("Погашение долга")
                                                     : "Погашение долга по " + a.invoice;
        // exact keeps each part to 0.01 rather than whole tenge, matching debts that are computed
        // to the cent.
        payToSupplier(r.ctx, tx, u.BranchID, u.ID, supplierId, part, a.id, method, note, shift, true);
        closed.push_back(json::Map{{"arrivalId", a.id}, {"amount", part}});
        remainder -= part;
      }
    });
    // The fiscal report and the audit run only after the commit, so a failed fiscal call cannot
    // undo the payments.
    const double paid = amount - remainder;
    syncCashWithdrawal(p, r.ctx, u.BranchID, method, paid);
    audit(p, r.ctx, "supplier.repay", "supplier", supplierId, u,
          json::Value(json::Map{{"amount", paid}, {"method", method},
                                {"arrivals", static_cast<std::int64_t>(closed.size())}}));
    emit(p, u.BranchID, "stock:changed", json::Map{});
    writeJSON(w, 200, json::Map{{"success", true},
                                {"message", "Оплачено " + jsNumStr(paid) + " ₸ — " + name},
                                {"data", json::Map{{"closed", std::move(closed)}, {"paid", paid}, {"supplier", name}}}});
  } catch (const std::exception& e) {
    failErr(p, w, e);
  }
}

}  // namespace catalog

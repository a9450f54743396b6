// Cancelling a goods arrival of the last 24 hours whose batches are whole:
// stock, batches, prices, payments and their cash-book rows go back in one
// transaction; reported till cash comes back as a deposit.
#include <cmath>

#include "catalog/arrivals/arrivalwrite.h"
#include "catalog/arrivals/supplierpay.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/rowmaps.h"
#include "catalog/product/productmove.h"
#include "catalog/product/stockdoc.h"

namespace catalog {

// Checks run on reads outside the transaction; the reversal itself runs in one transaction, and
// the cash deposit, audit and event follow only after it commits.
void arrivalCancel(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  try {
    auto arrival = one(r.ctx, p.db(), "SELECT * FROM stock_arrivals WHERE id = ? AND branch_id = ? LIMIT 1", id,
                       u.BranchID);
    if (!arrival) return bad(w, 404, "Поступление не найдено");
    const json::Array items = rowsAsMaps(r.ctx, p.db(), "SELECT * FROM stock_arrival_items WHERE arrival_id = ? ORDER BY id", id);
    const json::Array payments =
        rowsAsMaps(r.ctx, p.db(), "SELECT * FROM supplier_payments WHERE arrival_id = ? ORDER BY id", id);
    auto created = jsTime(member(*arrival, "createdAt"));
    // An unparsable creation time throws and reaches failErr.
    if (!created) throw std::runtime_error("время поступления не разобрано: " + textOf(*arrival, "createdAt"));
    // Age is in milliseconds, with 86400000 per day; exactly 86400000 gives quotient 1 and
    // remainder 0 and is allowed, while 86400001 is refused.
    const auto age = (arrivalNow() - *created).count();
    if (age / 86400000 > 1 || (age / 86400000 == 1 && age % 86400000 > 0))
      return bad(w, 409,
                 "Отменить можно только приёмку текущего дня. Более раннюю поправьте инвентаризацией и возвратом "
                 "поставщику.");
    const json::Array batches = rowsAsMaps(
        r.ctx, p.db(),
        "SELECT id, qty_received, qty_remaining, product_id FROM product_batches WHERE branch_id = ? AND arrival_id = ? "
        "ORDER BY id",
        u.BranchID, id);
    bool anyQty = false;
    for (const auto& it : items)
      if (asInt(member(it, "qty")) > 0) anyQty = true;
    // Items with quantity but no batches cannot be reversed through batches, so the cancel is
    // refused.
    if (batches.empty() && anyQty)
      return bad(w, 409,
                 "Отменить нельзя: у этой приёмки не осталось партий (принята до обновления программы). Поправьте "
                 "остаток инвентаризацией.");
    // Any batch with less remaining than received has been sold from, which refuses the cancel.
    for (const auto& b : batches)
      if (asInt(member(b, "qtyRemaining")) < asInt(member(b, "qtyReceived")))
        return bad(w, 409, "Отменить нельзя: товар из этой приёмки уже продавался. Поправьте остаток инвентаризацией.");
    const json::Value& inv = member(*arrival, "invoiceNo");
    const std::string invoiceNo = inv.isString() ? inv.asString() : "";

    double directDeposit = 0;  // till cash of a payment without a supplier
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      // The batches are read again inside the transaction, so a sale between the check and the
      // write throws 409 and rolls everything back.
      const json::Array again = rowsAsMaps(
          r.ctx, tx,
          "SELECT id, qty_received, qty_remaining, product_id FROM product_batches WHERE branch_id = ? AND "
          "arrival_id = ? ORDER BY id",
          u.BranchID, id);
      for (const auto& b : again)
        if (asInt(member(b, "qtyRemaining")) < asInt(member(b, "qtyReceived")))
          throw HttpError(409, "Товар из этой приёмки только что продали — отмена невозможна");
      for (const auto& it : items) {
        const std::string pid = textOf(it, "productId");
        // Stock goes down by the item quantity in a document of type arrival_cancel.
        changeStockDoc(r.ctx, tx, pid, -asInt(member(it, "qty")), "arrival_cancel", id, invoiceNo, u.ID);
        for (const auto& b : again)
          if (textOf(b, "productId") == pid) tx.exec(r.ctx, "DELETE FROM product_batches WHERE id = ?", textOf(b, "id"));
        // The purchase price is recomputed from the product's remaining batches as a weighted
        // average: 10 units at 100 and 5 at 130 give 1650 / 15 = 110. With no stock left, the
        // price stays as it was.
        auto left = tx.query(r.ctx,
                             "SELECT price_in, qty_remaining FROM product_batches WHERE branch_id = ? AND product_id = ? "
                             "AND qty_remaining > 0 ORDER BY id",
                             u.BranchID, pid);
        double units = 0, cost = 0;
        for (const auto& row : left) {
          units += row[1].asDouble();
          cost += row[0].asDouble() * row[1].asDouble();
        }
        if (units > 0) {
          const double price = jsRound(cost / units);
          auto po = tx.queryRow(r.ctx, "SELECT price_out FROM products WHERE id = ?", pid);
          // A null selling price counts as 0 in the margin.
          const double priceOut = po && !(*po)[0].isNull() ? (*po)[0].asDouble() : 0;
          tx.exec(r.ctx,
                  "UPDATE products SET price_in = ?, margin_percent = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                  decimalArg(price), decimalArg(calcMargin(price, priceOut)), pid);
        }
      }
      if (!payments.empty()) {
        std::vector<std::string> ids;
        for (const auto& pm : payments) ids.push_back(textOf(pm, "id"));
        sqlitedb::Args args{sqlitedb::Arg(u.BranchID)};
        for (const auto& x : ids) args.emplace_back(x);
        // The cash-book rows of the payments are deleted before the payments; marks(n) gives n
        // placeholders, and the branch comes first in the arguments.
        tx.execv(r.ctx, "DELETE FROM cash_book WHERE branch_id = ? AND reference_id IN (" + marks(ids.size()) + ")", args);
        sqlitedb::Args pargs(ids.begin(), ids.end());
        tx.execv(r.ctx, "DELETE FROM supplier_payments WHERE id IN (" + marks(ids.size()) + ")", pargs);
      }
      // A till payment without a supplier is booked in the cash book alone,
      // referring to the arrival: it goes too, and its reported cash comes back.
      auto direct = tx.queryRow(r.ctx,
                                "SELECT COALESCE(SUM(amount), 0) FROM cash_book WHERE branch_id = ? AND type = 'arrival' "
                                "AND reference_id = ? AND to_ofd = 1",
                                u.BranchID, id);
      // Summed before the DELETE below removes the same rows.
      directDeposit = direct ? (*direct)[0].asDouble() : 0;
      tx.exec(r.ctx, "DELETE FROM cash_book WHERE branch_id = ? AND type = 'arrival' AND reference_id = ?", u.BranchID, id);
      tx.exec(r.ctx, "DELETE FROM stock_arrival_items WHERE arrival_id = ?", id);
      tx.exec(r.ctx, "DELETE FROM stock_arrivals WHERE id = ?", id);
    });

    // Returned cash is the direct till payments plus the cash supplier payments, with NaN amounts
    // skipped: 500 direct and 300 cash make one deposit of 800.
    double cash = directDeposit;
    for (const auto& pm : payments)
      if (textOf(pm, "method") == "cash") {
        const double a = num(member(pm, "amount"));
        if (!std::isnan(a)) cash += a;
      }
    if (cash > 0) moneyOp(p, r.ctx, u.BranchID, "in", "внесение", jsRound(cash));
    // Keeps the audit numbers defined when a total is missing or unparsable.
    auto numOr0 = [](const json::Value& v) {
      const double n = num(v);
      return std::isnan(n) ? 0.0 : n;
    };
    audit(p, r.ctx, "stock.arrival_cancel", "arrival", id, u,
          json::Value(json::Map{{"items", static_cast<std::int64_t>(items.size())},
                                {"total", numOr0(member(*arrival, "totalCost"))},
                                {"paid", numOr0(member(*arrival, "paidAmount"))}}));
    emit(p, u.BranchID, "stock:changed", json::Map{});
    writeJSON(w, 200, json::Map{{"success", true}, {"message", "Поступление отменено, остатки возвращены"},
                                {"data", json::Map{{"id", id}}}});
  } catch (const std::exception& e) {
    // Errors, including a failed transaction, are answered by failErr.
    failErr(p, w, e);
  }
}

}  // namespace catalog

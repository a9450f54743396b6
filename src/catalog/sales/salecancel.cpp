// Cancelling an open receipt: it is deleted with its lines and payments.
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/sales/saleguards.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/salewrite.h"
#include "platform/log.h"

namespace catalog {

// Deletes an open receipt that has not taken stock, with its payments and lines, in one
// transaction and frees its till session. Then it releases a split partner and writes an audit row
// if the receipt had lines or cash.
void saleCancel(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string saleId = r.pathValue("id");
  try {
    OpenSale os = openSale(p, r.ctx, saleId, u.BranchID);
    if (os.status) return bad(w, os.status, os.message);
    const json::Value& sale = *os.row;
    // A receipt that already took stock is a debt or a layaway brought to the till. Deleting it
    // would drop the goods and the prepayment it holds, so each case is refused with its own way
    // out.
    if (truthy(member(sale, "stockDeducted"))) {
      if (!member(sale, "debtAt").isNull())
        return bad(w, 400, "Это долг на кассе — верните его в долг («Вернуть в долг») или спишите долг");
      return bad(w, 400,
                 "Это отложка на кассе — верните её в отложку или отмените отложку (тогда товар и предоплата вернутся)");
    }
    std::int64_t lines = 0;
    double total = 0;
    json::Array cash;
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      auto agg = tx.queryRow(r.ctx,
                             "SELECT COUNT(*), COALESCE(SUM(total), 0) FROM sale_items WHERE sale_id = ? AND "
                             "status = 'active'",
                             saleId);
      lines = agg ? (*agg)[0].asInt() : 0;
      total = agg ? (*agg)[1].asDouble() : 0;
      // The row is locked and read again inside the transaction. If another request completed it
      // or took stock after openSale checked it, the cancel stops with 409 before anything is
      // deleted.
      auto now = tx.queryRow(r.ctx, "SELECT status, stock_deducted FROM sales WHERE id = ? FOR UPDATE", saleId);
      if (!now || (*now)[0].asText() != "open" || (*now)[1].asInt() != 0)
        throw HttpError(409, "Чек уже проведён или изменён — обновите кассу");
      // A card or QR payment was charged by a bank: deleting it would lose
      // the trace of money that the buyer must get back through the terminal.
      auto pays = tx.query(r.ctx,
                           "SELECT id, payment_type, amount, method_name, is_prepayment FROM sale_payments "
                           "WHERE sale_id = ? ORDER BY id",
                           saleId);
      for (const auto& pm : pays) {
        // A prepayment passes whatever its type, because it belongs to the debt or layaway. Only a
        // non-cash payment taken on this receipt blocks the cancel.
        if (pm[1].asText() != "cash" && pm[4].asInt() == 0)
          throw HttpError(409, "В чеке есть безналичная оплата — сначала уберите её (верните деньги клиенту через "
                               "терминал), потом отменяйте чек");
        // Cash payments are only collected here so the audit row can list them; all payments are
        // deleted just below either way.
        if (pm[1].asText() == "cash")
          cash.push_back(json::Map{{"id", pm[0].asText()}, {"amount", pm[2].asDouble()}});
      }
      tx.exec(r.ctx, "DELETE FROM sale_payments WHERE sale_id = ?", saleId);
      tx.exec(r.ctx, "DELETE FROM sale_items WHERE sale_id = ?", saleId);
      tx.exec(r.ctx, "DELETE FROM sales WHERE id = ?", saleId);
      const json::Value session = member(sale, "posSessionId");
      if (truthy(session) && session.isString())
        tx.exec(r.ctx, "UPDATE pos_sessions SET status = 'free' WHERE id = ?", session.asString());
    });
    // This runs after the commit and is best-effort: if releasing the split partner fails, the
    // error is logged and the cancel still answers success.
    if (const std::string group = textOf(sale, "splitGroupId"); !group.empty()) {
      try {
        p.db().exec(r.ctx, "UPDATE sales SET split_group_id = NULL WHERE split_group_id = ? AND id <> ?", group, saleId);
      } catch (const std::exception& e) {
        platform::logf("[ПРОДАЖА] пара разделения: {}", e.what());
      }
    }
    // An empty receipt with no cash leaves no audit row. With 2 active lines totalling 3000 and no
    // payments, the row records items 2 and total 3000.
    if (lines > 0 || !cash.empty()) {
      json::Map details{{"receiptNo", textOf(sale, "receiptNo")},
                        {"items", lines},
                        {"total", total},
                        {"openedAt", member(sale, "createdAt")}};
      if (!cash.empty()) details.set("cashPayments", std::move(cash));
      audit(p, r.ctx, "sale.cancel", "sale", saleId, u, json::Value(std::move(details)));
    }
    writeJSON(w, 200, json::Map{{"success", true}, {"message", "Чек отменён"}, {"data", nullptr}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

/*
 * Clears a shift at its close and sweeps leftover open receipts. closeShiftSessions splits the
 * shift's open receipts into blocking ones, which have lines or payments, and empty ones. Only
 * when none block and it is not a dry run does it delete the empty receipts and the shift's till
 * sessions in one transaction. busySalesMessage renders the blocking list, and dropOrphanSales
 * deletes unpaid, undeducted open receipts of closed shifts, rechecking its condition inside the
 * transaction.
 */
#include "catalog/dayclose/shiftclear.h"

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Joins at most limit items with commas; a limit equal to the size joins them all.
std::string joined(const std::vector<std::string>& v, size_t limit) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < limit; i++) {
    if (i) out += ", ";
    out += v[i];
  }
  return out;
}

}  // namespace

ShiftBusy closeShiftSessions(Products& p, const platform::Context& ctx, const std::string& shiftId, bool dryRun) {
  auto rows = rowsAsMaps(ctx, p.db(),
                         "SELECT s.id, s.receipt_no, (SELECT COUNT(*) FROM sale_items i WHERE i.sale_id = s.id) AS n_items, "
                         "(SELECT COUNT(*) FROM sale_payments sp WHERE sp.sale_id = s.id) AS n_pays FROM sales s "
                         "WHERE s.shift_id = ? AND s.status = 'open' ORDER BY s.id",
                         shiftId);
  ShiftBusy out;
  std::vector<std::string> empty;
  for (const auto& r : rows) {
    // Blocking receipt numbers come in id order, because the query sorts by id.
    if (asInt(member(r, "nItems")) > 0 || asInt(member(r, "nPays")) > 0) {
      out.blocking++;
      out.receipts.push_back(textOf(r, "receiptNo"));
    } else {
      empty.push_back(textOf(r, "id"));
    }
  }
  // A dry run only reports, and any blocking receipt stops the clearing entirely, including the
  // empty receipts.
  if (out.blocking > 0 || dryRun) return out;
  inTx(p, ctx, [&](sqlitedb::Tx& tx) {
    if (!empty.empty()) {
      sqlitedb::Args a(empty.begin(), empty.end());
      // Still open and still empty: a till may have used it meanwhile.
      tx.execv(ctx,
               "DELETE FROM sales WHERE id IN (" + marks(empty.size()) +
                   ") AND status = 'open' AND NOT EXISTS (SELECT 1 FROM sale_items i WHERE i.sale_id = sales.id) "
                   "AND NOT EXISTS (SELECT 1 FROM sale_payments sp WHERE sp.sale_id = sales.id)",
               a);
    }
    // The till sessions are deleted even when there were no empty receipts.
    tx.exec(ctx, "DELETE FROM pos_sessions WHERE shift_id = ?", shiftId);
  });
  return out;
}

std::string busySalesMessage(int count, const std::vector<std::string>& receipts) {
  return "Есть незавершённые чеки: " + std::to_string(count) + " (" + joined(receipts, 5) +
         ") — закройте или отмените их (отложку верните в отложку), потом закрывайте смену";
}

void dropOrphanSales(Products& p, const platform::Context& ctx) {
  // This one condition is shared, so the read, the recheck and both deletes all select the same
  // receipts.
  static const char* const kStill =
      "status = 'open' AND (stock_deducted = 0 OR stock_deducted IS NULL) AND NOT EXISTS (SELECT 1 FROM sale_payments "
      "sp WHERE sp.sale_id = sales.id)";
  json::Array rows;
  try {
    // A read failure is logged and the sweep skipped; at most 200 receipts go per call, so a
    // larger backlog takes several calls.
    rows = rowsAsMaps(ctx, p.db(),
                      std::string("SELECT id, receipt_no FROM sales WHERE ") + kStill +
                          " AND shift_id IN (SELECT id FROM shifts WHERE status = 'closed') ORDER BY id LIMIT 200");
  } catch (const std::exception& e) {
    platform::logf("[СМЕНА] чеки закрытых смен: {}", e.what());
    return;
  }
  if (rows.empty()) return;
  std::vector<std::string> ids, numbers;
  for (const auto& r : rows) ids.push_back(textOf(r, "id"));
  try {
    inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      sqlitedb::Args a(ids.begin(), ids.end());
      // A receipt paid or completed since it was read is kept, and only the
      // receipts still matching are named (the write lock is held from here).
      for (const auto& r : rowsAsMapsv(ctx, tx,
                                       "SELECT receipt_no FROM sales WHERE id IN (" + marks(ids.size()) + ") AND " +
                                           kStill + " ORDER BY id",
                                       a))
        numbers.push_back(textOf(r, "receiptNo"));
      // Lines are deleted first, while their receipts still match kStill; once the sales rows were
      // gone, this subquery would no longer find their items.
      tx.execv(ctx,
               "DELETE FROM sale_items WHERE sale_id IN (SELECT id FROM sales WHERE id IN (" + marks(ids.size()) +
                   ") AND " + kStill + ")",
               a);
      tx.execv(ctx, "DELETE FROM sales WHERE id IN (" + marks(ids.size()) + ") AND " + kStill, a);
    });
  } catch (const std::exception& e) {
    platform::logf("[СМЕНА] чеки закрытых смен не убраны: {}", e.what());
    return;
  }
  // The log line is written only when some receipt was actually removed.
  if (numbers.empty()) return;
  platform::logf("[СМЕНА] отменены незавершённые чеки закрытых смен (без оплат, товар не списан): {}",
                 joined(numbers, numbers.size()));
}

}  // namespace catalog

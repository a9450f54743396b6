// Return cancel: an unfiscalised return is undone (goods out again, its
// batch, cash-book and queue rows gone, the client's total back) and the
// statuses of the sale and its lines are worked out again.
#include <map>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/product/stockdoc.h"
#include "catalog/returns/returnswrite.h"

namespace catalog {

namespace {

const char* const kFiscalized =
    "Возврат фискализирован в ОФД — удалить нельзя. Оформите компенсирующую продажу тех же товаров.";

// Answers 409 with code fiscalized, listing each return item's productId and qty together with the
// sale id. It is used both before the transaction and when the re-read inside it finds the return
// fiscalised.
void answerFiscalized(net::ResponseWriter& w, const json::Array& items, const std::string& saleId) {
  json::Array list;
  for (const auto& it : items) list.push_back(json::Map{{"productId", member(it, "productId")}, {"qty", member(it, "qty")}});
  writeJSON(w, 409,
            json::Map{{"success", false},
                      {"code", "fiscalized"},
                      {"message", kFiscalized},
                      {"data", json::Map{{"fiscalized", true}, {"items", std::move(list)}, {"saleId", saleId}}}});
}

// Raised inside the transaction when the return went or was fiscalised
// after the first reading.
struct Gone {};
struct NowFiscal {};

}  // namespace

// Reads the return and its items outside the transaction and refuses fiscalised ones. A single
// inTx call then undoes the stock, batches, terminal links, cash-book, outbox and client total,
// deletes the return and recomputes statuses. The audit and event follow only after inTx returns
// without throwing.
void returnCancel(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  const auto& ctx = r.ctx;
  try {
    auto ret = one(ctx, p.db(),
                   "SELECT id, sale_id, branch_id, total_return, is_fiscalized FROM returns WHERE id = ? AND "
                   "branch_id = ? LIMIT 1",
                   id, u.BranchID);
    // The branch filter makes another branch's return answer 404, the same as a missing one.
    if (!ret) return bad(w, 404, "Возврат не найден");
    const std::string saleId = textOf(*ret, "saleId");
    const std::string retBranch = textOf(*ret, "branchId");
    const double total = num(member(*ret, "totalReturn"));
    const json::Array items =
        rowsAsMaps(ctx, p.db(), "SELECT * FROM return_items WHERE return_id = ? ORDER BY id", id);
    if (truthy(member(*ret, "isFiscalized"))) return answerFiscalized(w, items, saleId);
    // Taken before the transaction. When it is true, the stock documents are not reversed and the
    // resale check below is skipped.
    const bool untouched = stockUntouched(p, ctx, saleId, u.BranchID);
    try {
      inTx(p, ctx, [&](sqlitedb::Tx& tx) {
        // The return is read again under the write lock: a second cancel
        // finds it gone, and one fiscalised meanwhile is kept.
        auto now = tx.queryRow(ctx, "SELECT is_fiscalized FROM returns WHERE id = ? AND branch_id = ?", id, u.BranchID);
        if (!now) throw Gone{};
        if ((*now)[0].asInt() != 0) throw NowFiscal{};
        // Units put back by the return and sold again cannot leave twice.
        auto used = tx.queryRow(ctx,
                                "SELECT COUNT(*) FROM product_batches WHERE branch_id = ? AND arrival_id = ? AND "
                                "qty_remaining < qty_received",
                                retBranch, id);
        // A batch with qty_remaining below qty_received has been drawn on. For example, 5 received
        // and 3 left means 2 were sold again, so the cancel is refused.
        if (!untouched && used && (*used)[0].asInt() > 0)
          throw HttpError(409, "Товар из этого возврата уже продали снова — отмена невозможна");
        auto saleRow = tx.queryRow(ctx, "SELECT client_id, receipt_no FROM sales WHERE id = ? LIMIT 1", saleId);
        std::string receiptNo;
        if (saleRow) {
          receiptNo = (*saleRow)[1].isNull() ? std::string() : (*saleRow)[1].asText();
          const std::string client = (*saleRow)[0].isNull() ? std::string() : (*saleRow)[0].asText();
          // The return's total goes back onto the client's total_spent. A missing sale row or an
          // empty client skips this.
          if (!client.empty())
            tx.exec(ctx, "UPDATE clients SET total_spent = total_spent + ? WHERE id = ?", total, client);
        }
        // Each returned qty leaves stock again as a negative movement of kind return_cancel,
        // tagged with the return id and the sale's receipt number.
        if (!untouched)
          for (const auto& it : items)
            changeStockDoc(ctx, tx, textOf(it, "productId"), -asInt(member(it, "qty")), "return_cancel", id,
                           receiptNo, u.ID);
        tx.exec(ctx, "DELETE FROM product_batches WHERE branch_id = ? AND arrival_id = ?", retBranch, id);
        // Terminal refunds are kept but unlinked. planTerminalRefunds then treats them as already
        // sent and subtracts them from a later refund of the same payment.
        tx.exec(ctx, "UPDATE terminal_refunds SET return_id = NULL WHERE return_id = ?", id);
        tx.exec(ctx, "DELETE FROM cash_book WHERE reference_id = ?", id);
        tx.exec(ctx, "DELETE FROM sync_outbox WHERE record_id = ?", id);
        // The delete has to come before the recount, whose join through returns then leaves out
        // this return's items, so only the remaining returns shape the statuses.
        tx.exec(ctx, "DELETE FROM returns WHERE id = ?", id);
        std::map<std::string, std::int64_t> back;
        for (const auto& row : tx.query(ctx,
                                        "SELECT ri.sale_item_id, ri.qty FROM return_items ri JOIN returns rt ON rt.id = "
                                        "ri.return_id WHERE rt.sale_id = ?",
                                        saleId))
          back[row[0].asText()] += row[1].asInt();
        bool all = true, any = false;
        // A line becomes returned once the remaining returns cover its qty. The sale becomes
        // returned when every line is, partial_returned when any qty is back, else completed. For
        // example, lines of 2 and 3 with 2 and 1 back give returned and active, so
        // partial_returned.
        for (const auto& line : tx.query(ctx, "SELECT id, qty FROM sale_items WHERE sale_id = ? ORDER BY id", saleId)) {
          const std::int64_t returned = back.count(line[0].asText()) ? back[line[0].asText()] : 0;
          const bool full = returned >= line[1].asInt();
          tx.exec(ctx, "UPDATE sale_items SET status = ? WHERE id = ?", full ? "returned" : "active", line[0].asText());
          all = all && full;
          any = any || returned > 0;
        }
        tx.exec(ctx, "UPDATE sales SET status = ? WHERE id = ?",
                all ? "returned" : (any ? "partial_returned" : "completed"), saleId);
      });
    } catch (const Gone&) {
      return bad(w, 404, "Возврат не найден");
    } catch (const NowFiscal&) {
      return answerFiscalized(w, items, saleId);
    }
    audit(p, ctx, "return.cancel", "return", id, u, json::Value(json::Map{{"total", total}}));
    emit(p, u.BranchID, "return:cancelled", json::Map{{"id", id}, {"saleId", saleId}});
    writeJSON(w, 200,
              json::Map{{"success", true},
                        {"message", "Возврат отменён, остаток восстановлен"},
                        {"data", json::Map{{"saleId", saleId}}}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

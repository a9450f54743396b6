// Debt shrink: goods of a parked debt that never reached the buyer leave the
// receipt and come back into stock; the debt goes down with the total.
#include <cmath>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/stockops.h"
#include "catalog/debts/debtcommon.h"
#include "catalog/debts/debtlayaway.h"
#include "catalog/sales/salepay.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/saleview.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

// One validated line reduction, collected before the transaction and checked again inside it.
struct Cut {
  std::string id;
  std::string productID;
  std::int64_t qty = 0;
};

// Thrown out of the transaction lambda when payments would exceed the reduced total, and caught
// around inTx to answer 400.
struct Overpaid {};

const char* const kTooMuch = "Снять больше, чем в чеке, нельзя: «";

}  // namespace

void debtShrink(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  const auto& ctx = r.ctx;
  withBody(p, w, r, [&](const Body& b) {
    auto saleRow = saleInBranch(p, ctx, id, u.BranchID);
    if (!saleRow) return bad(w, 404, "Чек не найден");
    const json::Value& sale = *saleRow;
    // Only an active, not written-off debt can shrink, and never one that already reached fiscal
    // registration.
    if (textOf(sale, "status") != "debt" || !member(sale, "debtWriteOffAt").isNull())
      return bad(w, 400, "Это не действующий долг — для оплаченного чека оформите возврат");
    if (truthy(member(sale, "isFiscalized")) || truthy(member(sale, "ofdTicketId")) ||
        truthy(member(sale, "webkassaCheckNo")))
      return bad(w, 400, "Чек уже в ОФД — оформите возврат");
    const json::Value& items = b.obj["items"];
    // The request must name between 1 and 500 lines.
    if (!items.isArray() || items.asArray().empty() || items.asArray().size() > 500)
      return bad(w, 400, "Укажите, что не дошло");
    std::vector<Cut> cuts;
    std::set<std::string> named;
    for (const auto& it : items.asArray()) {
      const json::Value& sid = it["saleItemId"];
      const json::Value& q = it["qty"];
      // qty must be a JSON double that is positive, whole and finite.
      if (!it.isAnyObject() || !sid.isString() || sid.asString().empty() || !q.isDouble() || !(q.asDouble() > 0) ||
          std::floor(q.asDouble()) != q.asDouble() || !std::isfinite(q.asDouble()))
        return bad(w, 400, "Количество — целое больше нуля");
      // One line once per request, so the stock that comes back always
      // matches what the line loses.
      if (!named.insert(sid.asString()).second) return bad(w, 400, "Позиция указана дважды — объедините количество");
      // The line must belong to this sale and still be active.
      auto line = one(ctx, p.db(), "SELECT * FROM sale_items WHERE id = ? AND sale_id = ?", sid.asString(), id);
      if (!line || textOf(*line, "status") == "returned") return bad(w, 400, "Позиция не найдена в чеке");
      if (!member(*line, "kitUnitQty").isNull() || truthy(member(*line, "weightGrams")))
        return bad(w, 400, "Набор и весовой товар так не снимаются — верните долг на кассу и поправьте чек");
      const double want = q.asDouble();
      // The pre-check compares with the line's current quantity; the transaction checks again.
      if (static_cast<double>(asInt(member(*line, "qty"))) < want)
        return bad(w, 400, std::string(kTooMuch) + textOf(*line, "productId") + "»");
      cuts.push_back(Cut{sid.asString(), textOf(*line, "productId"), static_cast<std::int64_t>(want)});
    }
    const json::Value commentV = b.obj["comment"];
    try {
      inTx(p, ctx, [&](sqlitedb::Tx& tx) {
        for (const auto& c : cuts) {
          // The line is read again under the write lock: two shrinks at once
          // cannot take more than it holds.
          auto line = one(ctx, tx, "SELECT * FROM sale_items WHERE id = ? AND sale_id = ?", c.id, id);
          if (!line || textOf(*line, "status") == "returned")
            throw HttpError(409, "Позиция уже снята — обновите экран");
          const std::int64_t have = asInt(member(*line, "qty"));
          if (have < c.qty) throw HttpError(409, std::string(kTooMuch) + c.productID + "»");
          const std::int64_t left = have - c.qty;
          // A partial cut keeps the line with the smaller quantity and a total recomputed by
          // lineTotal from the actual price and discount. A full cut marks the line returned and
          // keeps its quantity.
          if (left > 0) {
            tx.exec(ctx, "UPDATE sale_items SET qty = ?, total = ? WHERE id = ?", left,
                    lineTotal(num(member(*line, "priceOutActual")), static_cast<double>(left),
                              num(member(*line, "discountActual"))),
                    c.id);
          } else {
            tx.exec(ctx, "UPDATE sale_items SET status = 'returned' WHERE id = ?", c.id);
          }
          // The removed quantity goes back to stock, and a batch for it is recorded at the line's
          // costIn.
          changeStockReason(ctx, tx, c.productID, c.qty, "sale_cancel", id, u.ID);
          tx.exec(ctx,
                  "INSERT INTO product_batches (id, branch_id, product_id, qty_received, qty_remaining, price_in, "
                  "received_at) VALUES (?, ?, ?, ?, ?, ?, '1970-01-01 00:00:00.000')",
                  mysqldb::NewID(), u.BranchID, c.productID, c.qty, c.qty, num(member(*line, "costIn")));
        }
        // After the recalculation, the new total_net is compared with all payments of the sale.
        // With a total cut from 10000 to 7000 and 8000 already paid, Overpaid is thrown.
        recalcIn(ctx, dbtx(tx), id);
        auto sums = tx.queryRow(ctx,
                                "SELECT s.total_net, (SELECT COALESCE(SUM(amount), 0) FROM sale_payments WHERE sale_id = "
                                "s.id) FROM sales s WHERE s.id = ?",
                                id);
        if (sums && (*sums)[1].asDouble() > (*sums)[0].asDouble() + 0.009) throw Overpaid{};
        std::string note = "Недовоз снят с долга";
        // A non-empty trimmed comment is added to the fixed note.
        if (commentV.isString()) {
          const std::string t = jsTrim(commentV.asString());
          if (!t.empty()) note += ": " + t;
        }
        auto cur = tx.queryRow(ctx, "SELECT comment FROM sales WHERE id = ?", id);
        const std::string stored = cur && !(*cur)[0].isNull() ? (*cur)[0].asText() : std::string();
        tx.exec(ctx, "UPDATE sales SET comment = ?, edited_at = UTC_TIMESTAMP(3), edited_by_name = ? WHERE id = ?",
                stored.empty() ? note : stored + " · " + note, u.Name, id);
        queueSnapshot(ctx, dbtx(tx), u.BranchID, id, textOf(sale, "receiptNo"));
      });
    } catch (const Overpaid&) {
      return bad(w, 400,
                 "По долгу уже внесли больше, чем останется после снятия — сначала верните клиенту лишнее");
    }
    // Events and the answer follow only after a successful transaction; an HttpError from inside
    // it is not caught here.
    emit(p, u.BranchID, "debt:changed", json::Map{{"id", id}});
    emit(p, u.BranchID, "stock:changed", json::Map{{"saleId", id}});
    answer(w, "Недовоз снят: товар на складе, долг уменьшен", saleView(p, ctx, id, u.BranchID));
  });
}

}  // namespace catalog

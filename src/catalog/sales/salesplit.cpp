// Moving lines of an open receipt to a second open receipt of the same
// till: a new one or one the till names. Both then share a split group.
#include <chrono>
#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/rowmaps.h"
#include "catalog/sales/saleedit.h"
#include "catalog/sales/saleguards.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/saleview.h"
#include "catalog/sales/salewrite.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

namespace {

// One requested transfer: either a named line id, or anyItem, which takes the first active source
// line by id. qty is a whole number of at least 1.
struct Move {
  std::string itemID;
  bool anyItem = false;
  double qty = 1;
};

}  // namespace

// Moves quantities from one open, unpaid receipt to another receipt of the same till. The target
// is either named or created inside the same transaction. Order: parse and check the body, check
// the source, refuse kit lines, check the target, then one transaction sets the split group and
// moves line by line. After the commit it dissolves an emptied pair, recounts both receipts, emits
// a session update and replies with both views. Malformed input goes to toLegacy.
void saleTransferItems(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value items = b.obj["items"];
  if (!items.isArray() || items.asArray().empty()) return bad(w, 400, "Нет позиций для переноса");
  const json::Value toV = b.obj["toSaleId"];
  if (truthy(toV) && !toV.isString()) return toLegacy(p, w, r, b.raw);
  // A falsy toSaleId means a new target receipt is created.
  const std::string toSaleId = truthy(toV) ? toV.asString() : "";
  std::vector<Move> moves;
  for (const auto& e : items.asArray()) {
    if (!e.isAnyObject()) return toLegacy(p, w, r, b.raw);
    Move m;
    const json::Value* id = e.get("saleItemId");
    // A missing saleItemId means "any line"; one present but not a string goes to toLegacy.
    if (id && !id->isString()) return toLegacy(p, w, r, b.raw);
    m.anyItem = !id;
    m.itemID = id ? id->asString() : "";
    auto [q, okQ] = numOr0(e["qty"]);
    if (!okQ) return toLegacy(p, w, r, b.raw);
    // A missing or 0 qty means 1, and anything below 1 is raised to 1: −3 becomes 1 and 0.5
    // becomes 1. A value of 2.5 is refused as not whole.
    if (q == 0) q = 1;
    q = std::max(1.0, q);
    // 2147483648 is 2^31, so quantities that would not fit a 32-bit signed integer are refused.
    if (q >= 2147483648.0)
      return bad(w, 400, "Количество слишком большое — проверьте, не отсканирован ли штрихкод в поле количества");
    if (q != std::trunc(q)) return bad(w, 400, "Количество — целое число");
    m.qty = q;
    moves.push_back(std::move(m));
  }
  const std::string saleId = r.pathValue("id");
  try {
    auto source = one(r.ctx, p.db(), "SELECT * FROM sales WHERE id = ? AND branch_id = ?", saleId, u.BranchID);
    if (!source) return bad(w, 404, "Чек не найден");
    if (textOf(*source, "status") != "open") return bad(w, 400, "Переносить можно только из открытого чека");
    if (auto lock = compositionLocked(*source); !lock.empty()) return bad(w, 400, lock);
    if (paidAmount(p, r.ctx, saleId) > 0) return bad(w, 400, "В чеке уже есть оплата — перенос позиций недоступен");
    {
      // args holds the source id followed by each named line id, so args.size() − 1 is the number
      // of IN placeholders.
      sqlitedb::Args args{sqlitedb::Arg(saleId)};
      for (const auto& m : moves)
        if (!m.itemID.empty()) args.emplace_back(m.itemID);
      if (args.size() > 1) {
        auto kit = p.db().queryRowv(r.ctx,
                                    "SELECT kit_name FROM sale_items WHERE sale_id = ? AND id IN (" +
                                        marks(args.size() - 1) + ") AND kit_group_id IS NOT NULL ORDER BY id LIMIT 1",
                                    args);
        // One named line in a kit group refuses the whole transfer. The kit of the lowest such
        // line id is named in the message.
        if (kit)
          return bad(w, 400,
                     "Набор «" + ((*kit)[0].isText() ? (*kit)[0].str() : std::string()) +
                         "» в другой чек не переносится — уберите его и добавьте во втором чеке");
      }
    }
    std::optional<json::Value> target;
    if (!toSaleId.empty()) {
      target = one(r.ctx, p.db(), "SELECT * FROM sales WHERE id = ? AND branch_id = ?", toSaleId, u.BranchID);
      if (!target) return bad(w, 404, "Второй чек не найден");
      if (textOf(*target, "status") != "open") return bad(w, 400, "Второй чек уже закрыт");
      // Both receipts must share posSessionId, that is, the same till session.
      if (textOf(*target, "posSessionId") != textOf(*source, "posSessionId"))
        return bad(w, 400, "Второй чек на другой кассе");
      if (auto lock = compositionLocked(*target); !lock.empty()) return bad(w, 400, lock);
      if (paidAmount(p, r.ctx, toSaleId) > 0)
        return bad(w, 400, "Во втором чеке уже есть оплата — перенос недоступен");
    }
    const double sourcePct = numOr0(member(*source, "discountPercent")).first;
    const json::Value srcGroup = member(*source, "splitGroupId");
    std::string group, targetId = toSaleId;
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      if (target) {
        const json::Value tg = member(*target, "splitGroupId");
        // The source's split group wins, then the target's, else a new id. Both rows are written,
        // so a target from another group joins the source's group.
        group = truthy(srcGroup) ? str(srcGroup) : truthy(tg) ? str(tg) : mysqldb::NewID();
        tx.exec(r.ctx, "UPDATE sales SET split_group_id = ? WHERE id = ?", group, saleId);
        tx.exec(r.ctx, "UPDATE sales SET split_group_id = ? WHERE id = ?", group, toSaleId);
      } else {
        // A new target copies shift, till session and cashbox from the source. It takes a receipt
        // number drawn inside this transaction with the branch prefix, or an empty prefix when the
        // branch has none as text.
        group = truthy(srcGroup) ? str(srcGroup) : mysqldb::NewID();
        std::string prefix;
        if (auto br = tx.queryRow(r.ctx, "SELECT prefix FROM branches WHERE id = ?", u.BranchID);
            br && (*br)[0].isText())
          prefix = (*br)[0].str();
        const std::string no = nextReceiptNoTx(r.ctx, tx, u.BranchID, prefix, std::chrono::system_clock::now());
        targetId = mysqldb::NewID();
        const json::Value cashbox = member(*source, "cashboxId");
        auto textArg = [](const json::Value& v) {
          // NULL stays SQL NULL; non-string values are stored as their JS string form.
          return v.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(v.isString() ? v.asString() : jsString(v));
        };
        tx.exec(r.ctx,
                "INSERT INTO sales (id, branch_id, shift_id, pos_session_id, cashbox_id, user_id, receipt_no, status, "
                "split_group_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'open', ?, UTC_TIMESTAMP(3))",
                targetId, u.BranchID, textArg(member(*source, "shiftId")), textArg(member(*source, "posSessionId")),
                truthy(cashbox) ? textArg(cashbox) : sqlitedb::Arg(), u.ID, no, group);
        // The source is written only when it had no group, since otherwise it already holds this
        // one.
        if (!truthy(srcGroup)) tx.exec(r.ctx, "UPDATE sales SET split_group_id = ? WHERE id = ?", group, saleId);
      }
      for (const auto& m : moves) {
        // An anyItem move reselects the first active line each time. Once a line is used up by an
        // earlier move, the next anyItem move takes the following line. A missing or inactive line
        // is skipped without error.
        std::optional<json::Value> line =
            m.anyItem ? one(r.ctx, tx, "SELECT * FROM sale_items WHERE sale_id = ? AND status = 'active' ORDER BY id LIMIT 1",
                            saleId)
                      : one(r.ctx, tx, "SELECT * FROM sale_items WHERE id = ? AND sale_id = ? AND status = 'active'",
                            m.itemID, saleId);
        if (!line) continue;
        const std::int64_t have = asInt(member(*line, "qty"));
        // Q is capped at the line's quantity. Asking 5 of a line holding 3 moves 3 and deletes the
        // source line.
        const std::int64_t Q = std::min(static_cast<std::int64_t>(m.qty), have);
        if (Q <= 0) continue;
        const double own = num(member(*line, "discountActual")), base = num(member(*line, "discountBase"));
        // When the line's discount equals a positive receipt discount, it is taken to come from
        // the receipt, and the line's own base goes over instead. Example: receipt 10%, base 5%,
        // actual 10% moves as 5%. Actual 15% moves as 15%.
        const double D = sourcePct > 0 && sourcePct == own ? base : own;
        const double P = num(member(*line, "priceOutActual"));
        const std::string lineId = textOf(*line, "id");
        if (Q >= have) {
          tx.exec(r.ctx, "DELETE FROM sale_items WHERE id = ?", lineId);
        } else {
          // The units left behind keep the source line's own discount in their total.
          tx.exec(r.ctx, "UPDATE sale_items SET qty = ?, total = ? WHERE id = ?", have - Q,
                  lineTotal(P, static_cast<double>(have - Q), own), lineId);
        }
        const json::Value mark = member(*line, "mark");
        // Unmarked units merge into the first target line with the same product, price and
        // discount. Marked lines never merge.
        if (!truthy(mark)) {
          auto into = tx.queryRow(r.ctx,
                                  "SELECT id, qty, price_out_actual, discount_actual FROM sale_items WHERE sale_id = ? "
                                  "AND product_id = ? AND status = 'active' AND mark IS NULL AND price_out_actual = ? "
                                  "AND discount_actual = ? ORDER BY id LIMIT 1",
                                  targetId, textOf(*line, "productId"), P, D);
          if (into) {
            const std::int64_t q = (*into)[1].asInt() + Q;
            tx.exec(r.ctx, "UPDATE sale_items SET qty = ?, total = ? WHERE id = ?", q,
                    lineTotal((*into)[2].asDouble(), static_cast<double>(q), (*into)[3].asDouble()),
                    (*into)[0].asText());
            continue;
          }
        }
        // A line carrying a mark is inserted with quantity 1.
        const std::int64_t q = truthy(mark) ? 1 : Q;
        tx.exec(r.ctx,
                "INSERT INTO sale_items (id, sale_id, product_id, qty, price_out_base, price_out_actual, discount_base, "
                "discount_actual, price_changed, discount_changed, total, mark, sold_out_of_stock, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
                mysqldb::NewID(), targetId, textOf(*line, "productId"), q, num(member(*line, "priceOutBase")), P, base,
                D, truthy(member(*line, "priceChanged")), D != base, lineTotal(P, static_cast<double>(q), D),
                mark.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(mark.isString() ? mark.asString() : jsString(mark)),
                truthy(member(*line, "soldOutOfStock")));
      }
    });
    auto active = [&](const std::string& id) {
      auto n = p.db().queryRow(r.ctx, "SELECT COUNT(*) FROM sale_items WHERE sale_id = ? AND status = 'active'", id);
      return n ? (*n)[0].asInt() : 0;
    };
    // After the commit, if either receipt has no active lines left, the split group is cleared
    // from every receipt sharing it. A failure here is only logged, since the transfer is already
    // committed.
    if (active(saleId) == 0 || active(targetId) == 0) {
      try {
        p.db().exec(r.ctx, "UPDATE sales SET split_group_id = NULL WHERE split_group_id = ?", group);
      } catch (const std::exception& e) {
        platform::logf("[ПРОДАЖА] пара разделения: {}", e.what());
      }
    }
    // Both receipts are recounted after the transaction.
    recalcIn(r.ctx, dbtx(p.db()), saleId);
    recalcIn(r.ctx, dbtx(p.db()), targetId);
    emit(p, u.BranchID, "pos:session_updated", json::Map{{"id", member(*source, "posSessionId")}});
    auto src = fullSale(p, r.ctx, saleId, u.BranchID);
    auto dst = fullSale(p, r.ctx, targetId, u.BranchID);
    writeJSON(w, 200,
              json::Map{{"success", true},
                        {"message", "Позиции перенесены"},
                        {"data", json::Map{{"source", src ? std::move(*src) : json::Value()},
                                           {"target", dst ? std::move(*dst) : json::Value()}}}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

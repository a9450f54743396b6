// Marketplace returns: the arrival of returned goods, the settling of an
// order that came back, and the return of its sale.
#include <map>

#include "catalog/cloudsync/outbox.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/fiscal/fiscalqueue.h"
#include "catalog/product/stockdoc.h"
#include "catalog/varad/varadactions.h"
#include "catalog/varad/varadorders.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Only a JSON boolean true counts here; a truthy string or number such as "yes" or 1 is read as
// false.
bool isTrue(const json::Value* v) { return v && v->isBool() && v->asBool(); }

// ", varad_status = ?, varad_state = ?" for the keys the patch holds.
void patchSets(const json::Map* patch, std::string& sql, std::vector<sqlitedb::Arg>& args) {
  // A null patch, as passed from varadReturnArrived, adds nothing. Otherwise the keys go in the
  // fixed order varadStatus then varadState, so the placeholders match the args appended here. The
  // caller must append its later args after this call.
  if (!patch) return;
  for (const char* k : {"varadStatus", "varadState"}) {
    const json::Value* v = patch->get(k);
    if (!v) continue;
    sql += ", " + snake(k) + " = ?";
    // A JSON null in the patch clears the column to SQL NULL. Any other value is stored as its
    // string form.
    if (v->isNull())
      args.emplace_back();
    else
      args.emplace_back(jsAnyString(*v));
  }
}

// One sale line that still has units to give back. left is qty minus the units returned earlier.
// unit is the line total over qty, rounded to cents. amount is unit times left.
struct SaleLine {
  std::string id, productId;
  int64_t qty = 0, left = 0;
  double unit = 0, amount = 0, cost = 0;
};

}  // namespace

// The sale is read outside the transaction. Then, under the sale's row lock, the function writes
// the return, its items and one payment, and puts stock back. After commit it queues the fiscal
// and cloud records.
json::Value createVaradReturn(Products& p, const platform::Context& ctx, const std::string& branch, const KOrder& o) {
  const std::string saleId = jsAnyString(member(o.row, "saleId"));
  auto sale = one(ctx, p.db(), "SELECT * FROM sales WHERE id = ? AND branch_id = ? LIMIT 1", saleId, branch);
  if (!sale) throw KErr(409, "Продажа по заказу не найдена");
  const std::string receiptNo = textOf(*sale, "receiptNo");
  const std::string ext = rowText(o.row, "externalOrderId");
  // completeOrderToSale sets stockUntouched when the sale was made without held stock. Such a
  // return must not add units back to the warehouse.
  const bool untouched = isTrue(o.payload.get("stockUntouched"));
  const std::string returnId = mysqldb::NewID();
  std::optional<std::string> earlier;
  double total = 0;
  bool made = false;
  inTx(p, ctx, [&](sqlitedb::Tx& tx) {
    tx.exec(ctx, "SELECT id FROM sales WHERE id = ? FOR UPDATE", saleId);
    // What is left of each line is summed under the sale's lock: a return
    // made at the till before takes only its own units.
    auto lines = rowsAsMaps(ctx, tx,
                            "SELECT si.*, p.price_in p_price_in FROM sale_items si LEFT JOIN products p ON p.id = "
                            "si.product_id WHERE si.sale_id = ? ORDER BY si.id",
                            saleId);
    std::map<std::string, int64_t> returned;
    for (const auto& r : tx.query(ctx,
                                  "SELECT r.id, ri.sale_item_id, ri.qty FROM returns r LEFT JOIN return_items ri ON "
                                  "ri.return_id = r.id WHERE r.sale_id = ? ORDER BY r.id, ri.id",
                                  saleId)) {
      // earlier ends up as the first return id in id order. A return with no items still counts,
      // because the LEFT JOIN yields a row with a null sale_item_id, which is skipped only for the
      // sums.
      if (!earlier) earlier = r[0].asText();
      if (!r[1].isNull()) returned[r[1].asText()] += r[2].asInt();
    }
    std::vector<SaleLine> out;
    for (const auto& l : lines) {
      SaleLine s{textOf(l, "id"), textOf(l, "productId"), asInt(member(l, "qty"))};
      // For example, qty 3 with 1 returned before and a line total of 3000 gives left 2, unit 1000
      // and amount 2000.
      s.left = s.qty - returned[s.id];
      // Lines already fully returned are skipped. A qty of 0 or less is skipped too, which also
      // keeps the division below from being by zero.
      if (s.left <= 0 || s.qty <= 0) continue;
      s.unit = round2(num(member(l, "total")) / static_cast<double>(s.qty));
      s.amount = round2(s.unit * static_cast<double>(s.left));
      total = round2(total + s.amount);
      const json::Value c = member(l, "costIn");
      // The cost of the line is its own cost_in; when that is null, the product's current price_in
      // is used.
      s.cost = c.isNull() ? num(member(l, "pPriceIn")) : num(c);
      out.push_back(std::move(s));
    }
    // Leaving the lambda without writes keeps made false, and the caller answers "already" with
    // the earlier return.
    if (out.empty()) return;
    tx.exec(ctx,
            "INSERT INTO returns (id, sale_id, branch_id, user_id, reason, comment, total_return, is_fiscalized, "
            "created_at) VALUES (?, ?, ?, ?, 'other', ?, ?, 0, UTC_TIMESTAMP(3))",
            returnId, saleId, branch, member(*sale, "userId").isNull() ? sqlitedb::Arg() : sqlitedb::Arg(textOf(*sale, "userId")),
            "Возврат заказа Varad № " + ext + " — деньги покупателю вернул Varad", decimalArg(total));
    for (const auto& s : out)
      tx.exec(ctx,
              "INSERT INTO return_items (id, return_id, sale_item_id, product_id, qty, price, total) VALUES (?, ?, ?, ?, ?, "
              "?, ?)",
              mysqldb::NewID(), returnId, s.id, nullable(s.productId), s.left, decimalArg(s.unit), decimalArg(s.amount));
    // The refund goes against the sale's first payment. With no payment row, the payment id is
    // null and the type falls back to varad_qr.
    auto pay = tx.queryRow(ctx, "SELECT id, payment_type FROM sale_payments WHERE sale_id = ? ORDER BY id LIMIT 1", saleId);
    tx.exec(ctx,
            "INSERT INTO return_payments (id, return_id, sale_payment_id, payment_type, amount, created_at) VALUES (?, ?, "
            "?, ?, ?, UTC_TIMESTAMP(3))",
            mysqldb::NewID(), returnId, pay ? sqlitedb::Arg((*pay)[0].asText()) : sqlitedb::Arg(),
            pay && !(*pay)[1].isNull() ? (*pay)[1].asText() : std::string("varad_qr"), decimalArg(total));
    for (const auto& s : out) {
      if (!untouched && !s.productId.empty()) {
        // The restock gets a stock document and a new batch holding the returned units at the
        // line's cost.
        changeStockDoc(ctx, tx, s.productId, s.left, "return", returnId, receiptNo, "");
        tx.exec(ctx,
                "INSERT INTO product_batches (id, branch_id, product_id, arrival_id, qty_received, qty_remaining, price_in, "
                "received_at) VALUES (?, ?, ?, ?, ?, ?, ?, '1970-01-01 00:00:00.000')",
                mysqldb::NewID(), branch, s.productId, returnId, s.left, s.left, decimalArg(s.cost));
      }
      tx.exec(ctx, "UPDATE sale_items SET status = 'returned' WHERE id = ?", s.id);
    }
    tx.exec(ctx, "UPDATE sales SET status = 'returned' WHERE id = ?", saleId);
    made = true;
  });
  if (!made) return json::Map{{"returnId", earlier ? json::Value(*earlier) : json::Value()}, {"already", true}};
  const json::Value fisc = member(*sale, "isFiscalized");
  // A return receipt is queued only for a sale that was fiscalized and has a check number. A
  // queueing failure is swallowed, and the return stays written.
  if (fisc.isBool() && fisc.asBool() && truthy(member(*sale, "webkassaCheckNo"))) {
    try {
      outboxFiscal(p, ctx, dbtx(p.db()), branch, "webkassa_return", returnId, json::Map{{"returnId", returnId}});
    } catch (const std::exception&) {
    }
  }
  outboxCloud(ctx, dbtx(p.db()), branch, "return", returnId, "create",
              json::Map{{"returnId", returnId}, {"saleId", saleId}});
  outboxCloud(ctx, dbtx(p.db()), branch, "sale", saleId, "update", json::Map{{"receiptNo", receiptNo}});
  wakeSync(p, "возврат Varad");
  emit(p, branch, "return:created", json::Map{{"id", returnId}, {"saleId", saleId}, {"total", total}});
  return json::Map{{"returnId", returnId}, {"totalReturn", total}, {"receiptNo", receiptNo}};
}

// Two paths. An order with a sale gets its sale returned and becomes 'returned'. In that path
// createVaradReturn commits on its own before the order row is updated. An order without a sale
// releases its held stock and clears reservations in one transaction.
json::Value settleReturnView(Products& p, const platform::Context& ctx, const std::string& branch, const KOrder& o,
                             const json::Value& payload, const json::Map* patch) {
  const std::string id = rowText(o.row, "id");
  if (truthy(member(o.row, "saleId"))) {
    json::Value r = createVaradReturn(p, ctx, branch, o);
    // returnAwaiting is cleared so the order no longer counts as waiting for goods, and the new
    // returnId is recorded in the payload.
    json::Value pl = withKey(payload, "returnAwaiting", false);
    pl = withKey(std::move(pl), "returnId", member(r, "returnId"));
    std::string sql = "UPDATE channel_orders SET local_status = 'returned'";
    std::vector<sqlitedb::Arg> args;
    patchSets(patch, sql, args);
    sql += ", payload = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?";
    args.emplace_back(jsonArg(pl));
    args.emplace_back(id);
    p.db().execv(ctx, sql, args);
    return orderOut(p, ctx, dbtx(p.db()), id);
  }
  const json::Value* st = patch ? patch->get("varadStatus") : nullptr;
  // Without a sale, the order becomes 'returned' only when the patch carries varadStatus
  // "RETURNED". A null patch, as passed from varadReturnArrived, always gives 'canceled'.
  const std::string local = st && st->isString() && st->asString() == "RETURNED" ? "returned" : "canceled";
  inTx(p, ctx, [&](sqlitedb::Tx& tx) {
    releaseReservation(ctx, tx, o);
    std::string sql = "UPDATE channel_orders SET local_status = ?, reservations = NULL";
    std::vector<sqlitedb::Arg> args{sqlitedb::Arg(local)};
    patchSets(patch, sql, args);
    sql += ", payload = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?";
    args.emplace_back(jsonArg(withKey(payload, "returnAwaiting", false)));
    args.emplace_back(id);
    tx.execv(ctx, sql, args);
  });
  return orderOut(p, ctx, dbtx(p.db()), id);
}

// Entry point for the cloud pull; it passes the marketplace's fresh columns as the patch and drops
// the view.
void settleReturn(Products& p, const platform::Context& ctx, const std::string& branch, const KOrder& o,
                  const json::Value& payload, const json::Map& patch) {
  settleReturnView(p, ctx, branch, o, payload, &patch);
}

// The order must be waiting for its goods. The marketplace is told ARRIVED_BACKWARD, and then the
// order is settled.
void varadReturnArrived(Products& p, net::ResponseWriter& w, net::Request& r, const VaradBody& b, const User& u) {
  const std::string id = r.pathValue("id");
  KOrder o;
  try {
    o = orderOrFail(p, r.ctx, id, u.BranchID);
    const json::Value* awaiting = o.payload.get("returnAwaiting");
    const std::string s = rowText(o.row, "varadStatus");
    // An explicit returnAwaiting member decides on its own. For example, {"returnAwaiting": false}
    // refuses even while the status is CANCELLING. Only when the member is absent do the two
    // statuses count.
    const bool waits = awaiting ? isTrue(awaiting) : s == "CANCELLING" || s == "VARAD_DELIVERY_RETURN_REQUESTED";
    if (!waits) throw KErr(409, "Заказ не ждёт возврата товара");
  } catch (const std::exception& e) {
    return varadFail(p, w, r, b.raw, e, 502);
  }
  const json::Value body = json::Map{{"status", "ARRIVED_BACKWARD"}};
  json::Value payload = o.payload;
  try {
    pushVaradStatus(p, r.ctx, u.BranchID, o, body);
  } catch (const std::exception& e) {
    // A refusal (status 1..499) fails the action. Any other push failure is queued in the payload
    // as pendingPush, and the goods are still accepted.
    if (pushRefused(e)) return varadFail(p, w, r, b.raw, e, 502);
    payload = queuedPush(o, body, e.what());
  }
  json::Value view;
  try {
    view = settleReturnView(p, r.ctx, u.BranchID, o, withKey(payload, "returnAwaiting", false), nullptr);
  } catch (const std::exception& e) {
    return varadFail(p, w, r, b.raw, e, 502);
  }
  audit(p, r.ctx, "varad_order.return_arrived", "", rowText(o.row, "externalOrderId"), u);
  // The answer's message follows the path settleReturnView took: a returned sale or stock put
  // back.
  const bool returned = textOf(view, "localStatus") == "returned";
  ok(w, 200, std::move(view),
     returned ? "Товар принят: возврат оформлен, чек возврата уйдёт в ОФД" : "Товар принят и возвращён на склад");
}

}  // namespace catalog

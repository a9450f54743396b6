// The compensating receipt: a new open receipt whose lines copy the lines
// of an earlier return, so the returned goods can be sold again.
#include <chrono>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/rowmaps.h"
#include "catalog/sales/saleextra.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/salewrite.h"
#include "mysqldb/ids.h"

namespace catalog {

namespace {

// The refusal while the branch already has a compensating receipt of the
// return.
struct Exists {
  // The earlier compensating receipt's id, number and status, sent back so the till can find it.
  json::Value data;
  std::string message;
};

}  // namespace

// Checks the session and the return, then in one transaction opens a new receipt on the session
// that repeats the return's lines. It answers with the recalculated receipt, or with 409 when the
// return already has one.
void saleCompensate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value sessionV = b.obj["posSessionId"], returnV = b.obj["returnId"];
  // posSessionId must be a string and returnId a non-empty string; any other body goes to legacy.
  if (!sessionV.isString() || !returnV.isString() || returnV.asString().empty()) return toLegacy(p, w, r, b.raw);
  const std::string sessionId = sessionV.asString(), returnId = returnV.asString();
  try {
    // A session of another branch's shift is not this till's.
    auto ps = p.db().queryRow(r.ctx,
                              "SELECT ps.id, ps.shift_id, ps.cashbox_id, s.status, s.branch_id FROM pos_sessions ps "
                              "JOIN shifts s ON s.id = ps.shift_id WHERE ps.id = ?",
                              sessionId);
    // An unknown session and a session of another branch get the same 400.
    if (!ps || (*ps)[4].asText() != u.BranchID) return bad(w, 400, "Касса (сессия) не найдена");
    if ((*ps)[3].asText() != "open") return bad(w, 400, "Смена закрыта");
    auto ret = p.db().queryRow(r.ctx,
                               "SELECT r.id, s.receipt_no FROM returns r LEFT JOIN sales s ON s.id = r.sale_id "
                               "WHERE r.id = ? AND r.branch_id = ?",
                               returnId, u.BranchID);
    if (!ret) return bad(w, 404, "Возврат не найден");
    // from is the receipt number of the sale the return came from. It is empty when the return has
    // no sale or the number is not text.
    const std::string from = (*ret)[1].isText() ? (*ret)[1].str() : std::string();
    auto lines = rowsAsMaps(r.ctx, p.db(),
                            "SELECT sale_item_id, product_id, qty, price FROM return_items WHERE return_id = ? ORDER BY id",
                            returnId);
    if (lines.empty()) return bad(w, 400, "В возврате нет позиций");
    std::string prefix;
    if (auto br = p.db().queryRow(r.ctx, "SELECT prefix FROM branches WHERE id = ?", u.BranchID); br && (*br)[0].isText())
      prefix = (*br)[0].str();
    // The id is made before the transaction, so the recalculation and the audit after the commit
    // refer to the new receipt.
    const std::string id = mysqldb::NewID();
    const std::string shiftId = (*ps)[1].asText();
    const std::string cashbox = (*ps)[2].isNull() ? "" : (*ps)[2].asText();
    // The one-per-return check, the number, the receipt, its lines and the
    // busy session in one transaction: two tills cannot both compensate one
    // return, and a failure leaves no half receipt.
    std::optional<Exists> exists = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) -> std::optional<Exists> {
      // Any earlier compensating receipt of this return in the branch blocks a new one, whatever
      // its status, including completed.
      auto prev = tx.queryRow(r.ctx,
                              "SELECT id, receipt_no, status FROM sales WHERE branch_id = ? AND "
                              "compensation_return_id = ? ORDER BY id LIMIT 1",
                              u.BranchID, returnId);
      if (prev) {
        const std::string no = (*prev)[1].isText() ? (*prev)[1].str() : std::string();
        const std::string status = (*prev)[2].isNull() ? "" : (*prev)[2].asText();
        return Exists{json::Map{{"saleId", (*prev)[0].asText()},
                                {"receiptNo", (*prev)[1].isNull() ? json::Value() : json::Value((*prev)[1].asText())},
                                {"status", (*prev)[2].isNull() ? json::Value() : json::Value(status)}},
                      "Компенсирующий чек по этому возврату уже создан — " + no +
                          (status == "open" ? " (открыт на кассе)" : "")};
      }
      // The number is taken only after the check passes, so a refusal asks for no receipt number.
      const std::string no = nextReceiptNoTx(r.ctx, tx, u.BranchID, prefix, std::chrono::system_clock::now());
      tx.exec(r.ctx,
              "INSERT INTO sales (id, branch_id, shift_id, pos_session_id, cashbox_id, user_id, receipt_no, status, "
              "compensation_return_id, compensation_of, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'open', ?, ?, "
              "UTC_TIMESTAMP(3))",
              id, u.BranchID, shiftId, sessionId, nullable(cashbox), u.ID, no, returnId, nullable(from));
      for (const auto& l : lines) {
        // The quantity is the returned qty, which can be less than the quantity originally sold.
        const std::int64_t qty = asInt(member(l, "qty"));
        const double price = num(member(l, "price"));
        auto sold = one(r.ctx, tx, "SELECT * FROM sale_items WHERE id = ?", textOf(l, "saleItemId"));
        // While the sold line still exists, its base and actual prices, discounts, change flags
        // and mark are copied. The total is recomputed for the returned quantity with lineTotal.
        if (sold) {
          const double actual = num(member(*sold, "priceOutActual")), disc = num(member(*sold, "discountActual"));
          const json::Value mark = member(*sold, "mark");
          tx.exec(r.ctx,
                  "INSERT INTO sale_items (id, sale_id, product_id, qty, price_out_base, price_out_actual, "
                  "discount_base, discount_actual, price_changed, discount_changed, total, mark, created_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
                  mysqldb::NewID(), id, textOf(l, "productId"), qty, num(member(*sold, "priceOutBase")), actual,
                  num(member(*sold, "discountBase")), disc, truthy(member(*sold, "priceChanged")),
                  truthy(member(*sold, "discountChanged")), lineTotal(actual, static_cast<double>(qty), disc),
                  mark.isString() ? sqlitedb::Arg(mark.asString()) : sqlitedb::Arg());
        } else {
          // Without the sold line, the return's price serves as both base and actual price, with
          // no discount and no mark.
          tx.exec(r.ctx,
                  "INSERT INTO sale_items (id, sale_id, product_id, qty, price_out_base, price_out_actual, "
                  "discount_base, discount_actual, price_changed, discount_changed, total, created_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, 0, 0, 0, 0, ?, UTC_TIMESTAMP(3))",
                  mysqldb::NewID(), id, textOf(l, "productId"), qty, price, price,
                  lineTotal(price, static_cast<double>(qty), 0));
        }
      }
      // The session is marked busy because the new receipt is now open on it.
      tx.exec(r.ctx, "UPDATE pos_sessions SET status = 'busy' WHERE id = ?", sessionId);
      return std::nullopt;
    });
    // The refusal goes out as 409 with code "compensation_exists" and the earlier receipt's id,
    // number and status.
    if (exists) {
      return writeJSON(w, 409,
                       json::Map{{"success", false},
                                 {"code", "compensation_exists"},
                                 {"message", exists->message},
                                 {"data", std::move(exists->data)}});
    }
    // The totals are recalculated after the commit. If the view is missing, data is null but the
    // answer is still 201.
    auto view = saleAfterRecalc(p, r.ctx, id);
    audit(p, r.ctx, "sale.compensate", "sale", id, u,
          json::Value(json::Map{{"returnId", returnId}, {"from", from.empty() ? json::Value() : json::Value(from)}}));
    writeJSON(w, 201,
              json::Map{{"success", true},
                        {"message", "Компенсирующий чек создан (копия " + from + ")"},
                        {"data", view ? std::move(*view) : json::Value()}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

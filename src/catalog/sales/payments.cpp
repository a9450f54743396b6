// Payments on an open receipt.
#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/sales/salepay.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/saleview.h"
#include "mysqldb/ids.h"
#include "net/body.h"

namespace catalog {

// Records, removes and annotates payments on a branch's open receipts. Creation resolves the
// payment method, then, in one transaction, locks the sale row, recalculates its totals, checks
// the balance and inserts the payment. Removal re-checks the open status under the same row lock
// before deleting. After either change, recalcIn runs again outside the transaction and the answer
// is built from saleTotals, so it shows the stored state. The terminal-response handler attaches
// the bank's answer to a payment, and allows it to be replaced only while the receipt is open;
// paymentRow reads a payment back for the answers.
std::optional<json::Value> paymentRow(Products& p, const platform::Context& ctx, std::string_view id) {
  auto rows = decMaps(p.db().query(ctx, "SELECT * FROM sale_payments WHERE id = ?", id), {"amount"});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Reads through the caller's dbtx, so inside a transaction it sees that transaction's uncommitted
// rows. A sale with no payments gives SQL NULL, which is returned as 0.
double paidIn(const platform::Context& ctx, const dbtx& q, std::string_view saleId) {
  auto row = q.queryRow(ctx, "SELECT SUM(amount) FROM sale_payments WHERE sale_id = ?", saleId);
  if (!row || (*row)[0].isNull()) return 0;
  return moneySum((*row)[0].asDouble());
}

void paymentCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value saleV = b.obj["saleId"];
  if (!saleV.isString() || saleV.asString().empty()) return toLegacy(p, w, r, b.raw);
  const std::string saleId = saleV.asString();
  const json::Value amountV = b.obj["amount"];
  JsNum an = jsNum(amountV);
  // A readable body without a string saleId, or with an amount jsNum cannot handle, or a truthy
  // but non-finite amount, goes to toLegacy untouched. A missing, empty or zero amount falls
  // through to the 400 below.
  if (!an.handled || (truthy(amountV) && !an.finite)) return toLegacy(p, w, r, b.raw);
  if (!truthy(amountV) || !(an.value > 0)) return bad(w, 400, "Сумма должна быть > 0");
  const double amount = an.value;
  // methodCode wins over paymentType; when neither is truthy the code is null and only a
  // configured method with a null code can match it.
  json::Value code = truthy(b.obj["methodCode"]) ? b.obj["methodCode"]
                     : truthy(b.obj["paymentType"]) ? b.obj["paymentType"]
                                                    : json::Value();
  try {
    auto sale = p.db().queryRow(r.ctx, "SELECT status FROM sales WHERE id = ? AND branch_id = ?", saleId, u.BranchID);
    if (!sale) return bad(w, 404, "Чек не найден");
    if ((*sale)[0].asText() != "open") return bad(w, 400, "Чек уже закрыт");
    auto method = resolvePayMethod(p, r.ctx, u.BranchID, code);
    if (!method) return bad(w, 400, "Неизвестный способ оплаты");
    const json::Value* active = method->get("active");
    // Only an explicit boolean false disables a method; a missing or non-boolean "active" counts
    // as enabled.
    if (active && active->isBool() && !active->asBool()) return bad(w, 400, "Этот способ оплаты отключён");
    const bool cash = member(*method, "kind") == json::Value("cash");
    const double pct = numOr0(member(*method, "commission")).first;
    // The commission is in money units, rounded to cents: amount 1500 at 4 % gives jsRound(6000) /
    // 100 = 60.
    const double commission = jsRound(amount * pct) / 100;
    const json::Value tr = b.obj["terminalResponse"];
    const std::string id = mysqldb::NewID();
    // The FOR UPDATE lock and the recalculation come before the status and balance check, so two
    // tills paying the same receipt at once cannot both pass against a stale total. An empty
    // returned string means the payment was inserted.
    std::string refusal = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) -> std::string {
      tx.queryRow(r.ctx, "SELECT id FROM sales WHERE id = ? FOR UPDATE", saleId);
      recalcIn(r.ctx, dbtx(tx), saleId);
      auto fresh = tx.queryRow(r.ctx, "SELECT status, total_net FROM sales WHERE id = ?", saleId);
      if (!fresh || (*fresh)[0].asText() != "open") return "Чек уже закрыт";
      // Only non-cash payments are capped by the rest; a cash overpayment is accepted and later
      // reported as change. With total_net 10000 and 7000 paid, the rest is 3000: 3000.01 passes
      // and 3000.02 is refused.
      if (!cash) {
        const double rest = (*fresh)[1].asDouble() - paidIn(r.ctx, dbtx(tx), saleId);
        if (amount > rest + 0.01) {
          double shown = jsRound(rest * 100) / 100;
          return "Сумма " + jsNumText(amount).value_or("") + " ₸ больше остатка по чеку (" +
                 jsNumText(shown > 0 ? shown : 0).value_or("") + " ₸) — обновите экран";
        }
      }
      const json::Value* mc = method->get("code");
      const json::Value* mn = method->get("name");
      auto textArg = [](const json::Value* v) {
        // An absent or null field becomes SQL NULL. Strings are stored as they are and any other
        // JSON value as its jsString text.
        return v && !v->isNull() ? sqlitedb::Arg(v->isString() ? v->asString() : jsString(*v)) : sqlitedb::Arg();
      };
      tx.exec(r.ctx,
              "INSERT INTO sale_payments (id, sale_id, payment_type, method_code, method_name, commission_percent, "
              "commission_amount, amount, terminal_response, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
              "UTC_TIMESTAMP(3))",
              id, saleId, toEnumType(*method), textArg(mc), textArg(mn), pct, commission, amount,
              truthy(tr) ? sqlitedb::Arg(sqlitedb::RawJson{json::marshal(tr)}) : sqlitedb::Arg());
      return "";
    });
    if (!refusal.empty()) return bad(w, 400, refusal);
    recalcIn(r.ctx, dbtx(p.db()), saleId);
    SaleSums s = saleTotals(p, r.ctx, saleId);
    const double paid = moneySum(s.paid);
    auto row = paymentRow(p, r.ctx, id);
    // Remaining is clamped at 0. For a cash overpayment of 500, change is 500 and fullyPaid is
    // true, since fullyPaid means less than one cent is left.
    const double remaining = std::max(0.0, moneySum(s.totalNet - paid));
    writeJSON(w, 201,
              json::Map{{"success", true},
                        {"message", "Оплата проведена"},
                        {"data", json::Map{{"payment", row ? std::move(*row) : json::Value()},
                                           {"paid", paid},
                                           {"remaining", remaining},
                                           {"change", cash ? std::max(0.0, moneySum(paid - s.totalNet)) : 0.0},
                                           {"fullyPaid", remaining < 0.01}}}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void paymentRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  try {
    auto pay = p.db().queryRow(r.ctx,
                               "SELECT sp.sale_id, sp.amount, sp.method_name, sp.payment_type, s.branch_id, s.status, "
                               "s.receipt_no FROM sale_payments sp JOIN sales s ON s.id = sp.sale_id WHERE sp.id = ?",
                               id);
    // A payment from another branch gets the same 404 as one that does not exist.
    if (!pay || (*pay)[4].asText() != u.BranchID) return bad(w, 404, "Оплата не найдена");
    constexpr std::string_view kSold = "Чек уже продан — используйте экран «Возврат» для возврата денег";
    if ((*pay)[5].asText() != "open") return bad(w, 400, kSold);
    const std::string saleId = (*pay)[0].asText();
    // Re-checks the status under the row lock, because the receipt may have closed after the first
    // read. A zero-row delete (the payment is already gone) also yields false and the same 400.
    bool removed = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      auto st = tx.queryRow(r.ctx, "SELECT status FROM sales WHERE id = ? FOR UPDATE", saleId);
      if (!st || (*st)[0].asText() != "open") return false;
      return tx.exec(r.ctx, "DELETE FROM sale_payments WHERE id = ?", id).rowsAffected > 0;
    });
    if (!removed) return bad(w, 400, kSold);
    const double amount = (*pay)[1].asDouble();
    const std::string mname = (*pay)[2].isNull() ? "" : (*pay)[2].asText();
    const std::string ptype = (*pay)[3].asText();
    // The audited method name falls back to the payment type, and is null when both are empty.
    audit(p, r.ctx, "payment.remove", "sale", saleId, u,
          json::Value(json::Map{{"amount", amount},
                                {"methodName", !mname.empty() ? json::Value(mname)
                                               : !ptype.empty() ? json::Value(ptype)
                                                                : json::Value()},
                                {"paymentType", ptype},
                                {"receiptNo", (*pay)[6].asText()}}));
    recalcIn(r.ctx, dbtx(p.db()), saleId);
    SaleSums s = saleTotals(p, r.ctx, saleId);
    const double paid = moneySum(s.paid);
    writeJSON(w, 200,
              json::Map{{"success", true},
                        {"message", "Оплата убрана — верните деньги клиенту"},
                        {"data", json::Map{{"paid", paid},
                                           {"remaining", std::max(0.0, moneySum(s.totalNet - paid))},
                                           {"removed", amount}}}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void paymentTerminalResponse(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const std::string id = r.pathValue("id");
  try {
    auto pay = p.db().queryRow(r.ctx,
                               "SELECT sp.sale_id, s.status, sp.terminal_response, s.receipt_no FROM sale_payments sp "
                               "JOIN sales s ON s.id = sp.sale_id WHERE sp.id = ? AND s.branch_id = ?",
                               id, u.BranchID);
    if (!pay) return bad(w, 404, "Оплата не найдена");
    // The raw body is parsed again on its own, and only a JSON object is accepted.
    auto parsed = json::tryParse(b.raw->text(r.ctx));
    if (!parsed || !parsed->isAnyObject()) return bad(w, 400, "Ожидается объект ответа терминала");
    // A closed receipt's bank answer is evidence of a charge already booked:
    // it may be attached once, never replaced.
    const bool open = (*pay)[1].asText() == "open";
    if (!open && !(*pay)[2].isNull() && !(*pay)[2].asText().empty())
      return bad(w, 409, "Ответ терминала у этой оплаты уже сохранён — чек закрыт, заменить его нельзя");
    std::string sql = "UPDATE sale_payments SET terminal_response = ? WHERE id = ?";
    // On a closed receipt the extra IS NULL condition makes the write succeed only if no answer
    // was attached between the check above and this update; zero affected rows then gives the 409.
    // On an open receipt zero affected rows is not treated as an error.
    if (!open) sql += " AND terminal_response IS NULL";
    if (p.db().exec(r.ctx, sql, sqlitedb::RawJson{json::marshal(*parsed)}, id).rowsAffected == 0 && !open)
      return bad(w, 409, "Ответ терминала у этой оплаты уже сохранён — чек закрыт, заменить его нельзя");
    audit(p, r.ctx, "payment.terminal_response", "sale", (*pay)[0].asText(), u,
          json::Value(json::Map{{"paymentId", id}, {"receiptNo", (*pay)[3].asText()}, {"open", open}}));
    auto row = paymentRow(p, r.ctx, id);
    if (!row) return bad(w, 404, "Оплата не найдена");
    writeJSON(w, 200, json::Map{{"success", true}, {"message", "Ответ терминала сохранён"}, {"data", std::move(*row)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

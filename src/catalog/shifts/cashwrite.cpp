/*
 * Serves the manual cash-book entries (expense, other, salary) and encashments, and hands the till
 * cash routes to routeTillCash. Each handler reads the body, sends input it cannot read to the
 * legacy handler, answers validation errors with 400 texts, writes, audits and answers the re-read
 * row with 201. cashBookCreate asks for a manager PIN above the branch's expense limit and reports
 * to the OFD through the bridge after the row is stored. encashmentCreate locks the open shift's
 * row in a transaction and refuses amounts above the cash available.
 */
#include "catalog/shifts/cashwrite.h"

#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/idempotent.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/prismarows.h"
#include "catalog/core/registrars.h"
#include "catalog/sales/saleview.h"
#include "catalog/sales/salewrite.h"
#include "catalog/shifts/cashbook.h"
#include "catalog/shifts/texts.h"
#include "catalog/shifts/tillcash.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

namespace {

json::Value cashRow(Products& p, const platform::Context& ctx, const std::string& id) {
  const sqlitedb::Arg a[] = {sqlitedb::Arg(id)};
  // The row is re-read from the main handle; a missing row answers as null.
  auto row = prismaOne(ctx, p.db(), "CashBook", "id = ?", true, a);
  return row ? json::Value(std::move(*row)) : json::Value();
}

void cashBookCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // A body that does not read goes to the legacy handler with its raw text.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& body = b.obj;

  // A recipient that is not simple text, or a truthy comment that is not a string, is handed to
  // legacy rather than refused.
  auto rv = simpleText(body["recipient"]);
  if (!rv) return toLegacy(p, w, r, b.raw);
  std::string recipient = *rv;
  std::optional<std::string> comment;
  const json::Value& cv = body["comment"];
  if (truthy(cv)) {
    if (!cv.isString()) return toLegacy(p, w, r, b.raw);
    comment = cv.asString();
  }
  // The recipient is trimmed and cut to its first 160 code points.
  recipient = firstCodePoints(jsTrim(recipient), 160);
  const json::Value* to = body.get("toOfd");
  // Only an explicit boolean false turns the OFD report off; a missing or other value leaves it
  // on.
  const bool toOfd = !(to && to->isBool() && !to->asBool());
  const double amount = jsNumOf(body.get("amount"));
  const json::Value &type = body["type"], &direction = body["direction"];

  if (!truthy(type) || !truthy(direction)) return bad(w, 400, "Укажите тип и направление операции");
  // The negated test also refuses NaN, which a plain amount <= 0 would let through.
  if (!(amount > 0)) return bad(w, 400, "Сумма должна быть > 0");
  const std::string dir = direction.isString() ? direction.asString() : "";
  if (dir != "in" && dir != "out") return bad(w, 400, "Направление: in | out");
  const std::string kind = type.isString() ? type.asString() : "";
  if (kind != "expense" && kind != "other" && kind != "salary")
    return bad(w, 400, "Тип операции: expense | other | salary");
  // An empty comment is falsy and never set above, so an "out" entry with "" is refused too.
  if (dir == "out" && !comment) return bad(w, 400, "Комментарий обязателен для расхода");

  try {
    const std::string shift = openShift(p, r.ctx, u.BranchID);
    if (dir == "out") {
      // The cash.expense_large permission switches the limit from the cashier's to the manager's
      // setting.
      const bool large = u.Can({"cash.expense_large"});
      const SettingVal cashierMax = settingVal(p, r.ctx, u.BranchID, "limits.cashier_max_expense");
      const SettingVal managerMax = settingVal(p, r.ctx, u.BranchID, "limits.manager_max_expense");
      const double limit = jsNumOf((large ? managerMax : cashierMax).value);
      // With a limit of 20000 an expense of 25000 needs a PIN, while exactly 20000 does not.
      if (amount > limit) {
        const json::Value& pin = body["pin"];
        if (!truthy(pin))
          return bad(w, 403, "Расход свыше " + json::jsNumberToString(limit) + " ₸ требует PIN менеджера");
        PinCheck check = consumePin(p, r.ctx, pin, u.BranchID);
        // A bridge failure or an unreadable PIN answer sends the request to legacy; a PIN that
        // reads as invalid gets 403 with its reason.
        if (!check.ok) return toLegacy(p, w, r, b.raw);
        if (!check.valid) return bad(w, 403, check.reason);
      }
    }
    const std::string id = mysqldb::NewID();
    // The row is stored before the OFD call, so it exists whether or not the bridge confirms; its
    // id is sent as externalCheckNumber.
    p.db().exec(r.ctx,
                "INSERT INTO cash_book (id, branch_id, shift_id, user_id, type, direction, amount, comment, recipient, "
                "to_ofd, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
                id, u.BranchID, nullable(shift), u.ID, kind, dir, amount,
                comment ? sqlitedb::Arg(*comment) : sqlitedb::Arg(), nullable(recipient), toOfd);
    bool confirmed = false;
    if (toOfd) {
      try {
        const std::string raw = p.lg().BridgePostLong(
            r.ctx, "money-operation",
            json::Map{{"branchId", u.BranchID}, {"type", dir}, {"sum", amount}, {"externalCheckNumber", id}});
        json::Value ans;
        try {
          // An answer that does not parse leaves ans null, which reads as not confirmed.
          ans = json::parse(raw);
        } catch (const std::exception&) {
        }
        confirmed = ans.isAnyObject() && truthy(ans["success"]);
        if (!confirmed)
          platform::logf("[CASHBOOK] Webkassa {}: {} (в очереди/локально)", dir, jsAnyString(ans["error"]));
      } catch (const std::exception& e) {
        platform::logf("[CASHBOOK] ОФД мостом: {}", e.what());
      }
    }
    audit(p, r.ctx, "cashbook.create", "cashbook", id, u,
          json::Map{{"type", kind},
                    {"direction", dir},
                    {"amount", amount},
                    {"toOfd", toOfd},
                    {"recipient", recipient.empty() ? json::Value() : json::Value(recipient)},
                    {"comment", comment ? *comment : std::string()}});
    json::Value row = cashRow(p, r.ctx, id);
    // The webkassa flag is added only when the re-read row is an object.
    if (auto* o = row.ifObject()) o->set("webkassa", confirmed);
    ok(w, 201, std::move(row), "Операция добавлена");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void encashmentCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const double taken = jsNumOf(b.obj.get("amountTaken"));
  // The negated test refuses NaN and zero as well as negative amounts.
  if (!(taken > 0)) return bad(w, 400, "Сумма инкассации должна быть > 0");
  const json::Value& rv = b.obj["receiverId"];
  if (!truthy(rv)) return bad(w, 400, "Укажите принимающего");
  // A truthy receiver that is not a string is handed to legacy.
  if (!rv.isString()) return toLegacy(p, w, r, b.raw);
  const std::string receiver = rv.asString();
  try {
    auto shift = openShiftAt(p, r.ctx, u.BranchID);
    if (!shift) return bad(w, 400, "Нет открытой смены");
    const std::string shiftId = shift->id, openedAt = shift->openedAt;
    // Without a readable opening time openShiftCash cannot bound the shift-less rows, so the
    // request goes to legacy.
    if (openedAt.empty()) return toLegacy(p, w, r, b.raw);
    // The receiver must belong to the cashier's branch.
    auto who = p.db().queryRow(r.ctx, "SELECT name FROM users WHERE id = ? AND branch_id = ? LIMIT 1", receiver,
                               u.BranchID);
    if (!who) return bad(w, 400, "Принимающий не найден");
    const std::string name = (*who)[0].isNull() ? "" : (*who)[0].asText();
    const std::string id = mysqldb::NewID();
    const std::optional<double> short_ = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) -> std::optional<double> {
      // Locking the shift row makes concurrent encashments of the same shift wait, so each one
      // checks the cash after the previous one's writes.
      tx.queryRow(r.ctx, "SELECT id FROM shifts WHERE id = ? FOR UPDATE", shiftId);
      const double available = openShiftCash(r.ctx, dbtx(tx), u.BranchID, shiftId, openedAt);
      // With 30000 available, taking 35000 returns 30000 and writes nothing; taking 10000 stores
      // amount_left 20000.
      if (taken > available) return available;
      tx.exec(r.ctx,
              "INSERT INTO encashments (id, branch_id, shift_id, cashier_id, receiver_id, amount_taken, amount_left, "
              "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
              id, u.BranchID, shiftId, u.ID, receiver, taken, available - taken);
      // The matching cash_book "out" row is written in the same transaction, referencing the
      // encashment id.
      cashBook(p, r.ctx, dbtx(tx), u.BranchID, shiftId, taken, u.ID, "encashment", "out", id,
               "Инкассация, принял: " + name);
      return std::nullopt;
    });
    // A shortfall is answered after the transaction ends, quoting the cash that was available.
    if (short_) return bad(w, 400, "В кассе только " + json::jsNumberToString(*short_) + " ₸");
    audit(p, r.ctx, "encashment.create", "encashment", id, u, json::Map{{"amount", taken}});
    const sqlitedb::Arg a[] = {sqlitedb::Arg(id)};
    auto row = prismaOne(r.ctx, p.db(), "Encashment", "id = ?", true, a);
    ok(w, 201, row ? json::Value(std::move(*row)) : json::Value(), "Инкассация проведена");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace

bool OwnsCashWrite(const net::Request& r) {
  // POST to either path, with or without the trailing slash, belongs here; anything else is
  // decided by ownsTillCash.
  if (r.method == "POST" &&
      oneOf(r.path, {"/api/cash-book", "/api/cash-book/", "/api/encashments", "/api/encashments/"}))
    return true;
  return ownsTillCash(r);
}

void routeCashWrite(Products& p) {
  // Both cash-book paths share one idempotency key and handler.
  handler entry = idem(p, "POST /api/cash-book/", cashBookCreate, 130);
  p.mux->handle("POST /api/cash-book", auth(p, "cash.expense_small", entry));
  p.mux->handle("POST /api/cash-book/{$}", auth(p, "cash.expense_small", entry));
  handler enc = idem(p, "POST /api/encashments/", encashmentCreate);
  p.mux->handle("POST /api/encashments", auth(p, "cash.encashment", enc));
  p.mux->handle("POST /api/encashments/{$}", auth(p, "cash.encashment", enc));
  routeTillCash(p);
}

}  // namespace catalog

/*
 * Serves the till cash routes. They set a till's opening change, move cash between tills of one
 * shift through pending handovers, close a till with a report, and give the till summary and daily
 * report list. computeDrawer holds the shared calculation: expected cash in one till since its
 * window start, which is the last report or else the session's creation. cashCloseRegister writes
 * the report inside a transaction and resets the opening change. That report's time then opens the
 * next window. Changes emit events and audit rows; unreadable input goes to toLegacy or
 * p.fallback.
 */
#include "catalog/shifts/tillcash.h"

#include <cmath>
#include <ctime>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/prismarows.h"
#include "catalog/product/productlist.h"
#include "catalog/shifts/cashbook.h"
#include "catalog/shifts/texts.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

namespace {

// Number() with NaN, the infinities, objects and lists read as 0.
double numOr0(const json::Value* v) {
  // A null pointer, meaning an absent member, gives 0. "12.5" gives 12.5, while "abc" gives NaN
  // and so 0.
  if (!v || v->isArray() || v->isAnyObject()) return 0;
  const double d = jsNumOf(v);
  return std::isfinite(d) ? d : 0;
}

// The till session of the branch by an id value; every column plus the
// shift's branch as shBranchId.
std::optional<json::Value> cashSession(const platform::Context& ctx, const dbtx& q, const json::Value& id,
                                       const std::string& branch) {
  // The id goes through simpleText, so 42 and "42" both work. A fractional number, an object or an
  // empty value finds nothing, and callers answer 404. The join keeps sessions of other branches
  // out.
  auto text = simpleText(id);
  if (!text || text->empty()) return std::nullopt;
  return one(ctx, q,
             "SELECT s.*, sh.branch_id AS sh_branch_id FROM pos_sessions s JOIN shifts sh ON sh.id = s.shift_id WHERE "
             "s.id = ? AND sh.branch_id = ? LIMIT 1",
             *text, branch);
}

// deviceName wins over label; if neither is truthy the name is null.
json::Value displayName(const json::Value& s) {
  if (truthy(s["deviceName"])) return s["deviceName"];
  if (truthy(s["label"])) return s["label"];
  return json::Value();
}

json::Value modelRow(Products& p, const platform::Context& ctx, const char* model, const std::string& id) {
  const sqlitedb::Arg a[] = {sqlitedb::Arg(id)};
  auto row = prismaOne(ctx, p.db(), model, "id = ?", false, a);
  return row ? json::Value(std::move(*row)) : json::Value();
}

// The stored time form of an ISO text "YYYY-MM-DDTHH:MM:SS.mmmZ"; none
// for any other text.
std::optional<std::string> storedTime(const json::Value& iso) {
  // Example: "…T10:15:30.250Z" keeps its first ten characters, a space, and the twelve characters
  // "10:15:30.250", dropping T and Z.
  if (!jsTime(iso)) return std::nullopt;
  const std::string s = iso.asString();
  return s.substr(0, 10) + " " + s.substr(11, 12);
}

void cashSetOpening(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  try {
    auto s = cashSession(r.ctx, p.db(), b.obj["sessionId"], u.BranchID);
    if (!s) return bad(w, 404, "Касса не найдена");
    // A bad or absent amount becomes 0 and is saved as 0; only a negative amount is refused.
    const double amount = numOr0(b.obj.get("amount"));
    if (amount < 0) return bad(w, 400, "Размен не может быть отрицательным");
    const std::string id = textOf(*s, "id");
    p.db().exec(r.ctx, "UPDATE pos_sessions SET opening_cash = ? WHERE id = ?", amount, id);
    audit(p, r.ctx, "cash.opening", "pos_session", id, u, json::Map{{"amount", amount}});
    ok(w, 200, json::Map{{"openingCash", amount}}, "Размен сохранён");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void cashHandoverCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  // A note that is an object, a list or a fractional number goes to the legacy path before any
  // lookup.
  auto note = simpleText(b.obj["note"]);
  if (!note) return toLegacy(p, w, r, b.raw);
  try {
    auto from = cashSession(r.ctx, p.db(), b.obj["fromSessionId"], u.BranchID);
    if (!from) return bad(w, 404, "Касса-отправитель не найдена");
    auto to = cashSession(r.ctx, p.db(), b.obj["toSessionId"], u.BranchID);
    // The receiving till must be in the same shift as the sender, or it is treated as not found.
    if (!to || textOf(*to, "shiftId") != textOf(*from, "shiftId")) return bad(w, 404, "Касса-получатель не найдена");
    if (textOf(*to, "id") == textOf(*from, "id")) return bad(w, 400, "Нельзя передать деньги самому себе");
    // Rounded to two places first, so 0.004 becomes 0 and is refused as no amount.
    const double amount = round2(numOr0(b.obj.get("amount")));
    if (!(amount > 0)) return bad(w, 400, "Укажите сумму");
    // Notes are cut to 255 code points, not bytes, so multi-byte letters are never split.
    const std::string cut = firstCodePoints(*note, 255);
    const std::string id = mysqldb::NewID();
    const json::Value fromName = displayName(*from), toName = displayName(*to);
    auto nameArg = [](const json::Value& v) { return v.isString() ? sqlitedb::Arg(v.asString()) : sqlitedb::Arg(); };
    // A new handover is pending and records the caller as the sender.
    p.db().exec(r.ctx,
                "INSERT INTO cash_handovers (id, branch_id, shift_id, from_session_id, from_user_id, from_user_name, "
                "from_device_name, to_session_id, to_device_name, amount, status, note, created_at) VALUES (?, ?, ?, ?, "
                "?, ?, ?, ?, ?, ?, 'pending', ?, UTC_TIMESTAMP(3))",
                id, textOf(*from, "shBranchId"), textOf(*from, "shiftId"), textOf(*from, "id"), u.ID, u.Name,
                nameArg(fromName), textOf(*to, "id"), nameArg(toName), amount, nullable(cut));
    // The event lets the receiving till show the pending transfer.
    emit(p, u.BranchID, "cash:handover_created",
         json::Map{{"id", id}, {"toSessionId", textOf(*to, "id")}, {"fromSessionId", textOf(*from, "id")},
                   {"amount", amount}});
    audit(p, r.ctx, "cash.handover_create", "cash_handover", id, u, json::Map{{"amount", amount}, {"to", toName}});
    ok(w, 201, modelRow(p, r.ctx, "CashHandover", id),
       "Передача " + json::jsNumberToString(amount) + " ₸ ждёт подтверждения на «" +
           (toName.isString() ? toName.asString() : std::string()) + "»");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Answers none both when the handover is not in the branch and when it is no longer pending.
// Callers read the columns by position: 2 is the receiving session, 3 the sender, 4 the amount.
std::optional<sqlitedb::Row> pendingHandover(Products& p, const platform::Context& ctx, const std::string& id,
                                             const std::string& branch) {
  auto h = p.db().queryRow(ctx,
                           "SELECT id, status, to_session_id, from_session_id, amount FROM cash_handovers WHERE id = ? "
                           "AND branch_id = ? LIMIT 1",
                           id, branch);
  if (!h || (*h)[1].asText() != "pending") return std::nullopt;
  return h;
}

constexpr const char* kHandoverGone = "Передача не найдена или уже обработана";

void cashHandoverAccept(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  try {
    auto h = pendingHandover(p, r.ctx, id, u.BranchID);
    if (!h) return bad(w, 404, kHandoverGone);
    // A handover without a receiving session goes to the legacy path.
    if ((*h)[2].isNull()) return toLegacy(p, w, r, std::string());
    const std::string toSession = (*h)[2].asText();
    auto till = p.db().queryRow(r.ctx, "SELECT user_id FROM pos_sessions WHERE id = ? LIMIT 1", toSession);
    // The receiving till's cashier must accept. If that till's row is gone, only the owner may.
    if (till && (*till)[0].asText() != u.ID) return bad(w, 403, "Принять деньги может только кассир кассы-получателя");
    if (!till && !u.IsOwner())
      return bad(w, 403, "Касса-получатель уже закрыта — подтвердить передачу может владелец");
    // The pending guard lets only one of two concurrent accept or reject calls win; the other
    // answers 404.
    auto res = p.db().exec(r.ctx,
                           "UPDATE cash_handovers SET status = 'accepted', to_user_id = ?, to_user_name = ?, resolved_at "
                           "= UTC_TIMESTAMP(3) WHERE id = ? AND status = 'pending'",
                           u.ID, u.Name, id);
    if (res.rowsAffected == 0) return bad(w, 404, kHandoverGone);
    emit(p, u.BranchID, "cash:handover_resolved",
         json::Map{{"id", id}, {"status", "accepted"}, {"toSessionId", toSession},
                   {"fromSessionId", (*h)[3].isNull() ? json::Value() : json::Value((*h)[3].asText())}});
    audit(p, r.ctx, "cash.handover_accept", "cash_handover", id, u, json::Map{{"amount", (*h)[4].asDouble()}});
    ok(w, 200, modelRow(p, r.ctx, "CashHandover", id), "Деньги приняты");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void cashHandoverReject(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  // Reject and cancel share this handler; a path ending in "/cancel" stores cancelled, otherwise
  // rejected.
  const bool cancel = r.path.size() >= 7 && r.path.substr(r.path.size() - 7) == "/cancel";
  const std::string status = cancel ? "cancelled" : "rejected";
  try {
    auto h = pendingHandover(p, r.ctx, id, u.BranchID);
    if (!h) return bad(w, 404, kHandoverGone);
    auto res = p.db().exec(
        r.ctx, "UPDATE cash_handovers SET status = ?, resolved_at = UTC_TIMESTAMP(3) WHERE id = ? AND status = 'pending'",
        status, id);
    if (res.rowsAffected == 0) return bad(w, 404, kHandoverGone);
    auto text = [](const sqlitedb::Value& v) { return v.isNull() ? json::Value() : json::Value(v.asText()); };
    emit(p, u.BranchID, "cash:handover_resolved",
         json::Map{{"id", id}, {"status", status}, {"toSessionId", text((*h)[2])}, {"fromSessionId", text((*h)[3])}});
    ok(w, 200, json::Value(), cancel ? "Передача отменена" : "Передача отклонена");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void cashCloseRegister(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto note = simpleText(b.obj["note"]);
  if (!note) return toLegacy(p, w, r, b.raw);
  try {
    auto s = cashSession(r.ctx, p.db(), b.obj["sessionId"], u.BranchID);
    if (!s) return bad(w, 404, "Касса не найдена");
    const std::string sid = textOf(*s, "id");
    // An unresolved handover in either direction blocks closing.
    auto pending = p.db().queryRow(r.ctx,
                                   "SELECT COUNT(*) FROM cash_handovers WHERE status = 'pending' AND (from_session_id = ? "
                                   "OR to_session_id = ?)",
                                   sid, sid);
    if (pending && (*pending)[0].asInt() > 0)
      return bad(w, 400, "Сначала завершите передачи денег (есть неподтверждённые)");
    // An absent or unreadable count becomes 0, rounded to two places.
    const double counted = round2(numOr0(b.obj.get("actualCash")));
    const std::string cut = firstCodePoints(*note, 1000);
    const std::string id = mysqldb::NewID();
    // out carries the result out of the transaction. recent and noWindow return from the lambda
    // before any write.
    enum class Out { ok, recent, noWindow } out = Out::ok;
    double expected = 0, diff = 0;
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      // Locks the session row so two closes of one till run one after the other. The second then
      // finds the first report within 30 seconds.
      tx.queryRow(r.ctx, "SELECT id FROM pos_sessions WHERE id = ? FOR UPDATE", sid);
      auto last = tx.queryRow(r.ctx,
                              "SELECT created_at FROM cash_register_reports WHERE pos_session_id = ? ORDER BY created_at "
                              "DESC, id DESC LIMIT 1",
                              sid);
      // Example: a last report at 10:00:10 with now at 10:00:30 gives cutoff 10:00:00, which is
      // earlier, so the close answers 409.
      if (last && !(*last)[0].isNull()) {
        const std::string cutoff =
            mysqldb::DBTime(std::chrono::system_clock::now() - std::chrono::seconds(30));
        if ((*last)[0].asText() > cutoff) return void(out = Out::recent);
      }
      // The session as it stands inside the transaction.
      auto fresh = one(r.ctx, tx, "SELECT * FROM pos_sessions WHERE id = ? LIMIT 1", sid);
      // Re-read inside the transaction so the opening change is current. If the row is gone, the
      // row read before is used.
      auto drawer = computeDrawer(r.ctx, dbtx(tx), u.BranchID, fresh ? *fresh : *s);
      if (!drawer) return void(out = Out::noWindow);
      const json::Value& d = *drawer;
      expected = d["expectedCash"].asDouble();
      // Example: counted 10000 and expected 10250 give diff -250.
      diff = round2(counted - expected);
      const json::Value name = displayName(*s);
      tx.exec(r.ctx,
              "INSERT INTO cash_register_reports (id, branch_id, shift_id, pos_session_id, device_id, device_name, "
              "user_id, user_name, opening_cash, cash_sales, cash_refunds, money_in, money_out, expected_cash, "
              "actual_cash, diff, note, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
              "UTC_TIMESTAMP(3))",
              id, textOf(*s, "shBranchId"), textOf(*s, "shiftId"), sid, nullable(textOf(*s, "deviceId")),
              name.isString() ? sqlitedb::Arg(name.asString()) : sqlitedb::Arg(), u.ID, u.Name,
              d["openingCash"].asDouble(), d["cashSales"].asDouble(), d["cashRefunds"].asDouble(),
              d["moneyIn"].asDouble(), d["moneyOut"].asDouble(), expected, counted, diff, nullable(cut));
      // The next window starts at this report, so resetting the change keeps it from being counted
      // again.
      tx.exec(r.ctx, "UPDATE pos_sessions SET opening_cash = 0 WHERE id = ?", sid);
    });
    if (out == Out::recent) return bad(w, 409, "Касса только что закрыта — отчёт уже создан (обновите экран)");
    if (out == Out::noWindow) return toLegacy(p, w, r, b.raw);
    emit(p, u.BranchID, "cash:register_closed", json::Map{{"sessionId", sid}, {"reportId", id}, {"diff", diff}});
    audit(p, r.ctx, "cash.register_close", "cash_register_report", id, u,
          json::Map{{"expected", expected}, {"actual", counted}, {"diff", diff}});
    std::string message = "Касса закрыта — сходится";
    // A positive difference gets an explicit "+", e.g. "+150 ₸"; a negative one prints its own
    // minus.
    if (diff != 0) message = "Касса закрыта — расхождение " + std::string(diff > 0 ? "+" : "") + json::jsNumberToString(diff) + " ₸";
    ok(w, 201, modelRow(p, r.ctx, "CashRegisterReport", id), message);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace

// Sums column 0 parsed from its text, so decimal columns are read as numbers. NULL rows are
// skipped, and no rows gives 0.
double sumColQ(const platform::Context& ctx, const dbtx& q, std::string_view sql, const sqlitedb::Args& args) {
  double sum = 0;
  for (const auto& row : q.queryv(ctx, sql, args)) {
    if (row[0].isNull()) continue;
    sum += jsNumberString(row[0].asText());
  }
  return sum;
}

// Answers none when the window start is not an ISO time. Expected cash is opening + cash sales −
// cash refunds + money in − money out − supplier payments − cash taken + cash added. Example: 5000
// + 20000 − 1000 + 2000 − 3000 − 4000 − 500 + 0 = 18500.
std::optional<json::Value> computeDrawer(const platform::Context& ctx, const dbtx& q, const std::string& branch,
                                         const json::Value& session) {
  const std::string sid = textOf(session, "id"), user = textOf(session, "userId");
  json::Value start = session["createdAt"];
  if (auto last = one(ctx, q,
                      "SELECT created_at FROM cash_register_reports WHERE pos_session_id = ? ORDER BY created_at DESC, "
                      "id DESC LIMIT 1",
                      sid))
    start = (*last)["createdAt"];
  auto since = storedTime(start);
  if (!since) return std::nullopt;
  const std::string& W = *since;
  // Only cash payments that are not prepayments, on completed or returned sales of this session
  // completed inside the window.
  const double cashSales = sumColQ(
      ctx, q,
      "SELECT sp.amount FROM sale_payments sp JOIN sales s ON s.id = sp.sale_id WHERE s.pos_session_id = ? AND "
      "s.status IN ('completed', 'partial_returned', 'returned') AND s.completed_at >= ? AND sp.payment_type = 'cash' "
      "AND sp.is_prepayment = 0 ORDER BY sp.id",
      {sid, W});
  // Refunds are matched by branch and the session's user, not by session.
  const double cashRefunds = sumColQ(ctx, q,
                                     "SELECT rp.amount FROM return_payments rp JOIN returns r ON r.id = rp.return_id "
                                     "WHERE r.branch_id = ? AND r.user_id = ? AND r.created_at >= ? AND "
                                     "rp.payment_type = 'cash' ORDER BY rp.id",
                                     {branch, user, W});
  double moneyIn = 0, moneyOut = 0;
  // A row sent from this session adds to moneyOut, and one received adds to moneyIn; only accepted
  // handovers count, by resolve time.
  for (const auto& row : q.query(ctx,
                                 "SELECT from_session_id, to_session_id, amount FROM cash_handovers WHERE status = "
                                 "'accepted' AND resolved_at >= ? AND (from_session_id = ? OR to_session_id = ?) ORDER "
                                 "BY id",
                                 W, sid, sid)) {
    const double a = row[2].isNull() ? 0 : row[2].asDouble();
    if (!row[0].isNull() && row[0].asText() == sid) moneyOut += a;
    if (!row[1].isNull() && row[1].asText() == sid) moneyIn += a;
  }
  // Covers both cash and cash_unaccounted supplier payments by the session's user.
  const double supplierPaid = sumColQ(ctx, q,
                                      "SELECT amount FROM supplier_payments WHERE branch_id = ? AND user_id = ? AND "
                                      "method IN ('cash', 'cash_unaccounted') AND created_at >= ? ORDER BY id",
                                      {branch, user, W});
  // Only cash-book types in drawerCashTypesSQL count: "out" rows reduce the drawer, "in" rows add
  // to it.
  double taken = 0, added = 0;
  for (const auto& row : q.query(ctx,
                                 "SELECT direction, amount FROM cash_book WHERE branch_id = ? AND user_id = ? AND "
                                 "created_at >= ? AND type IN (" +
                                     std::string(drawerCashTypesSQL()) + ") ORDER BY id",
                                 branch, user, W)) {
    const double a = row[1].isNull() ? 0 : row[1].asDouble();
    if (row[0].asText() == "out") taken += a;
    if (row[0].asText() == "in") added += a;
  }
  const double opening = num(session["openingCash"]);
  const double expected =
      round2(opening + cashSales - cashRefunds + moneyIn - moneyOut - supplierPaid - taken + added);
  // Each part is rounded on its own, while expectedCash is rounded once from the raw sums, so the
  // parts may differ from it by a cent.
  return json::Value(json::Map{{"windowStart", start},
                               {"openingCash", round2(opening)},
                               {"cashSales", round2(cashSales)},
                               {"cashRefunds", round2(cashRefunds)},
                               {"moneyIn", round2(moneyIn)},
                               {"moneyOut", round2(moneyOut)},
                               {"supplierPaid", round2(supplierPaid)},
                               {"cashTaken", round2(taken)},
                               {"cashAdded", round2(added)},
                               {"expectedCash", expected}});
}

// A missing sessionId searches for "" and answers 404. Without cash.view_own_shift, the drawer
// shows only openingCash and no reports. Otherwise the last five reports of this session in its
// shift are listed.
void posCashSummary(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  const std::string sid = q->count("sessionId") ? q->at("sessionId") : std::string();
  try {
    auto s = one(r.ctx, p.db(),
                 "SELECT s.* FROM pos_sessions s JOIN shifts sh ON sh.id = s.shift_id WHERE s.id = ? AND sh.branch_id = "
                 "? LIMIT 1",
                 sid, u.BranchID);
    if (!s) return bad(w, 404, "Касса не найдена");
    auto drawer = computeDrawer(r.ctx, p.db(), u.BranchID, *s);
    if (!drawer) return p.fallback(w, r);
    const sqlitedb::Arg a[] = {sqlitedb::Arg(sid)};
    auto list = [&](const char* where) {
      json::Array out;
      for (auto& o : prismaFind(r.ctx, p.db(), "CashHandover", where, "ORDER BY created_at, id", false, a))
        out.push_back(json::Value(std::move(o)));
      return out;
    };
    json::Array pendingIn = list("to_session_id = ? AND status = 'pending'");
    json::Array pendingOut = list("from_session_id = ? AND status = 'pending'");
    json::Array reports;
    const bool money = u.Can({"cash.view_own_shift"});
    if (money) {
      const sqlitedb::Arg b2[] = {sqlitedb::Arg(sid), sqlitedb::Arg(textOf(*s, "shiftId"))};
      for (auto& o : prismaFind(r.ctx, p.db(), "CashRegisterReport", "pos_session_id = ? AND shift_id = ?",
                                "ORDER BY created_at DESC, id DESC LIMIT 5", false, b2))
        reports.push_back(json::Value(std::move(o)));
    }
    json::Value d = money ? *drawer : json::Value(json::Map{{"openingCash", (*drawer)["openingCash"]}});
    ok(w, 200,
       json::Map{{"drawer", std::move(d)},
                 {"pendingIn", std::move(pendingIn)},
                 {"pendingOut", std::move(pendingOut)},
                 {"reports", std::move(reports)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void posCashReports(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  std::string day;
  if (q->count("date")) {
    const std::string& d = q->at("date");
    // The date must be exactly "YYYY-MM-DD" and a real local day, or the request falls back.
    auto valid = localDay(d, 0, 0, 0, 0);
    if (d.size() != 10 || d[4] != '-' || d[7] != '-' || !valid) return p.fallback(w, r);
    // The local date of 00:00 UTC of that date.
    auto utc = jsTime(json::Value(d + "T00:00:00.000Z"));
    if (!utc) return p.fallback(w, r);
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(*utc));
    std::tm tmv{};
    localtime_r(&t, &tmv);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tmv);
    day = buf;
  } else {
    const std::time_t t = std::time(nullptr);
    std::tm tmv{};
    localtime_r(&t, &tmv);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tmv);
    day = buf;
  }
  try {
    // Reports from 00:00:00.000 to 23:59:59.999 local time of that day are listed.
    auto from = localDay(day, 0, 0, 0, 0), to = localDay(day, 23, 59, 59, 999);
    if (!from || !to) return p.fallback(w, r);
    const sqlitedb::Arg a[] = {sqlitedb::Arg(u.BranchID), sqlitedb::Arg(std::chrono::system_clock::time_point(*from)),
                               sqlitedb::Arg(std::chrono::system_clock::time_point(*to))};
    json::Array rows;
    double expected = 0, actual = 0, diff = 0;
    for (auto& o : prismaFind(r.ctx, p.db(), "CashRegisterReport", "branch_id = ? AND created_at >= ? AND created_at <= ?",
                              "ORDER BY created_at, id", false, a)) {
      json::Value row(std::move(o));
      // Totals are rounded to two places after each addition, so long lists do not gather float
      // error.
      expected = round2(expected + num(row["expectedCash"]));
      actual = round2(actual + num(row["actualCash"]));
      diff = round2(diff + num(row["diff"]));
      rows.push_back(std::move(row));
    }
    ok(w, 200,
       json::Map{{"rows", std::move(rows)},
                 {"totals", json::Map{{"expected", expected}, {"actual", actual}, {"diff", diff}}}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Takes POST close and POST handovers, PUT opening, and POST handovers/{id}/accept, reject or
// cancel when id passes recordID.
bool ownsTillCash(const net::Request& r) {
  if (r.method == "POST" && oneOf(r.path, {"/api/pos/cash/close", "/api/pos/cash/handovers"})) return true;
  if (r.method == "PUT" && r.path == "/api/pos/cash/opening") return true;
  constexpr std::string_view head = "/api/pos/cash/handovers/";
  if (r.method != "POST" || !startsWith(r.path, head)) return false;
  std::string_view rest = std::string_view(r.path).substr(head.size());
  size_t cut = rest.find('/');
  if (cut == std::string_view::npos || !recordID(rest.substr(0, cut))) return false;
  return oneOf(rest.substr(cut + 1), {"accept", "reject", "cancel"});
}

// Every till cash route needs pos.sell; reject and cancel share one handler.
void routeTillCash(Products& p) {
  p.mux->handle("PUT /api/pos/cash/opening", auth(p, "pos.sell", cashSetOpening));
  p.mux->handle("POST /api/pos/cash/handovers", auth(p, "pos.sell", cashHandoverCreate));
  p.mux->handle("POST /api/pos/cash/handovers/{id}/accept", auth(p, "pos.sell", cashHandoverAccept));
  p.mux->handle("POST /api/pos/cash/handovers/{id}/reject", auth(p, "pos.sell", cashHandoverReject));
  p.mux->handle("POST /api/pos/cash/handovers/{id}/cancel", auth(p, "pos.sell", cashHandoverReject));
  p.mux->handle("POST /api/pos/cash/close", auth(p, "pos.sell", cashCloseRegister));
}

}  // namespace catalog

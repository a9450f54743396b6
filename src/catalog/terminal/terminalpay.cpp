/*
 * Serves the till's terminal payment routes: charging a sale, resolving or dropping a pending
 * operation, listing pending ones, registering the cash desk, checking the connection and closing
 * the day. Each handler reads the branch's terminals from the "terminals.list" setting, finds the
 * entry by id, sends the device operation through deviceCall and turns the answer into the till's
 * reply. When the list or the body or query cannot be used, the request goes to the legacy handler
 * through toLegacy or p.fallback. An approval that cannot be written to a sale is answered with
 * 409 and is audited, reported and emitted. routeTerminalPay must run before any request, since it
 * registers the routes and the pending lookup the sales code uses.
 */
#include "catalog/terminal/terminalpay.h"

#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/idempotent.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/settings.h"
#include "catalog/product/productlist.h"
#include "catalog/sales/saleguards.h"
#include "catalog/sales/salepay.h"
#include "catalog/sales/saletotals.h"
#include "catalog/terminal/terminaldevice.h"
#include "legacy/legacy.h"
#include "net/router.h"
#include "platform/log.h"
#include "terminal/client.h"
#include "terminal/service.h"

namespace catalog {

using json::Value;

namespace {

// Returns member k of an object, or a shared static null for non-objects and missing keys. The
// reference lives as long as v does; the null lives for the whole run.
const Value& mem(const Value& v, std::string_view k) {
  static const Value null;
  const Value* m = v.isAnyObject() ? v.get(k) : nullptr;
  return m ? *m : null;
}

json::ParseOptions ordered() {
  json::ParseOptions o;
  o.objects = json::Objects::Ordered;
  return o;
}

// Money text for messages: jsNumText when it gives a value, else jsNumStr.
std::string money(double x) { return jsNumText(x).value_or(jsNumStr(x)); }

// whole(x): Math.round with -0 read as 0.
double whole(double x) {
  // Rounds half up: whole(2.5) is 3 and whole(-2.5) is floor(-2.0), which is -2. The r == 0 test
  // also matches -0, which is returned as +0.
  double r = std::floor(x + 0.5);
  return r == 0 ? 0 : r;
}

// Compares ids strictly by JSON type: 5 and "5" differ, two nulls match, and objects and arrays
// never match.
bool sameId(const Value& a, const Value& b) {
  if (a.isNull() || b.isNull()) return a.isNull() && b.isNull();
  if (a.isNumber() && b.isNumber()) return a.asDouble() == b.asDouble();
  if (a.isString() && b.isString()) return a.asString() == b.asString();
  if (a.isBool() && b.isBool()) return a.asBool() == b.asBool();
  return false;
}

const std::map<std::string, std::string>& bankLabels() {
  static const std::map<std::string, std::string> m{{"varad", "Varad"}, {"halyk", "Halyk"}};
  return m;
}
// An unknown type is shown as given.
std::string labelOf(const std::string& t) {
  auto it = bankLabels().find(t);
  return it == bankLabels().end() ? t : it->second;
}

// Anything that fails to parse or is not an object gives nullopt, which the callers treat as an
// unreadable device answer.
std::optional<Value> decodeObject(const std::string& raw) {
  auto v = json::tryParse(raw, ordered());
  if (!v || !v->isAnyObject()) return std::nullopt;
  return v;
}

}  // namespace

// The free-ips route counts as this module's too; terminalFreeIPs serves it.
bool OwnsTerminalPay(const net::Request& r) {
  return requestIn(r, {"POST /api/payments/terminal", "POST /api/payments/terminal/settle",
                       "POST /api/payments/terminal/resolve", "POST /api/payments/terminal/register",
                       "GET /api/payments/terminal/info", "GET /api/payments/terminal/pending",
                       "GET /api/payments/terminal/free-ips"});
}

// The charge may wait for the terminal for minutes (a Varad payment is
// followed for 250 s): its idempotency claim counts as running that long.
constexpr int kChargeRunningSeconds = 330;

// setPendingForSale is installed first, so the receipt lock can see a pending terminal operation
// for a sale; no entry gives nullopt.
void routeTerminalPay(Products& p) {
  // The receipt lock of the sales routes reads the pending terminal store.
  setPendingForSale([](std::string_view branch, std::string_view saleId) -> std::optional<Value> {
    auto e = terminal::Pending().ForSale(std::string(branch), std::string(saleId));
    if (!e) return std::nullopt;
    return Value(std::move(*e));
  });
  auto& m = *p.mux;
  // Only charge and resolve are wrapped in idem, each keyed by its own route, and the charge's
  // claim counts as running for kChargeRunningSeconds. Permissions: pos.sell for charge, resolve,
  // pending and info; settings.edit for register and free-ips; reports.daily for settle.
  m.handle("POST /api/payments/terminal",
           auth(p, "pos.sell", idem(p, "POST /api/payments/terminal", terminalCharge, kChargeRunningSeconds)));
  m.handle("POST /api/payments/terminal/resolve",
           auth(p, "pos.sell", idem(p, "POST /api/payments/terminal/resolve", terminalResolve)));
  m.handle("GET /api/payments/terminal/pending", auth(p, "pos.sell", terminalPending));
  m.handle("POST /api/payments/terminal/register", auth(p, "settings.edit", terminalRegister));
  m.handle("GET /api/payments/terminal/info", auth(p, "pos.sell", terminalInfo));
  m.handle("GET /api/payments/terminal/free-ips", auth(p, "settings.edit", terminalFreeIPs));
  m.handle("POST /api/payments/terminal/settle", auth(p, "reports.daily", terminalSettle));
}

// There are three outcomes. An array setting gives a copy in which non-object entries become null,
// so indexes are kept. A missing or falsy setting gives an empty list. Any other value, such as a
// string or an object, gives nullopt, which the callers treat as a hand-over to the legacy
// handler.
std::optional<json::Array> terminalsOf(Products& p, const platform::Context& ctx, const std::string& branch) {
  SettingJS s = settingJS(p, ctx, branch, "terminals.list");
  if (const auto* a = s.value.ifArray()) {
    json::Array out;
    for (const auto& e : *a) out.push_back(e.isAnyObject() ? e : Value());
    return out;
  }
  if (!s.found || !truthy(s.value)) return json::Array{};
  return std::nullopt;
}

// An object or array id never matches. A null pointer is compared as null, so it finds the first
// entry whose "id" is missing or null. For example, the string "7" does not find {"id": 7}.
const Value* findTerminal(const json::Array& list, const Value* id) {
  if (id && (id->isAnyObject() || id->isArray())) return nullptr;
  for (const auto& e : list) {
    if (!e.isAnyObject()) continue;
    const Value* eid = e.get("id");
    if (sameId(eid ? *eid : Value(), id ? *id : Value())) return &e;
  }
  return nullptr;
}

// Takes the bank prefix of a method code, ignoring case: "Halyk_QR" gives "halyk", and "cash" or a
// non-string gives "".
std::string bankOfMethodCode(const Value& v) {
  if (!v.isString()) return "";
  std::string l = jsLower(v.asString());
  if (l.rfind("halyk", 0) == 0) return "halyk";
  if (l.rfind("varad", 0) == 0) return "varad";
  return "";
}

// Posts to the bridge's "error-report" on ctx.detached(). Failures are caught and only logged, so
// a report never changes the caller's answer.
void reportTerminal(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& code,
                    const std::string& message, const std::optional<Value>& details) {
  json::Map body{{"message", message}, {"route", "/payments/terminal"}, {"code", code}, {"branchId", branch}};
  if (details) body.set("context", *details);
  try {
    p.lg().BridgePost(ctx.detached(), "error-report", body);
  } catch (const std::exception& e) {
    platform::logf("[ТЕРМИНАЛ] сбой {} не записан в сбор: {}", code, e.what());
  }
}

namespace {

// The termChecked lookup: the entry, or an answer already written (found
// false), or a hand-over (list not usable).
struct Checked {
  // Points into list, so it is valid only while this Checked lives and list is not changed.
  const Value* entry = nullptr;
  bool answered = false;
  bool handOver = false;
  json::Array list;
};
// termChecked writes the 400 itself when the id is not found or the entry has no truthy "ip".
// Callers must hand over on handOver and return on answered before using entry.
Checked termChecked(Products& p, const platform::Context& ctx, net::ResponseWriter& w, const std::string& branch,
                    const Value* id) {
  Checked c;
  auto list = terminalsOf(p, ctx, branch);
  if (!list) {
    c.handOver = true;
    return c;
  }
  // entry must point into c.list rather than the local optional, so the list is moved in before
  // the lookup.
  c.list = std::move(*list);
  const Value* e = findTerminal(c.list, id);
  if (!e) {
    bad(w, 400, "Терминал не найден");
    c.answered = true;
  } else if (!truthy(mem(*e, "ip"))) {
    bad(w, 400, "У терминала не указан IP");
    c.answered = true;
  } else {
    c.entry = e;
  }
  return c;
}

// An approval that could not be written: the 409 warning, audit, report and event.
std::optional<json::Map> recordApproved(Products& p, const platform::Context& ctx, net::ResponseWriter& w,
                                        const TerminalPayment& t) {
  // On success this returns the record map. On any exception it writes the 409 to w and returns
  // nullopt, so the caller must stop without writing again.
  try {
    return recordTerminalPayment(p, ctx, t);
  } catch (const std::exception& e) {
    std::string ref;
    // The first truthy of "orderNumber", "rrn" and "tagRRN" names the bank operation in the log
    // and the message.
    for (const char* k : {"orderNumber", "rrn", "tagRRN"})
      if (truthy(mem(t.bankAnswer, k))) {
        ref = jsToStr(mem(t.bankAnswer, k));
        break;
      }
    std::string op = ref.empty() ? "" : " (операция " + ref + ")";
    std::string logText =
        "Терминал одобрил оплату " + money(t.amount) + " ₸" + op + ", но записать её в чек не удалось: " + e.what();
    platform::logf("[ТЕРМИНАЛ] {}", logText);
    reportTerminal(p, ctx, t.branch, "approved_not_recorded", logText, std::nullopt);
    User sys;
    sys.BranchID = t.branch;
    audit(p, ctx, "terminal.approved_not_recorded", "", "", sys,
          Value(json::Map{{"saleId", t.saleId}, {"terminalId", t.terminalId}, {"amount", t.amount},
                          {"txn", ref.empty() ? Value() : Value(ref)}, {"error", e.what()}}));
    // An ErrSaleSettled inside the error switches the message to a second-payment warning built
    // from its rest text.
    const auto* settled = findError<ErrSaleSettled>(e);
    // The event and the answer always carry an object as the response, even when the bank answer
    // was not one.
    Value response = t.bankAnswer.isAnyObject() ? t.bankAnswer : Value(json::Map{});
    emit(p, t.branch, "terminal:orphan_payment",
         json::Map{{"branchId", t.branch}, {"amount", t.amount}, {"response", response}, {"settled", settled != nullptr}});
    std::string msg =
        settled ? "⚠ Терминал ПРОВЁЛ оплату " + money(t.amount) + " ₸" + op + ", а " + settled->rest +
                      " — это вторая оплата, в чек она не записана. Верните её покупателю на терминале."
                : "⚠ Терминал ПРОВЁЛ оплату " + money(t.amount) + " ₸" + op +
                      ", но записать её в чек не удалось. Деньги с клиента списаны — НЕ отправляйте повторно. Обновите "
                      "кассу (Настройки → Облако) и примите оплату вручную либо верните её на терминале.";
    writeJSON(w, 409,
              json::Map{{"success", false},
                        {"message", msg},
                        {"data", json::Map{{"approvedNotRecorded", true},
                                           {"settled", settled != nullptr},
                                           {"amount", t.amount},
                                           {"txn", ref},
                                           {"response", response}}}});
    return std::nullopt;
  }
}

}  // namespace

// Validates the body and the sale, recomputes the totals and checks the amount against the
// remainder. It then picks the terminal, checks its bank against the method code and sends
// "terminal-charge". The answer follows the device outcome: blocked (409), an earlier send settled
// first (resolvedPending), a fresh approval (201) or a failure (402).
void terminalCharge(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const Value& body = b.obj;
  const Value& saleIdV = mem(body, "saleId");
  // An unreadable body, or a saleId that is missing, not a string or empty, goes to the legacy
  // handler unchanged.
  if (!saleIdV.isString() || saleIdV.asString().empty()) return toLegacy(p, w, r, b.raw);
  const std::string saleId = saleIdV.asString();
  try {
    // A negative cashPart counts as 0.
    double cashPart = std::max(0.0, numOr0(mem(body, "cashPart")).first);
    const bool force = mem(body, "force").isBool() && mem(body, "force").asBool();
    double amount = jsNumOf(body.get("amount"));
    // Written as !(amount > 0) so that NaN is rejected too.
    if (!(amount > 0)) return bad(w, 400, "Сумма должна быть > 0");
    auto sale = one(r.ctx, p.db(), "SELECT * FROM sales WHERE id = ? AND branch_id = ? LIMIT 1", saleId, u.BranchID);
    if (!sale) return bad(w, 404, "Чек не найден");
    if (!(mem(*sale, "status").isString() && mem(*sale, "status").asString() == "open"))
      return bad(w, 400, "Чек уже закрыт");
    // The totals are recomputed before they are read, so remaining reflects the sale's current
    // lines and payments.
    recalcIn(r.ctx, dbtx(p.db()), saleId);
    SaleSums sums = saleTotals(p, r.ctx, saleId);
    double remaining = sums.totalNet - sums.paid;
    // Allows 0.01 of rounding slack: with remaining at 1000, an amount of 1000.005 passes and
    // 1000.02 fails. The remainder shown is rounded to two places and never below 0.
    if (cashPart + amount > remaining + 0.01) {
      return bad(w, 400,
                 "Сумма " + money(amount) + (cashPart != 0 ? " + наличные " + money(cashPart) : std::string()) +
                     " ₸ больше остатка по чеку (" + money(std::max(0.0, whole(remaining * 100) / 100)) +
                     " ₸) — обновите экран");
    }
    auto list = terminalsOf(p, r.ctx, u.BranchID);
    if (!list) return toLegacy(p, w, r, b.raw);
    const Value* tidIn = body.get("terminalId");
    const Value tid = tidIn ? *tidIn : Value();
    // A missing terminalId matches the first entry without an id. A truthy id that finds nothing
    // is refused. A falsy id with no match still runs, with no entry and type "varad".
    const Value* entry = findTerminal(*list, tidIn);
    if (truthy(tid) && !entry) return bad(w, 400, "Терминал не найден");
    std::string ttype = entry && truthy(mem(*entry, "type")) ? jsToStr(mem(*entry, "type")) : "varad";
    const Value& methodCode = mem(body, "methodCode");
    std::string mbank = bankOfMethodCode(methodCode);
    // This check runs only with an entry and a method code that names a bank; for example,
    // "halyk_qr" on a "varad" terminal is refused, naming both.
    if (entry && !mbank.empty() && mbank != ttype) {
      auto method = resolvePayMethod(p, r.ctx, u.BranchID, methodCode);
      std::string mname = method && truthy(mem(*method, "name")) ? jsToStr(mem(*method, "name")) : jsToStr(methodCode);
      std::string ename = truthy(mem(*entry, "name")) ? jsToStr(mem(*entry, "name")) : jsToStr(mem(*entry, "id"));
      return bad(w, 400,
                 "Способ «" + mname + "» нельзя провести через терминал " + labelOf(ttype) + " («" + ename +
                     "»). Привяжите терминал " + labelOf(mbank) +
                     " в Настройки → Способы оплаты либо примите оплату вручную.");
    }
    // Any type other than "halyk" charges as "varad_qr".
    std::string payType = ttype == "halyk" ? "halyk" : "varad_qr";
    const Value& receiptNo = mem(*sale, "receiptNo");
    json::Map dev{{"branchId", u.BranchID}, {"paymentType", payType}, {"terminalType", ttype}, {"amount", amount},
                  {"saleId", saleId},       {"receiptNo", receiptNo}, {"force", force}};
    // Without an entry no "term" is sent, so deviceLocal builds no token store and no cash name.
    if (entry) dev.set("term", *entry);
    // terminalId is forwarded only when it was sent and is not null.
    if (tidIn && !tid.isNull()) dev.set("terminalId", tid);
    std::string raw;
    try {
      raw = deviceCall(p, r.ctx, "terminal-charge", dev);
    } catch (const std::exception& e) {
      return deviceFail(w, &e);
    }
    auto res = decodeObject(raw);
    // An answer that is not a JSON object is answered as a lost connection (502).
    if (!res) return deviceFail(w, nullptr);
    Value bank = mem(*res, "response").isAnyObject() ? mem(*res, "response") : Value();
    // A string methodCode is used as is; any other value uses its text form.
    std::string fallback = jsToStr(methodCode);
    if (methodCode.isString()) fallback = methodCode.asString();

    // blocked is checked before anything else, and nothing is recorded for it.
    if (truthy(mem(*res, "blocked"))) {
      return writeJSON(w, 409,
                       json::Map{{"success", false},
                                 {"message", mem(*res, "error")},
                                 {"data", json::Map{{"blocked", true}, {"pending", mem(*res, "pending")}}}});
    }
    TerminalPayment t;
    t.branch = u.BranchID;
    t.terminalId = tid;
    t.entry = entry;
    t.terminalType = ttype;
    t.bankAnswer = bank;
    // Whenever resolvedPending is an object, this request ends inside this block and the current
    // amount is never recorded; only the earlier send's outcome is handled.
    if (const Value& rp = mem(*res, "resolvedPending"); rp.isAnyObject()) {
      double pAmount = numOr0(mem(rp, "amount")).first;
      // A declined earlier send leaves the terminal free, so the till gets a 402 with
      // resolvedRejected and can retry.
      if (!truthy(mem(*res, "approved"))) {
        return writeJSON(w, 402,
                         json::Map{{"success", false},
                                   {"message", "Предыдущая отправка на терминал отклонена (" + money(pAmount) +
                                                   " ₸). Терминал свободен — попробуйте снова."},
                                   {"data", json::Map{{"offline", false}, {"resolvedRejected", true}}}});
      }
      std::optional<Value> target;
      const Value& pSale = mem(rp, "saleId");
      // The earlier send's sale is either this one, whose loaded row is reused, or another sale
      // that must still be open in this branch.
      if (pSale.isString() && pSale.asString() == saleId)
        target = sale;
      else
        target = one(r.ctx, p.db(), "SELECT * FROM sales WHERE id = ? AND branch_id = ? AND status = 'open' LIMIT 1",
                     jsToStr(pSale), u.BranchID);
      if (target) {
        t.saleId = mem(*target, "id").asString();
        // The earlier send is recorded with its own amount and method code, and with no cash part.
        t.amount = pAmount;
        t.cashPart = 0;
        t.fallbackCode = jsToStr(mem(rp, "methodCode"));
        auto rec = recordApproved(p, r.ctx, w, t);
        if (!rec) return;
        emit(p, u.BranchID, "sale:completed", json::Map{{"id", t.saleId}});
        // If the earlier send belonged to this sale, the till gets 201 as for a fresh charge.
        // Otherwise it gets 409 saying which receipt took the money and asking it to send again.
        if (t.saleId == saleId) {
          rec->set("transactionId", mem(*res, "transactionId"));
          Value mn = rec->get("methodName") ? *rec->get("methodName") : Value();
          rec->set("method", mn);
          return writeJSON(w, 201,
                           json::Map{{"success", true},
                                     {"message", "Оплата через терминал (" + jsString(mn) + ") подтверждена"},
                                     {"data", Value(std::move(*rec))}});
        }
        const Value& rn = mem(*target, "receiptNo");
        std::string rnText = rn.isString() ? rn.asString() : "";
        return writeJSON(w, 409,
                         json::Map{{"success", false},
                                   {"message", "Обнаружена подтверждённая ранее оплата " + money(pAmount) +
                                                   " ₸ — записана в чек " + rnText +
                                                   ". Терминал свободен, повторите отправку для этого чека."},
                                   {"data", json::Map{{"recoveredFor", t.saleId}, {"recoveredReceiptNo", rn}}}});
      }
      // No open target is left, so the approval is an orphan: it is audited, reported and emitted,
      // then answered with 409.
      Value ref = truthy(mem(bank, "orderNumber")) ? mem(bank, "orderNumber")
                  : truthy(mem(bank, "rrn"))       ? mem(bank, "rrn")
                                                   : Value();
      Value details = json::Map{{"amount", mem(rp, "amount")},
                                {"receiptNo", truthy(mem(rp, "receiptNo")) ? mem(rp, "receiptNo") : Value()},
                                {"txn", ref}};
      audit(p, r.ctx, "terminal.orphan_payment", "", "", u, details);
      reportTerminal(p, r.ctx, u.BranchID, "terminal.orphan_payment",
                     "Терминал одобрил оплату по ранней отправке, а чек уже недоступен — деньги списаны мимо кассы",
                     details);
      json::Map orphan{{"amount", mem(rp, "amount")}, {"receiptNo", mem(rp, "receiptNo")},
                       {"response", mem(*res, "response")}};
      json::Map ev = orphan;
      ev.set("branchId", u.BranchID);
      emit(p, u.BranchID, "terminal:orphan_payment", ev);
      std::string rno = truthy(mem(rp, "receiptNo")) ? jsToStr(mem(rp, "receiptNo")) : "?";
      return writeJSON(
          w, 409,
          json::Map{{"success", false},
                    {"message", "⚠ Терминал подтвердил ОДОБРЕННУЮ оплату " + money(pAmount) +
                                    " ₸ по более ранней отправке (чек " + rno +
                                    "), но этот чек уже недоступен для записи. Деньги у вас списаны — зафиксируйте "
                                    "вручную (сообщите владельцу/внесите в кассовую книгу)."},
                    {"data", json::Map{{"orphanPayment", std::move(orphan)}}}});
    }
    if (truthy(mem(*res, "approved"))) {
      t.saleId = saleId;
      t.amount = amount;
      // A fresh approval records the requested amount together with its cash part.
      t.cashPart = cashPart;
      t.fallbackCode = fallback;
      auto rec = recordApproved(p, r.ctx, w, t);
      if (!rec) return;
      rec->set("transactionId", mem(*res, "transactionId"));
      Value mn = rec->get("methodName") ? *rec->get("methodName") : Value();
      rec->set("method", mn);
      return writeJSON(w, 201,
                       json::Map{{"success", true},
                                 {"message", "Оплата через терминал (" + jsString(mn) + ") проведена"},
                                 {"data", Value(std::move(*rec))}});
    }
    // Every failure is audited; only offline, busy or maybeDelivered answers are also reported.
    const bool offline = truthy(mem(*res, "offline"));
    Value err = truthy(mem(*res, "error")) ? mem(*res, "error") : Value();
    Value tname = entry ? mem(*entry, "name") : Value();
    audit(p, r.ctx, "terminal.charge_failed", "", "", u,
          Value(json::Map{{"terminalId", tid}, {"terminalName", tname}, {"bank", ttype}, {"amount", amount},
                          {"receiptNo", receiptNo}, {"offline", offline}, {"error", err}}));
    if (offline || truthy(mem(*res, "busy")) || truthy(mem(*res, "maybeDelivered"))) {
      reportTerminal(p, r.ctx, u.BranchID, "terminal.no_response", "Терминал не ответил на отправку оплаты",
                     Value(json::Map{{"terminalName", tname}, {"bank", ttype}, {"amount", amount},
                                     {"receiptNo", receiptNo}, {"error", err}}));
    }
    // The message is the device's error, else "unavailable" when offline, else "declined".
    std::string msg = truthy(err) ? jsToStr(err) : offline ? "Терминал недоступен" : "Платёж отклонён терминалом";
    writeJSON(w, 402,
              json::Map{{"success", false},
                        {"message", msg},
                        {"data", json::Map{{"offline", offline},
                                           {"busy", truthy(mem(*res, "busy"))},
                                           {"maybeDelivered", truthy(mem(*res, "maybeDelivered"))},
                                           {"response", mem(*res, "response")}}}});
  } catch (const std::exception& e) {
    // Database and settings exceptions end here. deviceCall exceptions were already answered
    // through deviceFail.
    fail(p, w, e);
  }
}

// With a truthy terminalId, that terminal's pending operation is always taken from the store; drop
// only decides how the take is audited and whether it is returned. A falsy terminalId answers 200
// without calling the device.
void terminalResolve(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const Value& tid = mem(b.obj, "terminalId");
  const bool drop = mem(b.obj, "drop").isBool() && mem(b.obj, "drop").asBool();
  Value dropped;
  if (truthy(tid)) {
    std::string raw;
    try {
      raw = deviceCall(p, r.ctx, "terminal-pending",
                       json::Map{{"branchId", u.BranchID}, {"terminalId", tid}, {"action", "take"}});
    } catch (const std::exception& e) {
      return deviceFail(w, &e);
    }
    auto taken = decodeObject(raw);
    if (drop) {
      json::Map d{{"terminalId", tid}};
      if (taken) {
        // ageMs is nowMs() minus startedAt.
        double started = numOr0(mem(*taken, "startedAt")).first;
        json::Map op{{"saleId", mem(*taken, "saleId")},
                     {"receiptNo", mem(*taken, "receiptNo")},
                     {"amount", mem(*taken, "amount")},
                     {"methodCode", mem(*taken, "methodCode")},
                     {"ageMs", terminal::nowMs() - started}};
        // The operation's members are merged into the audit details next to terminalId.
        for (const auto& kv : op) d.set(kv.K, kv.V);
        dropped = Value(std::move(op));
        audit(p, r.ctx, "terminal.pending_cleared", "", "", u, Value(d));
        reportTerminal(p, r.ctx, u.BranchID, "terminal.pending_cleared", "Кассир снял ожидание терминала вручную",
                       Value(d));
      } else {
        // Nothing was pending: this is audited with empty set to true, but not reported.
        d.set("empty", true);
        audit(p, r.ctx, "terminal.pending_cleared", "", "", u, Value(d));
      }
    } else {
      // The taken operation is discarded; the audit row keeps the trace.
      audit(p, r.ctx, "terminal.resolve_manual", "", "", u, Value(json::Map{{"terminalId", tid}}));
    }
  }
  // Without drop the message is a plain OK and dropped stays null.
  std::string msg = !drop ? "OK" : dropped.isNull() ? "Ожиданий по терминалу уже нет" : "Ожидание терминала снято";
  ok(w, 200, json::Map{{"cleared", true}, {"dropped", dropped}}, msg);
}

// Lists the pending operations with terminal names taken from the current list. An unreadable list
// or any device error falls back to legacy, while an answer that is not an array gives an empty
// list.
void terminalPending(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto list = terminalsOf(p, r.ctx, u.BranchID);
    if (!list) return p.fallback(w, r);
    std::string raw;
    try {
      raw = deviceCall(p, r.ctx, "terminal-pending", json::Map{{"branchId", u.BranchID}, {"action", "list"}});
    } catch (const std::exception&) {
      return p.fallback(w, r);
    }
    json::Array items;
    auto got = json::tryParse(raw, ordered());
    if (got && got->isArray()) {
      for (const auto& op : got->asArray()) {
        if (!op.isAnyObject()) continue;
        const Value& tid = mem(op, "terminalId");
        // A pending operation whose terminal is no longer listed keeps a null terminalName.
        const Value* e = findTerminal(*list, &tid);
        auto orNull = [&](const char* k) { return truthy(mem(op, k)) ? mem(op, k) : Value(); };
        items.push_back(json::Map{{"terminalId", tid},
                                  {"terminalName", e && truthy(mem(*e, "name")) ? mem(*e, "name") : Value()},
                                  {"saleId", mem(op, "saleId")},
                                  {"receiptNo", orNull("receiptNo")},
                                  {"amount", mem(op, "amount")},
                                  {"methodCode", orNull("methodCode")},
                                  {"startedAt", mem(op, "startedAt")},
                                  {"ageMs", mem(op, "ageMs")}});
      }
    }
    ok(w, 200, std::move(items));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Needs a listed entry with an IP. Success answers 200 with the token's expirationDate; any other
// answer gives 502 with the device's error text or a fixed text.
void terminalRegister(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  try {
    Checked c = termChecked(p, r.ctx, w, u.BranchID, b.obj.get("terminalId"));
    if (c.handOver) return toLegacy(p, w, r, b.raw);
    if (c.answered) return;
    std::string raw;
    try {
      raw = deviceCall(p, r.ctx, "terminal-register", json::Map{{"branchId", u.BranchID}, {"term", *c.entry}});
    } catch (const std::exception& e) {
      return deviceFail(w, &e);
    }
    // An unreadable answer becomes an empty object and so a 502.
    Value res = decodeObject(raw).value_or(Value(json::Map{}));
    if (truthy(mem(res, "success"))) {
      return ok(w, 200, json::Map{{"expirationDate", mem(res, "expirationDate")}},
                "Касса зарегистрирована на терминале. Токен сохранён.");
    }
    bad(w, 502, truthy(mem(res, "error")) ? jsToStr(mem(res, "error")) : "Не удалось зарегистрировать кассу на терминале");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void terminalInfo(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return p.fallback(w, r);
  try {
    std::optional<Value> id;
    if (auto it = q->find("terminalId"); it != q->end()) id = Value(it->second);
    // With no terminalId in the query, id stays null and the first entry without an id is used.
    Checked c = termChecked(p, r.ctx, w, u.BranchID, id ? &*id : nullptr);
    if (c.handOver) return p.fallback(w, r);
    if (c.answered) return;
    std::string raw;
    try {
      raw = deviceCall(p, r.ctx, "terminal-info", json::Map{{"branchId", u.BranchID}, {"term", *c.entry}});
    } catch (const std::exception&) {
      return p.fallback(w, r);
    }
    Value res = decodeObject(raw).value_or(Value(json::Map{}));
    if (truthy(mem(res, "success"))) return ok(w, 200, mem(res, "info"), "Связь с терминалом установлена");
    writeJSON(w, 502,
              json::Map{{"success", false},
                        {"message", truthy(mem(res, "error")) ? mem(res, "error") : Value("Нет связи с терминалом")},
                        {"data", nullptr}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// Only "halyk" entries can close the day. The run is logged with the user's name, or id when the
// name is empty, and is audited with its outcome whether it succeeded or not.
void terminalSettle(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  try {
    auto list = terminalsOf(p, r.ctx, u.BranchID);
    if (!list) return toLegacy(p, w, r, b.raw);
    const Value* tidIn = b.obj.get("terminalId");
    const Value* e = findTerminal(*list, tidIn);
    // A missing terminalId matches only an entry without an id.
    if (!e) return bad(w, 400, "Терминал не найден");
    const Value& type = mem(*e, "type");
    if (!(type.isString() && type.asString() == "halyk"))
      return bad(w, 400, "Сверка по API доступна только для терминалов Halyk");
    platform::logf("[HALYK] закрытие операционного дня: терминал «{}» ({}), запустил {}", jsToStr(mem(*e, "name")),
                   jsToStr(mem(*e, "ip")), u.Name.empty() ? u.ID : u.Name);
    const Value& pr = mem(b.obj, "print");
    std::string raw;
    try {
      raw = deviceCall(p, r.ctx, "terminal-settle",
                       json::Map{{"branchId", u.BranchID}, {"term", *e}, {"print", !(pr.isBool() && !pr.asBool())}});
    } catch (const std::exception& ex) {
      return deviceFail(w, &ex);
    }
    Value res = decodeObject(raw).value_or(Value(json::Map{}));
    const bool success = truthy(mem(res, "success"));
    json::Map d{{"terminalId", tidIn ? *tidIn : Value()}, {"terminalName", mem(*e, "name")}, {"success", success}};
    // The device's error is kept in the audit only for a failed run.
    if (!success) d.set("error", mem(res, "error"));
    audit(p, r.ctx, "terminal.settle", "", "", u, Value(d));
    if (success) {
      return ok(w, 200,
                json::Map{{"receiptInfo", mem(res, "receiptInfo")}, {"bankTerminalId", mem(res, "bankTerminalId")}},
                "Сверка терминала выполнена");
    }
    platform::logf("[HALYK] закрытие дня не удалось: {}", terminal::jsString(mem(res, "error")));
    writeJSON(w, 502,
              json::Map{{"success", false},
                        {"message", truthy(mem(res, "error")) ? mem(res, "error") : Value("Сверка не выполнена")},
                        {"data", nullptr}});
  } catch (const std::exception& ex) {
    fail(p, w, ex);
  }
}

}  // namespace catalog

// Return creation: the checks of the sale, the lines and the limits, the
// refund spread and the terminal refunds, then one transaction that writes
// the return, puts the goods back and books the cash; after it the fiscal
// step, the cloud rows, the audit row and the event.
#include "catalog/returns/returnswrite.h"

#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <tuple>

#include "catalog/cloudsync/outbox.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/idempotent.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/fiscal/fiscalqueue.h"
#include "catalog/product/stockdoc.h"
#include "catalog/sales/saleextra.h"
#include "catalog/sales/salepay.h"
#include "catalog/sales/salewrite.h"
#include "catalog/shifts/cashbook.h"
#include "catalog/terminal/terminaldevice.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

namespace {

using Clock = std::chrono::system_clock;

// The fixed set of reason codes accepted here. A non-empty reason outside this set is handed to
// the legacy handler rather than rejected. The static set is built once, on the first call.
const std::set<std::string>& returnReasons() {
  static const std::set<std::string> r = {"size_mismatch", "defect", "disliked", "other"};
  return r;
}

// A text field: falsy gives "", a truthy text itself, anything else none.
std::optional<std::string> falsyText(const json::Value& v) {
  // Callers treat the nullopt case, a truthy non-text such as a number, as a shape this code does
  // not handle and pass the request to the legacy handler.
  if (!truthy(v)) return std::string();
  if (v.isString()) return v.asString();
  return std::nullopt;
}

// One requested line after all checks: the sale item row, the whole quantity to return, the unit
// price derived from the line total, this return's refund for the line, and whether the line is
// fully returned once this return is counted.
struct Prepared {
  json::Value item;
  std::int64_t qty = 0;
  double unitPrice = 0;
  double lineReturn = 0;
  bool fullyReturned = false;
};

// Signed milliseconds from a to b, negative when b is earlier. createReturn clamps the return time
// first, so the day count it derives is never negative.
int64_t msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Formats the moment in the local time zone as a two-digit day, a two-digit month and a four-digit
// year, separated by dots. Those ten characters plus the terminator fit the 16-byte buffer.
std::string localDate(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%d.%m.%Y", &tm);
  return buf;
}

// Compares the local year and day of year only. Two moments a few minutes apart on either side of
// local midnight count as different days.
bool sameLocalDay(Clock::time_point a, Clock::time_point b) {
  std::time_t ta = Clock::to_time_t(a), tb = Clock::to_time_t(b);
  std::tm x{}, y{};
  localtime_r(&ta, &x);
  localtime_r(&tb, &y);
  return x.tm_year == y.tm_year && x.tm_yday == y.tm_yday;
}

// Prefers the terminal's name, then its id, and falls back to a generic word for a terminal.
std::string label(const json::Value& res) {
  if (truthy(res["terminalName"])) return jsAnyString(res["terminalName"]);
  if (truthy(res["terminalId"])) return jsAnyString(res["terminalId"]);
  return "терминал";
}

// Empty text when the field is absent, falsy or not text. The same holds for the payment type on
// the next line.
std::string errText(const json::Value& res) { return jsStrOrFalsy(res["error"]).value_or(""); }
std::string typeText(const json::Value& res) { return jsStrOrFalsy(res["paymentType"]).value_or(""); }

// The outcome of the terminal refund run.
struct TerminalRun {
  bool answered = false;  // the request was answered (402 or a failed call)
  // Manual entries built here, or the device's answer entries copied unchanged. createReturn
  // returns this list to the client as terminalRefunds.
  json::Array list;
  // Duration of the device call. It stays zero for an empty plan, for a manual run and when the
  // call throws.
  int64_t ms = 0;
};

// Refunds the planned non-cash amounts before anything about the return is written. An empty plan
// does nothing. Manual mode records each entry without calling the device. Otherwise the device is
// called. A failed call or a malformed answer is answered through deviceFail, and any unapproved
// entry turns into a 402 with advice. Only a fully approved answer returns with answered still
// false, so createReturn goes on.
TerminalRun runTerminalRefunds(Products& p, net::ResponseWriter& w, const platform::Context& ctx,
                               const std::string& branch, const std::string& saleId, Clock::time_point saleMoment,
                               double total, const json::Array& plan, bool manual) {
  TerminalRun run;
  if (plan.empty()) return run;
  // Manual mode makes no device call. Each entry is reported as not approved but manual, and a
  // terminal_refunds row is stored with a NULL return_id. The transaction in createReturn later
  // links that row to the new return.
  if (manual) {
    for (const auto& e : plan) {
      json::Map entry{{"amount", e["amount"]}, {"approved", false}, {"manual", true}};
      if (e.get("terminalId")) entry.set("terminalId", e["terminalId"]);
      if (e.get("terminalName")) entry.set("terminalName", e["terminalName"]);
      run.list.push_back(std::move(entry));
      // A truthy value becomes a text argument. Anything else becomes SQL NULL, so empty strings
      // and zeros are stored as NULL too.
      auto orNull = [&](const char* k) {
        return truthy(e[k]) ? sqlitedb::Arg(jsAnyString(e[k])) : sqlitedb::Arg();
      };
      // A failed insert is only logged. The entry stays in run.list and the return still goes
      // ahead.
      try {
        p.db().exec(ctx,
                    "INSERT INTO terminal_refunds (id, branch_id, sale_id, sale_payment_id, return_id, payment_type, "
                    "amount, transaction_id, terminal_id, terminal_name, response, created_at) VALUES (?, ?, ?, ?, "
                    "NULL, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
                    mysqldb::NewID(), branch, saleId,
                    e["salePaymentId"].isString() ? sqlitedb::Arg(e["salePaymentId"].asString()) : sqlitedb::Arg(),
                    jsAnyString(e["paymentType"]), num(e["amount"]), orNull("transactionId"), orNull("terminalId"),
                    orNull("terminalName"),
                    sqlitedb::RawJson{json::marshal(json::Map{
                        {"manual", true}, {"note", "Возврат провёл кассир вручную — терминал операцию не принял"}})});
      } catch (const std::exception& ex) {
        platform::logf("[ВОЗВРАТ] не удалось записать ручной возврат: {}", ex.what());
      }
    }
    return run;
  }
  // A steady clock is used so the measured duration is unaffected by wall-clock changes.
  const auto t0 = std::chrono::steady_clock::now();
  std::string raw;
  try {
    raw = deviceCall(p, ctx, "terminal-refunds",
                     json::Map{{"branchId", branch}, {"saleId", saleId}, {"plan", json::Array(plan)}});
  } catch (const std::exception& e) {
    deviceFail(w, &e);
    // Setting answered tells createReturn that a response has already been written. It must then
    // stop before any database write.
    run.answered = true;
    return run;
  }
  run.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  auto answer = json::tryParse(raw);
  // The answer must be an array whose every element is an object. An empty array passes, leaves
  // nothing failed, and lets the return proceed with an empty list.
  bool shaped = answer && answer->isArray();
  if (shaped)
    for (const auto& x : answer->asArray()) shaped = shaped && x.isAnyObject();
  if (!shaped) {
    deviceFail(w, nullptr);
    run.answered = true;
    return run;
  }
  // These pointers refer into answer's array, which lives until the function returns. run.list
  // holds copies of the entries.
  std::vector<const json::Value*> done, failed;
  for (const auto& x : answer->asArray()) {
    run.list.push_back(x);
    (truthy(x["approved"]) ? done : failed).push_back(&x);
  }
  if (failed.empty()) return run;

  // Example: a total of 10000 with approved entries of 6000 and 1500 gives doneSum 7500 and
  // remaining 2500. The remaining amount is reported as remainingManual and named in the closing
  // line of the message.
  double doneSum = 0;
  for (const auto* d : done) doneSum += num((*d)["amount"]);
  doneSum = round2(doneSum);
  const double remaining = round2(total - doneSum);
  // The advice is derived from the first failed entry only. Later failures show their own error
  // text instead (see the loop below).
  const json::Value& first = *failed.front();
  const bool multiQr = first["paymentType"].isString() && first["paymentType"].asString() == "multi_qr";
  const std::string err = errText(first);
  // Only channel values 4 and 5 set byCard. That flag chooses between the two advice texts for the
  // operation-not-found case.
  const double channel = jsNum(first["channel"]).value;
  const bool byCard = channel == 4 || channel == 5;
  // The note stays empty when the sale happened on the same local day. Otherwise it names the
  // sale's date and says the operation was closed by the end-of-day reconciliation.
  const std::string dayNote =
      sameLocalDay(saleMoment, Clock::now())
          ? std::string()
          : " Чек от " + localDate(saleMoment) +
                " — та операция закрыта сверкой итогов, по номеру операции терминал её уже не вернёт.";
  // Text matching runs on the lowercased error, while "1023" is searched in the original text. The
  // branches are tried in order, so a multi_qr failure whose error matches the not-found text gets
  // the not-found advice.
  const std::string lower = jsLower(err);
  std::string advice;
  if (lower.find("приложите карту") != std::string::npos) {
    advice = "Терминал ждёт карту: попросите клиента приложить ту же карту, которой платил, и повторите возврат.";
  } else if (lower.find("для возврата не найдено") != std::string::npos || err.find("1023") != std::string::npos) {
    advice = byCard ? "Терминал не находит эту операцию." + dayNote +
                          " Сделайте возврат на самом терминале: меню «Возврат», клиент прикладывает карту — и "
                          "подтвердите здесь ручной возврат."
                    : "Терминал не находит эту операцию (так бывает с QR другого банка и после закрытия "
                      "операционного дня)." +
                          dayNote + " Деньги нужно вернуть через приложение/кабинет банка.";
  } else if (multiQr) {
    advice = "Оплата была единым QR из другого банка — такой возврат терминал не проводит автоматически. Верните "
             "через приложение банка клиента.";
  } else {
    // The generic advice puts the terminal's error in parentheses, or a word meaning unavailable
    // when the error is empty.
    advice = "Терминал не принял возврат (" + (err.empty() ? std::string("недоступен") : err) + ").";
  }
  // The message has one line listing every approved amount with its type and terminal, plus a
  // warning not to pay those again. It then has one line per failure and a closing instruction,
  // joined with newlines.
  std::vector<std::string> lines;
  if (doneSum > 0) {
    std::string parts;
    for (const auto* d : done) {
      if (!parts.empty()) parts += "; ";
      parts += jsNumStr(num((*d)["amount"])) + " ₸ (" + typeText(*d) + ", " + label(*d) + ")";
    }
    lines.push_back("✅ Уже вернулось " + jsNumStr(doneSum) + " ₸: " + parts +
                    " — эти суммы клиенту повторно НЕ возвращайте.");
  }
  for (size_t i = 0; i < failed.size(); ++i) {
    const json::Value& f = *failed[i];
    std::string tail = i == 0 ? advice : (errText(f).empty() ? std::string("терминал не принял") : errText(f));
    lines.push_back("❌ Не прошло " + jsNumStr(num(f["amount"])) + " ₸ (" + typeText(f) + ", " + label(f) + "). " +
                    tail);
  }
  lines.push_back(doneSum > 0 ? "Верните оставшиеся " + jsNumStr(remaining) + " ₸ вручную и подтвердите оформление."
                              : std::string("Верните деньги вручную и подтвердите оформление."));
  std::string message;
  for (const auto& l : lines) {
    if (!message.empty()) message += "\n";
    message += l;
  }
  // The 402 body reports the entries, the multi_qr flag, the approved sum and the amount left to
  // return by hand. No return row exists at this point.
  writeJSON(w, 402,
            json::Map{{"success", false},
                      {"code", "terminal_failed"},
                      {"message", message},
                      {"data", json::Map{{"terminalRefunds", run.list},
                                         {"multiQr", multiQr},
                                         {"refundedByTerminal", doneSum},
                                         {"remainingManual", remaining}}}});
  run.answered = true;
  return run;
}

// Whether the element's qty is absent, falsy or a whole JSON number.
bool qtyShape(const json::Value& q) {
  // A falsy qty counts as valid and means "all that remains". Fractions and infinities fail and
  // send the request to the legacy handler. A negative whole number passes here and is rejected
  // later by the qty < 1 check.
  if (!truthy(q)) return true;
  if (!q.isDouble()) return false;
  const double d = q.asDouble();
  return std::isfinite(d) && std::floor(d) == d;
}

// Clamps values beyond ±9e18 before the cast, because casting an out-of-range double to an integer
// is undefined. For example, 1e19 becomes INT64_MAX and is then refused by the remaining-quantity
// check.
std::int64_t wholeQty(double d) {
  if (d > 9e18) return INT64_MAX;
  if (d < -9e18) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

// Shapes this code cannot handle go to the legacy handler. Everything else is checked in this
// order: the sale, the day limit, the lines, the PIN limit and the money received. Next come the
// refund spread and the terminal run, and only then is the PIN consumed and the transaction run.
// Because the PIN is only peeked at before the terminal run, a terminal failure leaves it unused.
void createReturn(Products& p, net::ResponseWriter& w, net::Request& r, const User& u,
                  const std::optional<OfflineReturn>& offline) {
  const auto started = Clock::now();
  // An offline return carries its own moment and, when set, its own user. The moment may be moved
  // forward to the sale's moment further down.
  Clock::time_point returnTime = offline ? offline->at : started;
  const std::string returnUser = offline && !offline->userID.empty() ? offline->userID : u.ID;
  const std::string& branch = u.BranchID;
  const auto& ctx = r.ctx;

  Body b = readBody(r);
  // An unreadable body is passed on, raw, to the legacy handler.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& body = b.obj;  // read only: a lookup never adds a member
  const json::Value& itemsV = body["items"];
  if (!itemsV.isArray() || itemsV.asArray().empty()) return bad(w, 400, "Выберите позиции для возврата");
  auto saleIdT = falsyText(body["saleId"]);
  auto reasonT = falsyText(body["reason"]);
  auto commentT = falsyText(body["comment"]);
  // An empty saleId also goes to the legacy handler rather than getting a 400.
  if (!saleIdT || !reasonT || !commentT || saleIdT->empty()) return toLegacy(p, w, r, b.raw);
  if (!reasonT->empty() && !returnReasons().count(*reasonT)) return toLegacy(p, w, r, b.raw);
  const json::Array& items = itemsV.asArray();
  for (const auto& it : items)
    if (!it.isAnyObject() || !qtyShape(it["qty"])) return toLegacy(p, w, r, b.raw);
  const std::string saleId = *saleIdT;
  const json::Value pin = body["pin"];
  // A truthy manualRefund skips the device call in runTerminalRefunds.
  const bool manual = truthy(body["manualRefund"]);

  try {
    // The lookup is scoped to the user's branch, so a sale from another branch gets a 404.
    auto saleRow = one(ctx, p.db(), "SELECT * FROM sales WHERE id = ? AND branch_id = ?", saleId, branch);
    if (!saleRow) return bad(w, 404, "Чек не найден");
    const json::Value& sale = *saleRow;
    const std::string status = textOf(sale, "status");
    if (status == "open") return bad(w, 400, "Чек ещё не завершён");
    // This flag decides inside the transaction whether stock and batches are restored.
    const bool untouched = stockUntouched(p, ctx, saleId, branch);
    // Both statuses are refused. A non-null debtAt selects the debt message, and otherwise the
    // layaway message is used.
    if (status == "layaway" || status == "debt") {
      if (!member(sale, "debtAt").isNull())
        return bad(w, 400,
                   "Это долг, а не завершённая продажа — оформляйте через операции долга, не через возврат");
      return bad(w, 400,
                 "Это отложка, а не завершённая продажа — отмените отложку (вернёт предоплату и товар), возврат тут "
                 "не оформляется");
    }

    // Days since the sale.
    const double dayLimit = jsNum(retSetting(p, ctx, branch, "limits.return_days")).value;
    // The sale moment is the first non-null of sold_at, completed_at and created_at. If there is
    // no row or no time, it stays equal to the return time, which gives zero days.
    auto momentRow = p.db().queryRow(ctx, "SELECT COALESCE(sold_at, completed_at, created_at) FROM sales WHERE id = ?",
                                     saleId);
    Clock::time_point saleMoment = returnTime;
    if (momentRow)
      if (auto t = (*momentRow)[0].time()) saleMoment = *t;
    // The clamp keeps the day count at zero or more, for example when an offline return is stamped
    // before the sale.
    if (returnTime < saleMoment) returnTime = saleMoment;
    // Integer division counts whole days only: 14 days and 23 hours gives 14. With a limit of 14,
    // a return is over the limit only from 15 whole days. A NaN limit turns the check off.
    const int64_t days = msBetween(saleMoment, returnTime) / 86400000;
    const bool over = !std::isnan(dayLimit) && static_cast<double>(days) > dayLimit;
    if (over) {
      // Past the limit, the user needs the named permission and must also give a non-empty
      // comment.
      if (!u.Can({"returns.over_14_days"}))
        return bad(w, 403, "Возврат после " + jsNumStr(dayLimit) + " дней требует прав менеджера");
      if (commentT->empty()) return bad(w, 400, "При просроченном возврате комментарий обязателен");
    }

    // Lines.
    auto lines = rowsAsMaps(ctx, p.db(),
                            "SELECT si.*, p.name AS pName FROM sale_items si LEFT JOIN products p ON p.id = "
                            "si.product_id WHERE si.sale_id = ? ORDER BY si.id",
                            saleId);
    // Sums the returned quantity per sale item across every return of this sale. The generic
    // lambda runs against the plain database here and against the transaction for the recheck
    // under lock.
    auto returnedBy = [&](auto& q) {
      std::map<std::string, std::int64_t> m;
      for (const auto& row : rowsAsMaps(ctx, q,
                                        "SELECT ri.sale_item_id, ri.qty FROM return_items ri JOIN returns rt ON "
                                        "rt.id = ri.return_id WHERE rt.sale_id = ?",
                                        saleId))
        m[textOf(row, "saleItemId")] += asInt(member(row, "qty"));
      return m;
    };
    // already grows as each item is prepared, so a sale item listed twice is limited by the
    // combined quantity. Example: for a line of 3, two requests of 2 each pass first, then fail
    // with remaining 1 < 2.
    auto already = returnedBy(p.db());
    std::vector<Prepared> prepared;
    double total = 0;
    for (const auto& it : items) {
      const json::Value& want = it["saleItemId"];
      const json::Value* line = nullptr;
      // A match needs both the requested saleItemId and the row's id to be text.
      for (const auto& l : lines)
        if (want.isString() && textOf(l, "id") == want.asString() && member(l, "id").isString()) {
          line = &l;
          break;
        }
      if (!line) return bad(w, 400, "Позиция не найдена в чеке");
      const std::string lineId = textOf(*line, "id");
      const std::int64_t lineQty = asInt(member(*line, "qty"));
      const std::int64_t before = already[lineId];
      const std::int64_t remaining = lineQty - before;
      // An absent qty takes everything that remains. When nothing remains, qty is 0 and the
      // request is refused.
      const std::int64_t qty = truthy(it["qty"]) ? wholeQty(it["qty"].asDouble()) : remaining;
      if (qty < 1) return bad(w, 400, "Нечего возвращать по позиции");
      if (remaining < qty) return bad(w, 400, "Можно вернуть не более " + std::to_string(remaining) + " шт по позиции");
      Prepared pr;
      pr.item = *line;
      pr.qty = qty;
      // The unit price is the line total over the line quantity, rounded to cents, and then
      // multiplied back. Example: a total of 100 over 3 gives 33.33, so returning all 3 refunds
      // 99.99.
      pr.unitPrice = round2(num(member(*line, "total")) / static_cast<double>(lineQty));
      pr.lineReturn = round2(pr.unitPrice * static_cast<double>(qty));
      // True once earlier returns plus this one reach the line quantity. The sale item is then
      // marked returned inside the transaction.
      pr.fullyReturned = before + qty >= lineQty;
      already[lineId] += qty;
      total += pr.lineReturn;
      prepared.push_back(std::move(pr));
    }
    total = round2(total);

    // The PIN limit.
    const double pinLimit = jsNum(retSetting(p, ctx, branch, "limits.max_return_without_pin")).value;
    // A PIN is needed only when the limit is set, the total exceeds it, and the user lacks the
    // over-limit permission.
    const bool needPin = !std::isnan(pinLimit) && total > pinLimit && !u.Can({"returns.over_limit"});
    if (needPin) {
      if (!truthy(pin)) return bad(w, 403, "Возврат свыше " + jsNumStr(pinLimit) + " ₸ требует PIN менеджера");
      std::string raw;
      try {
        // peek-pin only checks the PIN, and consumePin uses it up after the terminal run. A bridge
        // error sends the request to the legacy handler.
        raw = p.lg().BridgePost(ctx, "peek-pin", json::Map{{"pin", pin}, {"branchId", branch}});
      } catch (const std::exception&) {
        return toLegacy(p, w, r, b.raw);
      }
      auto peek = json::tryParse(raw);
      // found must be the boolean true. An unparsable answer or any other value gets a 403.
      if (!peek || !(*peek)["found"].isBool() || !(*peek)["found"].asBool())
        return bad(w, 403, "PIN не найден или истёк");
    }

    // Money received.
    const json::Array payments =
        rowsAsMaps(ctx, p.db(), "SELECT * FROM sale_payments WHERE sale_id = ? ORDER BY id", saleId);
    // refundable is the sum of amounts over what remainingPayments returns. A 0.01 tolerance
    // applies, so a total of 500.01 passes against 500.00.
    const json::Array remaining = remainingPayments(p, ctx, saleId, payments);
    double refundable = 0;
    for (const auto& pm : remaining) refundable += num(member(pm, "amount"));
    refundable = round2(refundable);
    if (total > refundable + 0.01)
      return bad(w, 400,
                 "Вернуть можно не больше фактически полученного по чеку: " + jsNumStr(refundable) + " ₸ (запрошено " +
                     jsNumStr(total) + " ₸)");

    // allocateRefund spreads the total over those payments following the refund-order setting.
    // planTerminalRefunds then derives the terminal entries from that spread, and a plan it could
    // not make goes to the legacy handler.
    const std::vector<RefundRow> refunds =
        allocateRefund(remaining, retSetting(p, ctx, branch, "returns.refund_order"), total);
    RefundPlan plan = planTerminalRefunds(p, ctx, branch, saleId, remaining, refunds);
    if (!plan.made) return toLegacy(p, w, r, b.raw);

    TerminalRun term = runTerminalRefunds(p, w, ctx, branch, saleId, saleMoment, total, plan.entries, manual);
    // The response is already written, and no return row exists. Manual terminal_refunds rows
    // written by the run keep a NULL return_id.
    if (term.answered) return;

    if (needPin) {
      // If the PIN step itself fails, the request goes to the legacy handler. A PIN found invalid
      // gets a 403 with the given reason.
      PinCheck pc = consumePin(p, ctx, pin, branch);
      if (!pc.ok) return toLegacy(p, w, r, b.raw);
      if (!pc.valid) return bad(w, 403, pc.reason);
    }

    // The open shift is read before the transaction. The cash book falls back to the sale's own
    // shift when this is empty.
    const std::string shift = openShift(p, ctx, branch);
    const std::string returnId = mysqldb::NewID();
    const std::string receiptNo = textOf(sale, "receiptNo");
    // received sums every payment of the sale, not just the remaining ones. It is the ceiling for
    // the recheck inside the transaction.
    double received = 0;
    for (const auto& pm : payments) received += num(member(pm, "amount"));
    inTx(p, ctx, [&](sqlitedb::Tx& tx) {
      // Locking the sale row makes concurrent returns of the same sale take turns. The quantity
      // check is then repeated against returns committed in the meantime, and a conflict gives
      // 409.
      tx.queryRow(ctx, "SELECT id FROM sales WHERE id = ? FOR UPDATE", saleId);
      auto now = returnedBy(tx);
      for (const auto& pr : prepared)
        if (asInt(member(pr.item, "qty")) < now[textOf(pr.item, "id")] + pr.qty)
          throw HttpError(409, "Эти позиции уже возвращены другим возвратом — обновите экран");
      // Example: received 1000, earlier return payments 700, and this total 350. That makes 1050 >
      // 1000.01, so the result is 409, stating 300 left.
      double before = 0;
      for (const auto& row : tx.query(ctx,
                                      "SELECT rp.amount FROM return_payments rp JOIN returns rt ON rt.id = "
                                      "rp.return_id WHERE rt.sale_id = ? ORDER BY rt.id, rp.id",
                                      saleId))
        before += row[0].asDouble();
      if (round2(before + total) > round2(received) + 0.01)
        throw HttpError(409, "Вернуть можно не больше фактически полученного по чеку: осталось " +
                                 jsNumStr(round2(received - before)) + " ₸");
      // An empty reason is stored as "other". is_fiscalized starts at 0, and created_at is the
      // return moment at millisecond precision.
      tx.exec(ctx,
              "INSERT INTO returns (id, sale_id, branch_id, user_id, is_over_14_days, reason, comment, total_return, "
              "is_fiscalized, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?)",
              returnId, saleId, branch, returnUser, over, reasonT->empty() ? std::string("other") : *reasonT,
              nullable(*commentT), total, std::chrono::time_point_cast<std::chrono::milliseconds>(returnTime));
      for (const auto& pr : prepared)
        tx.exec(ctx,
                "INSERT INTO return_items (id, return_id, sale_item_id, product_id, qty, price, total) VALUES (?, ?, "
                "?, ?, ?, ?, ?)",
                mysqldb::NewID(), returnId, textOf(pr.item, "id"), textOf(pr.item, "productId"), pr.qty, pr.unitPrice,
                pr.lineReturn);
      // Writes one row per refund row. A sale payment id that is not text is stored as NULL.
      for (const auto& rf : refunds)
        tx.exec(ctx,
                "INSERT INTO return_payments (id, return_id, sale_payment_id, payment_type, amount, created_at) "
                "VALUES (?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
                mysqldb::NewID(), returnId,
                rf.salePaymentID.isString() ? sqlitedb::Arg(rf.salePaymentID.asString()) : sqlitedb::Arg(),
                rf.paymentType, rf.amount);
      // The guarded update only applies when total_spent stays at zero or more. Otherwise it is
      // set to 0: spent 300 with a return of 500 gives 0.
      if (truthy(member(sale, "clientId"))) {
        const std::string client = jsAnyString(member(sale, "clientId"));
        auto res = tx.exec(ctx, "UPDATE clients SET total_spent = total_spent - ? WHERE id = ? AND total_spent >= ?",
                           total, client, total);
        if (res.rowsAffected == 0) tx.exec(ctx, "UPDATE clients SET total_spent = 0 WHERE id = ?", client);
      }
      // Links every unlinked terminal refund of this sale, including manual rows inserted by
      // runTerminalRefunds, to this return.
      tx.exec(ctx, "UPDATE terminal_refunds SET return_id = ? WHERE sale_id = ? AND return_id IS NULL", returnId,
              saleId);
      for (const auto& pr : prepared) {
        // When stock was not left untouched, the goods go back through a stock document plus a new
        // batch at the line's cost, or 0 when the cost is null.
        if (!untouched) {
          const std::string product = textOf(pr.item, "productId");
          changeStockDoc(ctx, tx, product, pr.qty, "return", returnId, receiptNo, u.ID);
          const json::Value cost = member(pr.item, "costIn");
          tx.exec(ctx,
                  "INSERT INTO product_batches (id, branch_id, product_id, arrival_id, qty_received, qty_remaining, "
                  "price_in, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, '1970-01-01 00:00:00.000')",
                  mysqldb::NewID(), branch, product, returnId, pr.qty, pr.qty, cost.isNull() ? 0.0 : num(cost));
        }
        if (pr.fullyReturned)
          tx.exec(ctx, "UPDATE sale_items SET status = 'returned' WHERE id = ?", textOf(pr.item, "id"));
      }
      // Any line not yet returned leaves the sale partial_returned. Otherwise the whole sale
      // becomes returned.
      auto left = tx.queryRow(ctx, "SELECT COUNT(*) FROM sale_items WHERE sale_id = ? AND status <> 'returned'", saleId);
      tx.exec(ctx, "UPDATE sales SET status = ? WHERE id = ?",
              left && (*left)[0].asInt() > 0 ? "partial_returned" : "returned", saleId);
      // Only refund rows of type cash reach the cash book, as an outgoing entry for this return.
      double cash = 0;
      for (const auto& rf : refunds)
        if (rf.paymentType == "cash") cash += rf.amount;
      if (cash > 0) {
        std::string cashShift = !shift.empty() ? shift : textOf(sale, "shiftId");
        cashBook(p, ctx, dbtx(tx), branch, cashShift, cash, u.ID, "return", "out", returnId,
                 "Возврат по чеку " + receiptNo);
      }
    });

    // After the commit.
    auto out = returnOut(p, ctx, dbtx(p.db()), returnId);
    if (!out) throw std::runtime_error("возврат не прочитан");
    json::Value data = std::move(*out);
    // A direct fiscal call needs both a fiscalized sale with a check number and a provider that is
    // known and not "none".
    const bool fiscalBasis = truthy(member(sale, "isFiscalized")) && truthy(member(sale, "webkassaCheckNo"));
    const Provider prov = ofdProvider(p, ctx);
    const bool named = prov.ok && prov.name != "none";
    // The return is queued without a direct call when the sale is not fiscalized, not skipped, and
    // has a named provider. It is also queued when the sale has a fiscal basis but the provider
    // lookup failed. A sale marked fiscalized without a check number fits neither case.
    bool queueNow = (!fiscalBasis && !truthy(member(sale, "isFiscalized")) && !truthy(member(sale, "fiscalSkipped")) &&
                     named) ||
                    (fiscalBasis && !prov.ok);
    json::Value fiscal = json::Map{{"success", false}};
    int64_t ofdMs = 0;
    bool fiscalCalled = false;
    if (fiscalBasis && named) {
      fiscalCalled = true;
      const auto f0 = std::chrono::steady_clock::now();
      // An answer that is not an object counts as failure. A thrown call counts as an offline
      // failure with a fixed error text.
      try {
        auto ans = json::tryParse(
            p.lg().BridgePostLong(ctx, "fiscalize-return", json::Map{{"returnId", returnId}, {"branchId", branch}}));
        fiscal = ans && ans->isAnyObject() ? *ans : json::Value(json::Map{{"success", false}});
      } catch (const std::exception& e) {
        platform::logf("[ВОЗВРАТ] фискализация мостом: {}", e.what());
        fiscal = json::Map{{"success", false}, {"offline", true}, {"error", "Касса недоступна"}};
      }
      ofdMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - f0).count();
      // On success the check number and ticket link are copied into the response. On failure an
      // audit row is written and the return is queued.
      if (truthy(fiscal["success"])) {
        data["isFiscalized"] = true;
        data["webkassaCheckNo"] = truthy(fiscal["checkNumber"]) ? fiscal["checkNumber"] : json::Value();
        data["webkassaTicketUrl"] = truthy(fiscal["ticketUrl"]) ? fiscal["ticketUrl"] : json::Value();
      } else {
        audit(p, ctx, "ofd.return_fiscalize_failed", "return", returnId, u,
              json::Value(json::Map{{"receiptNo", receiptNo},
                                    {"offline", truthy(fiscal["offline"])},
                                    {"error", truthy(fiscal["error"]) ? fiscal["error"] : json::Value()}}));
        queueNow = true;
      }
    }
    if (queueNow)
      outboxFiscal(p, ctx, dbtx(p.db()), branch, "webkassa_return", returnId, json::Map{{"returnId", returnId}});
    // Writes two cloud outbox rows: the return's creation and the sale's update. Any error text is
    // thrown, which happens after the commit, so the return remains written while the client gets
    // the error from fail.
    for (const auto& [table, record, op, payload] :
         {std::tuple<const char*, std::string, const char*, json::Value>{
              "return", returnId, "create", json::Map{{"returnId", returnId}, {"saleId", saleId}}},
          std::tuple<const char*, std::string, const char*, json::Value>{"sale", saleId, "update",
                                                                          json::Map{{"receiptNo", receiptNo}}}})
      if (std::string err = outboxCloud(ctx, dbtx(p.db()), branch, table, record, op, payload); !err.empty())
        throw std::runtime_error(err);
    // Waking the sync worker is best effort, and a failure is only logged.
    try {
      p.lg().BridgePost(ctx, "wake-sync", json::Map{{"reason", "возврат"}});
    } catch (const std::exception& e) {
      platform::logf("[SYNC] воркер не разбужен: {}", e.what());
    }
    // cashForCard is set when some refund row is cash or of an unknown type, and some remaining
    // payment is of a known non-cash type. An example is a card payment refunded as cash.
    bool cashRow = false, nonCashPaid = false;
    for (const auto& rf : refunds)
      if (rf.paymentType == "cash" || !payTypeOf(rf.paymentType)) cashRow = true;
    for (const auto& pm : remaining) {
      const json::Value t = member(pm, "paymentType");
      const PayType* pt = t.isString() ? payTypeOf(t.asString()) : nullptr;
      if (pt && !pt->cash) nonCashPaid = true;
    }
    json::Array auditItems;
    // The audit row lists at most the first ten items.
    for (size_t i = 0; i < prepared.size() && i < 10; ++i) {
      const json::Value name = member(prepared[i].item, "pName");
      auditItems.push_back(json::Map{{"name", truthy(name) ? name : json::Value()},
                                     {"qty", prepared[i].qty},
                                     {"total", prepared[i].lineReturn}});
    }
    audit(p, ctx, "return.create", "return", returnId, u,
          json::Value(json::Map{{"total", total},
                                {"isOver14", over},
                                {"manualRefund", manual},
                                {"receiptNo", receiptNo},
                                {"items", std::move(auditItems)},
                                {"cashForCard", cashRow && nonCashPaid}}));
    emit(p, branch, "return:created", json::Map{{"id", returnId}, {"saleId", saleId}, {"total", total}});

    json::Array refundOut;
    for (const auto& rf : refunds)
      refundOut.push_back(
          json::Map{{"salePaymentId", rf.salePaymentID}, {"paymentType", rf.paymentType}, {"amount", rf.amount}});
    data["refundPayments"] = std::move(refundOut);
    data["terminalRefunds"] = term.list;
    // fiscalized is true only for a successful direct call. fiscalSkipped is true whenever the
    // sale had no fiscal basis.
    data["fiscalized"] = fiscalCalled && truthy(fiscal["success"]);
    data["fiscalSkipped"] = !fiscalBasis;

    // The message is picked in this order: any manual entry, then an approved terminal amount,
    // then direct fiscal success, then a fiscalized sale left to the queue, and last the plain
    // text.
    bool anyManual = false;
    double approved = 0;
    for (const auto& e : term.list) {
      if (truthy(e["manual"])) anyManual = true;
      if (truthy(e["approved"])) approved += num(e["amount"]);
    }
    approved = round2(approved);
    std::string message;
    if (anyManual)
      message = "Возврат оформлен (безнал возвращён вручную кассиром)";
    else if (approved > 0)
      message = "Возврат оформлен, " + jsNumStr(approved) + " ₸ возвращено на терминал";
    else if (truthy(fiscal["success"]))
      message = "Возврат оформлен и фискализирован в ОФД";
    else if (truthy(member(sale, "isFiscalized")))
      message = "Возврат оформлен (фискализация уйдёт из очереди)";
    else
      message = "Возврат оформлен";
    platform::logf("[ВОЗВРАТ] {} оформлен за {} мс (терминал {} мс, ОФД {} мс)", returnId, msBetween(started, Clock::now()),
                   term.ms, ofdMs);
    writeJSON(w, 201, json::Map{{"success", true}, {"message", message}, {"data", std::move(data)}});
  } catch (const ErrUnsupported&) {
    toLegacy(p, w, r, b.raw);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void returnCreateRoute(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // The route passes no offline record, so time and user come from the request itself.
  returnCreate(p, w, r, u, std::nullopt);
}

}  // namespace

// Reads the flag from the first channel order of the sale in the branch. A missing row, a null or
// unparsable payload, a non-boolean flag or a database error all give false, and the return then
// restores stock.
bool stockUntouched(Products& p, const platform::Context& ctx, std::string_view saleId, std::string_view branchId) {
  try {
    auto row = p.db().queryRow(ctx, "SELECT payload FROM channel_orders WHERE sale_id = ? AND branch_id = ? ORDER BY id "
                                    "LIMIT 1",
                               saleId, branchId);
    if (!row || (*row)[0].isNull()) return false;
    auto v = json::tryParse((*row)[0].asText());
    if (!v || !v->isAnyObject()) return false;
    const json::Value& s = (*v)["stockUntouched"];
    return s.isBool() && s.asBool();
  } catch (const std::exception&) {
    return false;
  }
}

bool OwnsReturnsWrite(const net::Request& r) {
  // POST is claimed only for the exact collection path, with or without a trailing slash.
  if (r.method == "POST") return r.path == "/api/returns" || r.path == "/api/returns/";
  constexpr std::string_view base = "/api/returns/";
  // DELETE is claimed only when the rest of the path after the base passes recordID.
  return r.method == "DELETE" && startsWith(r.path, base) && recordID(std::string_view(r.path).substr(base.size()));
}

void routeReturnsWrite(Products& p) {
  // Both POST paths share the idempotency key "POST /api/returns/", so a repeat on either path
  // meets the same record. DELETE does not go through idem.
  setReturnCreate(createReturn);
  // A return may wait for the terminals and then for the fiscal operator
  // (up to 120 s each): a repeat must not take over its key meanwhile.
  constexpr int kRunning = 250;
  p.mux->handle("POST /api/returns",
                auth(p, "returns.create", idem(p, "POST /api/returns/", returnCreateRoute, kRunning)));
  p.mux->handle("POST /api/returns/{$}",
                auth(p, "returns.create", idem(p, "POST /api/returns/", returnCreateRoute, kRunning)));
  p.mux->handle("DELETE /api/returns/{id}", auth(p, "returns.create", returnCancel));
}

}  // namespace catalog

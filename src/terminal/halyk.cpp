/*
 * Drives a Halyk payment terminal by posting JSON tasks to "/", each wrapped as {"task", "data"}
 * with the configured bank terminal id first in data. Charge checks reachability with Probe and
 * reads the last-operation record with preResp. A busy-looking record blocks the sale unless Echo
 * succeeds. Before posting the purchase, Charge hands the caller a resume context holding the
 * record's fingerprint, the amount and the start time. When the purchase answer is lost, Resume
 * compares a fresh record with that context to learn the outcome. normalizeHalyk turns terminal
 * answers into the shared result shape {approved, transactionId, error, response}, which the mocks
 * also return without a terminal.
 */
#include "terminal/halyk.h"

#include <cmath>
#include <stdexcept>
#include <thread>

#include "json/jsspace.h"
#include "json/utf8.h"
#include "platform/log.h"
#include "terminal/probe.h"
#include "terminal/timing.h"

namespace terminal {

bool isHalykType(std::string_view c) {
  return c == "halyk" || c == "halyk_qr" || c == "halyk_card" || c == "halyk_instalment";
}
bool isVaradType(std::string_view c) {
  return c == "varad_qr" || c == "varad_credit" || c == "varad_red" || c == "varad_card" || c == "multi_qr";
}

// Only whole numbers below a million in magnitude reach the switch, so the int conversion cannot
// overflow; NaN, 7.5 or 2e6 give "". Channels 7 and 8 both count as "qr".
std::string halykChannelName(double ch) {
  if (std::isnan(ch) || ch != std::floor(ch) || std::fabs(ch) >= 1e6) return "";
  switch (int(ch)) {
    case 4: return "nfc";
    case 5: return "card";
    case 6: return "gocard";
    case 7:
    case 8: return "qr";
    case 9: return "instalment";
    case 10: return "facepay";
    case 11: return "wechat";
    default: return "";
  }
}

namespace {

// The refund method code for a purchase channel, or -1 when unknown, behind the same whole-number
// guard; e.g. channel 6 (gocard) gives 2, which Refund sends without an amount.
int halykRefundMethod(double ch) {
  if (std::isnan(ch) || ch != std::floor(ch) || std::fabs(ch) >= 1e6) return -1;
  switch (int(ch)) {
    case 4:
    case 5: return 0;
    case 6: return 2;
    case 7:
    case 8:
    case 9: return 1;
    case 10: return 3;
    case 11: return 4;
    default: return -1;
  }
}

// A setting that is not a positive number (null, 0, negative, unparseable text giving NaN) falls
// back to def; 1500.9 becomes 1500 ms.
ms msOf(const Value& v, ms def) {
  double n = number(v);
  return n > 0 ? ms(int64_t(n)) : def;
}

std::string dashOr(const Value& v) { return truthy(v) ? jsString(v) : "—"; }

// Lower case of ASCII and Cyrillic letters (enough for the busy texts).
std::string lowerRu(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // An invalid lead byte (length 0) is stepped over as one byte so the loop always advances.
    size_t n = json::detail::utf8Len(s, i);
    if (n == 0) n = 1;
    char32_t c = n == 1 ? (unsigned char)s[i] : json::utf8At(s, i, n);
    // Only A–Z, А–Я and Ё change; every other character passes through.
    if (c >= 'A' && c <= 'Z') c += 32;
    else if (c >= 0x410 && c <= 0x42F) c += 32;
    else if (c == 0x401) c = 0x451;
    json::detail::appendUtf8(out, c);
    i += n;
  }
  return out;
}

}  // namespace

// A missing port reads as 0 and gives 8080, as does NaN. secure and printSlip count only when they
// are real booleans, so the text "true" leaves them off. The client is built last because it needs
// the resolved port, scheme and request timeout.
Halyk::Halyk(const std::string& ip, const Value& e) : ip_(ip) {
  double p = number(member(e, "port"));
  port_ = (p != 0 && !std::isnan(p)) ? int(std::trunc(p)) : 8080;
  secure_ = member(e, "secure").isBool() && member(e, "secure").asBool();
  printSlip_ = member(e, "printSlip").isBool() && member(e, "printSlip").asBool();
  if (truthy(member(e, "halykTerminalId"))) bankTID_ = jsString(member(e, "halykTerminalId"));
  txnTimeout_ = msOf(member(e, "txnTimeoutMs"), halykTxnTimeout);
  reqTimeout_ = msOf(member(e, "reqTimeoutMs"), halykReqTimeout);
  c_ = Client(ip_, port_, secure_, reqTimeout_);
}

// An answer with a truthy "data" is unwrapped; a falsy answer (null, "", 0) becomes {} so callers
// can always use member on the result. A timeout of 0 means the client's request timeout.
Value Halyk::post(const std::string& task, json::Object members, ms timeout) const {
  json::Object data;
  if (!bankTID_.empty()) data.append("terminalId", bankTID_);
  for (auto& kv : members) data.append(kv.K, std::move(kv.V));
  Value body = json::Object{{"task", task}, {"data", Value(std::move(data))}};
  Value ans = c_.call("POST", "/", {}, {}, &body, timeout);
  if (ans.isAnyObject() && truthy(member(ans, "data"))) return member(ans, "data");
  if (truthy(ans)) return ans;
  return json::Object{};
}

Value Halyk::Echo() const {
  // Probing first fails fast on an unreachable terminal instead of waiting out the HTTP timeout.
  if (!Probe(ip_, port_))
    throw std::runtime_error("Терминал " + ip_ + ":" + std::to_string(port_) + " недоступен (нет ответа по сети)");
  Value a = post("echo", {}, ms(0));
  // result is compared as text, so both 0 and "0" count as success.
  if (has(a, "result") && jsString(member(a, "result")) == "0") {
    json::Map out;
    if (has(a, "terminalId")) out.set("bankTerminalId", member(a, "terminalId"));
    if (has(a, "msg")) out.set("msg", member(a, "msg"));
    return out;
  }
  throw std::runtime_error(errMsg(member(a, "msg"), "Halyk: терминал ответил ошибкой"));
}

std::optional<Value> Halyk::preResp() const {
  // Any failure, network or HTTP status, is logged and reported as none; Charge and Resume read
  // none as "the terminal did not answer".
  try {
    return post("preResp", {}, ms(0));
  } catch (const std::exception& e) {
    platform::logf("[HALYK] preResp: {}", e.what());
    return std::nullopt;
  }
}

Value Halyk::Charge(const Value& amount, const std::function<void(const Value&)>& onStart) const {
  const std::string where = ip_ + ":" + std::to_string(port_);
  if (!Probe(ip_, port_)) {
    platform::logf("[HALYK] терминал {} недоступен (probe) → offline", where);
    return json::Map{{"approved", false}, {"offline", true}, {"error", "Терминал недоступен"},
                     {"response", json::Map{{"offline", true}, {"probe", false}}}};
  }
  // Without a readable last-operation record there would be nothing to compare against after a
  // lost answer, so the purchase is not sent.
  auto pre = preResp();
  if (!pre) {
    platform::logf("[HALYK] терминал {} не ответил на preResp — покупку не отправляем", where);
    return json::Map{
        {"approved", false},
        {"offline", true},
        {"error",
         "Терминал не ответил. Посмотрите на его экран: если открыто окно ошибки или меню — нажмите «К приёму "
         "оплаты» и повторите. Иначе проверьте, что приложение оплаты запущено и IP указан верно."},
        {"response", json::Map{{"offline", true}, {"preResp", false}}}};
  }
  // A busy record may be a stale entry. Echo succeeding shows the terminal is idle, so the charge
  // continues. Echo throwing stops it with a busy result that carries the record's result and msg.
  if (isBusyResponse(*pre)) {
    try {
      Echo();
      const Value& m = truthy(member(*pre, "msg")) ? member(*pre, "msg") : member(*pre, "result");
      platform::logf("[HALYK] в последней операции запись «{}», но терминал свободен (echo) — продолжаем оплату",
                     jsString(m));
    } catch (const std::exception& e) {
      std::string m = e.what();
      platform::logf("[HALYK] терминал {} занят: {} — покупку не отправляем", where, m);
      json::Map resp{{"offline", true}, {"busy", true}};
      if (has(*pre, "result")) resp.set("result", member(*pre, "result"));
      if (has(*pre, "msg")) resp.set("msg", member(*pre, "msg"));
      return json::Map{{"approved", false},
                       {"offline", true},
                       {"busy", true},
                       {"error", "Терминал занят незавершённой операцией: " + m +
                                     ". Нажмите на терминале «К приёму оплаты» (или перезагрузите его) и повторите."},
                       {"response", std::move(resp)}};
    }
  }
  // The context holds the record as it stood before the sale and the unrounded amount. onStart
  // gets it before the purchase is posted, so the caller can keep it and call Resume if this call
  // ends without an answer.
  auto fp = fingerprint(*pre);
  json::Map rc{{"before", fp ? Value(*fp) : Value()}, {"amount", number(amount)}, {"startedAt", nowMs()}};
  if (onStart) onStart(rc);
  // Sent as whole tenge in text: 1234.5 becomes "1235", 99.4 becomes "99".
  std::string sent = jsNum(roundHalfUp(number(amount)));
  try {
    Value a = post("purchase", json::Object{{"amount", sent}, {"printFirstReceipt", printSlip_}}, txnTimeout_);
    return normalizeHalyk(a);
  } catch (const std::exception& e) {
    platform::logf("[HALYK] покупка без ответа ({}) — терминал мог провести оплату", e.what());
    return json::Map{{"approved", false},
                     {"offline", true},
                     {"maybeDelivered", true},
                     {"pendingPossible", true},
                     {"resumeCtx", std::move(rc)},
                     {"error", "Терминал не ответил на запрос оплаты"},
                     {"response", json::Map{{"error", e.what()}}}};
  }
}

Value Halyk::Resume(const Value& rc) const {
  // Every undecided case returns this still-pending shape, so the caller can call Resume again
  // later.
  auto open = [](const char* msg) {
    return Value(json::Map{{"approved", false}, {"offline", true}, {"pendingPossible", true}, {"error", msg}});
  };
  if (!Probe(ip_, port_)) return open("Терминал недоступен");
  auto a = preResp();
  if (!a) return open("Терминал не отдал последнюю операцию");
  bool same = true;
  // With no amount in the context, same stays true and any new record is accepted.
  if (has(rc, "amount") && !member(rc, "amount").isNull()) {
    auto got = parseAmount(member(*a, "amount"));
    same = got && std::fabs(*got - number(member(rc, "amount"))) < 0.01;
  }
  auto fp = fingerprint(*a);
  Value fpv = fp ? Value(*fp) : Value();
  // An unchanged fingerprint means no new operation has been recorded yet. When both the old and
  // the new are absent, both marshal to null and count as unchanged.
  if (json::marshal(fpv) == json::marshal(member(rc, "before"))) return open("Терминал не завершил операцию");
  // Amounts within 0.01 match; e.g. a context amount of 1500 against a record of "1 500,00" parses
  // to 1500 and matches.
  if (same) {
    Value n = normalizeHalyk(*a);
    platform::logf("[HALYK] дорезолв: найдена {} операция {} на {}",
                   truthy(member(n, "approved")) ? "проведённая" : "отклонённая",
                   truthy(member(*a, "tagRRN")) ? jsString(member(*a, "tagRRN")) : "", jsString(member(*a, "amount")));
    return n;
  }
  platform::logf("[HALYK] дорезолв: последняя операция на другую сумму ({} ≠ {}) — исход нашей неизвестен",
                 jsString(member(*a, "amount")), jsString(member(rc, "amount")));
  return open("Последняя операция терминала — на другую сумму");
}

Value Halyk::Refund(const RefundArgs& a) const {
  if (!Probe(ip_, port_)) {
    platform::logf("[HALYK] терминал {}:{} недоступен (probe) → offline (возврат)", ip_, port_);
    return json::Map{{"approved", false}, {"offline", true}, {"error", "Терминал недоступен"},
                     {"response", json::Map{{"offline", true}, {"probe", false}}}};
  }
  // An explicit whole-number Method wins; otherwise it is derived from the channel; otherwise 0.
  // E.g. no Method with Channel 9 gives 1.
  double m = 0;
  if (a.Method.isNumber() && std::isfinite(a.Method.asDouble()) && a.Method.asDouble() == std::floor(a.Method.asDouble()))
    m = a.Method.asDouble();
  else if (int t = halykRefundMethod(number(a.Channel)); t >= 0)
    m = t;
  json::Object mem;
  mem.append("method", m);
  mem.append("printFirstReceipt", printSlip_);
  if (truthy(a.TransactionID)) mem.append("tagRRN", jsString(a.TransactionID));
  // Method 2 (gocard) is sent without an amount.
  if (m != 2) mem.append("amount", jsNum(roundHalfUp(number(a.Amount))));
  if (truthy(a.XlsID)) mem.append("xlsId", jsString(a.XlsID));
  if (truthy(a.BonusAmount)) mem.append("bonusAmount", jsString(a.BonusAmount));
  if (truthy(a.EPayID)) mem.append("ePayId", jsString(a.EPayID));
  if (truthy(a.InvoiceID)) mem.append("invoiceId", jsString(a.InvoiceID));
  platform::logf("[HALYK] запрос возврата: {}", json::marshal(Value(mem)));
  try {
    return normalizeHalyk(post("refund", std::move(mem), txnTimeout_));
  } catch (const std::exception& e) {
    platform::logf("[HALYK] refund failed: {}", e.what());
    return json::Map{{"approved", false}, {"offline", true}, {"error", e.what()},
                     {"response", json::Map{{"error", e.what()}}}};
  }
}

Value Halyk::Settle(bool print) const {
  if (!Probe(ip_, port_))
    throw std::runtime_error("Терминал " + ip_ + ":" + std::to_string(port_) + " недоступен");
  // Settlement has its own longer deadline instead of the transaction timeout.
  Value a = post("settle", json::Object{{"printFirstReceipt", print}}, halykSettleTimeout);
  if (has(a, "result") && jsString(member(a, "result")) == "0") {
    json::Map out;
    if (has(a, "receiptInfo")) out.set("receiptInfo", member(a, "receiptInfo"));
    if (has(a, "terminalId")) out.set("bankTerminalId", member(a, "terminalId"));
    if (has(a, "msg")) out.set("msg", member(a, "msg"));
    return out;
  }
  throw std::runtime_error(errMsg(member(a, "msg"), "Halyk: сверка не выполнена"));
}

Value normalizeHalyk(const Value& d) {
  // A non-object answer (a text body, a list) is declined and kept whole as raw.
  if (!d.isAnyObject()) {
    return json::Map{{"approved", false},
                     {"error", "Платёж отклонён терминалом"},
                     {"response", json::Map{{"bank", "halyk"}, {"channel", 0}, {"amount", nullptr}, {"raw", d}}}};
  }
  double ch = number(member(d, "channel"));
  // A missing channel reads as 0 via number(null); text that is not a number gives NaN and is
  // forced to 0 too.
  if (std::isnan(ch)) ch = 0;
  std::string chName = halykChannelName(ch);
  platform::logf("[HALYK] ответ: result={} channel={}({}) issuer={} card={} amount={} rrn={} msg={}",
                 jsString(member(d, "result")), jsNum(ch), chName.empty() ? "?" : chName,
                 dashOr(member(d, "issuerName")), dashOr(member(d, "cardNo")), dashOr(member(d, "amount")),
                 dashOr(member(d, "tagRRN")), truthy(member(d, "msg")) ? jsString(member(d, "msg")) : "");
  bool approved = has(d, "result") && jsString(member(d, "result")) == "0";
  json::Map resp{{"bank", "halyk"}, {"channel", ch}};
  if (!chName.empty()) resp.set("method", chName);
  // Pairs of output name and terminal field. tagRRN is copied under both tagRRN and rrn, and the
  // terminal's amount is kept verbatim as amountRaw while amount receives the parsed number.
  static const std::pair<const char*, const char*> copies[] = {
      {"tagRRN", "tagRRN"},       {"rrn", "tagRRN"},          {"cardMask", "cardNo"},
      {"issuerName", "issuerName"}, {"amountRaw", "amount"},  {"dateTime", "dateTime"},
      {"bankTerminalId", "terminalId"}, {"receiptInfo", "receiptInfo"}, {"billNumber", "billNumber"},
      {"ePayId", "ePayId"},       {"msg", "msg"},             {"result", "result"}};
  // Only fields the answer has are copied, so absent ones stay absent rather than null.
  for (auto [to, from] : copies)
    if (has(d, from)) resp.set(to, member(d, from));
  auto amt = parseAmount(member(d, "amount"));
  resp.set("amount", amt ? Value(*amt) : Value());
  if (const Value& g = member(d, "goCardInfo"); g.isAnyObject()) {
    if (has(g, "xlsId")) resp.set("xlsId", member(g, "xlsId"));
    if (has(g, "paidWithBonuses")) resp.set("bonusPaid", member(g, "paidWithBonuses"));
    if (has(g, "paidFromAccount")) resp.set("accountPaid", member(g, "paidFromAccount"));
  }
  if (truthy(member(d, "instalmentInfo"))) resp.set("instalment", member(d, "instalmentInfo"));
  resp.set("raw", d);
  json::Map out{{"approved", approved}, {"response", std::move(resp)}};
  if (truthy(member(d, "tagRRN"))) out.set("transactionId", member(d, "tagRRN"));
  if (!approved) out.set("error", errMsg(member(d, "msg"), "Платёж отклонён терминалом"));
  return out;
}

// Busy means result "-255", or a msg that, lower-cased including Cyrillic, contains one of the
// markers. A falsy record is never busy.
bool isBusyResponse(const Value& d) {
  if (!truthy(d)) return false;
  std::string msg = truthy(member(d, "msg")) ? jsString(member(d, "msg")) : "";
  std::string r = jsString(member(d, "result"));
  if (r == "-255") return true;
  std::string low = lowerRu(msg);
  return low.find("другая транзакц") != std::string::npos || low.find("another transaction") != std::string::npos ||
         low.find("busy") != std::string::npos;
}

// Falsy parts become empty, e.g. {"tagRRN":"123","amount":1500} gives "123||1500". A falsy record
// gives none, which Charge stores as null.
std::optional<std::string> fingerprint(const Value& d) {
  if (!truthy(d)) return std::nullopt;
  auto part = [&](const char* k) { return truthy(member(d, k)) ? jsString(member(d, k)) : std::string(); };
  return part("tagRRN") + "|" + part("dateTime") + "|" + part("amount");
}

// Strips every ECMAScript whitespace character (NBSP and narrow NBSP included) and turns the first
// comma into a dot. It then takes the first signed decimal and returns its magnitude: "1 500,00 ₸"
// gives 1500, "-20" gives 20. Null or text without digits gives none.
std::optional<double> parseAmount(const Value& v) {
  if (v.isNull()) return std::nullopt;
  std::string s = jsString(v), t;
  for (size_t i = 0; i < s.size();) {
    size_t n = json::detail::utf8Len(s, i);
    if (n == 0) n = 1;
    char32_t c = n == 1 ? (unsigned char)s[i] : json::utf8At(s, i, n);
    bool space = c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0xA0 ||
                 c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
                 c == 0x205F || c == 0x3000 || c == 0xFEFF;
    if (!space) t.append(s, i, n);
    i += n;
  }
  if (size_t c = t.find(','); c != std::string::npos) t[c] = '.';
  // the first match of -?\d+(?:\.\d+)?
  for (size_t i = 0; i < t.size(); ++i) {
    size_t j = i;
    if (t[j] == '-') ++j;
    if (j >= t.size() || !std::isdigit((unsigned char)t[j])) continue;
    size_t k = j;
    while (k < t.size() && std::isdigit((unsigned char)t[k])) ++k;
    // A fraction counts only when a digit follows the dot, so "12." reads as 12.
    if (k + 1 < t.size() && t[k] == '.' && std::isdigit((unsigned char)t[k + 1])) {
      ++k;
      while (k < t.size() && std::isdigit((unsigned char)t[k])) ++k;
    }
    double x = std::strtod(t.substr(i, k - i).c_str(), nullptr);
    if (std::isnan(x)) return std::nullopt;
    return std::fabs(x);
  }
  return std::nullopt;
}

// Always approved after timing().mockDelay. The id and the rrn come from the current time in ms,
// the rrn keeping only the last 12 digits.
Value mockHalykCharge(const Value& amount) {
  std::this_thread::sleep_for(timing().mockDelay);
  std::string T = jsNum(std::floor(nowMs()));
  return json::Map{{"approved", true},
                   {"transactionId", "HLK-" + T},
                   {"response", json::Map{{"bank", "halyk"}, {"mock", true}, {"amount", number(amount)},
                                          {"method", "card"}, {"channel", 5},
                                          {"rrn", T.size() > 12 ? T.substr(T.size() - 12) : T}}}};
}

// Always approved at once, echoing the amount as refunded.
Value mockHalykRefund(const Value& amount) {
  return json::Map{{"approved", true},
                   {"response", json::Map{{"bank", "halyk"}, {"mock", true}, {"refunded", number(amount)}}}};
}

}  // namespace terminal

/*
 * Talks to a Varad payment terminal over its /v2 HTTP API. It registers for an access token, keeps
 * it fresh, starts payments and refunds, and polls them to an outcome. Token state lives in mem_,
 * loaded from the TokenStore and saved back on each issue, with the certificate pin in pin_. get
 * is the single request path and adopts a pin on first secure contact. authed adds EnsureToken and
 * one forced renewal on 401/403, and Charge, Refund, DeviceInfo and the status calls all use it.
 * Results come back in the approved/offline/pendingPossible/maybeDelivered/error/response shape
 * the service layer reads.
 */
#include "terminal/varad.h"

#include <time.h>

#include <cmath>
#include <stdexcept>
#include <thread>

#include "platform/log.h"
#include "terminal/probe.h"
#include "terminal/timing.h"

namespace terminal {

namespace {

bool succeeded(const Value& a) {
  // statusCode must be the number 0. A missing status, or the string "0", counts as failure.
  const Value& s = member(a, "statusCode");
  return s.isNumber() && s.asDouble() == 0;
}

std::string answerError(const Value& a, const char* fallback, bool dataMessage = true) {
  // errorText wins, then data.message unless dataMessage is false, then the fallback.
  if (truthy(member(a, "errorText"))) return jsString(member(a, "errorText"));
  if (dataMessage && truthy(member(member(a, "data"), "message"))) return jsString(member(member(a, "data"), "message"));
  return fallback;
}

Value amountParam(const Value& amount) { return Value(roundHalfUp(number(amount))); }

// A copy of an ordered object with "name" set (kept in place when present).
json::Object withMember(const Value& data, const std::string& key, Value v) {
  json::Object o;
  // A Map is converted keeping its member order. Any other value starts an empty object.
  if (const auto* obj = data.ifObject()) o = *obj;
  else if (const auto* m = data.ifMap()) o = json::Object(json::Object::Members(m->members()));
  if (Value* have = o.get(key)) *have = std::move(v);
  else o.append(key, std::move(v));
  return o;
}

bool digitsAt(std::string_view s, size_t i, size_t n) {
  // False when the n characters at i would run past the end, so callers can test before indexing.
  if (i + n > s.size()) return false;
  for (size_t k = 0; k < n; ++k)
    if (!std::isdigit((unsigned char)s[i + k])) return false;
  return true;
}
// Only called after digitsAt has confirmed the digits, so stoi gets a digit string.
int num(std::string_view s, size_t i, size_t n) { return std::stoi(std::string(s.substr(i, n))); }

}  // namespace

// Parses a date text to epoch ms and returns 0 for anything it does not accept. A 0 makes
// EnsureToken renew, since 0 is below now + 60000. Accepted forms: "YYYY-MM-DD" as UTC midnight;
// "YYYY-MM-DDTHH:MM[:SS[.fff]]", with a space allowed for T, read as local time; and the seconds
// form followed by Z or ±HH:MM.
double parseExpiry(const Value& v) {
  if (!truthy(v)) return 0;
  std::string s = jsString(v);
  // Only the first space is turned into T.
  if (size_t b = s.find(' '); b != std::string::npos) s[b] = 'T';
  std::string_view t = s;
  if (!digitsAt(t, 0, 4) || t.size() < 10 || t[4] != '-' || !digitsAt(t, 5, 2) || t[7] != '-' || !digitsAt(t, 8, 2))
    return 0;
  struct tm tm {};
  tm.tm_year = num(t, 0, 4) - 1900;
  tm.tm_mon = num(t, 5, 2) - 1;
  tm.tm_mday = num(t, 8, 2);
  // The day is checked only against 1..31, not against the month's length.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) return 0;
  if (t.size() == 10) return double(timegm(&tm)) * 1000;
  if (t[10] != 'T' || !digitsAt(t, 11, 2) || t.size() < 16 || t[13] != ':' || !digitsAt(t, 14, 2)) return 0;
  tm.tm_hour = num(t, 11, 2);
  tm.tm_min = num(t, 14, 2);
  size_t i = 16;
  bool seconds = false;
  double frac = 0;
  if (i < t.size() && t[i] == ':') {
    if (!digitsAt(t, i + 1, 2)) return 0;
    tm.tm_sec = num(t, i + 1, 2);
    seconds = true;
    i += 3;
    // Fraction digits of any count may follow '.' or ','. Only whole milliseconds are kept:
    // ".1239" gives 123. The 1e-9 keeps a fraction such as .123 from flooring to 122.
    if (i < t.size() && (t[i] == '.' || t[i] == ',')) {
      size_t j = i + 1;
      while (j < t.size() && std::isdigit((unsigned char)t[j])) ++j;
      if (j == i + 1) return 0;
      frac = std::stod("0." + std::string(t.substr(i + 1, j - i - 1)));
      i = j;
    }
  }
  if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) return 0;
  double ms = std::floor(frac * 1000 + 1e-9);
  if (i == t.size()) {
    // With no zone suffix the time is local. tm_isdst=-1 lets mktime decide daylight saving.
    tm.tm_isdst = -1;
    time_t local = mktime(&tm);
    if (local == time_t(-1)) return 0;
    return double(local) * 1000 + ms;
  }
  // A zone suffix is accepted only after seconds, so "THH:MMZ" gives 0.
  if (!seconds) return 0;
  int offset = 0;
  if (t[i] == 'Z' && i + 1 == t.size()) {
    offset = 0;
  } else if ((t[i] == '+' || t[i] == '-') && i + 6 == t.size() && digitsAt(t, i + 1, 2) && t[i + 3] == ':' &&
             digitsAt(t, i + 4, 2)) {
    // The offset is in seconds east of UTC. Subtracting it from the fields read as UTC gives the
    // instant: 10:00+05:00 is 05:00 UTC.
    offset = (num(t, i + 1, 2) * 60 + num(t, i + 4, 2)) * 60 * (t[i] == '-' ? -1 : 1);
  } else {
    return 0;
  }
  return double(timegm(&tm) - offset) * 1000 + ms;
}

// A falsy name becomes "POS". The client c_ targets varadPort with the secure flag and
// varadReqTimeout.
Varad::Varad(const std::string& ip, const Value& name, TokenStore* store, bool secure)
    : ip_(ip), name_(truthy(name) ? jsString(name) : "POS"), store_(store), secure_(secure),
      c_(ip, varadPort, secure, varadReqTimeout) {}

Value Varad::load(const platform::Context& ctx) {
  // Reads the store only while mem_ is falsy, so a token already in memory is reused. pin_ is
  // taken from the token's certSha256 on each call.
  if (!truthy(mem_) && store_) mem_ = store_->Get(ctx);
  if (const Value& p = member(mem_, "certSha256"); p.isString()) pin_ = p.asString();
  return mem_;
}

Value Varad::save(const platform::Context& ctx, Value token) {
  // mem_ changes before the store is written.
  mem_ = token;
  if (store_) store_->Set(ctx, mem_);
  return mem_;
}

Value Varad::get(const platform::Context& ctx, const std::string& path, const std::vector<Param>& params,
                 const Value& token, ms limit) {
  std::vector<std::pair<std::string, std::string>> h;
  if (truthy(token)) h.emplace_back("accesstoken", jsString(token));
  // While repin_ is set, the expected pin is passed empty. pin.seen returns the fingerprint the
  // client observed, which Register and the first-contact rule below use.
  CertPin pin{repin_ ? std::string() : pin_, {}};
  Value a = c_.call("GET", path, params, h, nullptr, limit, &pin);
  lastSeen_ = pin.seen;
  // First contact of a token stored without a pin: pin what the terminal shows.
  if (secure_ && !repin_ && pin_.empty() && !lastSeen_.empty() && mem_.isAnyObject()) {
    pin_ = lastSeen_;
    try {
      save(ctx, withMember(mem_, "certSha256", pin_));
    } catch (const std::exception& e) {
      platform::logf("[VARAD] сертификат терминала не сохранён: {}", e.what());
    }
  }
  return a;
}

// Turns a register or revoke answer into the saved token: data with "name" set and, in secure mode
// with a known pin, certSha256 set to pin_. A failed answer, or one without accessToken, throws
// the terminal's error text.
Value Varad::issued(const platform::Context& ctx, const Value& a, const std::string& name, const char* fallback) {
  const Value& data = member(a, "data");
  if (succeeded(a) && truthy(member(data, "accessToken"))) {
    json::Object tok = withMember(data, "name", name);
    if (secure_ && !pin_.empty()) {
      if (Value* have = tok.get("certSha256")) *have = pin_;
      else tok.append("certSha256", pin_);
    }
    return save(ctx, std::move(tok));
  }
  throw std::runtime_error(answerError(a, fallback));
}

Value Varad::Register(const platform::Context& ctx, bool repin) {
  // Insecure mode never contacts the terminal and stores a placeholder token.
  if (!secure_) {
    return save(ctx, json::Object{{"accessToken", "NO_AUTH"}, {"mode", "insecure"}, {"name", name_}});
  }
  // A normal registration loads the stored token first, so its pin is sent with the request. Repin
  // skips the load, and with repin_ set get sends no pin.
  if (!repin) load(ctx);
  repin_ = repin;
  Value a;
  try {
    a = get(ctx, "/v2/register", {{"name", name_}}, Value(), varadRegTimeout);
  } catch (...) {
    // repin_ is cleared on both paths, so a failed registration leaves later requests pinned.
    repin_ = false;
    throw;
  }
  repin_ = false;
  // On repin, or when no pin is known yet, the certificate just seen becomes the pin that issued()
  // writes into the token.
  if (repin || pin_.empty()) pin_ = lastSeen_;
  return issued(ctx, a, name_, "Varad: регистрация не удалась");
}

Value Varad::revoke(const platform::Context& ctx, const Value& refreshToken, const Value& storedName) {
  // Renews under the name the token was issued for, falling back to this client's name.
  std::string name = truthy(storedName) ? jsString(storedName) : name_;
  Value a = get(ctx, "/v2/revoke", {{"name", name}, {"refreshToken", refreshToken}}, Value(), varadReqTimeout);
  return issued(ctx, a, name, "Varad: обновление токена не удалось");
}

// Returns the token to use. It registers when none is stored. Otherwise it keeps the token while
// the expiry is absent or at least 60 s away, else revokes it for a new one, and force skips the
// expiry check. Example: an expiry 30 s from now gives 30000 < 60000, so the token is renewed.
Value Varad::EnsureToken(const platform::Context& ctx, bool force) {
  Value t = load(ctx);
  if (!t.isAnyObject() || !truthy(member(t, "accessToken"))) return Register(ctx, false);
  if (!force) {
    const Value& exp = member(t, "expirationDate");
    if (!truthy(exp)) return t;
    if (parseExpiry(exp) >= nowMs() + 60000) return t;
  }
  try {
    return revoke(ctx, member(t, "refreshToken"), member(t, "name"));
  } catch (const NetError& e) {
    // Another certificate is never answered with a new registration.
    if (e.certChanged) throw;
    platform::logf("[VARAD] revoke failed ({}) → повторная регистрация", e.what());
  } catch (const std::exception& e) {
    platform::logf("[VARAD] revoke failed ({}) → повторная регистрация", e.what());
  }
  // A failed renewal other than a certificate change falls back to a fresh registration.
  return Register(ctx, false);
}

Value Varad::authed(const platform::Context& ctx, const std::string& path, const std::vector<Param>& params,
                    ms limit) {
  // In secure mode a 401 or 403 triggers one retry after a forced renewal. Other HTTP errors, and
  // any error from the retry, propagate.
  if (!secure_) return get(ctx, path, params, Value(), limit);
  Value t = EnsureToken(ctx, false);
  try {
    return get(ctx, path, params, member(t, "accessToken"), limit);
  } catch (const HttpError& e) {
    if (e.status != 401 && e.status != 403) throw;
  }
  t = EnsureToken(ctx, true);
  return get(ctx, path, params, member(t, "accessToken"), limit);
}

Value Varad::DeviceInfo(const platform::Context& ctx) {
  Value a = authed(ctx, "/v2/deviceinfo", {}, ms(0));
  if (succeeded(a)) return member(a, "data");
  // Unlike the register answers, data.message is not used as the error text here.
  throw std::runtime_error(answerError(a, "Varad: deviceinfo ошибка", false));
}

Value Varad::Charge(const platform::Context& ctx, const Value& amount, const std::function<void(const Value&)>& onProcess) {
  // The probe runs first, so an unreachable terminal is reported offline without pendingPossible
  // or maybeDelivered. The service then clears the pending record instead of keeping it.
  if (!Probe(ip_, varadPort)) {
    platform::logf("[VARAD] терминал {}:{} недоступен (probe) → offline", ip_, varadPort);
    return json::Map{{"approved", false}, {"offline", true}, {"error", "Терминал недоступен"},
                     {"response", json::Map{{"offline", true}, {"probe", false}}}};
  }
  auto failed = [](const std::string& m) {
    return Value(json::Map{{"approved", false}, {"offline", true}, {"error", m}, {"response", json::Map{{"error", m}}}});
  };
  // Token trouble is settled before the payment request. Its failure is plain offline without
  // maybeDelivered, since no payment request has been sent yet.
  if (secure_) {
    try {
      EnsureToken(ctx, false);
    } catch (const std::exception& e) {
      platform::logf("[VARAD] charge failed: {}", e.what());
      return failed(e.what());
    }
  }
  Value a;
  try {
    a = authed(ctx, "/v2/payment", {{"amount", amountParam(amount)}, {"owncheque", true}}, varadStartTimeout);
  } catch (const NetError& e) {
    if (e.certChanged) {
      platform::logf("[VARAD] charge failed: {}", e.what());
      return failed(e.what());  // refused in the handshake: nothing reached the terminal
    }
    // Any other failure of the start request may have reached the terminal, so maybeDelivered
    // makes the service keep a pending record. That record has no processId, so a later resume
    // gets noResumeData and the terminal stays blocked until Force.
    platform::logf("[VARAD] старт оплаты без ответа ({}) — терминал мог принять запрос (спит?)", e.what());
    return json::Map{{"approved", false}, {"offline", true}, {"maybeDelivered", true},
                     {"error", "Терминал не ответил на старт оплаты (возможно, спит)"},
                     {"response", json::Map{{"error", e.what()}}}};
  } catch (const std::exception& e) {
    platform::logf("[VARAD] старт оплаты без ответа ({}) — терминал мог принять запрос (спит?)", e.what());
    return json::Map{{"approved", false}, {"offline", true}, {"maybeDelivered", true},
                     {"error", "Терминал не ответил на старт оплаты (возможно, спит)"},
                     {"response", json::Map{{"error", e.what()}}}};
  }
  const Value& pid = member(member(a, "data"), "processId");
  if (succeeded(a) && truthy(pid)) {
    // onProcess fires before polling, so the processId is stored while the poll runs, for up to
    // varadPollTimeout (250 s by default).
    if (onProcess) onProcess(pid);
    return pollStatus(ctx, pid, timing().varadPollTimeout, false);
  }
  return json::Map{{"approved", false}, {"error", answerError(a, "Varad: не удалось начать оплату")}, {"response", a}};
}

Value Varad::Refund(const platform::Context& ctx, const Value& amount, const Value& method, const Value& txn) {
  if (!Probe(ip_, varadPort)) {
    platform::logf("[VARAD] терминал {}:{} недоступен (probe) → offline (возврат)", ip_, varadPort);
    return json::Map{{"approved", false}, {"offline", true}, {"error", "Терминал недоступен"},
                     {"response", json::Map{{"offline", true}, {"probe", false}}}};
  }
  Value a;
  try {
    // Any start failure of a refund is offline without maybeDelivered. Only a poll that times out
    // or ends unknown adds pendingPossible.
    a = authed(ctx, "/v2/refund",
               {{"amount", amountParam(amount)}, {"method", method}, {"transactionId", txn}, {"owncheque", true}},
               varadStartTimeout);
  } catch (const std::exception& e) {
    platform::logf("[VARAD] refund failed: {}", e.what());
    return json::Map{{"approved", false}, {"offline", true}, {"error", e.what()},
                     {"response", json::Map{{"error", e.what()}}}};
  }
  const Value& pid = member(member(a, "data"), "processId");
  if (succeeded(a) && truthy(pid)) return pollStatus(ctx, pid, timing().varadPollTimeout, false);
  return json::Map{{"approved", false}, {"error", answerError(a, "Varad: не удалось начать возврат")}, {"response", a}};
}

std::optional<Value> Varad::actualize(const platform::Context& ctx, const Value& pid) {
  // Best effort: any error or falsy data gives nullopt, which pollStatus handles like an outcome
  // that stays unknown.
  try {
    Value a = authed(ctx, "/v2/actualize", {{"processId", pid}}, ms(0));
    if (truthy(member(a, "data"))) return member(a, "data");
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Polls /v2/status until it reads success, fail or unknown, or until limit passes on the steady
// clock. Each round first sleeps varadPollInterval; immediate skips that sleep for the first round
// only. Errors and empty data just move on to the next round. The deadline is checked only between
// rounds.
Value Varad::pollStatus(const platform::Context& ctx, const Value& pid, ms limit, bool immediate) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto approvedOf = [](const Value& d) {
    Value n = normalizeVarad(d);
    n["approved"] = true;
    return n;
  };
  auto textOr = [](const Value& v, const char* def) { return truthy(v) ? jsString(v) : std::string(def); };
  while (std::chrono::steady_clock::now() < deadline) {
    if (!immediate) std::this_thread::sleep_for(timing().varadPollInterval);
    immediate = false;
    Value a;
    try {
      a = authed(ctx, "/v2/status", {{"processId", pid}}, ms(0));
    } catch (const std::exception& e) {
      platform::logf("[VARAD] status poll: {}", e.what());
      continue;
    }
    const Value& d = member(a, "data");
    if (!truthy(d)) continue;
    // A non-string status is compared through its jsString text.
    std::string st = member(d, "status").isString() ? member(d, "status").asString() : jsString(member(d, "status"));
    if (st == "success") return approvedOf(d);
    if (st == "fail") {
      json::Map resp{{"processId", pid}};
      if (has(d, "subStatus")) resp.set("subStatus", member(d, "subStatus"));
      if (has(d, "message")) resp.set("message", member(d, "message"));
      return json::Map{{"approved", false}, {"error", textOr(member(d, "message"), "Платёж отклонён")},
                       {"response", std::move(resp)}};
    }
    // An unknown status asks /v2/actualize for a final answer. Without success or fail there, the
    // result is offline with pendingPossible, so the service keeps the record for resume.
    if (st == "unknown") {
      auto act = actualize(ctx, pid);
      std::string as = act ? jsString(member(*act, "status")) : "";
      if (act && as == "success") return approvedOf(*act);
      if (act && as == "fail")
        return json::Map{{"approved", false}, {"error", textOr(member(*act, "message"), "Платёж отклонён")},
                         {"response", json::Map{{"processId", pid}}}};
      return json::Map{{"approved", false}, {"offline", true}, {"pendingPossible", true}, {"processId", pid},
                       {"error", textOr(member(d, "message"), "Статус транзакции неизвестен")},
                       {"response", json::Map{{"processId", pid}, {"unknown", true}}}};
    }
  }
  // The deadline passed with the outcome open: also pendingPossible, carrying the processId for a
  // later resume.
  return json::Map{{"approved", false}, {"offline", true}, {"pendingPossible", true}, {"processId", pid},
                   {"error", "Таймаут ожидания оплаты"},
                   {"response", json::Map{{"processId", pid}, {"timeout", true}}}};
}

// Builds the approved-answer shape. transactionId comes from transactionId, else
// chequeInfo.orderNumber, else chequeInfo.rrn when present. The response holds renamed fields from
// chequeInfo, addInfo or the record itself, plus the whole record under raw. A falsy chequeInfo or
// addInfo reads as an empty object.
Value normalizeVarad(const Value& d) {
  static const Value empty = json::Object{};
  const Value& cq = truthy(member(d, "chequeInfo")) ? member(d, "chequeInfo") : empty;
  const Value& ex = truthy(member(d, "addInfo")) ? member(d, "addInfo") : empty;
  json::Map out;
  if (truthy(member(d, "transactionId"))) out.set("transactionId", member(d, "transactionId"));
  else if (truthy(member(cq, "orderNumber"))) out.set("transactionId", member(cq, "orderNumber"));
  else if (has(cq, "rrn")) out.set("transactionId", member(cq, "rrn"));
  json::Map resp;
  struct Row {
    const char* to;
    int src;  // 0 cheque, 1 extra, 2 d
    const char* from;
  };
  static const Row rows[] = {{"method", 0, "method"},     {"product", 1, "ProductType"}, {"loanTerm", 1, "LoanTerm"},
                             {"orderNumber", 0, "orderNumber"}, {"rrn", 0, "rrn"},   {"cardMask", 0, "cardMask"},
                             {"authorizationCode", 0, "authorizationCode"}, {"icc", 0, "icc"}, {"bin", 0, "bin"},
                             {"terminalId", 0, "terminalId"}, {"amount", 0, "amount"}, {"storeName", 0, "storeName"},
                             {"status", 0, "status"},     {"type", 0, "type"},           {"processId", 2, "processId"},
                             {"subStatus", 2, "subStatus"}};
  for (const auto& r : rows) {
    // Each row picks its source by src, then copies the field under its new name when has() finds
    // it.
    const Value& src = r.src == 0 ? cq : r.src == 1 ? ex : d;
    if (has(src, r.from)) resp.set(r.to, member(src, r.from));
  }
  resp.set("raw", d);
  out.set("response", std::move(resp));
  return out;
}

Value mockVaradCharge(const Value& amount, const std::string& type) {
  // Sleeps mockDelay to imitate a terminal. varad_credit answers as card/Credit and any other type
  // as qr/Gold. The transaction id is "KSP-" plus the floored current milliseconds.
  std::this_thread::sleep_for(timing().mockDelay);
  bool credit = type == "varad_credit";
  return json::Map{{"approved", true},
                   {"transactionId", "KSP-" + jsNum(std::floor(nowMs()))},
                   {"response", json::Map{{"mock", true}, {"amount", amount}, {"method", credit ? "card" : "qr"},
                                          {"product", credit ? "Credit" : "Gold"}, {"status", "APPROVED"}}}};
}

}  // namespace terminal

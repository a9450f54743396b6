/*
 * Implements the operator client: it signs in for a bearer token and register id, builds sale,
 * return, cash placement and shift close requests from fiscal documents, and turns the operator's
 * answers into the result maps the fiscal features read. Every authorised request goes through
 * call, which takes the cached token from getToken, puts the register id into the path and retries
 * once with a fresh token after a 401. Posts that change the register run under a per-register
 * serial lock. Each accepted ticket then gets a detached background post, counted in Background so
 * waitBackground can wait for it. Without credentials the client runs in mock mode and answers
 * locally.
 */
#include "catalog/ofd/rekassa.h"

#include <openssl/sha.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <unordered_map>

#include "catalog/core/ecma.h"
#include "catalog/sales/salepay.h"
#include "catalog/ofd/ofdendpoints.h"
#include "catalog/ofd/ofdjs.h"
#include "net/http.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace catalog {

namespace {

using std::chrono::milliseconds;
using SysTime = std::chrono::system_clock::time_point;
// Sign-in and barcode lookups wait 15 s, writes 30 s by default, reads 20 s; a token is reused for
// 10 minutes.
constexpr milliseconds kSignIn{15000};
constexpr milliseconds kDefault{30000};
constexpr milliseconds kRead{20000};
constexpr auto kTokenLife = std::chrono::seconds(600);

// Operator error codes mapped to the shop's messages; rkErrorMessage appends the operator's own
// text after the message when there is one.
const std::unordered_map<std::string, std::string>& rkErrors() {
  static const std::unordered_map<std::string, std::string> t{
      {"ACCESS_DENIED", "Нет доступа: проверьте ЗНМ, пароль кассы для интеграций и ключ API"},
      {"PERMISSION_ERROR", "Нет доступа к кассе — проверьте, что интеграция подключена к этой кассе"},
      {"CASH_REGISTER_SHOULD_HAVE_SHIFT_OPEN", "Смена ОФД не открыта"},
      {"CASH_REGISTER_OFD_PAYMENT_REQUIRED",
       "Услуга ОФД для кассы не активирована или не оплачена — активируйте кассу в разделе ОФД приложения reKassa"},
      {"CANT_CANCEL_TICKET", "Чек нельзя отменить"},
      {"OPEN_SHIFT_TIMEOUT_EXPIRED", "Смена длится больше 24 часов — требуется закрытие смены (Z-отчёт)"},
      {"INVALID_LOGIN_PASSWORD", "Неверный ЗНМ или пароль кассы"},
      {"INCORRECT_REQUEST_DATA", "Ошибка данных чека (валидация reKassa)"},
      {"NOT_ENOUGH_CASH", "В кассе недостаточно наличных для изъятия"},
      {"BLOCKED", "Касса заблокирована"},
      {"SHIFT_ALREADY_OPENED", "Смена уже открыта"},
      {"SERVICE_TEMPORARILY_UNAVAILABLE", "Сервис ОФД временно недоступен"},
      {"INVALID_RETRY_REQUEST", "Повтор запроса с этим номером уже обработан"},
  };
  return t;
}

// A missing member, or a value that is not an object, reads as null.
json::Value member(const json::Value& v, std::string_view k) {
  const json::Value* m = v.get(k);
  return m ? *m : json::Value();
}

json::Value finiteOrNull(double x) { return std::isfinite(x) ? json::Value(x) : json::Value(); }

// ECMAScript Math.round with -0 as 0; null when not finite.
json::Value jsRoundOrNull(double x) {
  if (!std::isfinite(x)) return json::Value();
  return json::Value(jsRound(x) + 0.0);
}

// A plain error (no HTTP status) for failures before any request.
struct PlainError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Maps a shop payment type through its wk code: 0 is cash, 4 is mobile, anything else is card,
// including an unknown type, which is taken as 1.
const char* paymentName(const std::string& type) {
  const PayType* t = payTypeOf(type);
  const int wk = t ? t->wk : 1;
  switch (wk) {
    case 0: return "PAYMENT_CASH";
    case 4: return "PAYMENT_MOBILE";
    default: return "PAYMENT_CARD";
  }
}

struct Items {
  json::Array list;
  double discounts = 0;
};

Items rkBuildItems(const std::vector<FiscalItem>& items, double loyalty) {
  Items out;
  for (const auto& it : items) {
    json::Map c{{"name", truthy(it.Name) ? it.Name : json::Value("Товар")},
                {"sectionCode", "1"},
                {"quantity", jsRoundOrNull(it.Qty * 1000)},
                {"price", rkMoney(it.Price)},
                {"sum", rkMoney(it.Price * it.Qty)},
                {"measureUnitCode", "796"}};
    // NTIN is preferred; XTIN is used only when NTIN is empty.
    const std::string& ntin = it.NTIN.empty() ? it.XTIN : it.NTIN;
    if (!ntin.empty()) c.set("ntin", ntin);
    if (!it.GTIN.empty()) c.set("barcode", it.GTIN);
    if (!it.Mark.empty()) c.set("listExciseStamp", json::Array{it.Mark});
    out.list.push_back(json::Map{{"type", "ITEM_TYPE_COMMODITY"}, {"commodity", std::move(c)}});
    if (it.Discount > 0) {
      out.list.push_back(json::Map{{"type", "ITEM_TYPE_DISCOUNT"},
                                   {"discount", json::Map{{"name", "Скидка"}, {"sum", rkMoney(it.Discount)}}}});
      out.discounts += it.Discount;
    }
  }
  if (loyalty > 0) {
    out.list.push_back(json::Map{{"type", "ITEM_TYPE_DISCOUNT"},
                                 {"discount", json::Map{{"name", "Скидка лояльности"}, {"sum", rkMoney(loyalty)}}}});
    out.discounts += loyalty;
  }
  return out;
}

struct Payments {
  json::Array list;
  double cash = 0;
};

// Sums the amounts per operator payment name, keeping the order in which the names first appear:
// cash 300 plus card payments of 100 and 50 give cash 300 and card 150. NaN amounts add nothing.
// cash is the cash sum rounded to cents and is later sent as the taken amount.
Payments rkBuildPayments(const std::vector<FiscalPay>& pays) {
  std::vector<std::pair<std::string, double>> sums;
  for (const auto& p : pays) {
    const std::string name = paymentName(p.Type);
    auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& s) { return s.first == name; });
    if (it == sums.end()) {
      sums.emplace_back(name, 0.0);
      it = sums.end() - 1;
    }
    if (!std::isnan(p.Amount)) it->second += p.Amount;
  }
  Payments out;
  for (const auto& [name, sum] : sums) {
    out.list.push_back(json::Map{{"type", name}, {"sum", rkMoney(sum)}});
    if (name == "PAYMENT_CASH") out.cash = round2(sum);
  }
  return out;
}

// No taxes member is produced without an enabled VAT config. percent is the rate times 1000,
// rounded, so 12 gives 12000; the sum comes from computeVat over the ticket total.
std::optional<json::Array> rkBuildTaxes(const std::optional<VatCfg>& vat, double total) {
  if (!vat || !vat->Enabled) return std::nullopt;
  return json::Array{json::Map{{"taxType", 100},
                               {"percent", jsRoundOrNull(vat->Rate * 1000)},
                               {"sum", rkMoney(computeVat(total, vat->Rate))},
                               {"isInTotalSum", true}}};
}

json::Value firstTruthy(const json::Value& a, const json::Value& b) {
  if (truthy(a)) return a;
  if (truthy(b)) return b;
  return json::Value();
}

// The shift number text of a register ("undefined" without the member).
std::string shiftText(const json::Value& reg) {
  const json::Value* n = reg.get("shiftNumber");
  return n ? jsAnyString(*n) : "undefined";
}

// Keeps the last n digits of the number: 1234567890 with n 8 gives 34567890.
std::string lastDigits(long long ms, size_t n) {
  std::string s = std::to_string(ms);
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// Wall clock fields in the local zone as a point in time (fields beyond
// the calendar carry over).
SysTime fromLocal(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // tm_isdst -1 lets mktime decide whether daylight saving applies.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + milliseconds(ms);
}

// Reads the fields as UTC through timegm and then subtracts the zone offset: an offset of 330
// minutes moves the point 5 h 30 min earlier.
SysTime fromUTC(int y, int mo, int d, int h, int mi, int s, int ms, int offsetMinutes) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + milliseconds(ms) -
         std::chrono::minutes(offsetMinutes);
}

// Compiled once: a date alone, an ISO date-time with optional seconds, fraction and zone, a dotted
// day-first date with an optional time, and a dotted date-time found anywhere in a longer text.
struct DatePatterns {
  std::unique_ptr<const re2::RE2> dateOnly = mustCompile("^(\\d{4})-(\\d{2})-(\\d{2})$");
  std::unique_ptr<const re2::RE2> iso = mustCompile(
      "^(\\d{4})-(\\d{2})-(\\d{2})[T ](\\d{2}):(\\d{2})(?::(\\d{2})(?:\\.(\\d{1,9}))?)?(Z|[+-]\\d{2}:?\\d{2})?$");
  std::unique_ptr<const re2::RE2> dotted =
      mustCompile("^(\\d{1,2})\\.(\\d{1,2})\\.(\\d{4})(?:[ T]+(\\d{1,2}):(\\d{2})(?::(\\d{2}))?)?$");
  std::unique_ptr<const re2::RE2> dottedAnywhere =
      mustCompile("(\\d{2})\\.(\\d{2})\\.(\\d{4})[ T](\\d{2}):(\\d{2}):(\\d{2})");
};
const DatePatterns& dates() {
  static const DatePatterns p;
  return p;
}

// Empty groups, left by optional parts that did not match, count as 0.
int toInt(const std::string& s) { return s.empty() ? 0 : std::atoi(s.c_str()); }

}  // namespace

// ---------------------------------------------------------------- helpers

std::string rkErrorMessage(const json::Value* code, const json::Value* text) {
  // A known code gives its message, followed by " · " and the operator's text when there is text.
  // An unknown code falls back to the text alone, and without text to a generic message with the
  // code, or "undefined" when there is no code.
  const bool hasText = text && truthy(*text);
  if (code && code->isString()) {
    auto it = rkErrors().find(code->asString());
    if (it != rkErrors().end()) return hasText ? it->second + " · " + jsAnyString(*text) : it->second;
  }
  if (hasText) return jsAnyString(*text);
  return "Ошибка reKassa " + (code ? jsAnyString(*code) : std::string("undefined"));
}

// An OfdAxErr with status 1–499 means the operator answered and refused: the result has offline
// false, the decoded message and errorCode. Any other failure (no status, 5xx, a PlainError) is
// reported with offline true, the state in which a document is kept for another attempt.
json::Map failFrom(const std::exception& e, const std::string& label) {
  const auto* ax = dynamic_cast<const OfdAxErr*>(&e);
  if (ax && ax->status >= 1 && ax->status <= 499) {
    json::Value data = truthy(ax->data) ? ax->data : json::Value(json::Map{});
    const json::Value* code = data.isAnyObject() ? data.get("code") : nullptr;
    const json::Value* text = data.isAnyObject() ? data.get("message") : nullptr;
    const std::string msg = rkErrorMessage(code, text);
    platform::logf("[REKASSA] {}: {}", label, msg);
    json::Map r{{"success", false}, {"offline", false}, {"error", msg}, {"raw", data}};
    if (code) r.set("errorCode", *code);
    return r;
  }
  platform::logf("[REKASSA] {} failed: {}", label, e.what());
  return json::Map{{"success", false}, {"offline", true}, {"error", std::string(e.what())}};
}

// Derives a repeatable request id from the external id: the SHA-1 of the prefixed text is printed
// as hex, and its first 32 characters are cut into 8-4-4-4-12 groups. The same external id always
// yields the same X-Request-ID, so a resent ticket or placement is recognised as a repeat.
std::string rkRequestID(const std::string& external) {
  const std::string in = "zenk-pos:" + external;
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (unsigned char c : d) {
    h += hex[c >> 4];
    h += hex[c & 15];
  }
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20, 12);
}

std::string randomUUID() { return uuid4(); }

// Splits money into whole units and cents after rounding to cents: 12.345 gives 1235 cents, bills
// "12" and coins 35. NaN counts as zero, and adding 0.0 turns -0 into 0.
json::Value rkMoney(double amount) {
  if (std::isnan(amount)) amount = 0;
  double c = jsRound(amount * 100) + 0.0;
  const double bills = std::trunc(c / 100);
  const double coins = std::fmod(std::fmod(c, 100) + 100, 100);
  std::string billsText = jsNumStr(bills + 0.0);
  return json::Map{{"bills", billsText}, {"coins", finiteOrNull(coins)}};
}

// Reverses rkMoney for operator answers: bills "12" with coins 35 gives 12.35. A non-object, or a
// missing part, counts as 0.
double rkMoneyToNum(const json::Value& m) {
  if (!m.isAnyObject()) return 0;
  const json::Value b = member(m, "bills"), c = member(m, "coins");
  const double bills = truthy(b) ? jsNumOf(b) : 0;
  const double coins = truthy(c) ? jsNumOf(c) : 0;
  return bills + coins / 100;
}

// Gives the point in the local zone as separate date and time members, with months counted from 1.
json::Value protoDateTime(SysTime t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return json::Map{{"date", json::Map{{"year", tm.tm_year + 1900}, {"month", tm.tm_mon + 1}, {"day", tm.tm_mday}}},
                   {"time", json::Map{{"hour", tm.tm_hour}, {"minute", tm.tm_min}, {"second", tm.tm_sec}}}};
}

// Parses like ECMAScript Date.parse for the shapes it knows: a date alone is UTC midnight, a
// date-time without a zone is local time, and one with Z or an offset is UTC shifted by that
// offset.
std::optional<SysTime> jsDateParse(const std::string& text) {
  const auto& p = dates();
  std::string y, mo, d, h, mi, s, frac, zone;
  if (re2::RE2::FullMatch(text, *p.dateOnly, &y, &mo, &d)) return fromUTC(toInt(y), toInt(mo), toInt(d), 0, 0, 0, 0, 0);
  if (re2::RE2::FullMatch(text, *p.iso, &y, &mo, &d, &h, &mi, &s, &frac, &zone)) {
    // Fraction digits are padded and cut to milliseconds: "5" gives 500 and "123456" gives 123.
    const int ms = frac.empty() ? 0 : toInt((frac + "00").substr(0, 3));
    if (zone.empty()) return fromLocal(toInt(y), toInt(mo), toInt(d), toInt(h), toInt(mi), toInt(s), ms);
    int off = 0;
    if (zone != "Z") {
      std::string z = zone.substr(1);
      z.erase(std::remove(z.begin(), z.end(), ':'), z.end());
      // An offset of "+0530" or "+05:30" gives 330 minutes; a leading minus negates it.
      off = toInt(z.substr(0, 2)) * 60 + toInt(z.substr(2, 2));
      if (zone[0] == '-') off = -off;
    }
    return fromUTC(toInt(y), toInt(mo), toInt(d), toInt(h), toInt(mi), toInt(s), ms, off);
  }
  // Dotted dates are the shop's own "DD.MM.YYYY": day first.
  if (re2::RE2::FullMatch(text, *p.dotted, &d, &mo, &y, &h, &mi, &s)) {
    const int month = toInt(mo), day = toInt(d);
    // Only the month and day ranges are checked; a day past the month's end carries into the next
    // month through mktime.
    if (month >= 1 && month <= 12 && day >= 1 && day <= 31)
      return fromLocal(toInt(y), month, day, toInt(h), toInt(mi), toInt(s), 0);
  }
  return std::nullopt;
}

// Falsy input, or text that no pattern reads, gives the current time; a dotted date-time inside a
// longer text is the last pattern tried.
SysTime parseStoredDate(const json::Value& v) {
  const SysTime fallback = ofdNow();
  if (!truthy(v)) return fallback;
  const std::string text = jsAnyString(v);
  if (auto t = jsDateParse(text)) return *t;
  std::string d, mo, y, h, mi, s;
  if (re2::RE2::PartialMatch(text, *dates().dottedAnywhere, &d, &mo, &y, &h, &mi, &s))
    return fromLocal(toInt(y), toInt(mo), toInt(d), toInt(h), toInt(mi), toInt(s), 0);
  return fallback;
}

// Reshapes an operator X or Z report into the member names of the other operator's shift report.
// Sell and ReturnSell come from the first matching ticket operation, deposits and withdrawals from
// the money placements (0 when one is absent), and SumInCashbox from the report's cash sum.
json::Map mapZxToWk(const json::Value& report, const json::Value& shiftNumber, bool shiftGiven,
                    const json::Value& startOn) {
  const auto firstOf = [&](std::string_view list, std::string_view op) -> json::Value {
    const json::Value l = member(report, list);
    if (!l.isArray()) return json::Value();
    for (const auto& e : l.asArray())
      if (e.isAnyObject() && e["operation"] == json::Value(op)) return e;
    return json::Value();
  };
  const auto summary = [&](const json::Value& e) {
    const json::Value cnt = member(e, "ticketsCount");
    // A missing ticketsCount, or one that is not a number, counts 0; Count and TotalCount carry
    // the same value.
    double n = e.get("ticketsCount") ? jsNumOf(cnt) : 0;
    if (std::isnan(n)) n = 0;
    json::Array pays;
    const json::Value ps = member(e, "payments");
    if (truthy(ps) && ps.isArray()) {
      for (const auto& p : ps.asArray()) {
        const json::Value name = member(p, "payment");
        // Payment names map back to the codes paymentName uses: cash 0, mobile 4, anything else 1.
        int code = 1;
        if (name == json::Value("PAYMENT_CASH")) code = 0;
        else if (name == json::Value("PAYMENT_MOBILE")) code = 4;
        pays.push_back(
            json::Map{{"Type", code}, {"PaymentType", code}, {"Sum", finiteOrNull(rkMoneyToNum(member(p, "sum")))}});
      }
    }
    return json::Map{{"Count", n}, {"TotalCount", n}, {"PaymentsByTypesApiModel", std::move(pays)}};
  };
  const auto placement = [&](std::string_view op) {
    const json::Value e = firstOf("moneyPlacements", op);
    return e.isNull() ? json::Value(0.0) : finiteOrNull(rkMoneyToNum(member(e, "operationsSum")));
  };
  json::Map out{{"Sell", summary(firstOf("ticketOperations", "OPERATION_SELL"))},
                {"ReturnSell", summary(firstOf("ticketOperations", "OPERATION_SELL_RETURN"))},
                {"SumInCashbox", finiteOrNull(rkMoneyToNum(member(report, "cashSum")))},
                {"PutMoneySum", placement("MONEY_PLACEMENT_DEPOSIT")},
                {"TakeMoneySum", placement("MONEY_PLACEMENT_WITHDRAWAL")},
                {"StartOn", truthy(startOn) ? startOn : json::Value()}};
  // The shift number given by the caller wins when it is present and not null; otherwise the
  // report's own member is used, if there is one.
  if (shiftGiven && !shiftNumber.isNull())
    out.set("ShiftNumber", shiftNumber);
  else if (hasMember(report, "shiftNumber"))
    out.set("ShiftNumber", report["shiftNumber"]);
  return out;
}

// Rewrites the QR link into a receipt view link on the answer's fdo URL when the QR text names the
// view host. Otherwise the QR text is returned unchanged, and also when the query lacks i, f or t
// or when s is not a number.
json::Value ticketURLOf(const json::Value& answer) {
  const json::Value qr = member(answer, "qrCode");
  if (!truthy(qr)) return json::Value();
  const json::Value fdoURL = member(member(answer, "fdo"), "url");
  const std::string text = jsAnyString(qr);
  const std::string host = ofdEndpoints().receiptViewHost;
  if (!truthy(fdoURL) || host.empty()) return qr;
  // The host as a whole word of the QR text.
  bool named = false;
  const auto word = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  for (size_t at = text.find(host); at != std::string::npos; at = text.find(host, at + 1)) {
    // A match counts only at word boundaries, and a boundary is checked only on a side where the
    // host itself starts or ends with a word character.
    const bool before = at == 0 || !word(text[at - 1]) || !word(host.front());
    const size_t end = at + host.size();
    const bool after = end >= text.size() || !word(text[end]) || !word(host.back());
    if (before && after) {
      named = true;
      break;
    }
  }
  if (!named) return qr;
  std::string query;
  // The query is the text between the first '?' and the next one, if there is a next one.
  if (auto q = text.find('?'); q != std::string::npos) {
    auto q2 = text.find('?', q + 1);
    query = text.substr(q + 1, q2 == std::string::npos ? std::string::npos : q2 - q - 1);
  }
  std::map<std::string, std::string> params;
  for (auto& [k, v] : net::parseQuery(query)) params.emplace(k, v);
  const auto val = [&](const char* k) {
    auto it = params.find(k);
    return it == params.end() ? std::string() : it->second;
  };
  // A missing s counts as 0 and is written as 0.
  const double s = params.count("s") ? jsNumberString(val("s")) : 0;
  const std::string i = val("i"), f = val("f"), t = val("t");
  if (i.empty() || f.empty() || t.empty() || std::isnan(s)) return qr;
  std::string base = jsAnyString(fdoURL);
  // A trailing slash on the fdo URL is dropped so that the path joins with a single slash.
  if (!base.empty() && base.back() == '/') base.pop_back();
  return json::Value(base + "/t/?i=" + i + "&f=" + f + "&s=" + jsNumStr(s) + "&t=" + t);
}

// Looks up the XTIN for the digits of a barcode. Any failure gives an empty string, and so does an
// answer that is not 13 digits starting with "004".
std::string fetchXtin(const platform::Context& ctx, const std::string& barcode) {
  std::string digits;
  for (char c : barcode)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.empty()) return std::string();
  json::Value answer;
  try {
    answer = axDo(ctx, "GET", ofdEndpoints().nctSearch + "?code=" + digits, nullptr, {}, kSignIn);
  } catch (const std::exception& e) {
    platform::logf("[REKASSA] XTIN по коду {} не получен: {}", digits, e.what());
    return std::string();
  }
  const json::Value x = member(answer, "xtin");
  if (!truthy(x)) return std::string();
  const std::string s = jsAnyString(x);
  if (s.size() != 13 || s.rfind("004", 0) != 0) return std::string();
  for (char c : s)
    if (c < '0' || c > '9') return std::string();
  return s;
}

// ---------------------------------------------------------------- the client

// The receipt-issue posts in flight, so that a client's end (and tests) can
// wait for them.
struct Rekassa::Background {
  // running counts the detached receipt posts; cv is signalled each time one of them ends.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

// The URL defaults to the test endpoint and loses one trailing slash. mock is set when the API
// key, number or password is empty, unless ZENK_LITE is "1".
Rekassa::Rekassa(RkConfig c)
    : url([&] {
        std::string u = c.URL.empty() ? ofdEndpoints().rekassaTest : c.URL;
        if (!u.empty() && u.back() == '/') u.pop_back();
        return u;
      }()),
      apiKey(c.APIKey),
      number(c.Number),
      password(c.Password),
      pin(c.PIN),
      mock((c.APIKey.empty() || c.Number.empty() || c.Password.empty()) &&
           !(std::getenv("ZENK_LITE") && std::string(std::getenv("ZENK_LITE")) == "1")),
      onFdo_(std::move(c.OnFdo)),
      bg_(std::make_shared<Background>()) {}

void Rekassa::waitBackground() {
  std::unique_lock l(bg_->mu);
  bg_->cv.wait(l, [this] { return bg_->running == 0; });
}

// A cached token younger than 10 minutes is returned unless force is set. A sign-in refusal that
// carries an operator code is rethrown as a PlainError with the decoded message. A token is
// returned only when both it and the register id are known; when the answer has no id, an earlier
// one is kept.
json::Value Rekassa::getToken(const platform::Context& ctx, bool force) {
  if (mock) return json::Value("KVBC-LJTYB");
  {
    std::lock_guard l(mu_);
    if (truthy(token_) && !force && ofdNow() - tokenAt_ < kTokenLife) return token_;
  }
  const json::Value body = json::Map{{"number", number}, {"password", password}};
  json::Value answer;
  try {
    answer = axDo(ctx, "POST", url + "/api/auth/login?apiKey=" + jsEncodeURIComponent(apiKey) + "&format=json", &body,
                  {}, kSignIn);
  } catch (const OfdAxErr& e) {
    if (e.data.isAnyObject() && truthy(member(e.data, "code")))
      throw PlainError(rkErrorMessage(e.data.get("code"), e.data.get("message")));
    throw;
  }
  json::Value tok;
  {
    std::lock_guard l(mu_);
    token_ = member(answer, "token");
    if (const json::Value* id = answer.get("id"); id && !id->isNull()) crsID_ = *id;
    tokenAt_ = ofdNow();
    if (truthy(token_) && !crsID_.isNull()) tok = token_;
  }
  if (tok.isNull()) throw PlainError("reKassa: токен или id кассы не получены");
  return tok;
}

json::Value Rekassa::call(const platform::Context& ctx, const std::string& method, const std::string& path,
                          const json::Value* body, const AxHeaders& headers, milliseconds timeout) {
  // Each attempt reads the current token and register id, so the retry after a forced sign-in uses
  // the new ones. A caller header replaces any header of the same name regardless of case,
  // Authorization included. The first "{crs}" in the path becomes the register id, and a zero
  // timeout means the 30 s default.
  const auto attempt = [&] {
    json::Value tok = getToken(ctx, false);
    json::Value crs;
    {
      std::lock_guard l(mu_);
      crs = crsID_;
    }
    AxHeaders h{{"Authorization", "Bearer " + jsAnyString(tok)}};
    for (const auto& [k, v] : headers) {
      for (auto it = h.begin(); it != h.end();) it = net::iequals(it->first, k) ? h.erase(it) : std::next(it);
      h[k] = v;
    }
    std::string p = path;
    if (auto at = p.find("{crs}"); at != std::string::npos) p.replace(at, 5, jsAnyString(crs));
    return axDo(ctx, method, url + p, body, h, timeout.count() ? timeout : kDefault);
  };
  try {
    return attempt();
  } catch (const OfdAxErr& e) {
    if (e.status != 401) throw;
  }
  getToken(ctx, true);
  return attempt();
}

// Reads the first register listed by /api/crs and throws when there is none. Callers also use it
// for what it leaves behind: the token, the register id and the cached registration number.
json::Value Rekassa::getRegister(const platform::Context& ctx) {
  getToken(ctx, false);
  json::Value answer = call(ctx, "GET", "/api/crs", nullptr, {}, kRead);
  const json::Value list = member(answer, "_embedded");
  const json::Value first = list.isArray() && !list.asArray().empty() ? list.asArray().front() : json::Value();
  const json::Value reg = member(member(first, "cashRegister"), "userCashRegisterRoles");
  if (!truthy(reg)) throw PlainError("reKassa: касса не найдена в ответе /api/crs");
  std::lock_guard l(mu_);
  const json::Value n = member(reg, "registrationNumber");
  // A new number replaces the cached one. Without a new number, a falsy cached value becomes null
  // and a truthy one is kept.
  if (truthy(n))
    regNo_ = n;
  else if (!truthy(regNo_))
    regNo_ = json::Value();
  return reg;
}

// Returns the cached number when there is one; otherwise makes one register lookup and ignores its
// failure, so the result may be null.
json::Value Rekassa::regNumber(const platform::Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (truthy(regNo_)) return regNo_;
  }
  try {
    getRegister(ctx);
  } catch (const std::exception&) {
  }
  std::lock_guard l(mu_);
  return regNo_;
}

// Ticket posts for one register number run one at a time. A shift open for more than 24 hours is
// closed through closeShiftInner, because this call already holds the serial lock that closeShift
// takes, and the ticket is then posted again with the same X-Request-ID.
json::Value Rekassa::postTicket(const platform::Context& ctx, const json::Value& ticket, const std::string& external) {
  std::lock_guard lock(serialLock("rk:" + number));
  getToken(ctx, false);
  const AxHeaders h{{"X-Request-ID", rkRequestID(external)}};
  try {
    return call(ctx, "POST", "/api/crs/{crs}/tickets", &ticket, h, milliseconds(0));
  } catch (const OfdAxErr& e) {
    if (member(e.data, "code") != json::Value("OPEN_SHIFT_TIMEOUT_EXPIRED")) throw;
  }
  platform::logf("[REKASSA {}] смена >24ч — авто-закрытие и повтор", number);
  try {
    closeShiftInner(ctx);
  } catch (const std::exception&) {
    // The outcome of the close is not read: the repeated post tells.
  }
  return call(ctx, "POST", "/api/crs/{crs}/tickets", &ticket, h, milliseconds(0));
}

json::Map Rekassa::ticketResult(const json::Value& answer) {
  // A 2xx answer that is not a ticket object carries no fiscal attributes:
  // taking it as accepted would store the receipt as fiscalised without a
  // check number. It is kept for another attempt instead.
  if (!answer.isAnyObject()) {
    platform::logLine("[REKASSA] ответ на чек не JSON-объект — чек останется в очереди");
    return json::Map{{"success", false}, {"offline", true}, {"error", "reKassa: ответ без данных чека"}, {"raw", answer}};
  }
  // An errorType or error member means the operator refused the ticket: offline is false, so the
  // ticket is not retried as if it were a network failure.
  const json::Value et = member(answer, "errorType"), err = member(answer, "error");
  if (truthy(et) || truthy(err)) {
    json::Map r{{"success", false},
                {"offline", false},
                {"error", rkErrorMessage(answer.get("errorType"), answer.get("error"))},
                {"raw", answer}};
    if (hasMember(answer, "errorType")) r.set("errorCode", et);
    return r;
  }
  const json::Value fdo = member(answer, "fdo");
  // The fdo record is passed to onFdo_ when it has a nameRu; exceptions from the callback are
  // swallowed so they cannot turn an accepted ticket into a failure.
  if (truthy(member(fdo, "nameRu")) && onFdo_) {
    try {
      onFdo_(fdo);
    } catch (...) {
    }
  }
  // Both checkNumber and fiscalSign take the online ticket number, or the offline one when the
  // register issued the ticket offline.
  const json::Value check = firstTruthy(member(answer, "ticketNumber"), member(answer, "offlineTicketNumber"));
  const json::Value id = member(answer, "id");
  const json::Value mt = member(answer, "messageTime");
  json::Value reg;
  {
    std::lock_guard l(mu_);
    reg = regNo_;
  }
  return json::Map{{"success", true},
                   {"checkNumber", check},
                   {"fiscalSign", check},
                   {"ticketId", id.isNull() ? json::Value() : json::Value(jsAnyString(id))},
                   {"ticketUrl", ticketURLOf(answer)},
                   {"dateTime", truthy(mt) ? mt : json::Value()},
                   {"regNumber", reg},
                   {"offline", truthy(member(answer, "offline"))},
                   {"raw", answer}};
}

// Tells the operator the receipt was issued, without delaying the caller. The thread works on a
// new client holding copies of the configuration and the session (token, register id, registration
// number, sign-in time); it shares only the Background counter and has no onFdo callback.
void Rekassa::registerReceipt(const json::Value& ticketId) {
  if (!truthy(ticketId)) return;
  const std::string id = jsAnyString(ticketId);
  {
    std::lock_guard l(bg_->mu);
    ++bg_->running;
  }
  // The task holds the client's configuration by value: it may outlive the
  // request and the client's replacement.
  auto bg = bg_;
  auto self = std::make_shared<Rekassa>(RkConfig{url, apiKey, number, password, pin, nullptr});
  {
    // Both mutexes are held so the copy sees one consistent session.
    std::lock_guard l(mu_);
    std::lock_guard l2(self->mu_);
    self->token_ = token_;
    self->crsID_ = crsID_;
    self->regNo_ = regNo_;
    self->tokenAt_ = tokenAt_;
  }
  std::thread([self, bg, id] {
    platform::guarded("[REKASSA] регистрация выдачи чека", [&] {
      try {
        const json::Value body = json::Map{{"type", "DOWNLOAD"}};
        self->call(platform::Context::background(), "POST", "/api/crs/{crs}/tickets/" + id + "/receipts", &body, {},
                   milliseconds(15000));
      } catch (const std::exception& e) {
        platform::logf("[REKASSA] регистрация выдачи чека {}: {}", id, e.what());
      }
    });
    // The counter is decremented after the post whatever its outcome, which wakes waitBackground.
    std::lock_guard l(bg->mu);
    --bg->running;
    bg->cv.notify_all();
  }).detach();
}

// The shared end of sales and returns: a thrown failure goes through failFrom, a refused answer is
// logged with the document number, and only an accepted ticket gets the background receipt
// registration.
json::Map Rekassa::finishTicket(const platform::Context& ctx, const json::Value& ticket, const std::string& external,
                                const std::string& label, const std::string& logWhat, const json::Value& logNo) {
  json::Value answer;
  try {
    answer = postTicket(ctx, ticket, external);
  } catch (const std::exception& e) {
    return failFrom(e, label);
  }
  json::Map r = ticketResult(answer);
  if (r["success"] != json::Value(true)) {
    platform::logf("[REKASSA] {} {}: {}", logWhat, jsAnyString(logNo), jsAnyString(r["error"]));
    return r;
  }
  registerReceipt(member(answer, "id"));
  return r;
}

json::Map Rekassa::fiscalizeSale(const platform::Context& ctx, const FiscalDoc& d) {
  // In mock mode the sale is answered with a made-up number and fiscal sign and nothing is sent.
  if (mock) {
    return json::Map{{"success", true},
                     {"checkNumber", mockNo("RK")},
                     {"fiscalSign", "MOCK" + std::to_string(ofdNowMs())},
                     {"offline", false},
                     {"raw", json::Map{{"mock", true}}}};
  }
  // Called for its effect: it caches the registration number so ticketResult can report it.
  regNumber(ctx);
  Items items = rkBuildItems(d.Items, d.Loyalty);
  double gross = 0;
  for (const auto& it : d.Items) gross += it.Price * it.Qty;
  // The total is the gross sum minus every discount line, rounded to cents: price 100 × 2 with a
  // 10 discount and loyalty 5 gives 200 − 15 = 185. taken is the cash sum, and change is always
  // sent as zero.
  const double total = jsRound(100 * (gross - items.discounts)) / 100;
  Payments pays = rkBuildPayments(d.Payments);
  json::Map ticket{{"operation", "OPERATION_SELL"},
                   {"dateTime", protoDateTime(ofdNow())},
                   {"domain", json::Map{{"type", "DOMAIN_TRADING"}}},
                   {"items", std::move(items.list)},
                   {"payments", std::move(pays.list)},
                   {"amounts", json::Map{{"total", rkMoney(total)}, {"taken", rkMoney(pays.cash)}, {"change", rkMoney(0)}}}};
  if (auto taxes = rkBuildTaxes(d.Vat, total)) ticket.set("taxes", std::move(*taxes));
  // The external id falls back to the receipt number, so repeated attempts for one receipt share
  // one request id.
  const std::string external = d.External.empty() ? jsAnyString(d.ReceiptNo) : d.External;
  return finishTicket(ctx, json::Value(std::move(ticket)), external, "sale " + jsAnyString(d.ReceiptNo), "sale",
                      d.ReceiptNo);
}

json::Map Rekassa::fiscalizeReturn(const platform::Context& ctx, const FiscalDoc& d) {
  if (mock) {
    return json::Map{
        {"success", true}, {"checkNumber", mockNo("RK")}, {"offline", false}, {"raw", json::Map{{"mock", true}}}};
  }
  const json::Value reg = regNumber(ctx);
  Items items = rkBuildItems(d.Items, 0);
  // The return total is the gross sum of price × quantity, no loyalty line is built, and nothing
  // is taken from the customer.
  double total = 0;
  for (const auto& it : d.Items) total += it.Price * it.Qty;
  Payments pays = rkBuildPayments(d.Payments);
  json::Map ticket{{"operation", "OPERATION_SELL_RETURN"},
                   {"dateTime", protoDateTime(ofdNow())},
                   {"domain", json::Map{{"type", "DOMAIN_TRADING"}}},
                   {"items", std::move(items.list)},
                   {"payments", std::move(pays.list)},
                   {"amounts", json::Map{{"total", rkMoney(total)}, {"taken", rkMoney(0)}, {"change", rkMoney(0)}}}};
  if (auto taxes = rkBuildTaxes(d.Vat, total)) ticket.set("taxes", std::move(*taxes));
  // The original sale is referenced only when its check number is known. Its register is the
  // original's registration number, or else this register's, and its time comes from
  // parseStoredDate, which falls back to now.
  if (d.Original && truthy(d.Original->CheckNumber)) {
    const json::Value kgd = firstTruthy(d.Original->RegNumber, reg);
    ticket.set("parentTicket",
               json::Map{{"kgdKkmId", kgd.isNull() ? std::string() : jsAnyString(kgd)},
                         {"parentTicketNumber", jsAnyString(d.Original->CheckNumber)},
                         {"parentTicketDataTime", protoDateTime(parseStoredDate(d.Original->DateTime))},
                         {"parentTicketTotal", rkMoney(d.Original->Total)},
                         {"parentTicketIsOffline", d.Original->IsOffline}});
  }
  // The external id falls back to the return id, so repeated attempts for one return share one
  // request id.
  const std::string external = d.External.empty() ? jsAnyString(d.ReturnID) : d.External;
  return finishTicket(ctx, json::Value(std::move(ticket)), external, "return " + jsAnyString(d.ReturnID), "return",
                      d.ReturnID);
}

// Looks a ticket up by the operator id stored when it was issued. Without that id the check is
// reported as unsupported. A 404 is an answer with found false, while any other failure leaves
// found null, meaning unknown.
json::Map Rekassa::verifyTicket(const platform::Context& ctx, const json::Value&, const json::Value& ticketId) {
  if (mock) return json::Map{{"success", true}, {"found", nullptr}, {"mock", true}};
  if (!truthy(ticketId)) {
    return json::Map{{"success", false},
                     {"unsupported", true},
                     {"error", "Чек пробит до обновления программы — его номер у оператора не сохранён"}};
  }
  json::Value answer;
  try {
    getToken(ctx, false);
    answer = call(ctx, "GET", "/api/crs/{crs}/tickets/" + jsEncodeURIComponent(jsAnyString(ticketId)), nullptr, {},
                  kRead);
  } catch (const std::exception& e) {
    const auto* ax = dynamic_cast<const OfdAxErr*>(&e);
    if (ax && ax->status == 404)
      return json::Map{{"success", true}, {"found", false}, {"error", "Чек не найден у оператора"}};
    json::Map r = failFrom(e, "verifyTicket " + jsAnyString(ticketId));
    r.set("found", nullptr);
    return r;
  }
  // The total is read through rkMoneyToNum, which gives 0 when that path is not an object.
  const double total = rkMoneyToNum(answer["data"]["ticket"]["amounts"]["total"]);
  return json::Map{{"success", true},
                   {"found", true},
                   {"total", finiteOrNull(total)},
                   {"checkNumber", firstTruthy(member(answer, "ticketNumber"), member(answer, "offlineTicketNumber"))},
                   {"offline", truthy(member(answer, "offline"))},
                   {"raw", answer}};
}

// Always unsupported; callers print the shop's own receipt instead.
json::Map Rekassa::getPrintFormat(const platform::Context&, const json::Value&, const std::string&) {
  return json::Map{{"success", false},
                   {"unsupported", true},
                   {"error", "reKassa не отдаёт печатную форму — печатается собственный чек кассы"}};
}

// Reports the shift as opened without sending any request.
json::Map Rekassa::openShift(const platform::Context&) { return json::Map{{"success", true}, {"auto", true}}; }

// Runs under the serial lock taken by closeShift or postTicket. A shift that is already closed
// counts as success with alreadyClosed, and without the register PIN nothing is sent. The close
// posts to the open shift's number with a fresh random request id and the PIN header. The Z report
// id is the shift number from the answer, or else the register's.
json::Map Rekassa::closeShiftInner(const platform::Context& ctx) {
  const json::Value reg = getRegister(ctx);
  if (!truthy(member(reg, "shiftOpen"))) return json::Map{{"success", true}, {"alreadyClosed", true}};
  if (pin.empty()) {
    return json::Map{{"success", false},
                     {"error", "Не указан ПИН-код кассы reKassa — впишите его в Настройки → Касса ОФД"}};
  }
  const json::Value answer = call(ctx, "POST", "/api/crs/{crs}/shifts/" + shiftText(reg) + "/close", nullptr,
                                  {{"X-Request-ID", randomUUID()}, {"cash-register-password", pin}}, milliseconds(0));
  std::string z;
  if (const json::Value* n = answer.get("shiftNumber"); n && !n->isNull())
    z = jsAnyString(*n);
  else
    z = shiftText(reg);
  return json::Map{{"success", true}, {"zReportId", z}, {"raw", answer}};
}

json::Map Rekassa::closeShift(const platform::Context& ctx) {
  if (mock) {
    return json::Map{
        {"success", true}, {"zReportId", "Z" + lastDigits(ofdNowMs(), 8)}, {"raw", json::Map{{"mock", true}}}};
  }
  // Takes the per-register serial lock, so a close never overlaps a ticket post; any thrown
  // failure becomes a failFrom result.
  std::lock_guard lock(serialLock("rk:" + number));
  try {
    return closeShiftInner(ctx);
  } catch (const std::exception& e) {
    return failFrom(e, "closeShift");
  }
}

json::Map Rekassa::moneyOperation(const platform::Context& ctx, const std::string& kind, double sum,
                                  const json::Value& external) {
  if (mock) return json::Map{{"success", true}, {"raw", json::Map{{"mock", true}}}};
  // kind "out" is a withdrawal and any other kind a deposit. The request id is derived from
  // external, or from the current milliseconds when external is falsy, in which case a resend
  // counts as a new placement.
  std::lock_guard lock(serialLock("rk:" + number));
  try {
    getToken(ctx, false);
    const std::string id = truthy(external) ? jsAnyString(external) : "money-" + std::to_string(ofdNowMs());
    const json::Value body = json::Map{
        {"datetime", protoDateTime(ofdNow())},
        {"operation", kind == "out" ? "MONEY_PLACEMENT_WITHDRAWAL" : "MONEY_PLACEMENT_DEPOSIT"},
        {"sum", rkMoney(sum)}};
    const json::Value answer =
        call(ctx, "POST", "/api/crs/{crs}/cash", &body, {{"X-Request-ID", rkRequestID(id)}}, milliseconds(0));
    return json::Map{{"success", true}, {"raw", answer}};
  } catch (const OfdAxErr& e) {
    // A placement sent again after a lost answer keeps its request id; the
    // operator refusing it as a repeat means it was taken the first time.
    if (e.status >= 1 && e.status <= 499 && member(e.data, "code") == json::Value("INVALID_RETRY_REQUEST")) {
      platform::logf("[REKASSA] moneyOperation: повтор уже принят оператором");
      return json::Map{{"success", true}, {"duplicate", true}, {"errorCode", "INVALID_RETRY_REQUEST"}};
    }
    return failFrom(e, "moneyOperation");
  } catch (const std::exception& e) {
    return failFrom(e, "moneyOperation");
  }
}

// Needs an open shift. The X report of that shift is reshaped by mapZxToWk, with the shift's open
// time as StartOn.
json::Map Rekassa::getXReport(const platform::Context& ctx) {
  if (mock) return json::Map{{"success", true}, {"data", nullptr}, {"mock", true}};
  json::Value reg, answer;
  try {
    reg = getRegister(ctx);
    if (!truthy(member(reg, "shiftOpen"))) return json::Map{{"success", false}, {"error", "Смена ОФД не открыта"}};
    answer = call(ctx, "GET", "/api/crs/{crs}/shifts/" + shiftText(reg) + "/reports/x", nullptr,
                  {{"X-Request-ID", randomUUID()}}, kRead);
  } catch (const std::exception& e) {
    return failFrom(e, "getXReport");
  }
  if (!truthy(member(answer, "data"))) return json::Map{{"success", false}, {"error", "X-отчёт: пустой ответ"}};
  return json::Map{{"success", true},
                   {"data", mapZxToWk(answer["data"], member(answer, "shiftNumber"), hasMember(answer, "shiftNumber"),
                                      member(reg, "shiftOpenTime"))},
                   {"raw", answer}};
}

json::Map Rekassa::getLastZReport(const platform::Context& ctx) {
  if (mock) return json::Map{{"success", true}, {"data", nullptr}, {"mock", true}};
  json::Value answer;
  try {
    // Reads the first page of up to 20 closed shifts.
    answer = call(ctx, "GET", "/api/crs/{crs}/shifts?includeOpen=false&page=0&size=20", nullptr, {}, kRead);
  } catch (const std::exception& e) {
    return failFrom(e, "getLastZReport");
  }
  const json::Value rowsV = member(member(answer, "_embedded"), "shifts");
  if (!truthy(rowsV) || !rowsV.isArray() || rowsV.asArray().empty())
    return json::Map{{"success", true}, {"data", nullptr}, {"total", 0}};
  const json::Array& rows = rowsV.asArray();
  // Picks the row with the highest shift number; on ties or unreadable numbers the earlier row
  // stays.
  size_t best = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    const double a = jsNumOf(rows[i].get("shiftNumber"));
    const double b = jsNumOf(rows[best].get("shiftNumber"));
    if (a > b) best = i;  // NaN compares false either way
  }
  const json::Value& row = rows[best];
  const json::Value* te = answer["page"].get("totalElements");
  // total is the page's totalElements, or else the number of rows read.
  const double total = te && !te->isNull() ? jsNumOf(*te) : double(rows.size());
  json::Map r{{"success", true}, {"total", finiteOrNull(total)}, {"data", row}, {"raw", row}};
  // When the row carries report data it is reshaped by mapZxToWk; otherwise data stays the raw
  // row.
  if (truthy(member(row, "data")))
    r.set("data", mapZxToWk(row["data"], member(row, "shiftNumber"), hasMember(row, "shiftNumber"),
                            member(row, "openTime")));
  return r;
}

}  // namespace catalog

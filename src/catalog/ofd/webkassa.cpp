/*
 * Drives a Webkassa cash register over HTTPS JSON POSTs carrying the X-API-KEY header and a cached
 * sign-in token: sales, returns, cash placements, shift close and X/Z reports. Every register
 * change goes through post, which holds the lock serialLock gives for this cashbox. post also
 * signs in again once on an expired session and closes an over-long shift before one repeat.
 * Answers become json::Map results with success, offline and error keys, and a thrown exchange
 * becomes an offline failure. A duplicate external number is answered from the ticket's print
 * form, whose text is read with the patterns below; mock mode answers without any network.
 */
#include "catalog/ofd/webkassa.h"

#include <re2/re2.h>

#include <cmath>
#include <memory>
#include <unordered_map>

#include "catalog/core/ecma.h"
#include "catalog/sales/salepay.h"
#include "catalog/ofd/ofdendpoints.h"
#include "catalog/ofd/ofdjs.h"
#include "platform/log.h"

namespace catalog {

namespace {

using std::chrono::milliseconds;
// Separate timeouts for sign-in, register-changing posts and read-only queries; a cached token
// older than kTokenLife (57600 s, 16 hours) is replaced by a new sign-in before use.
constexpr milliseconds kSignIn{15000};
constexpr milliseconds kPost{30000};
constexpr milliseconds kRead{20000};
constexpr auto kTokenLife = std::chrono::seconds(57600);

// Keys are the error "Code" as text (jsAnyString), so a numeric Code 6 finds "6"; the
// function-local static is built once, on first use.
const std::unordered_map<std::string, std::string>& wkErrors() {
  static const std::unordered_map<std::string, std::string> t{
      {"-1", "Неизвестная ошибка Webkassa"},
      {"1", "Неверный логин или пароль"},
      {"2", "Сессия истекла — выполняется переавторизация"},
      {"3", "Пользователь не авторизован"},
      {"4", "Нет доступа к операции"},
      {"5", "Нет доступа к кассе"},
      {"6", "Касса не найдена (проверьте ЗНК)"},
      {"7", "Касса заблокирована"},
      {"8", "В кассе недостаточно наличных для изъятия"},
      {"9", "Ошибка валидации данных чека"},
      {"10", "Касса не активирована (нет активной лицензии)"},
      {"11", "Смена превышает 24 часа — требуется закрытие смены (Z-отчёт)"},
      {"12", "Смена уже закрыта"},
      {"13", "Не найдена открытая смена"},
      {"14", "Чек с таким внешним номером уже существует (дубль ExternalCheckNumber)"},
      {"15", "Смена не найдена"},
      {"16", "Чек не зарегистрирован в рамках смены"},
      {"18", "Превышена продолжительность работы в автономном (офлайн) режиме"},
      {"505", "Сервис Webkassa временно недоступен по данному домену"},
      {"1014", "Смена открыта — Z-отчёт отсутствует"},
  };
  return t;
}

// The patterns of the print-form readers, compiled once.
struct Patterns {
  // checkNo captures a run of ten or more digits after "Чек №", dateTime a "DD.MM.YYYY HH:MM:SS"
  // stamp, and regNo a run of six or more digits after the registration label.
  std::unique_ptr<const re2::RE2> checkNo = jsRe("(?i)Чек\\s*№\\s*(\\d{10,})");
  std::unique_ptr<const re2::RE2> dateTime =
      jsRe("(?i)Время:\\s*(\\d{2}\\.\\d{2}\\.\\d{4}\\s+\\d{2}:\\d{2}:\\d{2})");
  std::unique_ptr<const re2::RE2> regNo = jsRe("(?i)РНМ\\)?:\\s*(\\d{6,})");
  // No capture group: callers take the whole match (group 0) as the receipt link.
  std::unique_ptr<const re2::RE2> link = jsRe("(?i)https?:\\/\\/\\S*consumer\\?\\S+");
  // Any of these words marks a totals or fiscal line, which ends the current position in
  // parsePositions.
  std::unique_ptr<const re2::RE2> totalsLine = jsRe("(?i)ИТОГО|БАРЛЫ|Қолма-қол|Наличные|ФБ\\/ФП|ФИСКАЛ");
  // Matches a whole line such as "3.  Milk 1L " with num "3" and name "Milk 1L" (trailing blanks
  // outside the capture).
  std::unique_ptr<const re2::RE2> positionStart = jsRe("^\\s*(\\d+)\\.\\s+(.*\\S)\\s*$");
  // The labelled code is any 13 digits; classifyNktCode still drops it unless it starts with 004
  // or 02.
  std::unique_ptr<const re2::RE2> labelledCode = jsRe("(?i)(?:NTIN|XTIN)[:\\s]*(\\d{13})");
  std::unique_ptr<const re2::RE2> bareCode = mustCompile("\\b(0\\d{12})\\b");
  // Same prefixes as classifyNktCode: 13 digits starting "004" for XTIN, "02" for NTIN.
  std::unique_ptr<const re2::RE2> xtinInText = mustCompile("\\b(004\\d{10})\\b");
  std::unique_ptr<const re2::RE2> ntinInText = mustCompile("\\b(02\\d{11})\\b");
  // The run may hold spaces, dots and commas, for example "1 234,50", which getPrintFormat then
  // normalises.
  std::unique_ptr<const re2::RE2> total = jsRe("(?i)ИТОГО[:\\s]*([\\d\\s.,]+)");
  // Each single whitespace character, removed one by one with GlobalReplace.
  std::unique_ptr<const re2::RE2> oneSpace = jsRe("\\s");
};
// Compiles every pattern once on first call; later calls share the same objects.
const Patterns& pat() {
  static const Patterns p;
  return p;
}

// The first element of the answer's "Errors" when that is a non-empty list.
const json::Value* firstError(const json::Value& answer) {
  // The returned pointer points into answer, so answer must outlive it; an absent, non-list or
  // empty "Errors" gives nullptr.
  const json::Value* errs = answer.get("Errors");
  if (!errs || !errs->isArray() || errs->asArray().empty()) return nullptr;
  return &errs->asArray().front();
}

// The element's "Code" is the number n.
bool codeIs(const json::Value* e, double n) {
  // Only a real JSON number counts: a Code sent as the text "2" does not match, and a null or
  // non-object element gives false.
  if (!e || !e->isAnyObject()) return false;
  const json::Value* c = e->get("Code");
  return c && c->isNumber() && !c->isNumberText() && c->asDouble() == n;
}

// The answer's "Data" (null when absent or not an object answer).
json::Value dataOf(const json::Value& answer) {
  // Returns a copy, so later reads cannot alter the answer.
  const json::Value* d = answer.get("Data");
  return d ? *d : json::Value();
}

json::Value member(const json::Value& v, std::string_view k) {
  const json::Value* m = v.get(k);
  return m ? *m : json::Value();
}

// NaN and infinities cannot go into JSON, so they are sent as null.
json::Value finiteOrNull(double x) { return std::isfinite(x) ? json::Value(x) : json::Value(); }

json::Array wkPayments(const std::vector<FiscalPay>& pays) {
  json::Array out;
  // One Webkassa payment per FiscalPay; an unknown or empty type code becomes 1 through
  // mapPayment.
  for (const auto& p : pays) out.push_back(json::Map{{"Sum", p.Amount}, {"PaymentType", mapPayment(p.Type)}});
  return out;
}

// Each code is sent only when non-empty, so an item without marks carries no NTIN/GTIN/Mark keys.
void addCodes(json::Map& pos, const FiscalItem& it) {
  if (!it.NTIN.empty()) pos.set("NTIN", it.NTIN);
  if (!it.GTIN.empty()) pos.set("GTIN", it.GTIN);
  if (!it.Mark.empty()) pos.set("Mark", it.Mark);
}

// With VAT enabled the tax is computed from the given gross at the configured rate under TaxType
// 100; an absent or disabled config sends all three fields as 0.
void addVat(json::Map& m, const std::optional<VatCfg>& vat, double gross) {
  if (vat && vat->Enabled) {
    m.set("TaxType", 100);
    m.set("TaxPercent", vat->Rate);
    m.set("Tax", computeVat(gross, vat->Rate));
  } else {
    m.set("TaxType", 0);
    m.set("TaxPercent", 0);
    m.set("Tax", 0);
  }
}

// The length of a text in UTF-16 code units (an ECMAScript string's length).
size_t utf16Length(std::string_view s) {
  // Continuation bytes (10xxxxxx) are skipped, and a lead byte of 0xF0 or above starts a 4-byte
  // sequence outside the BMP, counted as a surrogate pair. Example: "a€😀" gives 1 + 1 + 2 = 4.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Keeps at most the last n digits of the number, for example 123456789012 with n = 8 gives
// "56789012"; shorter texts are returned whole.
std::string lastDigits(long long ms, size_t n) {
  std::string s = std::to_string(ms);
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// Any exception from the exchange, refused or unreachable, is reported as offline with its message
// and logged under the operation's name.
json::Map offlineFailure(const char* what, const std::exception& e) {
  platform::logf("[WEBKASSA] {} failed: {}", what, e.what());
  return json::Map{{"success", false}, {"offline", true}, {"error", std::string(e.what())}};
}

}  // namespace

// The key is the Code as text, or "undefined" when absent. A known code with a truthy Text gives
// the table text + " · " + Text, an unknown code gives the Text alone, and with neither the
// generic message plus the key: {Code: 99} gives "Ошибка Webkassa 99".
std::string wkErrorMessage(const json::Value& e) {
  const json::Value* code = e.isAnyObject() ? e.get("Code") : nullptr;
  const json::Value* text = e.isAnyObject() ? e.get("Text") : nullptr;
  const std::string key = code ? jsAnyString(*code) : "undefined";
  const auto& t = wkErrors();
  auto it = t.find(key);
  const bool hasText = text && truthy(*text);
  if (it != t.end()) return hasText ? it->second + " · " + jsAnyString(*text) : it->second;
  if (hasText) return jsAnyString(*text);
  return "Ошибка Webkassa " + key;
}

// A known pay type gives its Webkassa code; an empty or unknown one is logged (the unknown code
// clipped to 64 characters) and falls back to 1.
int mapPayment(const std::string& code) {
  if (const PayType* t = payTypeOf(code)) return t->wk;
  if (code.empty())
    platform::logLine("[WEBKASSA] тип оплаты не указан — в чек уйдёт «карта»");
  else
    platform::logf("[WEBKASSA] неизвестный тип оплаты «{}» — в чек уйдёт «карта»", platform::clientText(code, 64));
  return 1;
}

// Non-digits are dropped first, so "004 1234567890-12" reads as "0041234567890" and becomes an
// XTIN. Only 13 digits starting "004" (XTIN) or "02" (NTIN) are kept; anything else leaves both
// empty.
NktCode classifyNktCode(const std::string& code) {
  std::string d;
  for (char c : code)
    if (c >= '0' && c <= '9') d += c;
  NktCode out;
  if (d.size() == 13 && d.rfind("004", 0) == 0)
    out.xtin = d;
  else if (d.size() == 13 && d.rfind("02", 0) == 0)
    out.ntin = d;
  return out;
}

// A line-by-line reader: a numbered line opens a position, later code lines fill it, and a totals
// line or the next number closes it. Example: "1. Milk\nNTIN: 0212345678901\nИТОГО 500" gives one
// position with index 1, name "Milk", ntin set and xtin null.
json::Array parsePositions(const std::string& text) {
  json::Array list;
  std::optional<json::Map> cur;
  size_t start = 0;
  // The <= lets the final line, even an empty one after a trailing newline, be read; the break
  // below stops the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    const re2::StringPiece sp(line.data(), line.size());
    re2::StringPiece num, name;
    // The totals check comes first, so a totals line is never taken for a position or a code, and
    // code lines after it attach to nothing.
    if (re2::RE2::PartialMatch(sp, *pat().totalsLine)) {
      if (cur) list.push_back(std::move(*cur));
      cur.reset();
    } else if (re2::RE2::FullMatch(sp, *pat().positionStart, &num, &name)) {
      if (cur) list.push_back(std::move(*cur));
      // Both codes start as null so the first code of each kind found wins.
      cur = json::Map{{"ntin", nullptr},
                      {"xtin", nullptr},
                      {"index", std::strtod(std::string(num.data(), num.size()).c_str(), nullptr)},
                      {"name", jsTrim(std::string_view(name.data(), name.size()))}};
    } else if (cur) {
      re2::StringPiece code;
      // A labelled code is tried before a bare 13-digit one on the same line.
      if (re2::RE2::PartialMatch(sp, *pat().labelledCode, &code) ||
          re2::RE2::PartialMatch(sp, *pat().bareCode, &code)) {
        NktCode k = classifyNktCode(std::string(code.data(), code.size()));
        // Only the first XTIN and the first NTIN per position are kept; later ones are ignored.
        if (!k.xtin.empty() && (*cur)["xtin"].isNull()) cur->set("xtin", k.xtin);
        if (!k.ntin.empty() && (*cur)["ntin"].isNull()) cur->set("ntin", k.ntin);
      }
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  // Flushes a position still open when the text ends without a totals line.
  if (cur) list.push_back(std::move(*cur));
  return list;
}

// An empty URL gives the test endpoint and one trailing "/" is dropped. Mock mode holds when
// login, password or cashbox is empty; the API key does not take part.
Webkassa::Webkassa(const WkConfig& c)
    : url([&] {
        std::string u = c.URL.empty() ? ofdEndpoints().webkassaTest : c.URL;
        if (!u.empty() && u.back() == '/') u.pop_back();
        return u;
      }()),
      login(c.Login),
      password(c.Password),
      cashbox(c.Cashbox),
      apiKey(c.APIKey),
      mock(c.Login.empty() || c.Password.empty() || c.Cashbox.empty()) {}

// In mock mode a fixed token is returned and no request is made. The cached token is reused only
// when truthy, not forced and younger than kTokenLife. The lock is not held during the sign-in
// exchange, so concurrent callers may each sign in, and the last one stored wins.
json::Value Webkassa::getToken(const platform::Context& ctx, bool force) {
  if (mock) return json::Value("KVBC-LJTYB");
  {
    std::lock_guard l(mu_);
    if (truthy(token_) && !force && ofdNow() - tokenAt_ < kTokenLife) return token_;
  }
  const json::Value body = json::Map{{"Login", login}, {"Password", password}};
  json::Value answer = axDo(ctx, "POST", url + "/api/v4/Authorize", &body, {{"X-API-KEY", apiKey}}, kSignIn);
  json::Value tok = member(member(answer, "Data"), "Token");
  {
    std::lock_guard l(mu_);
    // Even an empty token is stored with a fresh time, so the falsy cache makes the next call sign
    // in again before the throw below.
    token_ = tok;
    tokenAt_ = ofdNow();
  }
  if (truthy(tok)) return tok;
  throw std::runtime_error("Webkassa: токен не получен");
}

// Copies the payload and adds the current cached token under "Token"; the caller's map is left
// unchanged.
json::Value Webkassa::attempt(const platform::Context& ctx, const std::string& path, const json::Map& payload) {
  json::Value tok = getToken(ctx, false);
  json::Map body = payload;
  body.set("Token", tok);
  const json::Value b(std::move(body));
  return axDo(ctx, "POST", url + path, &b, {{"X-API-KEY", apiKey}}, kPost);
}

// The cashbox lock is held for the whole call, including re-sign-ins, the automatic shift close
// and repeats, so operations on one register run one at a time.
json::Value Webkassa::post(const platform::Context& ctx, const std::string& path, const json::Map& payload,
                           bool allowShiftRetry) {
  std::lock_guard lock(serialLock(cashbox));
  json::Value answer;
  try {
    answer = attempt(ctx, path, payload);
  } catch (const OfdAxErr& e) {
    // Only HTTP 401 or a first error with Code 2 in the failure body count as an expired session;
    // every other failure is rethrown unchanged.
    const bool expired = e.status == 401 || codeIs(e.data.isAnyObject() ? firstError(e.data) : nullptr, 2);
    if (!expired) throw;
    platform::logf("[WEBKASSA {}] токен недействителен (HTTP 401/code 2) — переавторизация и повтор", cashbox);
    getToken(ctx, true);
    answer = attempt(ctx, path, payload);
  }
  // A session expiry can also come back as a normal answer, which gets its own forced sign-in and
  // repeat, so one call may sign in twice.
  if (codeIs(firstError(answer), 2)) {
    platform::logf("[WEBKASSA {}] сессия истекла (code 2) — переавторизация и повтор", cashbox);
    getToken(ctx, true);
    answer = attempt(ctx, path, payload);
  }
  // Code 11 (shift over 24 hours): when allowed, a Z-report is posted straight through axDo, not
  // through post, then the operation is repeated once. Shift-closing and report calls pass false
  // so they do not close the shift themselves.
  if (allowShiftRetry && codeIs(firstError(answer), 11)) {
    platform::logf("[WEBKASSA {}] смена >24ч — авто-закрытие и повтор", cashbox);
    json::Value tok = getToken(ctx, false);
    const json::Value z = json::Map{{"Token", tok}, {"CashboxUniqueNumber", cashbox}};
    try {
      axDo(ctx, "POST", url + "/api/v4/ZReport", &z, {{"X-API-KEY", apiKey}}, kPost);
    } catch (const std::exception&) {
      // The outcome of the automatic close is not read: the retry tells.
    }
    answer = attempt(ctx, path, payload);
  }
  return answer;
}

// Read-only post without the cashbox lock; the caller puts the token in the body. Only HTTP 503 is
// repeated, after 1.5 s, for three tries in all: 503, 503, 503 throws the third failure, and any
// other failure throws at once.
json::Value Webkassa::postRetry503(const platform::Context& ctx, const std::string& path, const json::Map& body,
                                   const std::string& lang) {
  const json::Value b(body);
  for (int n = 1;; ++n) {
    try {
      return axDo(ctx, "POST", url + path, &b, {{"X-API-KEY", apiKey}, {"Accept-Language", lang}}, kRead);
    } catch (const OfdAxErr& e) {
      if (e.status != 503 || n >= 3) throw;
      ofdSleep(milliseconds(1500));
    }
  }
}

// OperationType 2 marks a sale. Mock mode gives a generated check number and a "MOCK" sign from
// the current milliseconds, with no request.
json::Map Webkassa::fiscalizeSale(const platform::Context& ctx, const FiscalDoc& d) {
  if (mock) {
    return json::Map{{"success", true},
                     {"checkNumber", mockNo("WK")},
                     {"fiscalSign", "MOCK" + std::to_string(ofdNowMs())},
                     {"offline", false},
                     {"raw", json::Map{{"mock", true}}}};
  }
  json::Array positions;
  for (const auto& it : d.Items) {
    // The VAT base is the line's gross after discount: Price 100, Qty 2, Discount 20 gives 180.
    json::Map pos{{"Count", it.Qty}, {"Price", it.Price}, {"Discount", it.Discount}, {"Markup", 0}};
    addVat(pos, d.Vat, it.Price * it.Qty - it.Discount);
    if (!it.Name.isNull()) pos.set("PositionName", it.Name);
    addCodes(pos, it);
    positions.push_back(std::move(pos));
  }
  json::Map body{{"CashboxUniqueNumber", cashbox}, {"OperationType", 2},  {"Positions", std::move(positions)},
                 {"Payments", wkPayments(d.Payments)},  {"Change", 0},   {"RoundType", 0}};
  // A positive loyalty amount becomes one TicketModifiers entry of Type 1 with its own VAT.
  if (d.Loyalty > 0) {
    json::Map mod{{"Sum", d.Loyalty}, {"Text", "Скидка лояльности"}, {"Type", 1}};
    addVat(mod, d.Vat, d.Loyalty);
    body.set("TicketModifiers", json::Array{std::move(mod)});
  }
  if (!d.External.empty()) body.set("ExternalCheckNumber", d.External);
  json::Value answer;
  try {
    // The shift retry is allowed, so an over-long shift is closed and the check sent again.
    answer = post(ctx, "/api/v4/check", body, true);
  } catch (const std::exception& e) {
    return offlineFailure("fiscalizeSale", e);
  }
  const json::Value D = dataOf(answer);
  // Success is decided by a truthy Data.CheckNumber alone; the TicketUrl is returned both as
  // ticketUrl and as fiscalSign.
  if (truthy(D["CheckNumber"])) {
    json::Map r{{"success", true}, {"offline", truthy(D["OfflineMode"])}, {"raw", D}};
    if (hasMember(D, "CheckNumber")) r.set("checkNumber", D["CheckNumber"]);
    if (hasMember(D, "TicketUrl")) {
      r.set("ticketUrl", D["TicketUrl"]);
      r.set("fiscalSign", D["TicketUrl"]);
    }
    if (hasMember(D, "DateTime")) r.set("dateTime", D["DateTime"]);
    if (hasMember(D, "Cashbox") && hasMember(D["Cashbox"], "RegistrationNumber"))
      r.set("regNumber", D["Cashbox"]["RegistrationNumber"]);
    return r;
  }
  const json::Value* E = firstError(answer);
  const std::string msg = E && !E->isNull() ? wkErrorMessage(*E) : "Webkassa: пустой ответ";
  platform::logf("[WEBKASSA] sale {}: {}", jsAnyString(d.ReceiptNo), msg);
  // Code 14 (external number already used) is answered from the original check instead of as a
  // failure.
  if (codeIs(E, 14)) return recoverDuplicate(ctx, d.External, msg, D);
  json::Map r{{"success", false}, {"offline", false}, {"error", msg}, {"raw", answer}};
  if (E && hasMember(*E, "Code")) r.set("errorCode", (*E)["Code"]);
  return r;
}

// OperationType 3 marks a return. Positions carry no discount, the name defaults to "Товар", and
// VAT is computed on Price × Qty.
json::Map Webkassa::fiscalizeReturn(const platform::Context& ctx, const FiscalDoc& d) {
  if (mock) {
    return json::Map{
        {"success", true}, {"checkNumber", mockNo("WK")}, {"offline", false}, {"raw", json::Map{{"mock", true}}}};
  }
  json::Array positions;
  for (const auto& it : d.Items) {
    json::Map pos{{"Count", it.Qty}, {"Price", it.Price}, {"Discount", 0}, {"Markup", 0}};
    pos.set("PositionName", truthy(it.Name) ? it.Name : json::Value("Товар"));
    addVat(pos, d.Vat, it.Price * it.Qty);
    addCodes(pos, it);
    positions.push_back(std::move(pos));
  }
  json::Map body{{"CashboxUniqueNumber", cashbox}, {"OperationType", 3},  {"Positions", std::move(positions)},
                 {"Payments", wkPayments(d.Payments)},  {"Change", 0},   {"RoundType", 0}};
  if (!d.External.empty()) body.set("ExternalCheckNumber", d.External);
  // Return basis details are sent only when the original check number is truthy; a non-finite
  // original total goes as null.
  if (d.Original && truthy(d.Original->CheckNumber)) {
    body.set("returnBasisDetails", json::Map{{"CheckNumber", jsAnyString(d.Original->CheckNumber)},
                                             {"DateTime", d.Original->DateTime},
                                             {"RegistrationNumber", orText(d.Original->RegNumber, "")},
                                             {"Total", finiteOrNull(d.Original->Total)},
                                             {"IsOffline", d.Original->IsOffline}});
  }
  json::Value answer;
  try {
    answer = post(ctx, "/api/v4/check", body, true);
  } catch (const std::exception& e) {
    return offlineFailure("fiscalizeReturn", e);
  }
  const json::Value D = dataOf(answer);
  if (truthy(D["CheckNumber"])) {
    json::Map r{{"success", true}, {"offline", truthy(D["OfflineMode"])}, {"raw", D}};
    if (hasMember(D, "CheckNumber")) r.set("checkNumber", D["CheckNumber"]);
    if (hasMember(D, "TicketUrl")) r.set("ticketUrl", D["TicketUrl"]);
    return r;
  }
  const json::Value* E = firstError(answer);
  const std::string msg = E && !E->isNull() ? wkErrorMessage(*E) : "Webkassa: ошибка возврата";
  if (codeIs(E, 14)) return recoverDuplicate(ctx, d.External, msg, D);
  // Unlike a sale failure, this map carries no "offline" key.
  json::Map r{{"success", false}, {"error", msg}, {"raw", answer}};
  if (E && hasMember(*E, "Code")) r.set("errorCode", (*E)["Code"]);
  return r;
}

// Fields come from the refused answer's Data first. The print form is fetched only when the check
// number, date or registration number is missing, and fills only missing ones. success is true
// exactly when a check number was found.
json::Map Webkassa::recoverDuplicate(const platform::Context& ctx, const std::string& external,
                                     const std::string& message, const json::Value& D) {
  json::Value checkNo = truthy(D["CheckNumber"]) ? json::Value(jsAnyString(D["CheckNumber"])) : json::Value();
  json::Value date = truthy(D["DateTime"]) ? D["DateTime"] : json::Value();
  json::Value reg = truthy(D["Cashbox"]["RegistrationNumber"]) ? D["Cashbox"]["RegistrationNumber"] : json::Value();
  json::Value link = truthy(D["TicketUrl"]) ? D["TicketUrl"] : json::Value();
  if (checkNo.isNull() || date.isNull() || reg.isNull()) {
    // Called after post has returned, so the cashbox lock is no longer held.
    json::Map pf = getPrintFormat(ctx, json::Value(external), "ru-RU");
    const json::Value* ok = pf.get("success");
    const json::Value* text = pf.get("text");
    if (ok && *ok == json::Value(true) && text && truthy(*text)) {
      const std::string t = jsAnyString(*text);
      if (checkNo.isNull()) checkNo = jsMatch1(*pat().checkNo, t, 1);
      if (date.isNull()) date = jsMatch1(*pat().dateTime, t, 1);
      if (reg.isNull()) reg = jsMatch1(*pat().regNo, t, 1);
      if (link.isNull()) link = jsMatch1(*pat().link, t, 0);
    }
  }
  platform::logf("[WEBKASSA] дубль ExternalCheckNumber {} (код 14) → исходный ФП {}, дата {}, РНМ {}",
                 platform::clientText(external, 64), checkNo.isNull() ? "не подтянут" : jsAnyString(checkNo),
                 date.isNull() ? "не подтянута" : jsAnyString(date), reg.isNull() ? "не подтянут" : jsAnyString(reg));
  return json::Map{{"success", truthy(checkNo)}, {"duplicate", true}, {"errorCode", 14},
                   {"checkNumber", checkNo},      {"dateTime", date},  {"regNumber", reg},
                   {"ticketUrl", link},           {"offline", false},  {"error", message}};
}

// The ticket id is not used; the check is looked up by its external number through the print form.
// An offline print-form failure gives found null with success false, and any other failure is read
// as not found (success true, found false).
json::Map Webkassa::verifyTicket(const platform::Context& ctx, const json::Value& external, const json::Value&) {
  if (mock) return json::Map{{"found", nullptr}, {"success", true}, {"mock", true}};
  json::Map pf = getPrintFormat(ctx, external, "ru-RU");
  if (pf["success"] == json::Value(true)) {
    return json::Map{{"success", true}, {"found", true}, {"total", pf["total"]}, {"text", pf["text"]},
                     {"positions", pf["positions"]}};
  }
  if (truthy(pf["offline"])) return json::Map{{"found", nullptr}, {"success", false}, {"error", pf["error"]}};
  return json::Map{{"success", true}, {"found", false}, {"error", pf["error"]}};
}

// No request is sent; success is reported with auto true.
json::Map Webkassa::openShift(const platform::Context&) { return json::Map{{"success", true}, {"auto", true}}; }

json::Map Webkassa::closeShift(const platform::Context& ctx) {
  if (mock) {
    return json::Map{
        {"success", true}, {"zReportId", "Z" + lastDigits(ofdNowMs(), 8)}, {"raw", json::Map{{"mock", true}}}};
  }
  json::Value answer;
  try {
    // No shift retry here: code 11 is not answered with another close.
    answer = post(ctx, "/api/v4/ZReport", json::Map{{"CashboxUniqueNumber", cashbox}}, false);
  } catch (const std::exception& e) {
    return offlineFailure("closeShift", e);
  }
  const json::Value* E = firstError(answer);
  if (E && truthy(*E)) {
    // Code 12 (shift already closed) counts as success with alreadyClosed set.
    if (codeIs(E, 12)) return json::Map{{"success", true}, {"alreadyClosed", true}};
    // A refused close is not a closed shift: the till must see it fail.
    const std::string msg = wkErrorMessage(*E);
    platform::logf("[WEBKASSA] closeShift: {}", msg);
    json::Map r{{"success", false}, {"error", msg}, {"raw", answer}};
    if (hasMember(*E, "Code")) r.set("errorCode", (*E)["Code"]);
    return r;
  }
  const json::Value D = dataOf(answer);
  // The Z id is the returned ShiftNumber, or "Z" plus the current milliseconds when there is none.
  json::Map r{{"success", true},
              {"zReportId", truthy(D["ShiftNumber"]) ? jsAnyString(D["ShiftNumber"])
                                                     : "Z" + std::to_string(ofdNowMs())}};
  if (hasMember(answer, "Data")) r.set("raw", D);
  return r;
}

json::Map Webkassa::moneyOperation(const platform::Context& ctx, const std::string& kind, double sum,
                                   const json::Value& external) {
  if (mock) return json::Map{{"success", true}, {"raw", json::Map{{"mock", true}}}};
  // kind "out" gives operationType 1; any other kind gives 0. A non-finite sum is sent as null.
  json::Map body{{"CashboxUniqueNumber", cashbox}, {"operationType", kind == "out" ? 1 : 0}, {"sum", finiteOrNull(sum)}};
  if (truthy(external)) body.set("externalCheckNumber", jsAnyString(external));
  json::Value answer;
  try {
    answer = post(ctx, "/api/v4/MoneyOperation", body, true);
  } catch (const std::exception& e) {
    return offlineFailure("moneyOperation", e);
  }
  const json::Value* E = firstError(answer);
  if (E && truthy(*E)) {
    const std::string msg = wkErrorMessage(*E);
    platform::logf("[WEBKASSA] moneyOperation: {}", msg);
    json::Map r{{"success", false}, {"error", msg}, {"raw", answer}};
    if (hasMember(*E, "Code")) r.set("errorCode", (*E)["Code"]);
    return r;
  }
  json::Map r{{"success", true}};
  if (hasMember(answer, "Data")) r.set("raw", dataOf(answer));
  return r;
}

json::Map Webkassa::getXReport(const platform::Context& ctx) {
  if (mock) return json::Map{{"data", nullptr}, {"success", true}, {"mock", true}};
  json::Value answer;
  try {
    answer = post(ctx, "/api/v4/XReport", json::Map{{"CashboxUniqueNumber", cashbox}}, false);
  } catch (const std::exception& e) {
    return offlineFailure("getXReport", e);
  }
  const json::Value D = dataOf(answer);
  // Success needs a truthy Data; otherwise the first error's Text, or a fixed message, is the
  // error.
  if (truthy(D)) return json::Map{{"success", true}, {"data", D}};
  const json::Value* E = firstError(answer);
  const json::Value text = E ? (*E)["Text"] : json::Value();
  return json::Map{{"success", false}, {"error", truthy(text) ? jsAnyString(text) : "XReport: пустой ответ"}};
}

json::Map Webkassa::getLastZReport(const platform::Context& ctx) {
  if (mock) return json::Map{{"data", nullptr}, {"success", true}, {"mock", true}};
  // Each page is a Take 1 query with a fresh cached token and 503 repeats.
  const auto page = [&](double skip) {
    json::Value tok = getToken(ctx, false);
    return postRetry503(ctx, "/api/v4/Cashbox/ShiftHistory",
                        json::Map{{"Token", tok}, {"CashboxUniqueNumber", cashbox}, {"Take", 1}, {"Skip", finiteOrNull(skip)}},
                        "ru-RU");
  };
  try {
    const json::Value first = page(0);
    const json::Value D = dataOf(first);
    json::Value T;
    // The count comes from Data.Total, else a list's size, else a string's UTF-16 length, else 0.
    if (D.isAnyObject() && D.get("Total") && !D["Total"].isNull())
      T = D["Total"];
    else if (D.isArray())
      T = double(D.size());
    else if (D.isString())
      T = double(utf16Length(D.asString()));
    else
      T = 0.0;
    const double count = jsNumOf(T);
    if (!std::isnan(count) && count != 0) {
      // The second query skips count − 1 rows: Total 37 gives Skip 36, the single row at that
      // position.
      const json::Value second = page(count - 1);
      const json::Value D2 = dataOf(second);
      json::Value rows;
      // Rows are read from ShiftHistory, then Shifts, then Data itself as a list; the first row
      // becomes data, and non-list Data is returned whole (null when falsy).
      if (truthy(D2["ShiftHistory"]))
        rows = D2["ShiftHistory"];
      else if (truthy(D2["Shifts"]))
        rows = D2["Shifts"];
      else if (D2.isArray())
        rows = D2;
      // An infinite count is reported as a null total.
      json::Map r{{"success", true}, {"total", std::isinf(count) ? json::Value() : json::Value(count)}};
      if (rows.isArray()) {
        if (!rows.asArray().empty()) r.set("data", rows.asArray().front());
      } else {
        r.set("data", truthy(D2) ? D2 : json::Value());
      }
      if (hasMember(second, "Data")) r.set("raw", D2);
      return r;
    }
    // With a zero or NaN count, a first-page error becomes a failure; otherwise an empty success
    // with total 0.
    const json::Value* E = firstError(first);
    if (E && truthy(*E)) {
      json::Map r{{"success", false}, {"error", wkErrorMessage(*E)}, {"raw", first}};
      if (hasMember(*E, "Code")) r.set("errorCode", (*E)["Code"]);
      return r;
    }
    return json::Map{{"data", nullptr}, {"success", true}, {"total", 0}};
  } catch (const std::exception& e) {
    return offlineFailure("getLastZReport", e);
  }
}

// PaperKind 3 is sent with the external number; the Accept-Language header carries lang. A falsy
// Data gives a failure with the first error's Text.
json::Map Webkassa::getPrintFormat(const platform::Context& ctx, const json::Value& external,
                                   const std::string& lang) {
  if (mock) return json::Map{{"text", nullptr}, {"success", true}, {"mock", true}};
  json::Value answer;
  try {
    json::Value tok = getToken(ctx, false);
    answer = postRetry503(ctx, "/api/v4/Ticket/PrintFormat",
                          json::Map{{"Token", tok},
                                    {"CashboxUniqueNumber", cashbox},
                                    {"ExternalCheckNumber", jsAnyString(external)},
                                    {"PaperKind", 3}},
                          lang);
  } catch (const std::exception& e) {
    return offlineFailure("getPrintFormat", e);
  }
  const json::Value D = dataOf(answer);
  if (!truthy(D)) {
    const json::Value* E = firstError(answer);
    const json::Value text = E ? (*E)["Text"] : json::Value();
    return json::Map{{"success", false},
                     {"error", truthy(text) ? jsAnyString(text) : "PrintFormat: пустой ответ"},
                     {"raw", answer}};
  }
  std::string text;
  // The text is taken in this order: a list joined by newlines, a string, each Lines entry's Value
  // joined, Ticket, Text, and finally the whole Data as JSON.
  if (D.isArray()) {
    text = jsJoin(D, "\n");
  } else if (D.isString()) {
    text = D.asString();
  } else if (D["Lines"].isArray()) {
    json::Array values;
    for (const auto& l : D["Lines"].asArray()) values.push_back(l.isAnyObject() ? l["Value"] : json::Value());
    text = jsJoin(json::Value(std::move(values)), "\n");
  } else if (truthy(D["Ticket"])) {
    text = jsAnyString(D["Ticket"]);
  } else if (truthy(D["Text"])) {
    text = jsAnyString(D["Text"]);
  } else {
    json::Value safe = D;
    text = json::marshal(jsonSafe(safe));
  }
  json::Value total;
  re2::StringPiece run;
  if (re2::RE2::PartialMatch(text, *pat().total, &run)) {
    // "ИТОГО: 1 234,50" gives the run "1 234,50", then "1234,50" without whitespace, then
    // "1234.50" after the first comma becomes a dot, so 1234.5; only the first comma is replaced,
    // and a non-finite result leaves total null.
    std::string digits(run.data(), run.size());
    re2::RE2::GlobalReplace(&digits, *pat().oneSpace, "");
    if (auto c = digits.find(','); c != std::string::npos) digits[c] = '.';
    const double t = jsParseFloat(digits);
    if (std::isfinite(t)) total = t;
  }
  // xtin and ntin are the first matches anywhere in the text, and positions come from
  // parsePositions on the same text.
  return json::Map{{"success", true},
                   {"text", text},
                   {"xtin", jsMatch1(*pat().xtinInText, text, 1)},
                   {"ntin", jsMatch1(*pat().ntinInText, text, 1)},
                   {"total", total},
                   {"positions", parsePositions(text)},
                   {"raw", D},
                   {"lines", truthy(D["Lines"]) ? D["Lines"] : json::Value()}};
}

}  // namespace catalog

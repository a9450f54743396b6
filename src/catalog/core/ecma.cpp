// Number texts, value conversions, rounding and the text formats of the old
// server. The case mappings are in ecmacase.cpp.
#include "catalog/core/ecma.h"

#include "json/num.h"

#include <openssl/rand.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "catalog/core/ecmautf8.h"
#include "catalog/core/errors.h"

namespace catalog {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }


// The nearest double of an unsigned decimal literal (digits, point,
// exponent; checked by the caller): beyond the range infinity, below it 0.
double unsignedDecimal(std::string_view s) noexcept {
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // from_chars reports out-of-range for both overflow and underflow, and decimalOverflows tells
  // them apart: "1e400" gives infinity and "1e-400" gives 0.
  if (r.ec == std::errc::result_out_of_range) return json::detail::decimalOverflows(s) ? kInf : 0.0;
  return d;
}

// [+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?, whole text.
bool isDecimalLiteral(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < n && isDigit(s[i])) ++i, ++intDigits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && isDigit(s[i])) ++i, ++fracDigits;
  }
  // Accepts "5.", ".5" and "+1e3", but rejects a lone "." or a sign with no digits. A trailing "e"
  // with no exponent digits, or any extra character, also fails.
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < n && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == n;
}

int digitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above every base used here, so any non-digit fails the base check.
  return 99;
}

// The digits of a base-2, -8 or -16 integer as the nearest double, ties to
// even; NaN when a character is not a digit of that base.
double binaryBaseInteger(std::string_view digits, int bitsPerDigit) noexcept {
  const int base = 1 << bitsPerDigit;
  std::size_t i = 0;
  for (char c : digits) {
    // Every character is checked before conversion starts, so "1G" in base 16 gives NaN rather
    // than a partial value.
    if (digitValue(c) >= base) return kNaN;
  }
  while (i < digits.size() && digits[i] == '0') ++i;
  // The leading 64 significant bits, and whether any bit below them is set.
  std::uint64_t top = 0;
  int topBits = 0;
  long long dropped = 0;  // bits below the 64 kept
  bool sticky = false;
  // Example: seventeen "F" digits in base 16 make 68 one-bits. The first 64 are kept in top, the
  // remaining 4 are counted as dropped and set sticky, and the result is ldexp(top, 4).
  for (; i < digits.size(); ++i) {
    const unsigned v = static_cast<unsigned>(digitValue(digits[i]));
    for (int b = bitsPerDigit - 1; b >= 0; --b) {
      const unsigned bit = (v >> b) & 1U;
      if (topBits == 0 && bit == 0) continue;  // leading zero bits
      if (topBits < 64) {
        top = (top << 1) | bit;
        ++topBits;
      } else {
        ++dropped;
        if (bit) sticky = true;
      }
    }
  }
  // Digits that are all zero, like "000", give 0.
  if (topBits == 0) return 0;
  // With bits dropped the kept 64 bits are full; folding the sticky bit into
  // the lowest one makes the hardware's round-to-nearest-even exact (53 of
  // the 64 bits survive, so bit 0 only ever breaks a tie).
  if (sticky) top |= 1;
  const double d = static_cast<double>(top);
  // With more than 2000 dropped bits the value is far beyond the largest double, so infinity is
  // returned directly. This also keeps the int cast in range.
  if (dropped > 2000) return kInf;
  return std::ldexp(d, static_cast<int>(dropped));
}

// Any kind other than the seven listed JSON kinds counts as foreign; jsNum reports such values
// differently from arrays and objects.
bool isForeign(const json::Value& v) noexcept {
  switch (v.kind()) {
    case json::Kind::Null:
    case json::Kind::Bool:
    case json::Kind::Double:
    case json::Kind::String:
    case json::Kind::Array:
    case json::Kind::Object:
    case json::Kind::Map:
      return false;
    default:
      return true;
  }
}

double doubleOf(const json::Value& v) noexcept { return v.asDouble(); }

// Cryptographic random bytes; a failing source is an error, never a weaker
// fallback.
void randomBytes(unsigned char* buf, int n) {
  // RAND_bytes returns 1 only on success.
  if (RAND_bytes(buf, n) != 1) throw std::runtime_error("no cryptographic random bytes available");
}

}  // namespace

// ---------------------------------------------------------------- trimming

std::string jsTrim(std::string_view s) { return std::string(json::jsTrim(s)); }

// ---------------------------------------------------------------- number text

std::optional<std::string> jsNumText(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  const double a = std::fabs(x);
  // Nonzero magnitudes of 1e21 or more, or below 1e-6, need exponent form, so they give nullopt
  // here. For example, 0.0000001 gives nullopt and 0.000001 gives "0.000001".
  if (x != 0 && (a >= 1e21 || a < 1e-6)) return std::nullopt;
  return json::plainNumber(x);
}

std::optional<std::string> jsNumToString(double x) {
  if (std::isnan(x)) return std::string("NaN");
  if (std::isinf(x)) return std::string(x > 0 ? "Infinity" : "-Infinity");
  // Negative zero compares equal to 0, so it also becomes "0".
  if (x == 0) return std::string("0");
  return jsNumText(x);
}

std::string jsNumStr(double x) {
  if (auto s = jsNumToString(x)) return *s;
  // Reached only for finite values outside the plain range, which jsNumberToString writes in
  // exponent form.
  std::string s = json::jsNumberToString(x);
  const std::size_t e = s.find('e');
  // Exponent with at least two digits: 1e+21, 1.5e-07.
  if (e != std::string::npos && s.size() - (e + 2) < 2) s.insert(e + 2, 1, '0');
  return s;
}

std::string decimalArg(double x) { return json::plainNumber(x); }

std::string decimalJS(std::string_view text) {
  std::string s(text);
  // Trailing zeros are trimmed only when there is a point, so "100" keeps its zeros. "12.500"
  // becomes "12.5", and "3.000" becomes "3" once the bare point is removed.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    while (!s.empty() && s.back() == '.') s.pop_back();
  }
  // "-0.00" trims to "-0" and is mapped to "0", as is an empty text.
  if (s.empty() || s == "-0") return "0";
  return s;
}

// ---------------------------------------------------------------- text to number

double jsNumberString(std::string_view text) {
  const std::string t = jsTrim(text);
  const std::string_view s = t;
  // The text is trimmed first, so surrounding whitespace is ignored; an all-whitespace text gives
  // 0.
  if (s.empty()) return 0;
  if (isDecimalLiteral(s)) {
    const bool neg = s[0] == '-';
    // The sign is stripped because unsignedDecimal takes unsigned text. Negating afterwards gives
    // negative zero for "-0".
    const std::string_view body = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    const double d = unsignedDecimal(body);
    return neg ? -d : d;
  }
  if (s == "Infinity" || s == "+Infinity") return kInf;
  if (s == "-Infinity") return -kInf;
  // Prefixed forms take no sign, so "0x10" gives 16 while "-0x10" gives NaN. The size check makes
  // a bare "0x" give NaN too.
  if (s.size() > 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': case 'X': return binaryBaseInteger(s.substr(2), 4);
      case 'o': case 'O': return binaryBaseInteger(s.substr(2), 3);
      case 'b': case 'B': return binaryBaseInteger(s.substr(2), 1);
      default: break;
    }
  }
  return kNaN;
}

std::optional<double> jsParseInt10(std::string_view s) {
  std::size_t i = 0;
  // Leading characters are decoded as UTF-8, so multi-byte JavaScript whitespace is skipped as
  // well as ASCII spaces.
  while (i < s.size()) {
    std::size_t len;
    const char32_t c = ecmautf8::decode(s, i, len);
    if (!isJSSpace(c)) break;
    i += len;
  }
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const std::size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  // Parsing stops at the first non-digit, so "  -12px" gives -12 and "3.9" gives 3. A text with no
  // digits, such as "-" or "abc", gives nullopt.
  if (i == start) return std::nullopt;
  const double d = unsignedDecimal(s.substr(start, i - start));
  return neg ? -d : d;
}

double jsNumberJSON(std::string_view raw) {
  auto v = json::tryParse(raw);
  // Text that is not valid JSON throws ErrUnsupported, and so does a parsed array or object below.
  if (!v) throw ErrUnsupported();
  switch (v->kind()) {
    case json::Kind::Null: return 0;
    case json::Kind::Bool: return v->asBool() ? 1 : 0;
    case json::Kind::String: return jsNumberString(v->asString());
    default:
      if (v->isNumber()) return v->asDouble();
      throw ErrUnsupported();
  }
}

JsNumOk jsPlus(const json::Value& v) {
  double d;
  switch (v.kind()) {
    case json::Kind::Null: d = 0; break;
    case json::Kind::Bool: d = v.asBool() ? 1 : 0; break;
    case json::Kind::Double: d = doubleOf(v); break;
    case json::Kind::String: d = jsNumberString(v.asString()); break;
    // Arrays, objects and any other kind give value 0 with the flag false.
    default: return {0, false};
  }
  // The flag is true only for finite results, so "abc" (NaN) and "Infinity" both come back with
  // the flag false.
  return {d, std::isfinite(d)};
}

std::optional<double> jsNumber(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return 0.0;
    case json::Kind::Bool: return v.asBool() ? 1.0 : 0.0;
    case json::Kind::Double: return doubleOf(v);
    case json::Kind::String: return jsNumberString(v.asString());
    default: return std::nullopt;
  }
}

JsNum jsNum(const json::Value& v) {
  // Arrays and objects get the third flag false, while foreign kinds get it true. Both get NaN and
  // a false second flag.
  if (v.isArray() || v.isAnyObject()) return {kNaN, false, false};
  if (isForeign(v)) return {kNaN, false, true};
  const JsNumOk p = jsPlus(v);
  return {p.value, p.ok, true};
}

double jsNumOf(const json::Value& v, bool present) {
  // An absent value gives NaN, whereas a present null gives 0.
  if (!present) return kNaN;
  switch (v.kind()) {
    case json::Kind::Null: return 0;
    case json::Kind::Bool: return v.asBool() ? 1 : 0;
    case json::Kind::Double: return doubleOf(v);
    case json::Kind::String: return jsNumberString(v.asString());
    case json::Kind::Array: {
      const json::Array& a = v.asArray();
      if (a.empty()) return 0;
      // A single element is unwrapped recursively: ["7"] gives 7 and [[3]] gives 3. [] gives 0,
      // while [true] and [1,2] give NaN.
      if (a.size() == 1) {
        if (a[0].isBool()) return kNaN;
        return jsNumOf(a[0], true);
      }
      return kNaN;
    }
    default: return kNaN;
  }
}

// ---------------------------------------------------------------- value to text

std::string jsString(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return std::string();
    case json::Kind::Bool: return v.asBool() ? "true" : "false";
    case json::Kind::Double: return json::plainNumber(doubleOf(v));
    case json::Kind::String: return v.asString();
    default:
      // Arrays, objects and other kinds are written out as JSON text; an encoding failure gives an
      // empty text.
      try {
        return json::marshal(v);
      } catch (const json::EncodeError&) {
        return std::string();
      }
  }
}

std::optional<std::string> jsStr(const json::Value& v) {
  switch (v.kind()) {
    // Unlike jsString, null becomes "null" here. A double outside the plain range gives nullopt
    // through jsNumToString.
    case json::Kind::Null: return std::string("null");
    case json::Kind::Bool: return std::string(v.asBool() ? "true" : "false");
    case json::Kind::Double: return jsNumToString(doubleOf(v));
    case json::Kind::String: return v.asString();
    default: return std::nullopt;
  }
}

std::optional<std::string> jsStrOrFalsy(const json::Value& v) {
  // Null, false, 0, NaN and "" all give an empty text.
  if (!truthy(v)) return std::string();
  return jsStr(v);
}

std::optional<std::string> jsStringOr(const json::Value& v) {
  if (!truthy(v)) return std::string();
  switch (v.kind()) {
    case json::Kind::Bool: return std::string("true");
    case json::Kind::String: return v.asString();
    case json::Kind::Double: {
      const double d = doubleOf(v);
      // Only whole, finite numbers below 1e21 are written, so 42 gives "42" and 2.5 gives nullopt.
      // Arrays and objects are truthy and fall through to nullopt.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) return json::plainNumber(d);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

std::optional<std::string> jsStringAny(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return std::string();
    case json::Kind::Bool: return std::string(v.asBool() ? "true" : "false");
    case json::Kind::Double: return jsNumToString(doubleOf(v));
    case json::Kind::String: return v.asString();
    case json::Kind::Object:
    case json::Kind::Map: return std::string("[object Object]");
    // Elements are converted recursively and joined with commas, with nulls becoming empty.
    // [1,null,[2,3]] gives "1,,2,3", but one element that fails, such as 1e25, fails the whole
    // array.
    case json::Kind::Array: {
      std::string out;
      bool first = true;
      for (const json::Value& e : v.asArray()) {
        if (!first) out += ',';
        first = false;
        auto s = jsStringAny(e);
        if (!s) return std::nullopt;
        out += *s;
      }
      return out;
    }
    default: return std::nullopt;
  }
}

std::string jsAnyString(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Object:
    case json::Kind::Map: return "[object Object]";
    case json::Kind::Array: {
      std::string out;
      bool first = true;
      for (const json::Value& e : v.asArray()) {
        if (!first) out += ',';
        first = false;
        // Never fails. Doubles go through jsNumStr, so [1e25] gives "1e+25". A null element adds
        // nothing, yet a top-level null reaches jsStr and becomes "null".
        if (!e.isNull()) out += jsAnyString(e);
      }
      return out;
    }
    case json::Kind::Double: return jsNumStr(doubleOf(v));
    default: return jsStr(v).value_or(std::string());
  }
}

std::string str(const json::Value& v) { return v.asString(); }

json::Value decOrNil(const json::Value& v) {
  // Only doubles are converted; a string of digits gives null.
  if (v.isDouble()) return json::Value(decimalArg(doubleOf(v)));
  return json::Value();
}

// ---------------------------------------------------------------- other values

bool truthy(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return false;
    case json::Kind::Bool: return v.asBool();
    case json::Kind::Double: {
      const double d = doubleOf(v);
      // NaN is falsy. Arrays and objects fall to the default and are truthy even when empty.
      return d != 0 && !std::isnan(d);
    }
    case json::Kind::String: return !v.asString().empty();
    default: return true;
  }
}

json::Value jsOr(std::initializer_list<const json::Value*> values) {
  for (const json::Value* v : values) {
    // Null pointers are skipped. A copy of the first truthy value is returned, or null when none
    // is truthy.
    if (v && truthy(*v)) return *v;
  }
  return json::Value();
}

std::optional<std::uint32_t> arrayIndex(std::string_view key) {
  std::uint32_t i = 0;
  if (!json::isIndexKey(key, &i)) return std::nullopt;
  return i;
}

json::Value jsonField(const json::Value& v) {
  // Raw values are parsed and give null when parsing fails; any other value is returned unchanged.
  if (!v.isRaw()) return v;
  auto d = json::tryParse(v.text());
  return d ? std::move(*d) : json::Value();
}

namespace {

bool digitsAt(std::string_view s, std::size_t at, std::size_t n, int& out) {
  int v = 0;
  // The caller must keep at+n within the text; readDate checks for at least ten characters before
  // any call.
  for (std::size_t i = at; i < at + n; ++i) {
    if (!isDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Uses the Gregorian leap-year rule: year 1900 has 28 days in February and year 2000 has 29.
  if (m == 2 && (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return 29;
  return kDays[m - 1];
}

// YYYY-MM-DD at s[0..10): a real calendar date.
bool readDate(std::string_view s, int& y, int& m, int& d) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  if (!digitsAt(s, 0, 4, y) || !digitsAt(s, 5, 2, m) || !digitsAt(s, 8, 2, d)) return false;
  // The month range is checked before daysInMonth is called, so its table index stays between 0
  // and 11.
  return m >= 1 && m <= 12 && d >= 1 && d <= daysInMonth(y, m);
}

}  // namespace

std::optional<JsTime> jsTime(const json::Value& v) {
  const std::string* p = v.ifString();
  // Only the exact 24-character form "YYYY-MM-DDTHH:MM:SS.mmmZ" is accepted, and it is read as
  // UTC. A second of 60 is rejected, and the milliseconds may be any three digits.
  if (!p || p->size() != 24) return std::nullopt;
  const std::string_view s = *p;
  int y, mo, d, h, mi, sec, ms;
  if (!readDate(s, y, mo, d)) return std::nullopt;
  if (s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != '.' || s[23] != 'Z') {
    return std::nullopt;
  }
  if (!digitsAt(s, 11, 2, h) || !digitsAt(s, 14, 2, mi) || !digitsAt(s, 17, 2, sec) ||
      !digitsAt(s, 20, 3, ms)) {
    return std::nullopt;
  }
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  using namespace std::chrono;
  const sys_days day{year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d)};
  return JsTime{day} + hours{h} + minutes{mi} + seconds{sec} + milliseconds{ms};
}

std::optional<JsTime> localDay(std::string_view s, int hour, int minute, int second,
                               int millisecond) {
  int y, m, d;
  if (s.size() != 10 || !readDate(s, y, m, d)) return std::nullopt;
  // Whole seconds carry into the broken-down time; mktime normalises every
  // field that is out of range.
  long long ms = millisecond;
  // Keeps the milliseconds within 0 to 999: 1500 gives a carry of 1 and 500 ms, while -1 gives a
  // carry of -1 and 999 ms.
  long long carry = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  ms -= carry * 1000;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = static_cast<int>(second + carry);
  // An isdst of -1 lets mktime decide whether daylight saving applies on that local date.
  tm.tm_isdst = -1;
  tm.tm_wday = -1;  // set by a successful mktime, so -1 as a result is told apart
  const std::time_t t = std::mktime(&tm);
  // A result of -1 is also a real instant, one second before the epoch. It counts as a failure
  // only when tm_wday was left untouched.
  if (t == static_cast<std::time_t>(-1) && tm.tm_wday == -1) return std::nullopt;
  return JsTime{std::chrono::seconds{t}} + std::chrono::milliseconds{ms};
}

std::string snake(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  for (char c : s) {
    // Each ASCII capital becomes an underscore plus the lower-case letter: "branchId" gives
    // "branch_id" and "ID" gives "_i_d". Other bytes are copied as they are.
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------- rounding

double jsRound(double x) {
  if (!std::isfinite(x)) return x;
  double r = std::floor(x);
  // Halves round up towards positive infinity, so 2.5 gives 3 and -2.5 gives -2.
  if (x - r >= 0.5) r += 1;
  // Turns a negative zero result, as from an input of -0.0, into plain zero.
  if (r == 0) return 0.0;
  return r;
}

double round2(double x) {
  const double n = x * 100;
  if (!std::isfinite(n)) return n / 100;
  double r = std::floor(n);
  // 0.125 scales to 12.5 and rounds to 13, giving 0.13, while -0.125 gives -0.12. Infinity and NaN
  // pass through the early return.
  if (n - r >= 0.5) r += 1;
  if (r == 0) return 0.0;
  return r / 100;
}

// ---------------------------------------------------------------- texts

std::size_t jsLength(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t c = ecmautf8::decode(s, i, len);
    // Counts UTF-16 code units: a character above U+FFFF counts as 2, so a letter followed by one
    // such character has length 3.
    units += c >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

std::string jsSlice(std::string_view s, std::size_t n) {
  // Any n at or above the full length returns the text unchanged.
  if (n >= jsLength(s)) return std::string(s);
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < s.size() && used < n;) {
    std::size_t len;
    const char32_t c = ecmautf8::decode(s, i, len);
    const std::size_t w = c >= 0x10000 ? 2 : 1;
    if (used + w > n) {
      // Only the high surrogate of the pair is left.
      ecmautf8::append(out, ecmautf8::kReplacement);
      break;
    }
    ecmautf8::append(out, c);
    used += w;
    i += len;
  }
  return out;
}

std::string ruMoney(double amount) {
  // NaN is shown as 0. The amount is rounded to a whole number with jsRound, and the sign is taken
  // after rounding, so -0.4 shows no minus.
  if (std::isnan(amount)) amount = 0;
  const double r = jsRound(amount);
  std::string out;
  if (r < 0) out += '-';
  if (std::isinf(r)) {
    out += "\xE2\x88\x9E";  // ∞, as the locale text of Infinity
  } else {
    const std::string digits = json::plainNumber(std::fabs(r));
    for (std::size_t i = 0; i < digits.size(); ++i) {
      // A separator goes before each group of three digits counted from the right, so 1234567 gets
      // one after the 1 and one after the 4.
      if (i > 0 && (digits.size() - i) % 3 == 0) out += "\xC2\xA0";
      out += digits[i];
    }
  }
  out += " \xE2\x82\xB8";  // " ₸"
  return out;
}

std::string normalizePhone(std::string_view s) {
  std::string d;
  for (char c : s) {
    if (isDigit(c)) d += c;
  }
  // Only digits are kept. Eleven digits starting with 8 get a leading 7 instead, and ten digits
  // get a 7 prepended; any other length is returned as the bare digits.
  if (d.size() == 11 && d[0] == '8') d[0] = '7';
  if (d.size() == 10) d.insert(d.begin(), '7');
  return d;
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Writes two upper-case hex digits per byte.
void percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string jsEncodeURIComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Every byte outside this set is escaped, including each byte of a multi-byte UTF-8 character,
    // so a space becomes %20.
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' ||
                      c == '\'' || c == '(' || c == ')';
    if (keep) {
      out += ch;
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string whatwgURL(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  // The text is split at the first "?". Everything after it, including any further "?" or "#", is
  // treated as the query.
  const std::size_t q = url.find('?');
  const std::string_view path = url.substr(0, q);
  for (char ch : path) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
        c == '}') {
      percent(out, c);
    } else {
      out += ch;
    }
  }
  if (q == std::string_view::npos) return out;
  out += '?';
  for (char ch : url.substr(q + 1)) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // The query uses a different set from the path: a single quote is escaped here, while a
    // backtick and braces are kept.
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\'') {
      percent(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string shortCode() {
  // Uniform below 90000 by rejection of the incomplete last block.
  constexpr std::uint64_t kSpan = 90000;
  // kLimit is 4294890000, the largest multiple of 90000 that fits in 32 bits. The 77296 values at
  // or above it are redrawn, so the result is a five-digit number from 10000 to 99999.
  constexpr std::uint64_t kLimit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % kSpan);
  for (;;) {
    unsigned char b[4];
    randomBytes(b, 4);
    // The four bytes are assembled big-endian into a 32-bit value. A failing random source throws
    // out of the loop.
    const std::uint64_t v = (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) |
                            (std::uint64_t{b[2]} << 8) | b[3];
    if (v < kLimit) return std::to_string(10000 + v % kSpan);
  }
}

std::string uuid4() {
  unsigned char b[16];
  randomBytes(b, 16);
  // Sets the version nibble to 4 in byte 6 and the top two variant bits to 10 in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kLower[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout of 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kLower[b[i] >> 4];
    out += kLower[b[i] & 15];
  }
  return out;
}

}  // namespace catalog

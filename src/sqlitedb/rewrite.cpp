/*
 * Turns MySQL-style SQL text into the engine's dialect, and supplies the time, number and value
 * helpers that the data layer shares. Rewrite first checks a cache under a shared lock. On a miss
 * it screens the text with plain substring tests, applies every regex rule in order, and stores
 * the result under an exclusive lock. parseDateTime is the single time reader: NormalizeArg uses
 * it for bound texts, dateLike for result columns and Value::time for stored text. throwMapped
 * turns unique-constraint failures into a MySQL-numbered SqlError, and the Value and Row accessors
 * convert and look up result data.
 */
#include "sqlitedb/rewrite.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "mysqldb/ids.h"
#include "sqlitedb/internal.h"

namespace sqlitedb {
namespace {

// Plain substring tests that keep statements without any MySQL form away
// from the regular expressions.
constexpr std::array<std::string_view, 17> kNeedles = {
    "UTC_TIMESTAMP", "DUPLICATE", "INSERT IGNORE", "FOR UPDATE", "UNSIGNED", "SIGNED",
    "AS CHAR",       "COLLATE",   "SUBSTRING",     "CHAR_LENGTH", "IF(",     "GREATEST",
    "LEAST",         "JSON_",     "GROUP_CONCAT",  "<=>",         "LEFT("};

// A compiled pattern and the replacement that GlobalReplace substitutes for each of its matches.
struct Rule {
  std::unique_ptr<RE2> re;
  std::string rep;
};

// Order matters. JSON_UNQUOTE(JSON_EXTRACT( must be rewritten before JSON_EXTRACT(, and its extra
// opening parenthesis balances the closing one left over from JSON_UNQUOTE. The rules are
// case-sensitive, so the lower-case output of one rule is never matched by a later one.
std::vector<Rule> buildRules() {
  // {pattern, replacement}; RE2 names groups \1, \2 in replacements.
  const std::pair<const char*, const char*> defs[] = {
      {R"(\bUTC_TIMESTAMP\(\d*\))", "strftime('%Y-%m-%d %H:%M:%f','now')"},
      {R"(\bON DUPLICATE KEY UPDATE\b)", "ON CONFLICT DO UPDATE SET"},
      {R"(\bVALUES\(([A-Za-z_][A-Za-z0-9_]*)\))", R"(excluded.\1)"},
      {R"(\bINSERT IGNORE\b)", "INSERT OR IGNORE"},
      {R"(\s+FOR UPDATE\b)", ""},
      {R"(\bAS (UNSIGNED|SIGNED)\b)", "AS INTEGER"},
      {R"(\bAS CHAR\))", "AS TEXT)"},
      {R"(\bCOLLATE utf8mb4_\w+)", "COLLATE MYSQL_CI"},
      {R"(\bSUBSTRING\()", "substr("},
      {R"(\bCHAR_LENGTH\()", "length("},
      {R"(\bIF\()", "iif("},
      {R"(\bGREATEST\()", "max("},
      {R"(\bLEAST\()", "min("},
      {R"(\bJSON_UNQUOTE\(JSON_EXTRACT\()", "(json_extract("},
      {R"(\bJSON_EXTRACT\()", "json_extract("},
      {R"(\bJSON_REMOVE\()", "json_remove("},
      // Distinct values, ordered by the given column, joined with the given
      // separator by an aggregate of our own (values may hold commas).
      {R"(\bGROUP_CONCAT\(DISTINCT ([\w.]+) ORDER BY ([\w.]+) SEPARATOR ('[^']*')\))",
       R"(zk_group_concat_distinct(\1, \2, \3))"},
      {R"(\s*<=>\s*)", " IS "},
      // LEFT is a join keyword to the engine: the function is called by its
      // quoted name.
      {R"(\bLEFT\()", R"("LEFT"()"},
  };
  std::vector<Rule> rules;
  for (auto& [pat, rep] : defs) {
    RE2::Options o;
    // Compile errors are not logged; any error stays on the RE2 object itself.
    o.set_log_errors(false);
    rules.push_back({std::make_unique<RE2>(pat, o), rep});
  }
  return rules;
}

// Built once on first use; C++ guarantees that a function-local static is initialised once even
// when threads race.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = buildRules();
  return r;
}

// Maps each input statement text to its rewritten text; the shared mutex lets cache hits proceed
// in parallel.
struct Cache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> m;
};

Cache& cache() {
  static Cache c;
  return c;
}

// A case-sensitive screen: any one needle sends the statement through all the rules, and a text
// with none of them is returned unchanged. "SIGNED" also matches inside "UNSIGNED".
bool needsRewrite(std::string_view sql) {
  for (auto n : kNeedles)
    if (sql.find(n) != std::string_view::npos) return true;
  return false;
}

// ---- time texts ----

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Reads exactly n decimal digits at pos. It fails if they run past the end, and leaves out
  // untouched on failure, e.g. "07" gives 7.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// YYYY-MM-DD at s[0..10), validated.
bool readDate(std::string_view s, std::chrono::sys_days& out) {
  int y, m, d;
  if (s.size() < 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, m) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return false;
  using namespace std::chrono;
  // ok() refuses, for example, month 13 or the 31st of a 30-day month.
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return false;
  // The time type holds nanoseconds in 64 bits: years 1678 to 2261.
  if (y < 1678 || y > 2261) return false;
  out = sys_days{ymd};
  return true;
}

// HH:MM:SS at s[pos..pos+8), validated; seconds from midnight.
bool readClock(std::string_view s, size_t pos, long long& secs) {
  int h, mi, se;
  // Each separator index is bounds-checked before it is read; digits checks its own bounds.
  if (!digits(s, pos, 2, h) || pos + 2 >= s.size() || s[pos + 2] != ':' || !digits(s, pos + 3, 2, mi) ||
      pos + 5 >= s.size() || s[pos + 5] != ':' || !digits(s, pos + 6, 2, se))
    return false;
  // A leap second (60) is refused.
  if (h > 23 || mi > 59 || se > 59) return false;
  // For example 13:05:09 gives 13*3600 + 5*60 + 9 = 47109.
  secs = h * 3600LL + mi * 60LL + se;
  return true;
}

// "." and at least one digit at pos (any count; nanoseconds kept, the rest
// cut). Returns the position after the fraction, or pos when none.
size_t readFraction(std::string_view s, size_t pos, long long& nanos, bool& bad) {
  nanos = 0;
  bad = false;
  if (pos >= s.size() || s[pos] != '.') return pos;
  size_t i = pos + 1;
  // The first digit counts as tenths, so ".5" gives 500000000. After the ninth digit the scale
  // reaches 0, so further digits are consumed but add nothing.
  long long scale = 100000000;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    nanos += (s[i] - '0') * scale;
    scale /= 10;
    ++i;
  }
  // A dot with no digit after it makes the whole text invalid.
  if (i == pos + 1) bad = true;
  return i;
}

// "+hh:mm" / "-hh:mm" at pos, whole rest of the text; seconds east of UTC.
bool readOffset(std::string_view s, size_t pos, long long& off) {
  // The size test both requires the offset to end the text and makes every index below valid.
  if (s.size() != pos + 6 || (s[pos] != '+' && s[pos] != '-') || s[pos + 3] != ':') return false;
  int h, m;
  if (!digits(s, pos + 1, 2, h) || !digits(s, pos + 4, 2, m) || h > 23 || m > 59) return false;
  // For example "-05:30" gives -(5*3600 + 30*60) = -19800.
  off = (h * 3600LL + m * 60LL) * (s[pos] == '-' ? -1 : 1);
  return true;
}

// The instant, when it falls in the years the stored form reads back (an
// offset can move the first or last day of the range out of it).
std::optional<Time> makeTime(std::chrono::sys_days d, long long secs, long long nanos, long long off) {
  using namespace std::chrono;
  // Subtracting the offset turns the local clock into UTC: 10:00 at +02:00 becomes 08:00.
  const Time t{duration_cast<Time::duration>(d.time_since_epoch()) + duration_cast<Time::duration>(seconds{secs - off}) +
               duration_cast<Time::duration>(nanoseconds{nanos})};
  static const Time first{duration_cast<Time::duration>(sys_days{year{1678} / 1 / 1}.time_since_epoch())};
  static const Time end{duration_cast<Time::duration>(sys_days{year{2262} / 1 / 1}.time_since_epoch())};
  // The accepted range runs from the first instant of 1678 up to, but not including, the first
  // instant of 2262.
  if (t < first || t >= end) return std::nullopt;
  return t;
}

}  // namespace

// The forms, in order: date blank clock (with an optional fraction, or
// exactly three digits); the date alone; RFC 3339 with an optional fraction
// and Z or an offset; date blank clock with an optional fraction and an
// offset. Every other text is refused.
std::optional<Time> parseDateTime(std::string_view s) {
  std::chrono::sys_days d;
  if (!readDate(s, d)) return std::nullopt;
  // A date alone means midnight UTC.
  if (s.size() == 10) return makeTime(d, 0, 0, 0);
  // Any form with a clock is at least 19 characters long.
  if (s.size() < 19) return std::nullopt;
  char sep = s[10];
  if (sep != ' ' && sep != 'T') return std::nullopt;
  long long secs;
  if (!readClock(s, 11, secs)) return std::nullopt;
  long long nanos;
  bool bad;
  // The fraction, if any, starts right after the seconds at index 19.
  size_t p = readFraction(s, 19, nanos, bad);
  if (bad) return std::nullopt;
  // With a blank separator the zone is optional; with 'T' it is required.
  if (sep == ' ') {
    if (p == s.size()) return makeTime(d, secs, nanos, 0);
    long long off;
    if (readOffset(s, p, off)) return makeTime(d, secs, nanos, off);
    return std::nullopt;
  }
  // RFC 3339: a zone is required.
  if (p + 1 == s.size() && s[p] == 'Z') return makeTime(d, secs, nanos, 0);
  long long off;
  if (readOffset(s, p, off)) return makeTime(d, secs, nanos, off);
  return std::nullopt;
}

// Time output is entirely delegated to mysqldb::DBTime.
std::string formatDateTime(Time t) { return mysqldb::DBTime(t); }

// Special values come first. Scientific to_chars without a precision gives the shortest digits
// that read back to the same value. These are laid out in plain form for exponents -4 to 5 and as
// D.DDDe±XX otherwise.
std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  // sci: [-]D[.DDD]e[+-]XX
  size_t e = sci.find('e');
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  bool neg = sci[0] == '-';
  std::string mant(sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0)));
  std::string digs;
  for (char c : mant)
    if (c != '.') digs += c;
  std::string out = neg ? "-" : "";
  // For example 1234567.0 becomes "1.234567e+06" with exponent 6 and keeps that form.
  if (exp < -4 || exp >= 6) {
    out += digs[0];
    if (digs.size() > 1) {
      out += '.';
      out += digs.substr(1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  // For example 0.00012 is "1.2e-04": "0." plus three zeros plus "12" gives "0.00012".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digs;
    return out;
  }
  // For example 1500.0 is "1.5e+03": digits "15", intLen 4, giving "1500". 12.5 is "1.25e+01",
  // giving "12.5".
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digs.size() <= intLen) {
    out += digs;
    out.append(intLen - digs.size(), '0');
  } else {
    out += digs.substr(0, intLen);
    out += '.';
    out += digs.substr(intLen);
  }
  return out;
}

std::string Rewrite(std::string_view sql) {
  Cache& c = cache();
  std::string key(sql);
  {
    std::shared_lock<std::shared_mutex> l(c.mu);
    auto it = c.m.find(key);
    if (it != c.m.end()) return it->second;
  }
  // Statements without any needle are cached too, mapped to themselves.
  std::string out = key;
  if (needsRewrite(sql))
    for (const Rule& r : rules()) RE2::GlobalReplace(&out, *r.re, r.rep);
  {
    std::unique_lock<std::shared_mutex> l(c.mu);
    // Past 4096 entries the whole map is dropped rather than evicted piecemeal. Two threads
    // missing on the same text both compute it, and the last write wins with the same value.
    if (c.m.size() > 4096) c.m = {};
    c.m[std::move(key)] = out;
  }
  return out;
}

// The current number of cached statements, read under the shared lock.
std::size_t rewriteCacheSize() {
  Cache& c = cache();
  std::shared_lock<std::shared_mutex> l(c.mu);
  return c.m.size();
}

namespace {
// ^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})$
bool isoShape(std::string_view s) {
  // The minimum length of 20 is the 19-character date and clock plus "Z". Fixed positions are
  // checked directly.
  if (s.size() < 20 || s[10] != 'T') return false;
  auto dig = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!dig(i)) return false;
  if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return false;
  size_t p = 19;
  if (p < s.size() && s[p] == '.') {
    size_t q = p + 1;
    while (dig(q)) ++q;
    // The fraction must have between one and nine digits.
    if (q - p - 1 < 1 || q - p - 1 > 9) return false;
    p = q;
  }
  if (p + 1 == s.size() && s[p] == 'Z') return true;
  return p + 6 == s.size() && (s[p] == '+' || s[p] == '-') && dig(p + 1) && dig(p + 2) && s[p + 3] == ':' &&
         dig(p + 4) && dig(p + 5);
}
}  // namespace

// Bools become integers, times and ISO-zoned texts become the stored time text, and JSON becomes
// its text. Every other value passes through unchanged.
Arg NormalizeArg(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Bool:
      return Arg(a.intValue());
    case Arg::Kind::Time:
      return Arg(formatDateTime(a.timeValue()));
    case Arg::Kind::Json:
      return Arg(a.textValue());
    case Arg::Kind::Text:
      // isoShape only checks the layout. A text of that shape with an invalid date or an
      // out-of-range year fails parseDateTime and is bound as is.
      if (isoShape(a.textValue()))
        if (auto t = parseDateTime(a.textValue())) return Arg(formatDateTime(*t));
      return a;
    default:
      return a;
  }
}

namespace detail {

bool isoArgShape(std::string_view s) { return isoShape(s); }

[[noreturn]] void throwMapped(const std::string& engineText, int code) {
  static constexpr std::string_view kPhrase = "UNIQUE constraint failed";
  // Without the phrase the engine's text is thrown unchanged as DbError.
  size_t at = engineText.find(kPhrase);
  if (at == std::string::npos) throw DbError(engineText, code);
  std::string_view rest = std::string_view(engineText).substr(at);
  static constexpr std::string_view kFull = "UNIQUE constraint failed:";
  if (rest.substr(0, kFull.size()) == kFull) rest.remove_prefix(kFull.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\n')) rest.remove_suffix(1);
  // For example "UNIQUE constraint failed: users.email" gives the key 'users.email', and the full
  // engine text follows in parentheses.
  throw SqlError(1062, "Duplicate entry for key '" + std::string(rest) + "' (" + engineText + ")", code);
}

bool dateLike(std::string_view s, Time& out) {
  size_t n = s.size();
  // Cheap length and separator checks reject most texts before parsing. 23 is the 19-character
  // form plus a dot and three digits. The length check also makes indexes 4 and 7 safe to read.
  if (n != 10 && n != 19 && n != 23) return false;
  if (s[4] != '-' || s[7] != '-') return false;
  if (n > 10 && (s[10] != ' ' || s[13] != ':')) return false;
  auto t = parseDateTime(s);
  if (!t) return false;
  out = *t;
  return true;
}

bool convertsTimes(const char* declType) {
  // The comparison ignores case. A null or empty declared type is what expression columns report.
  return declType == nullptr || *declType == 0 || strcasecmp(declType, "DATETIME") == 0;
}

}  // namespace detail

// ---- values ----

SqlError::SqlError(int number, std::string message, int code)
    : DbError("Error " + std::to_string(number) + ": " + message, code),
      number_(number),
      message_(std::move(message)) {}

std::int64_t Value::asInt() const {
  switch (kind_) {
    case Kind::Int:
      return i_;
    case Kind::Double:
      // Finite doubles are truncated toward zero; NaN and infinities give 0.
      return std::isfinite(d_) ? static_cast<std::int64_t>(d_) : 0;
    case Kind::Text: {
      std::int64_t v = 0;
      const char* b = s_.data();
      while (b < s_.data() + s_.size() && (*b == ' ' || *b == '\t')) ++b;
      if (b < s_.data() + s_.size() && *b == '+') ++b;
      // Leading blanks and one '+' are skipped, then the leading digits are read. " +42abc" gives
      // 42, and unparsable or out-of-range text leaves 0.
      std::from_chars(b, s_.data() + s_.size(), v);
      return v;
    }
    default:
      return 0;
  }
}

double Value::asDouble() const {
  switch (kind_) {
    case Kind::Int:
      return static_cast<double>(i_);
    case Kind::Double:
      return d_;
    case Kind::Text: {
      double v = 0;
      const char* b = s_.data();
      while (b < s_.data() + s_.size() && (*b == ' ' || *b == '\t')) ++b;
      if (b < s_.data() + s_.size() && *b == '+') ++b;
      // Uses the same skipping as asInt; a failed parse returns 0.
      std::from_chars(b, s_.data() + s_.size(), v);
      return v;
    }
    default:
      return 0;
  }
}

std::string Value::asText() const {
  switch (kind_) {
    case Kind::Null:
      // Null reads as an empty text, the same as an empty Text value.
      return "";
    case Kind::Int:
      return std::to_string(i_);
    case Kind::Double:
      return formatFloat(d_);
    case Kind::Text:
    case Kind::Blob:
      return s_;
    case Kind::Time:
      return formatDateTime(t_);
  }
  return "";
}

bool Value::asBool() const {
  switch (kind_) {
    case Kind::Int:
      return i_ != 0;
    case Kind::Double:
      return d_ != 0;
    case Kind::Text:
      // Only the exact texts "1" and "true" count as true.
      return s_ == "1" || s_ == "true";
    default:
      return false;
  }
}

std::optional<Time> Value::time() const {
  if (kind_ == Kind::Time) return t_;
  // Text is parsed again on every call; a text in an unaccepted form gives no time.
  if (kind_ == Kind::Text) return parseDateTime(s_);
  return std::nullopt;
}

bool Value::operator==(const Value& o) const {
  // Kinds must match, so Int 1 and Double 1.0 are unequal, and a NaN double never equals itself.
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null:
      return true;
    case Kind::Int:
      return i_ == o.i_;
    case Kind::Double:
      return d_ == o.d_;
    case Kind::Text:
    case Kind::Blob:
      return s_ == o.s_;
    case Kind::Time:
      return t_ == o.t_;
  }
  return false;
}

namespace {
const std::vector<Column>& noColumns() {
  // A shared empty list lets columns() return a reference when a row or result has no column list.
  static const std::vector<Column> none;
  return none;
}
}  // namespace

const std::vector<Column>& Row::columns() const { return cols_ ? *cols_ : noColumns(); }

const Value* Row::find(std::string_view name) const {
  if (!cols_) return nullptr;
  // Searching from the last column means a repeated name resolves to its rightmost column. A
  // column index beyond the stored values counts as absent.
  for (size_t i = cols_->size(); i-- > 0;)
    if ((*cols_)[i].name == name && i < vals_.size()) return &vals_[i];
  return nullptr;
}

const Value& Row::operator[](std::string_view name) const {
  if (const Value* v = find(name)) return *v;
  // A missing column throws DbError with the name in its message, instead of returning null as
  // find does.
  throw DbError("нет колонки " + std::string(name));
}

// Falls back to the same shared empty list as Row::columns.
const std::vector<Column>& Result::columns() const { return cols_ ? *cols_ : noColumns(); }

}  // namespace sqlitedb

// The collation, functions and aggregates installed on every connection of
// the store database, so that the MySQL-shaped SQL of the handlers keeps its
// meaning: case-insensitive text, Cyrillic-aware LIKE, exact money sums.
#include <re2/re2.h>
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sqlitedb/internal.h"
#include "sqlitedb/rewrite.h"

namespace sqlitedb::detail {
namespace mp = boost::multiprecision;

// ---- folding and the MYSQL_CI collation ----

void fold(std::string_view s, std::string& out) {
  size_t base = out.size();
  out.resize(base + s.size());
  char* w = out.data() + base;
  size_t i = 0, n = s.size();
  // ASCII runs: lower-case in place.
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) {
    char c = s[i++];
    *w++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  out.resize(static_cast<size_t>(w - out.data()));
  if (i == n) return;
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(n);
  int32_t k = static_cast<int32_t>(i);
  while (k < len) {
    if (b[k] < 0x80) {
      char c = static_cast<char>(b[k++]);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      continue;
    }
    UChar32 c;
    int32_t start = k;
    U8_NEXT(b, k, len, c);
    if (c < 0) {  // invalid bytes stay as they are
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(k - start)));
      continue;
    }
    c = u_tolower(c);
    if (c == 0x0451) c = 0x0435;  // ё → е
    uint8_t buf[4];
    int32_t m = 0;
    U8_APPEND_UNSAFE(buf, m, c);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
  }
}

namespace {

UCollator* rootPrimary() {
  // The language-neutral root order at primary strength. ICU collators are
  // safe for concurrent comparisons; nothing modifies this one after setup.
  static UCollator* coll = [] {
    UErrorCode st = U_ZERO_ERROR;
    UCollator* c = ucol_open("", &st);
    if (U_FAILURE(st)) return static_cast<UCollator*>(nullptr);
    ucol_setStrength(c, UCOL_PRIMARY);
    return c;
  }();
  return coll;
}

bool plainAlnum(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

}  // namespace

int collateCI(std::string_view a, std::string_view b) {
  thread_local std::string fa, fb;
  fa.clear();
  fb.clear();
  fold(a, fa);
  fold(b, fb);
  if (fa == fb) return 0;
  // Texts of digits and lower-case Latin letters only (ids, codes, logins)
  // are in the same order at primary strength as their bytes: digits before
  // letters, each in its natural order, a prefix first.
  if (plainAlnum(fa) && plainAlnum(fb)) {
    int c = fa.compare(fb);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  UErrorCode st = U_ZERO_ERROR;
  UCollationResult r = ucol_strcollUTF8(rootPrimary(), fa.data(), static_cast<int32_t>(fa.size()), fb.data(),
                                        static_cast<int32_t>(fb.size()), &st);
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

namespace {

int collationCallback(void*, int la, const void* a, int lb, const void* b) {
  return collateCI(std::string_view(static_cast<const char*>(a), static_cast<size_t>(la)),
                   std::string_view(static_cast<const char*>(b), static_cast<size_t>(lb)));
}

std::string_view valueView(sqlite3_value* v) {
  const unsigned char* t = sqlite3_value_text(v);
  return std::string_view(reinterpret_cast<const char*>(t ? t : reinterpret_cast<const unsigned char*>("")),
                          static_cast<size_t>(sqlite3_value_bytes(v)));
}

}  // namespace

std::string valueText(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      return "";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return formatFloat(sqlite3_value_double(v));
    case SQLITE_BLOB: {
      const void* p = sqlite3_value_blob(v);
      return std::string(static_cast<const char*>(p ? p : ""), static_cast<size_t>(sqlite3_value_bytes(v)));
    }
    default:
      return std::string(valueView(v));
  }
}

namespace {

// ---- like ----

std::vector<UChar32> codePoints(std::string_view s) {
  std::vector<UChar32> out;
  out.reserve(s.size());
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size()), i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(b, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

// SQL LIKE over folded texts: "%" any run, "_" one character, the escape
// character makes the next pattern character literal (at the very end of the
// pattern it is an ordinary character). The whole value must be covered.
bool likeMatch(const std::vector<UChar32>& p, const std::vector<UChar32>& s, UChar32 esc) {
  enum Kind { Lit, One, Many };
  struct Tok {
    Kind k;
    UChar32 c;
  };
  std::vector<Tok> toks;
  toks.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == esc && i + 1 < p.size()) {
      toks.push_back({Lit, p[i + 1]});
      ++i;
    } else if (p[i] == '%') {
      if (toks.empty() || toks.back().k != Many) toks.push_back({Many, 0});
    } else if (p[i] == '_') {
      toks.push_back({One, 0});
    } else {
      toks.push_back({Lit, p[i]});
    }
  }
  size_t i = 0, j = 0, n = s.size(), t = toks.size();
  size_t starI = SIZE_MAX, starJ = 0;
  while (j < n) {
    if (i < t && (toks[i].k == One || (toks[i].k == Lit && toks[i].c == s[j]))) {
      ++i;
      ++j;
    } else if (i < t && toks[i].k == Many) {
      starI = i++;
      starJ = j;
    } else if (starI != SIZE_MAX) {
      i = starI + 1;
      j = ++starJ;
    } else {
      return false;
    }
  }
  while (i < t && toks[i].k == Many) ++i;
  return i == t;
}

void likeFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 2) {
    sqlite3_result_error(ctx, "like: нужно 2 или 3 аргумента", -1);
    return;
  }
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  UChar32 esc = '\\';
  if (argc == 3 && sqlite3_value_type(argv[2]) != SQLITE_NULL) {
    std::string e = valueText(argv[2]);
    if (!e.empty()) esc = static_cast<unsigned char>(e[0]);
  }
  std::string fp, fs;
  fold(valueText(argv[0]), fp);
  fold(valueText(argv[1]), fs);
  sqlite3_result_int(ctx, likeMatch(codePoints(fp), codePoints(fs), esc) ? 1 : 0);
}

// ---- regexp (RE2; compiled once per statement and pattern) ----

void freeRegex(void* p) { delete static_cast<RE2*>(p); }

void regexpFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  auto* re = static_cast<RE2*>(sqlite3_get_auxdata(ctx, 0));
  if (!re) {
    RE2::Options o;
    o.set_log_errors(false);
    auto fresh = std::make_unique<RE2>(valueText(argv[0]), o);
    if (!fresh->ok()) {
      std::string msg = "error parsing regexp: " + fresh->error();
      sqlite3_result_error(ctx, msg.c_str(), -1);
      return;
    }
    re = fresh.release();
    sqlite3_set_auxdata(ctx, 0, re, freeRegex);
    // The engine may drop it at once; then look it up again.
    re = static_cast<RE2*>(sqlite3_get_auxdata(ctx, 0));
    if (!re) {
      RE2 again(valueText(argv[0]), o);
      sqlite3_result_int(ctx, RE2::PartialMatch(valueText(argv[1]), again) ? 1 : 0);
      return;
    }
  }
  sqlite3_result_int(ctx, RE2::PartialMatch(valueText(argv[1]), *re) ? 1 : 0);
}

// ---- CONCAT, LEFT, YEARWEEK, DATABASE ----

void concatFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::string out;
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) {
      sqlite3_result_null(ctx);
      return;
    }
    out += valueText(argv[i]);
  }
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

void leftFunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  std::string ct = valueText(argv[1]);
  long long count = 0;
  const char* b = ct.data();
  const char* e = ct.data() + ct.size();
  if (b < e && *b == '+') ++b;
  auto r = std::from_chars(b, e, count);
  if (r.ec != std::errc() || r.ptr != e || b == e) count = 0;
  if (count < 0) count = 0;
  std::string s = valueText(argv[0]);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size()), i = 0;
  long long taken = 0;
  while (i < n && taken < count) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    ++taken;
  }
  sqlite3_result_text(ctx, s.data(), i, SQLITE_TRANSIENT);
}

void yearweekFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  auto t = parseDateTime(valueText(argv[0]));
  if (!t) {
    sqlite3_result_null(ctx);
    return;
  }
  using namespace std::chrono;
  sys_days d = floor<days>(*t);
  weekday wd{d};
  unsigned iso = wd.iso_encoding();  // Monday 1 … Sunday 7
  sys_days thursday = d - days{iso - 1} + days{3};
  year_month_day ty{thursday};
  sys_days jan1 = sys_days{ty.year() / January / 1};
  int week = static_cast<int>((thursday - jan1).count() / 7) + 1;
  sqlite3_result_int64(ctx, static_cast<long long>(static_cast<int>(ty.year())) * 100 + week);
}

void databaseFunc(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_text(ctx, "main", 4, SQLITE_STATIC); }

// ---- exact decimal sum (aggregate and window) ----

using Rational = mp::cpp_rational;

// Reads an exact decimal: [sign] digits [. digits] [e|E [sign] digits], or a
// fraction a/b of decimal integers.
bool readDecimal(std::string_view s, Rational& out) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  };
  s = trim(s);
  if (s.empty()) return false;
  auto readInt = [](std::string_view v, mp::cpp_int& z) {
    bool neg = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
      neg = v[0] == '-';
      v.remove_prefix(1);
    }
    if (v.empty()) return false;
    z = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      z = z * 10 + (c - '0');
    }
    if (neg) z = -z;
    return true;
  };
  size_t slash = s.find('/');
  if (slash != std::string_view::npos) {
    mp::cpp_int a, b;
    if (!readInt(s.substr(0, slash), a) || !readInt(s.substr(slash + 1), b) || b == 0) return false;
    out = Rational(a, b);
    return true;
  }
  size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
  mp::cpp_int mant = 0;
  long long scale = 0;
  size_t ndig = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    mant = mant * 10 + (s[i++] - '0');
    ++ndig;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      mant = mant * 10 + (s[i++] - '0');
      ++scale;
      ++ndig;
    }
  }
  if (ndig == 0) return false;
  long long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    size_t st = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      exp = exp * 10 + (s[i++] - '0');
      if (exp > 100000) return false;
    }
    if (i == st) return false;
    if (eneg) exp = -exp;
  }
  if (i != s.size()) return false;
  long long e10 = exp - scale;
  if (e10 > 10000 || e10 < -10000) return false;
  if (neg) mant = -mant;
  mp::cpp_int p10 = mp::pow(mp::cpp_int(10), static_cast<unsigned>(e10 < 0 ? -e10 : e10));
  out = e10 >= 0 ? Rational(mant * p10) : Rational(mant, p10);
  return true;
}

// The exact value an argument stands for; false when it adds nothing.
bool argValue(sqlite3_value* v, Rational& out) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      return false;
    case SQLITE_INTEGER:
      out = Rational(sqlite3_value_int64(v));
      return true;
    case SQLITE_FLOAT: {
      double d = sqlite3_value_double(v);
      if (!std::isfinite(d)) return false;
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, d);  // shortest round-trip digits
      return readDecimal(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), out);
    }
    default:
      return readDecimal(valueText(v), out);
  }
}

struct DecSum {
  Rational sum;
  long long count = 0;  // values in the group or the window frame
};

DecSum* sumState(sqlite3_context* ctx, bool create) {
  auto** slot = static_cast<DecSum**>(sqlite3_aggregate_context(ctx, create ? sizeof(DecSum*) : 0));
  if (!slot) return nullptr;
  if (!*slot && create) *slot = new DecSum();
  return *slot;
}

void sumStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Rational v;
  if (!argValue(argv[0], v)) return;
  DecSum* s = sumState(ctx, true);
  if (!s) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  s->sum += v;
  ++s->count;
}

// A row leaving a sliding frame: its value is subtracted exactly.
void sumInverse(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Rational v;
  if (!argValue(argv[0], v)) return;
  DecSum* s = sumState(ctx, false);
  if (!s) return;
  s->sum -= v;
  --s->count;
}

void sumResult(sqlite3_context* ctx, DecSum* s) {
  if (!s || s->count <= 0) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_double(ctx, s->sum.convert_to<double>());
}

void sumValue(sqlite3_context* ctx) { sumResult(ctx, sumState(ctx, false)); }

void sumFinal(sqlite3_context* ctx) {
  DecSum* s = sumState(ctx, false);
  sumResult(ctx, s);
  delete s;
}

// ---- GROUP_CONCAT(DISTINCT v ORDER BY k SEPARATOR 's') ----

// A value in the engine's order: NULL, numbers, texts (MYSQL_CI), blobs.
struct Item {
  int cls = 0;  // 0 null, 1 number, 2 text, 3 blob
  bool isInt = false;
  long long i = 0;
  double d = 0;
  std::string s;

  static Item of(sqlite3_value* v) {
    Item it;
    switch (sqlite3_value_type(v)) {
      case SQLITE_NULL:
        break;
      case SQLITE_INTEGER:
        it.cls = 1;
        it.isInt = true;
        it.i = sqlite3_value_int64(v);
        it.d = static_cast<double>(it.i);
        break;
      case SQLITE_FLOAT:
        it.cls = 1;
        it.d = sqlite3_value_double(v);
        break;
      case SQLITE_BLOB:
        it.cls = 3;
        it.s = valueText(v);
        break;
      default:
        it.cls = 2;
        it.s = std::string(valueView(v));
    }
    return it;
  }
  std::string text() const {
    if (cls == 1) return isInt ? std::to_string(i) : formatFloat(d);
    return s;
  }
};

int compareItems(const Item& a, const Item& b) {
  if (a.cls != b.cls) return a.cls < b.cls ? -1 : 1;
  switch (a.cls) {
    case 1:
      if (a.isInt && b.isInt) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
      return a.d < b.d ? -1 : a.d > b.d ? 1 : 0;
    case 2:
      return collateCI(a.s, b.s);
    case 3: {
      int c = a.s.compare(b.s);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
  }
  return 0;
}

struct ConcatState {
  std::vector<std::pair<Item, Item>> rows;  // value, order key
  std::string sep;
  bool haveSep = false;
};

ConcatState* concatState(sqlite3_context* ctx, bool create) {
  auto** slot = static_cast<ConcatState**>(sqlite3_aggregate_context(ctx, create ? sizeof(ConcatState*) : 0));
  if (!slot) return nullptr;
  if (!*slot && create) *slot = new ConcatState();
  return *slot;
}

void distinctConcatStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  ConcatState* st = concatState(ctx, true);
  if (!st) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  if (!st->haveSep) {
    st->sep = valueText(argv[2]);
    st->haveSep = true;
  }
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  st->rows.emplace_back(Item::of(argv[0]), Item::of(argv[1]));
}

void distinctConcatFinal(sqlite3_context* ctx) {
  ConcatState* st = concatState(ctx, false);
  if (!st || st->rows.empty()) {
    sqlite3_result_null(ctx);
    delete st;
    return;
  }
  std::stable_sort(st->rows.begin(), st->rows.end(),
                   [](const auto& a, const auto& b) { return compareItems(a.second, b.second) < 0; });
  auto less = [](const Item* a, const Item* b) { return compareItems(*a, *b) < 0; };
  std::vector<const Item*> seen;  // sorted, for the distinct test
  std::string out;
  bool first = true;
  for (const auto& r : st->rows) {
    auto it = std::lower_bound(seen.begin(), seen.end(), &r.first, less);
    if (it != seen.end() && compareItems(**it, r.first) == 0) continue;
    seen.insert(it, &r.first);
    if (!first) out += st->sep;
    out += r.first.text();
    first = false;
  }
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
  delete st;
}

}  // namespace

int installFunctions(sqlite3* db, std::string& err) {
  if (!rootPrimary()) {
    err = "MYSQL_CI: нет корневой сортировки ICU";
    return SQLITE_ERROR;
  }
  const int det = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  int rc = sqlite3_create_collation_v2(db, "MYSQL_CI", SQLITE_UTF8, nullptr, collationCallback, nullptr);
  struct Fn {
    const char* name;
    int nargs;
    void (*f)(sqlite3_context*, int, sqlite3_value**);
  };
  const Fn fns[] = {
      {"like", -1, likeFunc},        {"regexp", 2, regexpFunc},     {"CONCAT", -1, concatFunc},
      {"LEFT", 2, leftFunc},         {"YEARWEEK", -1, yearweekFunc}, {"DATABASE", 0, databaseFunc},
  };
  for (const Fn& f : fns) {
    if (rc != SQLITE_OK) break;
    rc = sqlite3_create_function_v2(db, f.name, f.nargs, det, nullptr, f.f, nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK)
    rc = sqlite3_create_window_function(db, "sum", 1, det, nullptr, sumStep, sumFinal, sumValue, sumInverse,
                                        nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function_v2(db, "zk_group_concat_distinct", 3, det, nullptr, nullptr, distinctConcatStep,
                                    distinctConcatFinal, nullptr);
  if (rc != SQLITE_OK) err = sqlite3_errmsg(db);
  return rc;
}

}  // namespace sqlitedb::detail

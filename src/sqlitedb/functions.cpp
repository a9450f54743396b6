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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sqlitedb/internal.h"
#include "sqlitedb/rewrite.h"

namespace sqlitedb::detail {
namespace mp = boost::multiprecision;

// ---- folding and the MYSQL_CI collation ----

namespace {

UChar32 foldChar(UChar32 c) {
  c = u_tolower(c);
  return c == 0x0451 ? 0x0435 : c;  // ё → е
}

// The folded forms of every two-byte character (U+0080 to U+07FF: Latin,
// Greek, Cyrillic with the Kazakh letters, ...), built once from foldChar,
// so that most texts fold without a call per character. A folded form may
// be one to three bytes long (İ → i, Ⱥ → ⱥ).
struct TwoByteFolds {
  uint8_t len[0x800];
  char bytes[0x800][4];
  TwoByteFolds() {
    for (UChar32 c = 0x80; c < 0x800; ++c) {
      uint8_t buf[4];
      int32_t m = 0;
      U8_APPEND_UNSAFE(buf, m, foldChar(c));
      len[c] = static_cast<uint8_t>(m);
      std::memcpy(bytes[c], buf, static_cast<size_t>(m));
    }
  }
};

const TwoByteFolds& twoByteFolds() {
  static const TwoByteFolds t;
  return t;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Folds s and appends it to out. Bytes that are not UTF-8 stay as they are
// (keepInvalid) or become U+FFFD, one per ill-formed sequence. With a limit,
// folding may stop once at least that many bytes were appended.
void foldInto(std::string_view s, std::string& out, bool keepInvalid, size_t limit = SIZE_MAX) {
  const size_t base = out.size();
  const size_t n = s.size();
  out.resize(base + 3 * n);  // no form is longer than three times its input
  char* const w0 = out.data() + base;
  char* w = w0;
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  const TwoByteFolds& two = twoByteFolds();
  size_t i = 0;
  while (i < n && static_cast<size_t>(w - w0) < limit) {
    const uint8_t c0 = b[i];
    if (c0 < 0x80) {
      *w++ = (c0 >= 'A' && c0 <= 'Z') ? static_cast<char>(c0 + 32) : static_cast<char>(c0);
      ++i;
      continue;
    }
    if (c0 >= 0xC2 && c0 <= 0xDF && i + 1 < n && (b[i + 1] & 0xC0) == 0x80) {
      const unsigned cp = ((c0 & 0x1Fu) << 6) | (b[i + 1] & 0x3Fu);
      const uint8_t m = two.len[cp];
      std::memcpy(w, two.bytes[cp], 4);
      w += m;
      i += 2;
      continue;
    }
    UChar32 c;
    int32_t k = static_cast<int32_t>(i);
    U8_NEXT(b, k, static_cast<int32_t>(n), c);
    if (c < 0) {
      if (keepInvalid) {
        std::memcpy(w, s.data() + i, static_cast<size_t>(k) - i);
        w += static_cast<size_t>(k) - i;
      } else {
        std::memcpy(w, kReplacement, 3);
        w += 3;
      }
    } else {
      int32_t m = 0;
      U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(w), m, foldChar(c));
      w += m;
    }
    i = static_cast<size_t>(k);
  }
  out.resize(base + static_cast<size_t>(w - w0));
}

}  // namespace

void fold(std::string_view s, std::string& out) { foldInto(s, out, true); }

UChar32 foldCodePoint(UChar32 c) { return foldChar(c); }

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

namespace {

// The root order of printable ASCII at primary strength, as a rank per byte
// (letters by their lower-case form; 0 for bytes that take the full path).
// Each printable ASCII character is one collation element of its own there,
// so two such texts compare as their ranks at the first differing byte, a
// prefix first. The table is checked against the collator itself, pair by
// pair, when it is built; if any pair disagrees it stays empty and every
// text takes the full path.
struct AsciiRanks {
  unsigned char lower[256];
  unsigned char rank[256] = {};
  AsciiRanks() {
    for (int c = 0; c < 256; ++c) lower[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    UCollator* coll = rootPrimary();
    if (!coll) return;
    auto cmp = [&](char x, char y) {
      UErrorCode st = U_ZERO_ERROR;
      return ucol_strcollUTF8(coll, &x, 1, &y, 1, &st);
    };
    std::vector<char> cs;
    for (int c = 0x20; c < 0x7F; ++c)
      if (!(c >= 'A' && c <= 'Z')) cs.push_back(static_cast<char>(c));
    std::stable_sort(cs.begin(), cs.end(), [&](char x, char y) { return cmp(x, y) == UCOL_LESS; });
    unsigned char r[256] = {};
    unsigned char next = 0;
    for (size_t i = 0; i < cs.size(); ++i) {
      if (i && cmp(cs[i - 1], cs[i]) != UCOL_LESS) return;  // a tie: the ranks would not tell them apart
      r[static_cast<unsigned char>(cs[i])] = ++next;
    }
    for (int c = 'A'; c <= 'Z'; ++c) r[c] = r[c + 32];
    // Every pair, and every pair against a longer text, agrees with the collator.
    for (int x = 0x20; x < 0x7F; ++x)
      for (int y = 0x20; y < 0x7F; ++y) {
        const int want = r[lower[x]] < r[lower[y]] ? UCOL_LESS : r[lower[x]] > r[lower[y]] ? UCOL_GREATER : UCOL_EQUAL;
        const char a[2] = {static_cast<char>(x), static_cast<char>(y)};
        UErrorCode st = U_ZERO_ERROR;
        if (cmp(static_cast<char>(x), static_cast<char>(y)) != want) return;
        if (ucol_strcollUTF8(coll, a, 1, a, 2, &st) != UCOL_LESS || U_FAILURE(st)) return;
      }
    std::memcpy(rank, r, sizeof rank);
  }
};

}  // namespace

int collateCI(std::string_view a, std::string_view b) {
  // Two texts of printable ASCII (ids, codes, logins, timestamps) are
  // compared here without copies or the collator.
  {
    static const AsciiRanks t;
    const auto* x = reinterpret_cast<const unsigned char*>(a.data());
    const auto* y = reinterpret_cast<const unsigned char*>(b.data());
    const size_t la = a.size(), lb = b.size(), n = std::min(la, lb);
    bool plain = true;
    int first = 0;
    size_t i = 0;
    for (; i < n; ++i) {
      if (!t.rank[x[i]] || !t.rank[y[i]]) {
        plain = false;
        break;
      }
      if (!first && t.lower[x[i]] != t.lower[y[i]]) first = t.rank[x[i]] < t.rank[y[i]] ? -1 : 1;
    }
    for (size_t j = i; plain && j < la; ++j) plain = t.rank[x[j]] != 0;
    for (size_t j = i; plain && j < lb; ++j) plain = t.rank[y[j]] != 0;
    if (plain) return first ? first : la == lb ? 0 : (la < lb ? -1 : 1);
  }
  return collateCIFull(a, b);
}

int collateCIFull(std::string_view a, std::string_view b) {
  thread_local std::string fa, fb;
  fa.clear();
  fb.clear();
  fold(a, fa);
  fold(b, fb);
  if (fa == fb) return 0;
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

// A LIKE pattern folded and compiled once per statement (kept as the
// pattern argument's auxiliary data). Both sides are folded with ill-formed
// bytes made U+FFFD, so the folded texts are valid UTF-8 and a literal run
// matches byte for byte exactly where it matches character for character.
//
// The folded pattern is cut at its "%" into segments; a segment is a list of
// literal byte runs and "_" (one character). The first segment is anchored
// at the start, the last at the end, and every segment between them takes
// its leftmost place after the previous one: since a segment always covers
// the same number of characters, the leftmost place leaves the most room for
// the rest, and the value matches exactly when the characters do.
struct LikePattern {
  struct Item {
    bool one = false;  // "_"
    std::string lit;
  };
  using Segment = std::vector<Item>;
  using Searcher = std::boyer_moore_horspool_searcher<const char*>;
  enum Kind { General, Exact, Prefix, Contains, Anything };

  std::string source;  // the pattern's text as given
  UChar32 esc = '\\';
  Kind kind = General;
  std::vector<Segment> segs;
  std::string lit;  // Exact, Prefix, Contains: the folded literal
  std::optional<Searcher> searcher;

  void compile(std::string_view text, UChar32 escape) {
    source.assign(text);
    esc = escape;
    segs.assign(1, Segment());
    searcher.reset();
    std::string folded;
    foldInto(text, folded, false);
    const auto* b = reinterpret_cast<const uint8_t*>(folded.data());
    const int32_t n = static_cast<int32_t>(folded.size());
    auto literal = [&](int32_t from, int32_t to) {
      Segment& s = segs.back();
      if (s.empty() || s.back().one) s.push_back(Item{});
      s.back().lit.append(folded, static_cast<size_t>(from), static_cast<size_t>(to - from));
    };
    for (int32_t i = 0; i < n;) {
      const int32_t at = i;
      UChar32 c;
      U8_NEXT(b, i, n, c);
      if (c == esc && i < n) {
        const int32_t from = i;
        U8_NEXT(b, i, n, c);
        literal(from, i);
      } else if (c == '%') {
        segs.emplace_back();
      } else if (c == '_') {
        segs.back().push_back(Item{true, {}});
      } else {
        literal(at, i);
      }
    }
    // Runs of "%" leave empty segments between them, which match anywhere.
    std::vector<Segment> kept;
    for (size_t i = 0; i < segs.size(); ++i)
      if (i == 0 || i + 1 == segs.size() || !segs[i].empty()) kept.push_back(std::move(segs[i]));
    segs = std::move(kept);
    auto plain = [](const Segment& s) { return s.size() == 1 && !s[0].one; };
    kind = General;
    if (segs.size() == 1) {
      if (segs[0].empty() || plain(segs[0])) {
        kind = Exact;
        lit = segs[0].empty() ? std::string() : segs[0][0].lit;
      }
    } else if (segs.back().empty()) {
      if (segs.size() == 2 && segs[0].empty()) {
        kind = Anything;
      } else if (segs.size() == 2 && plain(segs[0])) {
        kind = Prefix;
        lit = segs[0][0].lit;
      } else if (segs.size() == 3 && segs[0].empty() && plain(segs[1])) {
        kind = Contains;
        lit = segs[1][0].lit;
        searcher.emplace(lit.data(), lit.data() + lit.size());
      }
    }
  }

  static size_t charLen(unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

  // The end of seg placed at `at`, or npos.
  static size_t forward(const Segment& seg, std::string_view s, size_t at) {
    for (const Item& it : seg) {
      if (it.one) {
        if (at >= s.size()) return std::string_view::npos;
        at += charLen(static_cast<unsigned char>(s[at]));
      } else {
        if (s.size() - at < it.lit.size() || std::memcmp(s.data() + at, it.lit.data(), it.lit.size()) != 0)
          return std::string_view::npos;
        at += it.lit.size();
      }
    }
    return at;
  }

  // The start of seg placed so that it ends at `end`, or npos.
  static size_t backward(const Segment& seg, std::string_view s, size_t end) {
    for (auto it = seg.rbegin(); it != seg.rend(); ++it) {
      if (it->one) {
        if (end == 0) return std::string_view::npos;
        --end;
        while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
      } else {
        if (end < it->lit.size() || std::memcmp(s.data() + end - it->lit.size(), it->lit.data(), it->lit.size()) != 0)
          return std::string_view::npos;
        end -= it->lit.size();
      }
    }
    return end;
  }

  bool general(std::string_view s) const {
    constexpr size_t npos = std::string_view::npos;
    if (segs.size() == 1) return forward(segs[0], s, 0) == s.size();
    size_t pos = forward(segs[0], s, 0);
    if (pos == npos) return false;
    for (size_t k = 1; k + 1 < segs.size(); ++k) {
      size_t end = npos;
      for (size_t at = pos; at <= s.size(); at += at < s.size() ? charLen(static_cast<unsigned char>(s[at])) : 1) {
        end = forward(segs[k], s, at);
        if (end != npos) break;
      }
      if (end == npos) return false;
      pos = end;
    }
    const size_t start = backward(segs.back(), s, s.size());
    return start != npos && start >= pos;
  }

  bool matches(std::string_view value) const {
    if (kind == Anything) return true;
    thread_local std::string v;
    v.clear();
    // An exact or prefix test needs only as much of the value as the literal.
    const size_t limit = kind == Exact ? lit.size() + 1 : kind == Prefix ? lit.size() : SIZE_MAX;
    foldInto(value, v, false, limit);
    switch (kind) {
      case Exact:
        return v == lit;
      case Prefix:
        return v.size() >= lit.size() && std::memcmp(v.data(), lit.data(), lit.size()) == 0;
      case Contains: {
        const char* b = v.data();
        const char* e = b + v.size();
        return (*searcher)(b, e).first != e;
      }
      default:
        return general(v);
    }
  }
};

void freePattern(void* p) { delete static_cast<LikePattern*>(p); }

// The text of an argument without a copy when it is a text.
std::string_view argText(sqlite3_value* v, std::string& keep) {
  if (sqlite3_value_type(v) == SQLITE_TEXT) return valueView(v);
  keep = valueText(v);
  return keep;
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
  std::string keepEsc, keepPattern, keepValue;
  if (argc == 3 && sqlite3_value_type(argv[2]) != SQLITE_NULL) {
    const std::string_view e = argText(argv[2], keepEsc);
    if (!e.empty()) esc = static_cast<unsigned char>(e[0]);
  }
  const std::string_view pattern = argText(argv[0], keepPattern);
  auto* pat = static_cast<LikePattern*>(sqlite3_get_auxdata(ctx, 0));
  if (!pat || pat->esc != esc || pat->source != pattern) {
    auto fresh = std::make_unique<LikePattern>();
    fresh->compile(pattern, esc);
    LikePattern* made = fresh.get();
    sqlite3_set_auxdata(ctx, 0, fresh.release(), freePattern);
    pat = static_cast<LikePattern*>(sqlite3_get_auxdata(ctx, 0));
    if (pat != made) {
      // The engine keeps nothing for a pattern that changes from row to row.
      thread_local LikePattern once;
      once.compile(pattern, esc);
      pat = &once;
    }
  }
  sqlite3_result_int(ctx, pat->matches(argText(argv[1], keepValue)) ? 1 : 0);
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

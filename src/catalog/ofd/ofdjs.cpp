/*
 * Implements the ECMAScript-style helpers over json::Value: the logical-or and join texts lean on
 * truthy and jsAnyString, jsReSyntax rewrites pattern text that jsRe then compiles through
 * mustCompile, and jsMatch1 reads one group of a compiled pattern. jsParseFloat scans a numeric
 * prefix by hand and hands it to strtod, and jsonSafe cleans doubles before marshalling.
 */
#include "catalog/ofd/ofdjs.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "catalog/core/ecma.h"
#include "catalog/core/ecmautf8.h"
#include "platform/log.h"

namespace catalog {

namespace {

// The ECMAScript white-space set as members of an RE2 class.
constexpr std::string_view kSpaceMembers =
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string jsStrOr(std::initializer_list<json::Value> values) {
  // Example: {null, "", 0, "x"} gives "x".
  for (const auto& v : values)
    if (truthy(v)) return jsAnyString(v);
  return std::string();
}

std::string orText(const json::Value& v, const std::string& def) { return truthy(v) ? jsAnyString(v) : def; }

std::string jsJoin(const json::Value& list, std::string_view sep) {
  const json::Array* a = list.ifArray();
  if (!a) return std::string();
  std::string out;
  for (size_t i = 0; i < a->size(); ++i) {
    if (i) out += sep;
    // A null element still gets its separator: [1, null, 2] joined by "," is "1,,2".
    if (!(*a)[i].isNull()) out += jsAnyString((*a)[i]);
  }
  return out;
}

std::string jsReSyntax(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 32);
  bool inClass = false;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    // Escapes are consumed in pairs, so "\[" never opens a class; a lone trailing backslash is
    // copied and ends the scan.
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        out += c;
        break;
      }
      const char n = p[i + 1];
      ++i;
      if (n == 's') {
        // Inside a class \s expands to the bare members, since the brackets are already there; \S
        // inside a class is copied unchanged.
        if (inClass) {
          out += kSpaceMembers;
        } else {
          out += "[";
          out += kSpaceMembers;
          out += "]";
        }
      } else if (n == 'S' && !inClass) {
        out += "[^";
        out += kSpaceMembers;
        out += "]";
      } else {
        out += c;
        out += n;
      }
      continue;
    }
    // Classes do not nest: a second "[" inside one is literal and the first "]" closes it.
    if (c == '[' && !inClass) {
      inClass = true;
    } else if (c == ']' && inClass) {
      inClass = false;
    } else if (c == '.' && !inClass) {
      out += "[^\\n\\r\\x{2028}\\x{2029}]";
      continue;
    }
    out += c;
  }
  return out;
}

std::unique_ptr<const re2::RE2> mustCompile(std::string_view pattern) {
  re2::RE2::Options o;
  // Compile errors are reported once through fatalf instead of RE2's own log.
  o.set_log_errors(false);
  auto re = std::make_unique<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
  if (!re->ok()) platform::fatalf("[ЯДРО] шаблон {} не собирается: {}", std::string(pattern), re->error());
  return re;
}

std::unique_ptr<const re2::RE2> jsRe(std::string_view pattern) { return mustCompile(jsReSyntax(pattern)); }

json::Value jsMatch1(const re2::RE2& re, std::string_view s, int n) {
  // A group number above the pattern's group count gives null without searching.
  if (n < 0 || n > re.NumberOfCapturingGroups()) return json::Value();
  std::vector<re2::StringPiece> groups(size_t(n) + 1);
  if (!re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), re2::RE2::UNANCHORED, groups.data(),
                n + 1))
    return json::Value();
  const re2::StringPiece g = groups[size_t(n)];
  // A group that matched the empty string gives null too.
  if (g.data() == nullptr || g.empty()) return json::Value();
  return json::Value(std::string(g.data(), g.size()));
}

// Example: "  -12.5e3x" reads −12500, "1e" reads 1 because an exponent without digits is left out,
// and "abc" gives NaN.
double jsParseFloat(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    // Leading white space is decoded as UTF-8 code points, so multi-byte spaces such as U+3000 are
    // skipped as well.
    const char32_t c = ecmautf8::decode(s, i, len);
    if (!isJSSpace(c)) break;
    i += len;
  }
  const size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // "Infinity" is matched only right after the optional sign and takes that sign.
  if (s.substr(i, 8) == "Infinity") {
    return s[start] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  const size_t numStart = i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && isDigit(s[j])) ++j, ++fracDigits;
    // The dot joins the number only with a digit on one side of it: "5." reads 5, a lone "." gives
    // NaN.
    if (intDigits > 0 || fracDigits > 0) i = j;
  }
  if (intDigits == 0 && fracDigits == 0) return std::nan("");
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const size_t expStart = j;
    while (j < s.size() && isDigit(s[j])) ++j;
    if (j > expStart) i = j;
  }
  (void)numStart;
  const std::string text(s.substr(start, i - start));
  return std::strtod(text.c_str(), nullptr);  // overflow gives ±HUGE_VAL, the infinities
}

json::Value& jsonSafe(json::Value& v) {
  // Only doubles are touched; integer values pass unchanged.
  if (v.isDouble()) {
    const double d = v.asDouble();
    if (!std::isfinite(d)) {
      v = json::Value();
    } else if (d == 0 && std::signbit(d)) {
      v = json::Value(0.0);
    }
  } else if (auto* a = v.ifArray()) {
    for (auto& e : *a) jsonSafe(e);
  } else if (auto* o = v.ifObject()) {
    for (auto& kv : *o) jsonSafe(kv.V);
  } else if (auto* m = v.ifMap()) {
    for (auto& kv : *m) jsonSafe(kv.V);
  }
  return v;
}

bool hasMember(const json::Value& v, std::string_view key) { return v.isAnyObject() && v.get(key) != nullptr; }

}  // namespace catalog

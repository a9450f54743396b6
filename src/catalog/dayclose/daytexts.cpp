#include "catalog/dayclose/daytexts.h"

#include <cmath>
#include <ctime>

#include "catalog/core/ecma.h"
#include "catalog/core/tables.h"

namespace catalog {

std::string shortName(const json::Value& v) {
  if (!v.isString()) return "";
  const std::string& s = v.asString();
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t close = s[i] == '(' ? s.find(')', i + 1) : std::string::npos;
    if (close != std::string::npos) {
      // The white space before the bracket goes with it (a lead of the whole
      // text is trimmed at the end anyway).
      out = jsTrim(out);
      i = close + 1;
      continue;
    }
    out += s[i++];
  }
  return jsTrim(out);
}

std::string orStr(std::string_view a, std::string_view b) { return std::string(a.empty() ? b : a); }

std::optional<std::string> jsKey(const json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isBool()) return std::string(v.asBool() ? "true" : "false");
  if (v.isDouble()) {
    const double x = v.asDouble();
    if (!std::isfinite(x)) return std::nullopt;
    return jsNumToString(x);  // "0" for either zero; not ok where an exponent is needed
  }
  return std::nullopt;
}

const re2::RE2& ymdLoose() { return ymd(); }

namespace {

int part(std::string_view s, size_t from, size_t len) {
  if (s.size() < from + len) return 0;
  s = s.substr(from, len);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return neg ? -n : n;
}

}  // namespace

YmdParts ymdParts(std::string_view s) { return {part(s, 0, 4), part(s, 5, 2), part(s, 8, 2)}; }

std::chrono::sys_time<std::chrono::milliseconds> utcDay(std::string_view s) {
  using namespace std::chrono;
  const YmdParts p = ymdParts(s);
  // Months and days beyond their range carry over.
  const long long months = static_cast<long long>(p.year) * 12 + (p.month - 1);
  const long long y = months >= 0 ? months / 12 : -((-months + 11) / 12);
  const int m = static_cast<int>(months - y * 12) + 1;
  const sys_days first = year{static_cast<int>(y)} / month{static_cast<unsigned>(m)} / 1;
  return time_point_cast<milliseconds>(first + days{p.day - 1});
}

std::chrono::sys_time<std::chrono::milliseconds> localDayStart(std::string_view s) {
  const YmdParts p = ymdParts(s);
  std::tm tm{};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);  // normalises every field out of range
  return std::chrono::sys_time<std::chrono::milliseconds>{std::chrono::seconds{t}};
}

}  // namespace catalog

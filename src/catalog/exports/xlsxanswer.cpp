/*
 * Implements the shared helpers declared in xlsxanswer.h. sendXlsx serialises the book before it
 * sets any header. The local date texts (ruDateTime, ruDT, dayLocal) all go through localTm, and
 * the JSON overload of ruDT parses through parseRFC3339. ruInt trims the text of ruMoney, and
 * float64Of maps JSON values to numeric cells.
 */
#include "catalog/exports/xlsxanswer.h"

#include <ctime>

#include "catalog/core/ecma.h"
#include "catalog/core/rowmaps.h"
#include <fmt/format.h>

namespace catalog {

void sendXlsx(net::ResponseWriter& w, const xlBook& book, const std::string& fileName) {
  const std::string bytes = book.bytes();  // throws before any header
  w.header().set("Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  w.header().set("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
  w.header().set("Content-Length", std::to_string(bytes.size()));
  w.writeHeader(200);
  (void)w.write(bytes);  // the client going away is nobody's error
}

namespace {

std::tm localTm(SysTime t) {
  ::tzset();  // the zone is read at each call
  const std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(t));
  // to_time_t truncates toward zero; a moment before 1970 with a fraction
  // must still fall in its own second.
  std::time_t s = tt;
  // Example: for t half a second before 1970, the cast gives 0 and from_time_t(0) is later than t,
  // so s becomes -1.
  if (std::chrono::system_clock::from_time_t(tt) > t) --s;
  std::tm tm{};
  ::localtime_r(&s, &tm);
  return tm;
}

// Reads exactly n decimal digits starting at at. On a short or non-digit text it returns false and
// leaves out untouched.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string ruDateTime(SysTime t) {
  const std::tm tm = localTm(t);
  // tm_mon counts from 0 and tm_year counts from 1900, hence the +1 and +1900.
  return fmt::format("{:02}.{:02}.{:04}, {:02}:{:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string ruDT(SysTime t) {
  const std::tm tm = localTm(t);
  return fmt::format("{:02}.{:02}.{:04}, {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min);
}

std::string ruDT(const std::optional<SysTime>& t) { return t ? ruDT(*t) : std::string(); }

std::string ruDT(const json::Value& v) {
  if (!v.isString()) return {};
  return ruDT(parseRFC3339(v.asString()));
}

std::string dayLocal(SysTime t) {
  const std::tm tm = localTm(t);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::optional<SysTime> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int Y, M, D, h, m, sec;
  // The fixed prefix "YYYY-MM-DDTHH:MM:SS" is 19 characters. The size check of 20 makes room for
  // at least a zone mark after it.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  // A seconds value of 60 is rejected.
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  const year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
  // Impossible calendar dates, such as 2026-02-30, fail ok() and give none.
  if (!ymd.ok()) return std::nullopt;
  size_t i = 19;
  nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    long long ns = 0;
    int kept = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped.
      if (kept < 9) {
        ns = ns * 10 + (s[i] - '0');
        ++kept;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    // Example: ".123" reads 123, which is then padded to 123000000 ns.
    for (; kept < 9; ++kept) ns *= 10;
    frac = nanoseconds(ns);
  }
  int offset = 0;  // minutes east of UTC
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The offset must be exactly ±HH:MM.
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    // Example: "+05:00" gives 300, and subtracting it turns local 14:07 into 09:07 UTC.
    offset = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Any trailing text after the zone makes the parse fail.
  if (i != s.size()) return std::nullopt;
  const sys_days days{ymd};
  auto tp = days + hours(h) + minutes(m) + seconds(sec) - minutes(offset);
  return time_point_cast<system_clock::duration>(SysTime(tp) + duration_cast<system_clock::duration>(frac));
}

std::string ruInt(long long n) {
  std::string s = ruMoney(double(n));
  const std::string tail = " \xE2\x82\xB8";
  // The tail is dropped only when ruMoney's text ends with it; any other text is returned as it
  // is.
  if (s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0)
    s.resize(s.size() - tail.size());
  return s;
}

xlValue float64Of(const json::Value& v) {
  // A JSON null gives the empty default cell instead of 0.
  if (v.isNull()) return xlValue();
  if (v.isInt() || v.isUint() || v.isDouble()) return xlValue(v.asDouble());
  return xlValue(num(v));
}

}  // namespace catalog

#include "catalog/core/expiry.h"

#include <chrono>

namespace catalog {

Expiry parseExpiry(const json::Value& v) {
  if (v.isNull() || (v.isString() && v.asString().empty())) return {std::nullopt, true};
  std::optional<std::string> s;
  if (v.isString() || v.isBool() || v.isNumber()) s = jsStr(v);
  if (!s || s->size() < 10) return {};
  const std::string& t = *s;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return {};
  if (t[4] != '-' || t[7] != '-') return {};
  int y = std::stoi(t.substr(0, 4));
  const int m = std::stoi(t.substr(5, 2)), d = std::stoi(t.substr(8, 2));
  if (y < 100) y += 1900;
  using namespace std::chrono;
  // Month 0 and day 0 roll back, as a calendar constructor does.
  const int months = y * 12 + (m - 1);
  const year_month_day first{year{months / 12}, month{static_cast<unsigned>(months % 12 + 1)}, day{1}};
  const sys_days day = sys_days(first) + days(d - 1);
  return {JsTime(time_point_cast<milliseconds>(day)), true};
}

}  // namespace catalog

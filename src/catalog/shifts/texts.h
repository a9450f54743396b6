#pragma once
// Small text readers shared by the shifts and cash routes.
#include <cmath>
#include <optional>
#include <string>

#include "catalog/core/ecma.h"
#include "json/json.h"

namespace catalog {

// The first n code points of a UTF-8 text.
inline std::string firstCodePoints(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = s[i];
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += std::min(len, s.size() - i);
    ++count;
  }
  return s.substr(0, i);
}

// String() of a simple value, "" for a falsy one; none for a fractional or
// infinite number, an object or a list.
inline std::optional<std::string> simpleText(const json::Value& v) {
  if (v.isArray() || v.isAnyObject()) return std::nullopt;
  if (v.isNumber()) {
    const double d = v.asDouble();
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  }
  return truthy(v) ? jsAnyString(v) : std::string();
}

}  // namespace catalog

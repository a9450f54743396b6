// Number text helpers shared by the JSON reader and writers and the
// catalog's ECMAScript conversions (internal to the core's libraries).
#pragma once

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace json::detail {

inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
inline bool isJsonNumber(std::string_view s) noexcept {
  std::size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && isDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !isDigit(s[i])) return false;
    while (i < n && isDigit(s[i])) ++i;
  }
  return i == n;
}

// Whether a decimal text without sign (digits, optional fraction, optional
// exponent) that lies outside the double range is too large rather than too
// small: the decimal exponent of its first significant digit is positive.
inline bool decimalOverflows(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  long long pos = 0;
  bool seen = false;
  while (i < n && isDigit(s[i])) {
    if (s[i] != '0') seen = true;
    if (seen) ++pos;
    ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && isDigit(s[i])) {
      if (!seen) {
        if (s[i] != '0') {
          seen = true;
        } else {
          --pos;
        }
      }
      ++i;
    }
  }
  long long e = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    while (i < n && isDigit(s[i])) {
      if (e < 1000000000LL) e = e * 10 + (s[i] - '0');
      ++i;
    }
    if (neg) e = -e;
  }
  return seen && pos + e > 0;
}

// The nearest double of a text in JSON number form (checked by the caller).
// A magnitude beyond the double range gives an infinity, one below the
// smallest subnormal a zero of the number's sign.
inline double jsonNumberToDouble(std::string_view s) noexcept {
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec != std::errc::result_out_of_range) return d;
  const bool neg = !s.empty() && s[0] == '-';
  const double mag = decimalOverflows(neg ? s.substr(1) : s) ? HUGE_VAL : 0.0;
  return neg ? -mag : mag;
}

}  // namespace json::detail

/*
 * Converts decoded values to signed 64-bit queue sequence numbers without throwing. Texts are
 * parsed digit by digit and saturate at the limits, signed integers pass through, unsigned ones
 * clamp to the maximum and doubles are truncated. seqList applies the same conversion to a list
 * and keeps only the positive results.
 */
#include "catalog/cloudsync/seqnum.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace catalog {

namespace {

// A lone sign or an empty text gives 0, and so does any non-digit, so "12a", " 12" and "1.5" all
// give 0.
std::int64_t textSeq(std::string_view t) {
  // The whole text must be one base-10 integer, an optional sign first.
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (i == t.size()) return 0;
  for (std::size_t j = i; j < t.size(); ++j)
    if (t[j] < '0' || t[j] > '9') return 0;
  const bool neg = t[0] == '-';
  std::int64_t out = 0;
  for (std::size_t j = i; j < t.size(); ++j) {
    const int d = t[j] - '0';
    if (!neg) {
      // The bound is checked before multiplying, so no intermediate value overflows. For example,
      // "9223372036854775808" returns the maximum.
      if (out > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::numeric_limits<std::int64_t>::max();
      out = out * 10 + d;
    } else {
      // Negative values are built downward from zero, so "-9223372036854775808" gives exactly the
      // minimum rather than overflowing.
      if (out < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::numeric_limits<std::int64_t>::min();
      out = out * 10 - d;
    }
  }
  return out;
}

}  // namespace

std::int64_t toSeq(const json::Value& v) {
  if (v.isInt()) return v.asInt();
  // A value flagged unsigned is always clamped to the signed maximum, whatever its size.
  if (v.isUint()) return std::numeric_limits<std::int64_t>::max();
  if (v.isString() || v.isNumberText()) return textSeq(v.text());
  if (v.isDouble() || v.isDecimal()) {
    const double d = v.asDouble();
    // 9223372036854775808.0 is 2^63. Zero, negatives, NaN (both comparisons false) and anything
    // from 2^63 up give 0, while 12.9 gives 12.
    if (d > 0 && d < 9223372036854775808.0) return static_cast<std::int64_t>(std::trunc(d));
    return 0;
  }
  return 0;
}

std::vector<std::int64_t> seqList(const json::Value& v) {
  std::vector<std::int64_t> out;
  if (!v.isArray()) return out;
  for (const auto& e : v.asArray()) {
    const std::int64_t n = toSeq(e);
    // Zero, negative and unparsable entries are dropped: [3, "x", "7", -1] gives [3, 7].
    if (n > 0) out.push_back(n);
  }
  return out;
}

}  // namespace catalog

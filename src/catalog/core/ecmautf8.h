// UTF-8 reading and writing for the ECMAScript conversions (internal to
// catalog/core; not included by other packages).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/utf8.h"

namespace catalog::ecmautf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character that starts at s[i] (i < s.size()) and sets len to
// its byte length. A byte that does not start a valid sequence (overlong
// form, surrogate, above U+10FFFF, truncated) gives U+FFFD with length 1.
inline char32_t decode(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  const unsigned char c = p[0];
  len = 1;
  if (c < 0x80) return c;
  auto cont = [&](std::size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return kReplacement;
    len = 2;
    return (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return kReplacement;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || !cont(2)) return kReplacement;
    len = 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return kReplacement;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || !cont(2) || !cont(3)) return kReplacement;
    len = 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  return kReplacement;
}

// Whether s is valid UTF-8 (a correctly encoded U+FFFD is valid).
inline bool valid(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    if (decode(s, i, len) == kReplacement && len == 1) return false;
    i += len;
  }
  return true;
}

inline void append(std::string& out, char32_t c) { json::detail::appendUtf8(out, c); }

}  // namespace catalog::ecmautf8

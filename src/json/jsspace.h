#pragma once
// ECMAScript white space and trimming on UTF-8 texts, the one definition the
// JSON layer and every package above it share.
#include <cstddef>
#include <string_view>

#include "json/utf8.h"

namespace json {

// ECMAScript white space: U+0009 to U+000D, U+2028, U+2029, U+FEFF and the
// space separators (Zs: U+0020, U+00A0, U+1680, U+2000 to U+200A, U+202F,
// U+205F, U+3000).
constexpr bool isJSSpace(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0xA0) return false;
  return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// The code point of the valid UTF-8 sequence of length len (utf8Len) at s[i].
inline char32_t utf8At(std::string_view s, std::size_t i, std::size_t len) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1: return b(0);
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
             (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The text without ECMAScript white space at either end; inner white space
// stays. Bytes that are not valid UTF-8 are not white space.
inline std::string_view jsTrim(std::string_view s) noexcept {
  std::size_t b = std::string_view::npos, e = 0, i = 0;
  while (i < s.size()) {
    const std::size_t len = detail::utf8Len(s, i);
    if (len == 0) {
      if (b == std::string_view::npos) b = i;
      e = ++i;
      continue;
    }
    if (!isJSSpace(utf8At(s, i, len))) {
      if (b == std::string_view::npos) b = i;
      e = i + len;
    }
    i += len;
  }
  if (b == std::string_view::npos) return s.substr(0, 0);
  return s.substr(b, e - b);
}

}  // namespace json

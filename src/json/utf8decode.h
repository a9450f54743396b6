#pragma once
// A UTF-8 text as code points, for the readers that walk text one character
// at a time (fonts, printers, label transliteration).
#include <cstddef>
#include <string>
#include <string_view>

#include "json/jsspace.h"
#include "json/utf8.h"

namespace json {

// The code points of a UTF-8 text; every byte that does not start a valid
// sequence gives one U+FFFD.
inline std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = detail::utf8Len(s, i);
    if (len == 0) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    out += utf8At(s, i, len);
    i += len;
  }
  return out;
}

}  // namespace json

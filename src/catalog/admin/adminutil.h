#pragma once
// Small pieces the administration features share.
#include <cstdint>
#include <string>
#include <string_view>

#include "catalog/core/products.h"
#include "net/http.h"
#include "net/router.h"

namespace catalog::admin {

// Unicode code points of a UTF-8 text (continuation bytes not counted).
inline size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The first n code points of a UTF-8 text.
inline std::string firstCodePoints(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

// A number in base 36 (digits, then letters in the given case).
inline std::string base36(uint64_t n, bool upper) {
  std::string out;
  do {
    int d = int(n % 36);
    out.insert(out.begin(), char(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10));
    n /= 36;
  } while (n);
  return out;
}

// Registers a route as written and with "/{$}" appended.
inline void routeBoth(Products& p, const std::string& pattern, const net::Handler& h) {
  p.mux->handle(pattern, h);
  p.mux->handle(pattern + "/{$}", h);
}

}  // namespace catalog::admin

#pragma once
// A plain LIKE for tests to compare against: both sides folded through an
// explicit table of the letters the tests use (simple lower case, ё → е),
// then matched over characters as the rules state it: the escape makes the
// next character literal (at the very end it is an ordinary character), "%"
// is tried at every place, "_" is one character, the whole value must be
// covered.
#include <map>
#include <string>
#include <string_view>

namespace zktest {

inline std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n && i + k < s.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += v;
    i += n;
  }
  return out;
}

inline std::u32string refFold(const std::u32string& s) {
  static const std::map<char32_t, char32_t> special = {
      {U'Ё', U'е'}, {U'ё', U'е'}, {U'Қ', U'қ'}, {U'Ү', U'ү'}, {U'І', U'і'}, {U'Ә', U'ә'}, {U'Ө', U'ө'},
      {U'Ұ', U'ұ'}, {U'Ң', U'ң'}, {U'Ғ', U'ғ'}, {U'Һ', U'һ'}, {0x0130, U'i'}, {0x212A, U'k'},
      {0x023A, 0x2C65}, {0x1E9E, 0x00DF}};
  std::u32string out;
  for (char32_t c : s) {
    if (auto it = special.find(c); it != special.end())
      c = it->second;
    else if (c >= U'A' && c <= U'Z')
      c += 32;
    else if (c >= U'А' && c <= U'Я')
      c += 32;
    out += c;
  }
  return out;
}

inline bool refMatchAt(const std::u32string& p, size_t i, const std::u32string& s, size_t j, char32_t esc) {
  while (i < p.size()) {
    if (p[i] == esc && i + 1 < p.size()) {
      if (j >= s.size() || s[j] != p[i + 1]) return false;
      i += 2;
      ++j;
    } else if (p[i] == U'%') {
      while (i < p.size() && p[i] == U'%') ++i;
      if (i == p.size()) return true;
      for (size_t k = j; k <= s.size(); ++k)
        if (refMatchAt(p, i, s, k, esc)) return true;
      return false;
    } else {
      if (j >= s.size() || (p[i] != U'_' && s[j] != p[i])) return false;
      ++i;
      ++j;
    }
  }
  return j == s.size();
}

// value LIKE pattern over UTF-8 texts.
inline bool refLike(std::string_view value, std::string_view pattern, char32_t esc = U'\\') {
  return refMatchAt(refFold(decodeUtf8(pattern)), 0, refFold(decodeUtf8(value)), 0, esc);
}

}  // namespace zktest

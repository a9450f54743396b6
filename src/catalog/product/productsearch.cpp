#include "catalog/product/productsearch.h"

#include "catalog/core/ecma.h"
#include "catalog/core/ecmautf8.h"

namespace catalog {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::vector<std::string> jsWords(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const char32_t c = ecmautf8::decode(s, i, len);
    if (isJSSpace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

SqlPart nameWords(const std::string& text, const std::string& alias) {
  const auto words = jsWords(text);
  if (words.size() < 2) return SqlPart{alias + "name LIKE ?", {"%" + text + "%"}};
  SqlPart out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out.text += " AND ";
    out.text += "(" + alias + "name LIKE ? OR " + alias + "brand LIKE ?)";
    out.args.emplace_back("%" + words[i] + "%");
    out.args.emplace_back("%" + words[i] + "%");
  }
  return out;
}

bool searchTooLong(std::string_view text) {
  // Four bytes at most per character: a text this short cannot be over.
  if (text.size() <= kSearchMaxChars && text.size() < 2 * kSearchMaxWords) return false;
  size_t chars = 0, words = 0;
  bool inWord = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const char32_t c = ecmautf8::decode(text, i, len);
    if (++chars > kSearchMaxChars) return true;
    const bool space = isJSSpace(c);
    if (!space && !inWord && ++words > kSearchMaxWords) return true;
    inWord = !space;
    i += len;
  }
  return false;
}

}  // namespace catalog

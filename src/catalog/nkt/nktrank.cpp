/*
 * Filters and orders public-search cards by how many query words their names hold, and extracts
 * key words from a product name. Matching compares the candidate's word parts against each search
 * word, with a light stem for words longer than 5 characters. rankByName scores every card twice:
 * once against all the words and once against the first word alone. The result is nullopt as soon
 * as wordParts cannot split a name, and nameKeywords gives nullopt for certain code points.
 */
#include "catalog/nkt/nktrank.h"

#include <algorithm>
#include <string_view>

#include "catalog/core/ecma.h"
#include "catalog/core/ecmautf8.h"
#include "catalog/nktdict/nktsuggest.h"
#include "json/jsspace.h"

namespace catalog {

namespace {

size_t codePoints(std::string_view s) {
  size_t n = 0;
  // Counts UTF-8 lead bytes, i.e. bytes that are not of the form 10xxxxxx. For example, "молоко"
  // is 12 bytes and 6 code points.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The text without its last character.
std::string_view dropLast(std::string_view s) {
  // Steps back over continuation bytes to the last character's lead byte. The substr then cuts
  // before that lead byte, and an empty text stays empty.
  size_t i = s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  return s.substr(0, i > 0 ? i - 1 : 0);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool hits(const std::vector<std::string>& parts, const std::string& w) {
  // Only words of more than 5 code points are stemmed. For example, "молоко" becomes "молок", so
  // the part "молока" hits.
  const std::string_view stem = codePoints(w) > 5 ? dropLast(w) : std::string_view(w);
  for (const std::string& part : parts)
    if (part == w || startsWith(part, stem) || (startsWith(stem, part) && codePoints(part) >= 3)) return true;
  return false;
}

bool kazakh(char32_t c) {
  static constexpr std::u32string_view kKk = U"әғқңөұүһіӘҒҚҢӨҰҮҺІ";
  return kKk.find(c) != std::u32string_view::npos;
}

}  // namespace

std::optional<int> scoreName(const std::string& candidate, const std::vector<std::string>& ws) {
  auto parts = wordParts(candidate);
  if (!parts) return std::nullopt;
  int n = 0;
  // Each search word adds at most 1, however many parts it hits.
  for (const std::string& w : ws) n += hits(*parts, w);
  return n;
}

// No search words keep the list as it is. Otherwise each card is scored;
// when the best card hits 2 words or more, the cards with 2 or more stay,
// else the cards that hit the first (main) word; they are ordered by score,
// then main-word hits first, then the search's order.
std::optional<std::vector<NktItem>> rankByName(const std::vector<NktItem>& items, const std::vector<std::string>& ws) {
  if (ws.empty()) return items;
  struct Scored {
    const NktItem* item;
    int score;
    bool main;
  };
  std::vector<Scored> all;
  // The first word alone decides main, i.e. whether the card hits the query's main word.
  const std::vector<std::string> first{ws.front()};
  int best = 0;
  for (const NktItem& it : items) {
    auto s = scoreName(it.name, ws);
    auto m = scoreName(it.name, first);
    // One name that cannot be split fails the whole ranking rather than leaving that card out.
    if (!s || !m) return std::nullopt;
    all.push_back({&it, *s, *m > 0});
    best = std::max(best, *s);
  }
  std::vector<Scored> kept;
  for (const Scored& s : all)
    if (best >= 2 ? s.score >= 2 : s.main) kept.push_back(s);
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.main && !b.main;
  });
  std::vector<NktItem> out;
  out.reserve(kept.size());
  for (const Scored& s : kept) out.push_back(*s.item);
  return out;
}

std::optional<std::vector<std::string>> nameKeywords(const std::string& name) {
  const std::string low = jsLower(name);
  std::string kept;
  for (size_t i = 0; i < low.size();) {
    size_t len = 1;
    const char32_t c = ecmautf8::decode(low, i, len);
    // Any code point from 0x1C80 to 0x1C8F makes the whole name not ok.
    if (c >= 0x1C80 && c <= 0x1C8F) return std::nullopt;
    // Digits, Latin letters, underscore, the Cyrillic range U+0410–U+044F, Ё/ё, the listed Kazakh
    // letters and whitespace stay. Every other character becomes a space, so punctuation splits
    // words.
    const bool stays = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                       (c >= 0x410 && c <= 0x44F) || c == 0x401 || c == 0x451 || kazakh(c) || json::isJSSpace(c);
    if (stays) kept.append(low, i, len);
    else kept += ' ';
    i += len;
  }
  std::vector<std::string> words;
  size_t i = 0;
  // Scanning stops once 3 words are kept. Short words do not count toward the 3.
  while (i < kept.size() && words.size() < 3) {
    size_t len = 1;
    if (json::isJSSpace(ecmautf8::decode(kept, i, len))) {
      i += len;
      continue;
    }
    size_t start = i;
    while (i < kept.size()) {
      size_t l = 1;
      if (json::isJSSpace(ecmautf8::decode(kept, i, l))) break;
      i += l;
    }
    std::string w = kept.substr(start, i - start);
    // The length is counted in UTF-16 units, so "сок" (3) is skipped and "молоко" (6) is kept.
    if (jsLength(w) >= 4) words.push_back(std::move(w));
  }
  return words;
}

}  // namespace catalog

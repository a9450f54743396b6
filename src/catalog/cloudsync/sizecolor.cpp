/*
 * Turns free-text sizes and colours from product data into fixed codes. normalizeSize strips a
 * leading size word and a trailing centimetre unit, then classifies what remains as a letter size,
 * a shoe size or a children's height in centimetres. normalizeColor splits the text on separators
 * and maps each part, by label or synonym, onto a fixed palette entry. Both lower-case and trim
 * the input through the js helpers first, and both return null when nothing matches.
 */
#include "catalog/cloudsync/sizecolor.h"

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/ecma.h"
#include "json/jsspace.h"

namespace catalog {

namespace {

// Cyrillic spellings of letter sizes map to the Latin codes and are checked before the Latin set,
// so "хл" gives XL.
const std::map<std::string, std::string, std::less<>>& cyrLetterSizes() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"ххс", "XXS"}, {"хс", "XS"},   {"с", "S"},     {"м", "M"},     {"л", "L"},
      {"хл", "XL"},   {"ххл", "XXL"}, {"3хл", "3XL"}, {"4хл", "4XL"}, {"5хл", "5XL"}};
  return m;
}

const std::set<std::string, std::less<>>& letterSizes() {
  static const std::set<std::string, std::less<>> s = {"XXS", "XS",  "S",   "M",   "L",
                                                       "XL",  "XXL", "3XL", "4XL", "5XL"};
  return s;
}

struct ColorDef {
  const char* key;
  const char* label;
  const char* hex;  // null: none
};

// The first entry that matches wins. multicolor has no hex, which becomes a JSON null.
const std::vector<ColorDef>& colors() {
  static const std::vector<ColorDef> c = {
      {"white", "белый", "#ffffff"},         {"black", "чёрный", "#1a1a1a"},
      {"gray", "серый", "#9ca3af"},          {"red", "красный", "#dc2626"},
      {"orange", "оранжевый", "#f97316"},    {"yellow", "жёлтый", "#facc15"},
      {"green", "зелёный", "#16a34a"},       {"lightblue", "голубой", "#38bdf8"},
      {"blue", "синий", "#2563eb"},          {"purple", "фиолетовый", "#9333ea"},
      {"pink", "розовый", "#ec4899"},        {"burgundy", "бордовый", "#881337"},
      {"brown", "коричневый", "#92400e"},    {"beige", "бежевый", "#d6c7a1"},
      {"khaki", "хаки", "#78716c"},          {"gold", "золотой", "#d4af37"},
      {"silver", "серебряный", "#c0c0c0"},   {"multicolor", "разноцветный", nullptr}};
  return c;
}

// Replaces every "ё" with "е". Each pass searches from the start again, and the loop ends once
// none is left.
std::string yoToE(std::string_view s) {
  std::string out(s);
  for (std::size_t at; (at = out.find("ё")) != std::string::npos;) out.replace(at, std::string("ё").size(), "е");
  return out;
}

// Synonyms keyed after the "ё" to "е" replacement.
const std::map<std::string, std::string, std::less<>>& colorSynonyms() {
  // Keys go through yoToE, so the two spellings of a word collapse to one key. emplace keeps the
  // first, and both spellings map to the same colour anyway.
  static const std::map<std::string, std::string, std::less<>> m = [] {
    const std::pair<const char*, const char*> words[] = {
        {"белоснежный", "white"},  {"молочный", "white"},      {"черный", "black"},
        {"графит", "gray"},        {"графитовый", "gray"},     {"серебристый", "silver"},
        {"темно-серый", "gray"},   {"тёмно-серый", "gray"},    {"светло-серый", "gray"},
        {"бордо", "burgundy"},     {"вишневый", "burgundy"},   {"вишнёвый", "burgundy"},
        {"небесный", "lightblue"}, {"светло-голубой", "lightblue"}, {"темно-синий", "blue"},
        {"тёмно-синий", "blue"},   {"васильковый", "blue"},    {"песочный", "beige"},
        {"кофейный", "brown"},     {"шоколадный", "brown"},    {"сиреневый", "purple"},
        {"лиловый", "purple"},     {"лавандовый", "purple"},   {"персиковый", "orange"},
        {"коралловый", "orange"},  {"лимонный", "yellow"},     {"горчичный", "yellow"},
        {"пудровый", "pink"},      {"фуксия", "pink"},         {"разноцветный", "multicolor"},
        {"мультиколор", "multicolor"}, {"цветной", "multicolor"}, {"салатовый", "green"},
        {"мятный", "green"},       {"оливковый", "khaki"},     {"кремовый", "beige"}};
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& [w, k] : words) out.emplace(yoToE(w), k);
    return out;
  }();
  return m;
}

// The white space around a size word and a unit: tab, line feed, form
// feed, carriage return, blank, U+00A0, U+FEFF, U+2000..U+200A, U+3000.
bool sizeSpace(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20 || c == 0xA0 || c == 0xFEFF ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x3000;
}

// The code point at i and its length (an invalid byte: U+FFFD, length 1).
char32_t at(std::string_view s, std::size_t i, std::size_t& len) {
  // A zero length marks an invalid byte. Treating it as one byte of U+FFFD keeps every scan moving
  // forward.
  len = json::detail::utf8Len(s, i);
  if (len == 0) {
    len = 1;
    return 0xFFFD;
  }
  return json::utf8At(s, i, len);
}

// The byte offsets of the code points of s.
std::vector<std::size_t> starts(std::string_view s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    out.push_back(i);
    at(s, i, len);
  }
  return out;
}

std::string prepared(const json::Value& raw) {
  // Numbers are formatted as JavaScript would, so 42 gives "42". Anything else goes through
  // jsAnyString. Both are then trimmed and lower-cased.
  const std::string text = raw.isNumber() ? jsNumStr(raw.asDouble()) : jsAnyString(raw);
  return jsLower(jsTrim(text));
}

}  // namespace

json::Value normalizeSize(const json::Value& raw) {
  // Any value that truthy rejects gives null straight away.
  if (!truthy(raw)) return nullptr;
  std::string s = prepared(raw);
  if (s.empty()) return nullptr;
  // The prefixes are tried longest first among the Cyrillic ones, and only the first match is
  // stripped, together with any run of '.', ':' or size spaces after it. For example, "Размер: 42"
  // becomes "42".
  for (std::string_view word : {"размер", "разм", "р", "size", "r"}) {
    if (s.compare(0, word.size(), word) != 0) continue;
    std::size_t i = word.size();
    while (i < s.size()) {
      std::size_t len = 1;
      const char32_t c = at(s, i, len);
      if (c != '.' && c != ':' && !sizeSpace(c)) break;
      i += len;
    }
    s.erase(0, i);
    break;
  }
  // Removes an optional final dot, then "см" or "cm", then any white space before the unit, so
  // "110 см." becomes "110". Only the first unit that matches is removed.
  for (std::string_view unit : {"см", "cm"}) {
    std::string_view v = s;
    if (!v.empty() && v.back() == '.') v.remove_suffix(1);
    if (v.size() < unit.size() || v.substr(v.size() - unit.size()) != unit) continue;
    v.remove_suffix(unit.size());
    // Any run of white space before the unit.
    auto pos = starts(v);
    while (!pos.empty()) {
      std::size_t len = 0;
      if (!sizeSpace(at(v, pos.back(), len))) break;
      v = v.substr(0, pos.back());
      pos.pop_back();
    }
    s = std::string(v);
    break;
  }
  // Only the first comma becomes a dot, so "42,5" becomes "42.5".
  if (auto comma = s.find(','); comma != std::string::npos) s[comma] = '.';
  const std::string key = jsTrim(s);
  // Cyrillic letter sizes are looked up first, then the upper-cased text is checked against the
  // Latin set.
  if (auto it = cyrLetterSizes().find(key); it != cyrLetterSizes().end())
    return json::Object{{"group", "letters"}, {"value", it->second}};
  const std::string upper = jsUpper(key);
  if (letterSizes().count(upper)) return json::Object{{"group", "letters"}, {"value", upper}};
  // A text that jsNumberString cannot read as a finite number gives null.
  const double n = jsNumberString(key);
  if (!std::isfinite(n)) return nullptr;
  // Shoe sizes may be fractional within [16, 50), so "42.5" is a shoe size. Whole numbers from 50
  // to 170 are kids_cm, so "110" qualifies, while 50.5, 15 and 171 give null.
  if (n >= 16 && n < 50) return json::Object{{"group", "shoes"}, {"value", jsNumToString(n).value_or("")}};
  if (n >= 50 && n <= 170 && n == std::floor(n))
    return json::Object{{"group", "kids_cm"}, {"value", jsNumToString(n).value_or("")}};
  return nullptr;
}

json::Value normalizeColor(const json::Value& raw) {
  if (!truthy(raw)) return nullptr;
  // Lower-casing comes before yoToE, and labels are compared through yoToE as well, so "Чёрный"
  // and "черный" both match black.
  const std::string s = yoToE(prepared(raw));
  std::size_t start = 0;
  // The loop runs up to and including size(), so the last segment is read even without a trailing
  // separator. Empty parts are skipped, and the first part that matches decides the result:
  // "синий/белый" gives blue.
  while (start <= s.size()) {
    std::size_t end = s.find_first_of("/,+;", start);
    if (end == std::string::npos) end = s.size();
    const std::string part = jsTrim(std::string_view(s).substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    auto syn = colorSynonyms().find(part);
    const std::string synKey = syn == colorSynonyms().end() ? "" : syn->second;
    for (const auto& c : colors()) {
      if (yoToE(c.label) == part || (!synKey.empty() && synKey == c.key))
        return json::Object{{"key", c.key}, {"label", c.label}, {"hex", c.hex ? json::Value(c.hex) : json::Value()}};
    }
  }
  return nullptr;
}

}  // namespace catalog

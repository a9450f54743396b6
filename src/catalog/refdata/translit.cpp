/*
 * Spells text in Latin letters to build identifier keys. A sorted code-point table feeds two
 * lookups: translitOf covers the whole table, and translitRuOf covers only the subset russian
 * accepts. SlugifyCode and slugKey lowercase and spell their input, then squeeze reduces it to
 * lowercase ASCII letters and digits joined by "_", cut to 40 bytes. SlugifyCode falls back to
 * "field_" plus a millisecond time; slugKey falls back to "type" and adds a numeric suffix until
 * the key is free.
 */
#include "catalog/refdata/translit.h"

#include <algorithm>
#include <chrono>

#include "catalog/core/ecma.h"
#include "catalog/core/ecmautf8.h"

namespace catalog {

namespace {

struct Letter {
  char32_t c;
  const char* latin;
};

// Sorted by code point.
constexpr Letter kLetters[] = {
    {0x0430, "a"},  {0x0431, "b"},  {0x0432, "v"},   {0x0433, "g"},  {0x0434, "d"},  {0x0435, "e"},
    {0x0436, "zh"}, {0x0437, "z"},  {0x0438, "i"},   {0x0439, "y"},  {0x043A, "k"},  {0x043B, "l"},
    {0x043C, "m"},  {0x043D, "n"},  {0x043E, "o"},   {0x043F, "p"},  {0x0440, "r"},  {0x0441, "s"},
    {0x0442, "t"},  {0x0443, "u"},  {0x0444, "f"},   {0x0445, "h"},  {0x0446, "ts"}, {0x0447, "ch"},
    {0x0448, "sh"}, {0x0449, "sch"}, {0x044A, ""},   {0x044B, "y"},  {0x044C, ""},   {0x044D, "e"},
    {0x044E, "yu"}, {0x044F, "ya"}, {0x0451, "e"},   {0x0456, "i"},  {0x0493, "g"},  {0x049B, "k"},
    {0x04A3, "n"},  {0x04AF, "u"},  {0x04B1, "u"},   {0x04BB, "h"},  {0x04D9, "a"},  {0x04E9, "o"},
};
static_assert(std::size(kLetters) == 42);

// Binary search; this depends on kLetters staying sorted by code point.
const Letter* find(char32_t c) {
  auto it = std::lower_bound(std::begin(kLetters), std::end(kLetters), c,
                             [](const Letter& l, char32_t x) { return l.c < x; });
  return it != std::end(kLetters) && it->c == c ? it : nullptr;
}

bool russian(char32_t c) { return (c >= 0x0430 && c <= 0x044F) || c == 0x0451; }

// Collapses runs of characters outside the allowed set into one "_", strips
// "_" from both ends and cuts to 40 characters.
template <class Allowed>
std::string squeeze(const std::string& s, Allowed allowed) {
  // Works on bytes, so any multi-byte character left unspelled collapses into a separator. "ab--c
  // " gives "ab_c_" and then "ab_c".
  std::string out;
  bool inRun = false;
  for (unsigned char ch : s) {
    if (allowed(ch)) {
      if (inRun) out += '_';
      inRun = false;
      out += static_cast<char>(ch);
    } else {
      inRun = true;
    }
  }
  if (inRun) out += '_';
  const auto b = out.find_first_not_of('_');
  if (b == std::string::npos) return {};
  out = out.substr(b, out.find_last_not_of('_') - b + 1);
  // The cut runs after stripping, so it can end on "_".
  if (out.size() > 40) out.resize(40);
  return out;
}

bool lowerDigit(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

const char* translitOf(char32_t c) {
  const Letter* l = find(c);
  return l ? l->latin : nullptr;
}

// Every code point russian accepts has a table row, so find never returns null here. One code
// point is spelled "c" instead of its table value.
const char* translitRuOf(char32_t c) {
  if (!russian(c)) return nullptr;
  if (c == 0x0446) return "c";
  return find(c)->latin;
}

// Trims, then lowercases each code point and spells it from the full table. "  Net Weight (kg) "
// becomes "net_weight_kg".
std::string SlugifyCode(std::string_view in, int64_t nowMs) {
  const std::string s = jsTrim(in);
  std::string spelled;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const char32_t c = ecmautf8::decode(s, i, len);
    std::string one(s.substr(i, len));
    i += len;
    // Simple lower case, one code point to one.
    std::string lower = c == 0x0130 ? std::string("i") : jsLower(one);
    size_t l2 = 0;
    // If lowercasing yields nothing, the original code point is looked up instead.
    const char32_t lc = lower.empty() ? c : ecmautf8::decode(lower, 0, l2);
    if (const char* latin = translitOf(lc)) {
      spelled += latin;
    } else {
      spelled += lower;
    }
  }
  std::string code = squeeze(spelled, [](unsigned char ch) { return lowerDigit(ch) || ch == '_'; });
  if (!code.empty()) return code;
  // A negative nowMs means the current clock is used. Empty input with nowMs 1234 gives
  // "field_1234".
  if (nowMs < 0)
    nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "field_" + std::to_string(nowMs);
}

// Only the russian subset is spelled here, and "_" is not in the allowed set, so existing
// underscores act as separators. "Shoes!" gives "shoes".
std::string slugKey(std::string_view name, const std::vector<std::string>& taken) {
  const std::string lower = jsLower(name);
  std::string spelled;
  for (size_t i = 0; i < lower.size();) {
    size_t len = 0;
    const char32_t c = ecmautf8::decode(lower, i, len);
    if (const char* latin = translitRuOf(c)) {
      spelled += latin;
    } else {
      spelled.append(lower, i, len);
    }
    i += len;
  }
  std::string base = squeeze(spelled, lowerDigit);
  if (base.empty()) base = "type";
  auto isTaken = [&taken](const std::string& k) { return std::find(taken.begin(), taken.end(), k) != taken.end(); };
  std::string key = base;
  // Suffixes start at 2. With "shoes" and "shoes_2" taken, the result is "shoes_3".
  for (int n = 2; isTaken(key); ++n) key = base + "_" + std::to_string(n);
  return key;
}

}  // namespace catalog

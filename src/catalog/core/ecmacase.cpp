// ECMAScript case mapping (toLowerCase, toUpperCase without locale) and the
// keyboard-layout repair of scanned codes. The simple case mappings and the
// general categories come from ICU; the multi-character upper-case forms
// are a fixed table.
#include <unicode/uchar.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "catalog/core/ecma.h"
#include "catalog/core/ecmautf8.h"

namespace catalog {

namespace {

struct UpperSpecial {
  char32_t cp;
  const char* upper;  // UTF-8
};

// jsUpperSpecial: the unconditional mappings of the Unicode special-casing
// data whose upper case has more than one character, without U+1F80 to
// U+1FAF (formed by rule in jsUpper). Sorted by code point. 54 entries.
constexpr UpperSpecial kUpperSpecial[] = {
    {0x00DF, "\u0053\u0053"},       {0x0149, "\u02BC\u004E"},
    {0x01F0, "\u004A\u030C"},       {0x0390, "\u0399\u0308\u0301"},
    {0x03B0, "\u03A5\u0308\u0301"}, {0x0587, "\u0535\u0552"},
    {0x1E96, "\u0048\u0331"},       {0x1E97, "\u0054\u0308"},
    {0x1E98, "\u0057\u030A"},       {0x1E99, "\u0059\u030A"},
    {0x1E9A, "\u0041\u02BE"},       {0x1F50, "\u03A5\u0313"},
    {0x1F52, "\u03A5\u0313\u0300"}, {0x1F54, "\u03A5\u0313\u0301"},
    {0x1F56, "\u03A5\u0313\u0342"}, {0x1FB2, "\u1FBA\u0399"},
    {0x1FB3, "\u0391\u0399"},       {0x1FB4, "\u0386\u0399"},
    {0x1FB6, "\u0391\u0342"},       {0x1FB7, "\u0391\u0342\u0399"},
    {0x1FBC, "\u0391\u0399"},       {0x1FC2, "\u1FCA\u0399"},
    {0x1FC3, "\u0397\u0399"},       {0x1FC4, "\u0389\u0399"},
    {0x1FC6, "\u0397\u0342"},       {0x1FC7, "\u0397\u0342\u0399"},
    {0x1FCC, "\u0397\u0399"},       {0x1FD2, "\u0399\u0308\u0300"},
    {0x1FD3, "\u0399\u0308\u0301"}, {0x1FD6, "\u0399\u0342"},
    {0x1FD7, "\u0399\u0308\u0342"}, {0x1FE2, "\u03A5\u0308\u0300"},
    {0x1FE3, "\u03A5\u0308\u0301"}, {0x1FE4, "\u03A1\u0313"},
    {0x1FE6, "\u03A5\u0342"},       {0x1FE7, "\u03A5\u0308\u0342"},
    {0x1FF2, "\u1FFA\u0399"},       {0x1FF3, "\u03A9\u0399"},
    {0x1FF4, "\u038F\u0399"},       {0x1FF6, "\u03A9\u0342"},
    {0x1FF7, "\u03A9\u0342\u0399"}, {0x1FFC, "\u03A9\u0399"},
    {0xFB00, "\u0046\u0046"},       {0xFB01, "\u0046\u0049"},
    {0xFB02, "\u0046\u004C"},       {0xFB03, "\u0046\u0046\u0049"},
    {0xFB04, "\u0046\u0046\u004C"}, {0xFB05, "\u0053\u0054"},
    {0xFB06, "\u0053\u0054"},       {0xFB13, "\u0544\u0546"},
    {0xFB14, "\u0544\u0535"},       {0xFB15, "\u0544\u053B"},
    {0xFB16, "\u054E\u0546"},       {0xFB17, "\u0544\u053D"},
};
static_assert(std::size(kUpperSpecial) == 54);

struct RuKey {
  char32_t ru;
  char en;
};

// ruToEn: each lower-case Russian letter and the character on the same key
// of the Latin keyboard layout. Sorted by code point. 33 entries.
constexpr RuKey kRuToEn[] = {
    {U'а', 'f'}, {U'б', ','}, {U'в', 'd'}, {U'г', 'u'}, {U'д', 'l'}, {U'е', 't'},
    {U'ж', ';'}, {U'з', 'p'}, {U'и', 'b'}, {U'й', 'q'}, {U'к', 'r'}, {U'л', 'k'},
    {U'м', 'v'}, {U'н', 'y'}, {U'о', 'j'}, {U'п', 'g'}, {U'р', 'h'}, {U'с', 'c'},
    {U'т', 'n'}, {U'у', 'e'}, {U'ф', 'a'}, {U'х', '['}, {U'ц', 'w'}, {U'ч', 'x'},
    {U'ш', 'i'}, {U'щ', 'o'}, {U'ъ', ']'}, {U'ы', 's'}, {U'ь', 'm'}, {U'э', '\''},
    {U'ю', '.'}, {U'я', 'z'}, {U'ё', '`'},
};
static_assert(std::size(kRuToEn) == 33);

constexpr bool sortedTables() {
  for (std::size_t i = 1; i < std::size(kUpperSpecial); ++i) {
    if (kUpperSpecial[i - 1].cp >= kUpperSpecial[i].cp) return false;
  }
  for (std::size_t i = 1; i < std::size(kRuToEn); ++i) {
    if (kRuToEn[i - 1].ru >= kRuToEn[i].ru) return false;
  }
  return true;
}
static_assert(sortedTables());

const char* upperSpecial(char32_t c) {
  auto it = std::lower_bound(std::begin(kUpperSpecial), std::end(kUpperSpecial), c,
                             [](const UpperSpecial& e, char32_t v) { return e.cp < v; });
  return it != std::end(kUpperSpecial) && it->cp == c ? it->upper : nullptr;
}

const RuKey* ruKey(char32_t c) {
  auto it = std::lower_bound(std::begin(kRuToEn), std::end(kRuToEn), c,
                             [](const RuKey& e, char32_t v) { return e.ru < v; });
  return it != std::end(kRuToEn) && it->ru == c ? it : nullptr;
}

char32_t simpleLower(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }
char32_t simpleUpper(char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); }

bool caseIgnorable(char32_t c) {
  if (c == 0x27 || c == 0x2E || c == 0x3A || c == 0xB7 || c == 0x2019) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_NON_SPACING_MARK:  // Mn
    case U_ENCLOSING_MARK:    // Me
    case U_FORMAT_CHAR:       // Cf
    case U_MODIFIER_LETTER:   // Lm
    case U_MODIFIER_SYMBOL:   // Sk
      return true;
    default:
      return false;
  }
}

bool cased(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
      return true;
    default:
      return false;
  }
}

// The final-sigma condition at position i: a cased character before it and
// none after it, case-ignorable characters skipped both ways.
bool finalSigma(const std::vector<char32_t>& cps, std::size_t i) {
  std::size_t j = i;
  bool before = false;
  while (j > 0) {
    --j;
    if (caseIgnorable(cps[j])) continue;
    before = cased(cps[j]);
    break;
  }
  if (!before) return false;
  std::size_t k = i + 1;
  while (k < cps.size() && caseIgnorable(cps[k])) ++k;
  return k == cps.size() || !cased(cps[k]);
}

}  // namespace

std::string jsLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const bool special = s.find("\xC4\xB0") != std::string_view::npos ||  // U+0130
                       s.find("\xCE\xA3") != std::string_view::npos;    // U+03A3
  if (!special) {
    for (std::size_t i = 0; i < s.size();) {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
        ++i;
        continue;
      }
      std::size_t len;
      const char32_t c = ecmautf8::decode(s, i, len);
      ecmautf8::append(out, simpleLower(c));
      i += len;
    }
    return out;
  }
  std::vector<char32_t> cps;
  cps.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    cps.push_back(ecmautf8::decode(s, i, len));
    i += len;
  }
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == 0x130) {
      out += "i\u0307";
    } else if (c == 0x3A3) {
      ecmautf8::append(out, finalSigma(cps, i) ? 0x3C2 : 0x3C3);
    } else {
      ecmautf8::append(out, simpleLower(c));
    }
  }
  return out;
}

std::string jsUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b);
      ++i;
      continue;
    }
    std::size_t len;
    const char32_t c = ecmautf8::decode(s, i, len);
    i += len;
    if (const char* up = upperSpecial(c)) {
      out += up;
    } else if (c >= 0x1F80 && c <= 0x1FAF) {
      // Greek letters with ypogegrammeni: the capital of the letter, then
      // capital iota.
      const char32_t base = c < 0x1F90 ? 0x1F08 : c < 0x1FA0 ? 0x1F28 : 0x1F68;
      ecmautf8::append(out, base + (c & 7));
      ecmautf8::append(out, 0x399);
    } else {
      ecmautf8::append(out, simpleUpper(c));
    }
  }
  return out;
}

std::string fixScanLayout(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t c = ecmautf8::decode(s, i, len);
    const RuKey* k = static_cast<unsigned char>(s[i]) < 0x80 ? nullptr : ruKey(simpleLower(c));
    if (!k) {
      out.append(s.substr(i, len));
    } else if (simpleLower(c) == c) {
      out += k->en;
    } else {
      ecmautf8::append(out, simpleUpper(static_cast<char32_t>(k->en)));
    }
    i += len;
  }
  return out;
}

}  // namespace catalog

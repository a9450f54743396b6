#pragma once
// Cell styles of written workbooks: the registry that numbers fonts, fills,
// borders and cell formats once each and writes the styles part, the XML text
// escaping every written part uses, and the number texts shared by the
// spreadsheet reader and writer.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include "json/jsspace.h"

namespace catalog {

struct xlFont {
  bool Bold = false;
  bool Italic = false;
  double Size = 0;    // points; 0: not given
  std::string Color;  // eight hexadecimal digits, alpha first; empty: not given
};

// The style of a cell, a row or a column.
struct xlStyle {
  std::string NumFmt;             // "", "@" or "General"
  std::shared_ptr<xlFont> Font;   // may be shared by several styles
  std::string Fill;               // solid background colour, "FFEFF2F7"
  std::string BorderBot;          // thin bottom border colour
  std::string HAlign;             // written unchanged
  std::string VAlign;             // "middle" is written as "center"
  bool Wrap = false;

  bool empty() const;
};

bool sameFont(const xlFont* a, const xlFont* b);     // by value; both none counts
bool sameStyle(const xlStyle& a, const xlStyle& b);  // by value, fonts by value

// The registry of one workbook being written.
class xlStyles {
 public:
  xlStyles();
  // Cell-format index of a style (nullptr: none → 0); registers what is new.
  // An unsupported NumFmt is a programming error: throws std::logic_error.
  int id(const xlStyle* s);
  // The text of "xl/styles.xml".
  std::string xml() const;

 private:
  int lookup(char prefix, std::string snippet, std::vector<std::string>& list);

  std::vector<std::string> fonts_, fills_, borders_, xfs_;
  std::unordered_map<std::string, int> idx_;
};

std::string fontXML(const xlFont& f);

// XML text escaping for data texts: quotes, ampersand, apostrophe and angle
// brackets become entities; control characters other than tab, line feed and
// carriage return, U+007F and the non-characters U+FFFE/U+FFFF are dropped;
// an invalid UTF-8 byte is written as U+FFFD.
std::string xmlEnc(std::string_view s);
void xmlEncTo(std::string& out, std::string_view s);

// Number texts in the ECMAScript forms the legacy server printed, on top of
// the JSON library's number texts.
namespace xlsxnum {
// ECMAScript Number::toString where it needs no exponent: NaN, ±Infinity, 0
// for ±0, shortest positional digits for 1e-6 <= |x| < 1e21; else nothing.
std::optional<std::string> jsNumToString(double x);
// jsNumToString, or the shortest digits in exponent form (1e+21, 1.5e-07).
std::string jsNumStr(double x);
// Shortest digits that read back as x, always positional (1e21 → 1 and 21
// zeros, 1.5e-7 → 0.00000015). x must be finite.
std::string plainDecimal(double x);
// ECMAScript white space and trimming (the JSON layer's one definition).
using json::isJSSpace;
using json::jsTrim;
// Decodes one UTF-8 character at s[i] the way Go does: an invalid byte gives
// U+FFFD with length 1.
char32_t decodeRune(std::string_view s, size_t i, size_t& len);
void appendUTF8(std::string& out, char32_t c);
}  // namespace xlsxnum

}  // namespace catalog

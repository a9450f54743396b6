#include "catalog/core/xlsxstyles.h"

#include <cmath>
#include <stdexcept>

#include "json/json.h"
#include "json/utf8.h"

namespace catalog {

// ---------------------------------------------------------------- numbers

namespace xlsxnum {

// The number texts come from the JSON library's ECMAScript Number::toString
// and its plain-decimal form.

std::optional<std::string> jsNumToString(double x) {
  std::string s = json::jsNumberToString(x);
  if (std::isfinite(x) && s.find('e') != std::string::npos) return std::nullopt;
  return s;
}

std::string jsNumStr(double x) {
  std::string s = json::jsNumberToString(x);
  size_t e = s.find('e');
  if (!std::isfinite(x) || e == std::string::npos) return s;
  // Exponent with at least two digits: 1e+21, 1.5e-07.
  if (s.size() - (e + 2) < 2) s.insert(e + 2, 1, '0');
  return s;
}

std::string plainDecimal(double x) {
  if (x == 0) return "0";
  return json::plainNumber(x);
}

char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  len = 1;
  if (c0 < 0x80) return c0;
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    len = 2;
    return ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t c = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      len = 3;
      return c;
    }
    return 0xFFFD;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t c = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                 (b(3) & 0x3F);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      len = 4;
      return c;
    }
  }
  return 0xFFFD;
}

void appendUTF8(std::string& out, char32_t c) { json::detail::appendUtf8(out, c); }

}  // namespace xlsxnum

// ---------------------------------------------------------------- escaping

void xmlEncTo(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\t': case '\n': case '\r': out += static_cast<char>(c); break;
        default:
          if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t len;
    char32_t r = xlsxnum::decodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) {
      out += "\xEF\xBF\xBD";
    } else if (r != 0xFFFE && r != 0xFFFF) {  // not XML characters
      out.append(s, i, len);
    }
    i += len;
  }
}

std::string xmlEnc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  xmlEncTo(out, s);
  return out;
}

// ---------------------------------------------------------------- styles

bool xlStyle::empty() const {
  return NumFmt.empty() && !Font && Fill.empty() && BorderBot.empty() && HAlign.empty() &&
         VAlign.empty() && !Wrap;
}

bool sameFont(const xlFont* a, const xlFont* b) {
  if (!a || !b) return !a && !b;
  return a->Bold == b->Bold && a->Italic == b->Italic && a->Size == b->Size &&
         a->Color == b->Color;
}

bool sameStyle(const xlStyle& a, const xlStyle& b) {
  return a.NumFmt == b.NumFmt && sameFont(a.Font.get(), b.Font.get()) && a.Fill == b.Fill &&
         a.BorderBot == b.BorderBot && a.HAlign == b.HAlign && a.VAlign == b.VAlign &&
         a.Wrap == b.Wrap;
}

std::string fontXML(const xlFont& f) {
  std::string s = "<font>";
  if (f.Bold) s += "<b/>";
  if (f.Italic) s += "<i/>";
  if (!f.Color.empty()) {
    s += "<color rgb=\"";
    xmlEncTo(s, f.Color);
    s += "\"/>";
  }
  if (f.Size != 0) {
    s += "<sz val=\"";
    s += xlsxnum::jsNumStr(f.Size);
    s += "\"/>";
  }
  s += "</font>";
  return s;
}

namespace {
const char kDefaultXf[] = "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>";
}

xlStyles::xlStyles() {
  fonts_.push_back(
      "<font><color theme=\"1\"/><family val=\"2\"/><scheme val=\"minor\"/><sz val=\"11\"/>"
      "<name val=\"Calibri\"/></font>");
  fills_.push_back("<fill><patternFill patternType=\"none\"/></fill>");
  fills_.push_back("<fill><patternFill patternType=\"gray125\"/></fill>");
  borders_.push_back("<border><left/><right/><top/><bottom/><diagonal/></border>");
  xfs_.push_back(kDefaultXf);
  idx_.emplace(std::string("x") + kDefaultXf, 0);
}

int xlStyles::lookup(char prefix, std::string snippet, std::vector<std::string>& list) {
  std::string key;
  key.reserve(snippet.size() + 1);
  key += prefix;
  key += snippet;
  auto it = idx_.find(key);
  if (it != idx_.end()) return it->second;
  int pos = static_cast<int>(list.size());
  list.push_back(std::move(snippet));
  idx_.emplace(std::move(key), pos);
  return pos;
}

int xlStyles::id(const xlStyle* s) {
  if (!s) return 0;
  int numFmt;
  if (s->NumFmt.empty() || s->NumFmt == "General") {
    numFmt = 0;
  } else if (s->NumFmt == "@") {
    numFmt = 49;
  } else {
    throw std::logic_error("xlsx: формат " + s->NumFmt + " не поддержан");
  }
  int font = s->Font ? lookup('f', fontXML(*s->Font), fonts_) : 0;
  int border = 0;
  if (!s->BorderBot.empty()) {
    std::string b = "<border><left/><right/><top/><bottom style=\"thin\"><color rgb=\"";
    xmlEncTo(b, s->BorderBot);
    b += "\"/></bottom><diagonal/></border>";
    border = lookup('b', std::move(b), borders_);
  }
  int fill = 0;
  if (!s->Fill.empty()) {
    std::string f = "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"";
    xmlEncTo(f, s->Fill);
    f += "\"/></patternFill></fill>";
    fill = lookup('l', std::move(f), fills_);
  }
  std::string x = "<xf numFmtId=\"" + std::to_string(numFmt) + "\" fontId=\"" +
                  std::to_string(font) + "\" fillId=\"" + std::to_string(fill) +
                  "\" borderId=\"" + std::to_string(border) + "\" xfId=\"0\"";
  if (numFmt != 0) x += " applyNumberFormat=\"1\"";
  if (font != 0) x += " applyFont=\"1\"";
  if (fill != 0) x += " applyFill=\"1\"";
  if (border != 0) x += " applyBorder=\"1\"";
  if (!s->HAlign.empty() || !s->VAlign.empty() || s->Wrap) {
    x += " applyAlignment=\"1\"><alignment";
    if (!s->HAlign.empty()) x += " horizontal=\"" + s->HAlign + "\"";
    if (!s->VAlign.empty())
      x += " vertical=\"" + (s->VAlign == "middle" ? std::string("center") : s->VAlign) + "\"";
    if (s->Wrap) x += " wrapText=\"1\"";
    x += "/></xf>";
  } else {
    x += "/>";
  }
  return lookup('x', std::move(x), xfs_);
}

std::string xlStyles::xml() const {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
      "mc:Ignorable=\"x14ac x16r2\" "
      "xmlns:x14ac=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac\" "
      "xmlns:x16r2=\"http://schemas.microsoft.com/office/spreadsheetml/2015/02/main\">";
  auto list = [&s](const char* name, const std::vector<std::string>& v, const char* extra) {
    s += '<';
    s += name;
    s += " count=\"" + std::to_string(v.size()) + "\"";
    s += extra;
    s += '>';
    for (const auto& x : v) s += x;
    s += "</";
    s += name;
    s += '>';
  };
  list("fonts", fonts_, " x14ac:knownFonts=\"1\"");
  list("fills", fills_, "");
  list("borders", borders_, "");
  s += "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
       "</cellStyleXfs>";
  list("cellXfs", xfs_, "");
  s += "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
       "<dxfs count=\"0\"/>"
       "<tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium2\" "
       "defaultPivotStyle=\"PivotStyleLight16\"/>"
       "<extLst>"
       "<ext uri=\"{EB79DEF2-80B8-43e5-95BD-54CBDDF9020C}\" "
       "xmlns:x14=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/main\">"
       "<x14:slicerStyles defaultSlicerStyle=\"SlicerStyleLight1\"/></ext>"
       "<ext uri=\"{9260A510-F301-46a8-8635-F512D64BE5F5}\" "
       "xmlns:x15=\"http://schemas.microsoft.com/office/spreadsheetml/2010/11/main\">"
       "<x15:timelineStyles defaultTimelineStyle=\"TimeSlicerStyleLight1\"/></ext>"
       "</extLst></styleSheet>";
  return s;
}

}  // namespace catalog

// The style registry: deduplication, ids, snippets and the styles part.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "catalog/core/xlsxstyles.h"

using catalog::xlFont;
using catalog::xlStyle;
using catalog::xlStyles;

namespace {

std::string between(const std::string& s, const std::string& from, const std::string& to) {
  size_t a = s.find(from);
  if (a == std::string::npos) return "<missing " + from + ">";
  size_t b = s.find(to, a);
  return s.substr(a, b + to.size() - a);
}

TEST(XlsxStyles, IdsAndSnippets) {
  xlStyles reg;
  EXPECT_EQ(reg.id(nullptr), 0);
  xlStyle general;
  general.NumFmt = "General";
  EXPECT_EQ(reg.id(&general), 0);

  xlStyle text;
  text.NumFmt = "@";
  EXPECT_EQ(reg.id(&text), 1);

  // Distinct records with equal values, fonts included, share one format.
  xlStyle a, b;
  a.Font = std::make_shared<xlFont>(xlFont{true, false, 14, ""});
  b.Font = std::make_shared<xlFont>(xlFont{true, false, 14, ""});
  a.Fill = b.Fill = "FFEFF2F7";
  EXPECT_EQ(reg.id(&a), 2);
  EXPECT_EQ(reg.id(&b), 2);

  xlStyle bare;
  bare.Font = std::make_shared<xlFont>();
  EXPECT_EQ(reg.id(&bare), 3);

  xlStyle align;
  align.VAlign = "middle";
  align.HAlign = "middle";
  EXPECT_EQ(reg.id(&align), 4);
  xlStyle wrap;
  wrap.Wrap = true;
  EXPECT_EQ(reg.id(&wrap), 5);
  xlStyle colours;
  colours.BorderBot = "FF&'\x01";
  colours.Fill = "A<B";
  EXPECT_EQ(reg.id(&colours), 6);

  std::string xml = reg.xml();
  EXPECT_EQ(between(xml, "<fonts", "</fonts>"),
            "<fonts count=\"3\" x14ac:knownFonts=\"1\"><font><color theme=\"1\"/><family val=\"2\"/>"
            "<scheme val=\"minor\"/><sz val=\"11\"/><name val=\"Calibri\"/></font>"
            "<font><b/><sz val=\"14\"/></font><font></font></fonts>");
  EXPECT_EQ(between(xml, "<fills", "</fills>"),
            "<fills count=\"4\"><fill><patternFill patternType=\"none\"/></fill>"
            "<fill><patternFill patternType=\"gray125\"/></fill>"
            "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFEFF2F7\"/></patternFill></fill>"
            "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"A&lt;B\"/></patternFill></fill></fills>");
  EXPECT_EQ(between(xml, "<borders", "</borders>"),
            "<borders count=\"2\"><border><left/><right/><top/><bottom/><diagonal/></border>"
            "<border><left/><right/><top/><bottom style=\"thin\"><color rgb=\"FF&amp;&apos;\"/>"
            "</bottom><diagonal/></border></borders>");
  EXPECT_EQ(between(xml, "<cellXfs", "</cellXfs>"),
            "<cellXfs count=\"7\">"
            "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
            "<xf numFmtId=\"49\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
            "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\"/>"
            "<xf numFmtId=\"0\" fontId=\"2\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"
            "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyAlignment=\"1\">"
            "<alignment horizontal=\"middle\" vertical=\"center\"/></xf>"
            "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyAlignment=\"1\">"
            "<alignment wrapText=\"1\"/></xf>"
            "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"3\" borderId=\"1\" xfId=\"0\" applyFill=\"1\" "
            "applyBorder=\"1\"/></cellXfs>");
}

TEST(XlsxStyles, FontSnippets) {
  EXPECT_EQ(catalog::fontXML({}), "<font></font>");
  EXPECT_EQ(catalog::fontXML({true, true, 10.5, "FF112233"}),
            "<font><b/><i/><color rgb=\"FF112233\"/><sz val=\"10.5\"/></font>");
}

TEST(XlsxStyles, EmptyRegistryPart) {
  xlStyles reg;
  std::string xml = reg.xml();
  EXPECT_EQ(xml.substr(0, 57), "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<");
  EXPECT_NE(xml.find("<fonts count=\"1\""), std::string::npos);
  EXPECT_NE(xml.find("<fills count=\"2\">"), std::string::npos);
  EXPECT_NE(xml.find("<borders count=\"1\">"), std::string::npos);
  EXPECT_NE(xml.find("<cellXfs count=\"1\">"), std::string::npos);
  EXPECT_NE(xml.find("<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
                     "</cellStyleXfs>"),
            std::string::npos);
  EXPECT_EQ(xml.find("numFmts"), std::string::npos);
  EXPECT_NE(xml.find("{9260A510-F301-46a8-8635-F512D64BE5F5}"), std::string::npos);
}

TEST(XlsxStyles, BoldAndFillGiveIndexOne) {
  xlStyles reg;
  xlStyle s;
  s.Font = std::make_shared<xlFont>(xlFont{true, false, 0, ""});
  s.Fill = "FFEFF2F7";
  EXPECT_EQ(reg.id(&s), 1);
  std::string xml = reg.xml();
  EXPECT_NE(xml.find("<fonts count=\"2\""), std::string::npos);
  EXPECT_NE(xml.find("<fills count=\"3\">"), std::string::npos);
  EXPECT_NE(xml.find("<borders count=\"1\">"), std::string::npos);
  EXPECT_NE(xml.find("<cellXfs count=\"2\">"), std::string::npos);
}

TEST(XlsxStyles, UnsupportedNumberFormatStops) {
  xlStyles reg;
  xlStyle s;
  s.NumFmt = "0.00";
  try {
    reg.id(&s);
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "xlsx: формат 0.00 не поддержан");
  }
}

TEST(XlsxStyles, Escaping) {
  EXPECT_EQ(catalog::xmlEnc("a\"b&c'd<e>f"), "a&quot;b&amp;c&apos;d&lt;e&gt;f");
  EXPECT_EQ(catalog::xmlEnc(std::string("\t\n\r\x01\x1f\x7f\0x", 9)), "\t\n\rx");
  EXPECT_EQ(catalog::xmlEnc("я\xFF\xC3"), "я\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(catalog::xmlEnc("\xEF\xBF\xBE|\xEF\xBF\xBF|😀"), "||😀");
}

TEST(XlsxStyles, NumberTexts) {
  using catalog::xlsxnum::jsNumStr;
  using catalog::xlsxnum::jsNumToString;
  struct Case {
    double x;
    const char* js;   // nullptr: declined
    const char* str;  // jsNumStr
  } cases[] = {
      {0.0, "0", "0"},
      {-0.0, "0", "0"},
      {1e-6, "0.000001", "0.000001"},
      {1e-7, nullptr, "1e-07"},
      {1.5e-7, nullptr, "1.5e-07"},
      {1e20, "100000000000000000000", "100000000000000000000"},
      {1e21, nullptr, "1e+21"},
      {-1.5, "-1.5", "-1.5"},
      {0.1, "0.1", "0.1"},
      {123.456, "123.456", "123.456"},
      {1.7976931348623157e308, nullptr, "1.7976931348623157e+308"},
      {5e-324, nullptr, "5e-324"},
  };
  for (const auto& c : cases) {
    auto js = jsNumToString(c.x);
    EXPECT_EQ(js.has_value(), c.js != nullptr) << c.x;
    if (js && c.js) {
      EXPECT_EQ(*js, c.js);
    }
    EXPECT_EQ(jsNumStr(c.x), c.str);
  }
  EXPECT_EQ(*jsNumToString(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(*jsNumToString(-std::numeric_limits<double>::infinity()), "-Infinity");
  EXPECT_EQ(*jsNumToString(std::nan("")), "NaN");
}

}  // namespace

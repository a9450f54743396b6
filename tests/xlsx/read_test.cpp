// The reader on hand-made workbooks: package access, shared strings, styles,
// the sheet walk and cell values.
#include <gtest/gtest.h>

#include <cmath>

#include "catalog/core/errors.h"
#include "catalog/core/xlsxread.h"
#include "xlsx/books.h"

using catalog::readXlsx;
using catalog::xcell;
using catalog::xsheet;

namespace {

std::string cellsOf(const xsheet& s) {
  std::string out;
  for (const auto& [r, row] : s.rows)
    for (const auto& [c, cell] : row) {
      out += std::to_string(r) + ":" + std::to_string(c) + "=" + cell.kind + "[" + cell.text() + "] ";
    }
  return out;
}

TEST(XlsxRead, FirstListedSheetWhateverItsPart) {
  // The first listed sheet lives in the third worksheet part; the second
  // listed sheet's part is not even well-formed, so reading it would fail.
  std::string b = zipkit::make({
      {"xl/workbook.xml", books::workbook({"rId7", "rId8"})},
      {"xl/_rels/workbook.xml.rels",
       books::rels({{"rId8", "worksheets/sheet1.xml"}, {"rId7", "/xl/worksheets/sheet3.xml"}})},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row>"},
      {"xl/worksheets/sheet2.xml", books::sheet("<row r=\"1\"><c r=\"A1\"><v>2</v></c></row>")},
      {"xl/worksheets/sheet3.xml", books::sheet("<row r=\"1\"><c r=\"A1\"><v>3</v></c></row>")},
  });
  xsheet s = readXlsx(b);
  EXPECT_EQ(s.rowCount, 1);
  EXPECT_EQ(s.cell(1, 1).kind, 'n');
  EXPECT_EQ(s.cell(1, 1).num, 3);
}

TEST(XlsxRead, EntryNamesAndTargets) {
  struct Case {
    std::string entry, target;
  } cases[] = {
      {"xl\\worksheets\\sheet2.xml", "worksheets/sheet2.xml"},
      {"/xl/worksheets/sheet2.xml", "/xl/worksheets/sheet2.xml"},
      {"xl/worksheets/sheet2.xml", "xl/worksheets/sheet2.xml"},
  };
  for (const auto& c : cases) {
    std::string b = zipkit::make({
        {"xl\\workbook.xml", books::workbook({"rId1"})},
        {"xl/_rels/workbook.xml.rels", books::rels({{"rId1", c.target}})},
        {c.entry, books::sheet("<row><c><v>5</v></c></row>")},
    });
    EXPECT_EQ(readXlsx(b).cell(1, 1).num, 5) << c.entry << " " << c.target;
  }
}

TEST(XlsxRead, FirstOfTwoEqualEntriesWinsAndLastRelationship) {
  std::string b = zipkit::make({
      {"xl/workbook.xml", books::workbook({"rId1"})},
      {"xl/_rels/workbook.xml.rels",
       books::rels({{"rId1", "worksheets/a.xml"}, {"rId1", "worksheets/sheet1.xml"}})},
      {"xl/worksheets/sheet1.xml", books::sheet("<row><c><v>1</v></c></row>")},
      {"xl\\worksheets\\sheet1.xml", books::sheet("<row><c><v>2</v></c></row>")},
  });
  EXPECT_EQ(readXlsx(b).cell(1, 1).num, 1);
}

TEST(XlsxRead, MissingOptionalParts) {
  xsheet s = readXlsx(books::book(
      "<row><c t=\"s\"><v>0</v></c><c s=\"1\"><v>45356</v></c></row>"));
  EXPECT_EQ(s.cell(1, 1).kind, 0);  // no shared strings: no cell
  EXPECT_EQ(s.cell(1, 2).kind, 'n');
  EXPECT_EQ(s.cell(1, 2).fmt, "");
}

TEST(XlsxRead, SharedStrings) {
  std::string items =
      "<si><r><t>ab</t></r><r><rPr><b/></rPr><t>c</t></r><rPh sb=\"0\" eb=\"1\"><t>PH</t></rPh></si>"
      "<si><t>x_x000D_y_xD83D_z</t></si>"
      "<si><t>_x005F_x000D_ and _x000d_</t></si>"
      "<si><t>&amp;lt;b&amp;gt;</t></si>"
      "<si><t/></si>"
      "<si><t>a</t><t>b</t></si>";
  std::string data = "<row>";
  for (int i = 0; i < 7; ++i) data += "<c t=\"s\"><v>" + std::to_string(i) + "</v></c>";
  data += "<c t=\"s\"><v>-1</v></c><c t=\"s\"><v> 1</v></c></row>";
  xsheet s = readXlsx(books::book(data, books::sst(items)));
  EXPECT_EQ(s.cell(1, 1).str, "abc");
  EXPECT_EQ(s.cell(1, 2).str, "x\ry\xEF\xBF\xBDz");
  EXPECT_EQ(s.cell(1, 3).str, "_x000D_ and _x000d_");
  EXPECT_EQ(s.cell(1, 4).str, "&lt;b&gt;");  // no second entity pass for shared strings
  EXPECT_EQ(s.cell(1, 5).kind, 's');         // an empty shared text is still a text
  EXPECT_EQ(s.cell(1, 5).str, "");
  EXPECT_EQ(s.cell(1, 6).str, "ab");
  EXPECT_EQ(s.cell(1, 7).kind, 0);  // index out of range
  EXPECT_EQ(s.cell(1, 8).kind, 0);
  EXPECT_EQ(s.cell(1, 9).kind, 0);
}

TEST(XlsxRead, TextCellTypes) {
  xsheet s = readXlsx(books::book(
      "<row>"
      "<c t=\"inlineStr\"><is><r><t>&amp;lt;b&amp;gt; </t></r><r><t>x</t></r><rPh><t>p</t></rPh></is></c>"
      "<c t=\"str\"><f>A1</f><v>&amp;amp;&amp;nbsp;&amp;x</v></c>"
      "<c t=\"d\"><v>2024-03-05T10:00:00</v></c>"
      "<c t=\"d\"><v>2024</v></c>"
      "<c><v>abc &amp;lt;</v></c>"
      "<c t=\"b\"><v>false</v></c><c t=\"b\"><v>0</v></c>"
      "<c t=\"e\"><v>#DIV/0!</v></c>"
      "<c t=\"str\"><v></v></c>"
      "<c t=\"inlineStr\"><is><t>_x0041_</t></is></c>"
      "</row>"));
  EXPECT_EQ(s.cell(1, 1).str, "<b> xp");  // inline runs, phonetic ones included
  EXPECT_EQ(s.cell(1, 2).str, "&&nbsp;&x");
  EXPECT_TRUE(s.cell(1, 2).formula);
  EXPECT_EQ(s.cell(1, 3).str, "2024-03-05");
  EXPECT_EQ(s.cell(1, 4).str, "2024");
  EXPECT_EQ(s.cell(1, 5).str, "abc &lt;");  // unparsed value text: unchanged
  EXPECT_EQ(s.cell(1, 6).kind, 'b');
  EXPECT_TRUE(s.cell(1, 6).b);
  EXPECT_FALSE(s.cell(1, 7).b);
  EXPECT_EQ(s.cell(1, 8).kind, 0);
  EXPECT_EQ(s.cell(1, 9).kind, 0);
  EXPECT_EQ(s.cell(1, 10).str, "_x0041_");  // escapes are decoded in shared strings only
}

TEST(XlsxRead, DatesUnderDateFormats) {
  std::string st = books::styles({"14", "164", "0"}, {{"164", "dd.mm.yyyy"}});
  struct Case {
    std::string v;
    int style;
    std::string text;
  } cases[] = {
      {"45356", 1, "2024-03-05"},
      {"45356.5", 1, "2024-03-05 12:00"},
      {"45356.0003", 1, "2024-03-05"},  // 26 seconds: under a minute
      {"0.5", 1, "1899-12-30 12:00"},
      {"45356.99999999", 1, "2024-03-05"},  // rounds up to a whole day: the date alone
      {"45356.000729", 1, "2024-03-05 00:01"},
      {"1", 1, "1899-12-31"},
      {"59", 1, "1900-02-27"},
      {"60", 1, "1900-02-28"},
      {"61", 1, "1900-03-01"},
      {"-1", 1, "1899-12-29"},
      {"2958465", 1, "9999-12-31"},
      {"45356", 0, "45356"},  // style 0 is never looked up, whatever xf 0 says
      {"45356", 2, "45356"},
  };
  std::string data;
  int r = 1;
  for (const auto& c : cases)
    data += "<row><c s=\"" + std::to_string(c.style) + "\"><v>" + c.v + "</v></c></row>", ++r;
  xsheet s = readXlsx(books::book(data, {}, st));
  r = 1;
  for (const auto& c : cases) {
    const xcell& x = s.cell(r++, 1);
    EXPECT_EQ(x.text(), c.text) << c.v << " style " << c.style;
    EXPECT_EQ(x.kind, c.style == 1 ? 's' : 'n') << c.v;
  }
  EXPECT_EQ(s.cell(1, 1).fmt, "dd.mm.yyyy");
}

TEST(XlsxRead, DateFormatTest) {
  struct Case {
    const char* code;
    bool date;
  } cases[] = {
      {"", false},
      {"General", false},
      {"dd.mm.yyyy", true},
      {"[$-419]dd.mm.yyyy", true},
      {"[h]:mm", true},
      {"0.00", false},
      {"[Red]0.00", false},
      {"0\" шт\"", false},
      {"0\\m", true},
      {"DD.MM.YYYY", true},
      {"[Red", true},  // no closing bracket: nothing is removed
      {"0\"d", true},
      {"m/d/yy \"h\":mm", true},
      {"#,##0 ;[Red](#,##0)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::isDateFmt(c.code), c.date) << c.code;
}

TEST(XlsxRead, BuiltinAndCustomFormats) {
  // xf 1: builtin 14; 2: custom 164; 3: custom 165 defined empty → builtin
  // has none → empty; 4: custom id that replaces builtin 49; 5: empty id;
  // 6: id 5 (no builtin entry); 7: a later duplicate custom id wins.
  std::string st = books::styles({"0", "14", "164", "165", "49", "", "5", "166"},
                                 {{"164", "00000"}, {"165", ""}, {"49", "0.0"}, {"166", "a"}, {"166", "000"}});
  std::string data = "<row>";
  for (int i = 1; i <= 7; ++i) data += "<c s=\"" + std::to_string(i) + "\"><v>12</v></c>";
  data += "</row>";
  xsheet s = readXlsx(books::book(data, {}, st));
  EXPECT_EQ(s.cell(1, 1).fmt, "mm-dd-yy");
  EXPECT_EQ(s.cell(1, 1).text(), "1900-01-11");
  EXPECT_EQ(s.cell(1, 2).fmt, "00000");
  EXPECT_EQ(s.cell(1, 2).text(), "00012");
  EXPECT_EQ(s.cell(1, 3).fmt, "");
  EXPECT_EQ(s.cell(1, 4).fmt, "0.0");
  EXPECT_EQ(s.cell(1, 5).fmt, "");
  EXPECT_EQ(s.cell(1, 6).fmt, "");
  EXPECT_EQ(s.cell(1, 7).fmt, "000");
}

TEST(XlsxRead, NumberTexts) {
  struct Case {
    std::string v;
    char kind;
    std::string text;
  } cases[] = {
      {"1e5", 'n', "100000"},
      {" 1", 's', "1"},
      {"0x1A", 's', "0x1A"},
      {"Infinity", 's', "Infinity"},
      {"1e400", 's', "1e400"},
      {"1e-400", 'n', "0"},
      {"1.5e-7", 'n', "0.00000015"},
      {"-0", 'n', "0"},
      {"+.5", 'n', "0.5"},
      {"5.", 'n', "5"},
      {"1e21", 'n', "1000000000000000000000"},
      {"123456789012345678901234", 'n', "123456789012345690000000"},
      {"0.1", 'n', "0.1"},
      {"-1.25E+2", 'n', "-125"},
      {"1,5", 's', "1,5"},
      {"١", 's', "١"},
  };
  std::string data;
  for (const auto& c : cases) data += "<row><c><v>" + c.v + "</v></c></row>";
  xsheet s = readXlsx(books::book(data));
  int r = 1;
  for (const auto& c : cases) {
    const xcell& x = s.cell(r++, 1);
    EXPECT_EQ(x.kind, c.kind) << c.v;
    EXPECT_EQ(x.text(), c.text) << c.v;
  }
}

TEST(XlsxRead, ZeroPaddedCodes) {
  std::string st = books::styles({"0", "164", "165"}, {{"164", "000"}, {"165", "0000"}});
  xsheet s = readXlsx(books::book(
      "<row><c s=\"1\"><f>2+2</f><v>4</v></c><c s=\"1\"><v>4</v></c><c s=\"2\"><v>-12</v></c>"
      "<c s=\"1\"><v>1.5</v></c><c s=\"1\"><v>12345</v></c><c s=\"2\"><v>-1.5</v></c>"
      "<c s=\"1\" t=\"str\"><v>4</v></c></row>",
      {}, st));
  EXPECT_EQ(s.cell(1, 1).text(), "4");  // a formula keeps its plain text
  EXPECT_TRUE(s.cell(1, 1).formula);
  EXPECT_EQ(s.cell(1, 2).text(), "004");
  EXPECT_EQ(s.cell(1, 3).text(), "-0012");  // zeros after the sign
  EXPECT_EQ(s.cell(1, 4).text(), "1.5");
  EXPECT_EQ(s.cell(1, 5).text(), "12345");
  EXPECT_EQ(s.cell(1, 6).text(), "-01.5");
  EXPECT_EQ(s.cell(1, 7).text(), "4");  // texts are never padded
}

TEST(XlsxRead, RowAndColumnNumbers) {
  xsheet s = readXlsx(books::book(
      "<row r=\"5\"><c r=\"B5\"><v>1</v></c></row>"
      "<row><c><v>2</v></c><c r=\"$D$6\"><v>3</v></c><c r=\"e6\"><v>4</v></c></row>"
      "<row r=\"0\"><c r=\"Z7\"><v>5</v></c><c r=\"AA1\"><v>6</v></c></row>"
      "<row r=\"x\"><c r=\"AB99\"><v>7</v></c><c r=\"ABCD8\"><v>8</v></c></row>"
      "<row r=\"3\"><c r=\"AB7\"><v>9</v></c></row>"
      "<row r=\"12\"/>"));
  EXPECT_EQ(cellsOf(s),
            "3:28=n[9] 5:2=n[1] 6:1=n[2] 6:2=n[3] 6:3=n[4] 7:26=n[5] 7:27=n[6] 8:28=n[7] 8:29=n[8] ");
  EXPECT_EQ(s.rowCount, 12);  // an empty row still counts
  EXPECT_EQ(s.rows.count(12), 0u);
}

TEST(XlsxRead, LaterCellsReplaceAndRemove) {
  xsheet s = readXlsx(books::book(
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c><c r=\"A1\"><v>3</v></c>"
      "<c r=\"B1\"><v></v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>4</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"/></row>"
      "<row r=\"1\"><c r=\"C1\"><v>5</v></c></row>"));
  EXPECT_EQ(cellsOf(s), "1:1=n[3] 1:3=n[5] ");
  EXPECT_EQ(s.rows.count(2), 0u);  // its only cell was removed
}

TEST(XlsxRead, OutsideSheetDataAndFormulaFlags) {
  xsheet s = readXlsx(books::book(
      "<row><c><f t=\"shared\" si=\"0\"/><v>1</v></c><c><f/><v>2</v></c><c><f>A1</f><v>3</v></c>"
      "<c><v>4</v><v>5</v></c></row>"));
  EXPECT_TRUE(s.cell(1, 1).formula);
  EXPECT_FALSE(s.cell(1, 2).formula);
  EXPECT_TRUE(s.cell(1, 3).formula);
  EXPECT_EQ(s.cell(1, 4).num, 45);  // several v elements concatenate
  std::string b = zipkit::make({
      {"xl/workbook.xml", books::workbook({"rId1"})},
      {"xl/_rels/workbook.xml.rels", books::rels({{"rId1", "worksheets/sheet1.xml"}})},
      {"xl/worksheets/sheet1.xml",
       "<worksheet><row r=\"9\"><c><v>1</v></c></row><sheetData></sheetData></worksheet>"},
  });
  xsheet t = readXlsx(b);
  EXPECT_EQ(t.rowCount, 0);
  EXPECT_TRUE(t.rows.empty());
}

TEST(XlsxRead, CellTexts) {
  xcell b{};
  b.kind = 'b';
  b.b = true;
  EXPECT_EQ(b.text(), "true");
  xcell n{};
  n.kind = 'n';
  n.num = 1e21;
  EXPECT_EQ(n.text(), "1000000000000000000000");
  n.num = 1e-6;
  EXPECT_EQ(n.text(), "0.000001");
  xcell s{};
  s.kind = 's';
  s.str = "\xC2\xA0 x y\t\xE3\x80\x80";
  EXPECT_EQ(s.text(), "x y");
  EXPECT_EQ(xcell{}.text(), "");
}

TEST(XlsxRead, Decoders) {
  EXPECT_EQ(catalog::decodeXEscapes("_x0000_|_x0041__x0042_|_x005F_x0041_"),
            std::string("\0|AB|_x0041_", 12));
  EXPECT_EQ(catalog::xmlDecodeJS("&amp;lt; &x&quot; &apos;&gt;&AMP;&;"), "&lt; &x\" '>&AMP;&;");
  // Serial dates with no calendar date in 64 bits give the number's text.
  struct Serial {
    double x;
    std::string text;
  } serials[] = {
      {9007199254740991.0, "24660873954797-01-07"},  // the last one that has
      {9007199254740992.0, "9007199254740992"},
      {-1e300, "-1" + std::string(300, '0')},
      {std::nan(""), "NaN"},
      {-HUGE_VAL, "-Infinity"},
  };
  for (const auto& c : serials) EXPECT_EQ(catalog::excelSerialDate(c.x), c.text) << c.x;
}

}  // namespace

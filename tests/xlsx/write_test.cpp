// The writer: building operations, the sheet part, the package.
#include <gtest/gtest.h>

#include <stdexcept>

#include "catalog/core/xlsxwrite.h"
#include "xlsx/dump.h"
#include "xlsx/zipkit.h"

using catalog::xlBook;
using catalog::xlFont;
using catalog::xlSheet;
using catalog::xlValidation;

namespace {

std::string part(const std::string& file, const std::string& name) { return zipkit::read(file, name); }

// The sheetData content of a sheet part.
std::string sheetData(const std::string& file, int i = 1) {
  std::string s = part(file, "xl/worksheets/sheet" + std::to_string(i) + ".xml");
  size_t a = s.find("<sheetData>");
  size_t b = s.find("</sheetData>");
  if (a == std::string::npos) return s.find("<sheetData/>") != std::string::npos ? "" : "<none>";
  return s.substr(a + 11, b - a - 11);
}

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

TEST(XlsxWrite, PackagePartsOrderAndTimes) {
  xlBook book;
  book.addSheet("Товары").addRow({"код", 1});
  book.addSheet("Итоги").addRow({2});
  std::string file = written(book);
  std::vector<std::string> names;
  for (const auto& e : zipkit::list(file)) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, 8) << e.name;
    EXPECT_EQ(e.time, 0) << e.name;
    EXPECT_EQ(e.date, 0) << e.name;
    EXPECT_EQ(e.localTime, 0) << e.name;
    EXPECT_EQ(e.localDate, 0) << e.name;
    std::string body = zipkit::read(file, e.name);  // checksums verified
    EXPECT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<", 0), 0u) << e.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "[Content_Types].xml", "_rels/.rels", "xl/_rels/workbook.xml.rels",
                       "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml", "xl/sharedStrings.xml",
                       "xl/theme/theme1.xml", "xl/styles.xml", "docProps/app.xml", "docProps/core.xml",
                       "xl/workbook.xml"}));
  EXPECT_TRUE(has(part(file, "xl/_rels/workbook.xml.rels"),
                  "Id=\"rId4\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                  "worksheet\" Target=\"worksheets/sheet1.xml\""));
  EXPECT_TRUE(has(part(file, "xl/workbook.xml"),
                  "<sheets><sheet sheetId=\"1\" name=\"Товары\" state=\"visible\" r:id=\"rId4\"/>"
                  "<sheet sheetId=\"2\" name=\"Итоги\" state=\"visible\" r:id=\"rId5\"/></sheets>"));
  std::string app = part(file, "docProps/app.xml");
  EXPECT_TRUE(has(app, "<vt:i4>2</vt:i4>"));
  EXPECT_TRUE(has(app, "<vt:vector size=\"2\" baseType=\"lpstr\"><vt:lpstr>Товары</vt:lpstr><vt:lpstr>Итоги</vt:lpstr>"));
  std::string core = part(file, "docProps/core.xml");
  EXPECT_TRUE(has(core, "<dcterms:created xsi:type=\"dcterms:W3CDTF\">20"));
  EXPECT_TRUE(has(core, "Z</dcterms:modified>"));
}

TEST(XlsxWrite, BookWithoutTexts) {
  xlBook book;
  book.addSheet("S").addRow({1.5, true});
  std::string file = written(book);
  for (const auto& e : zipkit::list(file)) EXPECT_NE(e.name, "xl/sharedStrings.xml");
  EXPECT_FALSE(has(part(file, "[Content_Types].xml"), "sharedStrings"));
  std::string rels = part(file, "xl/_rels/workbook.xml.rels");
  EXPECT_FALSE(has(rels, "sharedStrings"));
  EXPECT_TRUE(has(rels, "Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\""));
  EXPECT_EQ(sheetData(file),
            "<row r=\"1\" spans=\"1:2\" x14ac:dyDescent=\"0.25\"><c r=\"A1\"><v>1.5</v></c>"
            "<c r=\"B1\" t=\"b\"><v>1</v></c></row>");
}

TEST(XlsxWrite, WholeSheetPart) {
  xlBook book;
  xlSheet& s = book.addSheet("A&B");
  s.frozenY = 1;
  s.autoFilter = "A1:C1";
  s.column(1).width = 18;
  auto& head = s.addRow({"Код", "Название", "Цена"});
  head.setFont(xlFont{true, false, 0, ""});
  s.addRow({"001", "Хлеб ", 95});
  std::string file = written(book);
  std::string sheet = part(file, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(sheet,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
            "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
            "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" mc:Ignorable=\"x14ac\" "
            "xmlns:x14ac=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac\">"
            "<dimension ref=\"A1:C2\"/>"
            "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
            "activePane=\"bottomLeft\" state=\"frozen\"/><selection pane=\"bottomLeft\"/></sheetView></sheetViews>"
            "<sheetFormatPr defaultRowHeight=\"15\" outlineLevelRow=\"0\" outlineLevelCol=\"0\" x14ac:dyDescent=\"55\"/>"
            "<cols><col min=\"1\" max=\"1\" width=\"18\" customWidth=\"1\"/></cols>"
            "<sheetData>"
            "<row r=\"1\" spans=\"1:3\" s=\"1\" customFormat=\"1\" x14ac:dyDescent=\"0.25\">"
            "<c r=\"A1\" s=\"1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"1\" t=\"s\"><v>1</v></c>"
            "<c r=\"C1\" s=\"1\" t=\"s\"><v>2</v></c></row>"
            "<row r=\"2\" spans=\"1:3\" x14ac:dyDescent=\"0.25\"><c r=\"A2\" t=\"s\"><v>3</v></c>"
            "<c r=\"B2\" t=\"s\"><v>4</v></c><c r=\"C2\"><v>95</v></c></row>"
            "</sheetData>"
            "<autoFilter ref=\"A1:C1\"/>"
            "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>"
            "<pageSetup orientation=\"portrait\" horizontalDpi=\"4294967295\" verticalDpi=\"4294967295\" "
            "scale=\"100\" fitToWidth=\"1\" fitToHeight=\"1\"/></worksheet>");
  EXPECT_EQ(part(file, "xl/sharedStrings.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"5\" uniqueCount=\"5\">"
            "<si><t>Код</t></si><si><t>Название</t></si><si><t>Цена</t></si><si><t>001</t></si>"
            "<si><t xml:space=\"preserve\">Хлеб </t></si></sst>");
  EXPECT_TRUE(has(part(file, "xl/workbook.xml"), "name=\"A&amp;B\""));
  EXPECT_TRUE(has(part(file, "docProps/app.xml"), "<vt:lpstr>A&amp;B</vt:lpstr>"));
}

TEST(XlsxWrite, RowsAndGaps) {
  xlBook book;
  xlSheet& s = book.addSheet("S");
  s.addRow({1});
  s.addRow();  // holds row 2, not written
  s.addRow({3});
  s.merge(5, 1, 7, 1);
  EXPECT_EQ(s.last, 7);
  EXPECT_EQ(s.addRow({8}).num, 8);
  s.row(10).height = 20;
  std::string d = sheetData(written(book));
  EXPECT_EQ(d,
            "<row r=\"1\" spans=\"1:1\" x14ac:dyDescent=\"0.25\"><c r=\"A1\"><v>1</v></c></row>"
            "<row r=\"3\" spans=\"1:1\" x14ac:dyDescent=\"0.25\"><c r=\"A3\"><v>3</v></c></row>"
            "<row r=\"5\" spans=\"1:1\" x14ac:dyDescent=\"0.25\"/>"
            "<row r=\"6\" spans=\"1:1\" x14ac:dyDescent=\"0.25\"><c r=\"A6\"/></row>"
            "<row r=\"7\" spans=\"1:1\" x14ac:dyDescent=\"0.25\"><c r=\"A7\"/></row>"
            "<row r=\"8\" spans=\"1:1\" x14ac:dyDescent=\"0.25\"><c r=\"A8\"><v>8</v></c></row>"
            "<row r=\"10\" ht=\"20\" customHeight=\"1\" x14ac:dyDescent=\"0.25\"/>");
  EXPECT_EQ(s.rowNums(), (std::vector<int64_t>{1, 2, 3, 5, 6, 7, 8, 10}));
}

TEST(XlsxWrite, EmptyAndStyledCells) {
  xlBook book;
  xlSheet& s = book.addSheet("S");
  auto& r = s.addRow({nullptr, nullptr});
  r.cell(2).style().Fill = "FFEEEEEE";
  r.cell(4);  // no value, no style: nothing, yet it counts in the spans
  std::string file = written(book);
  EXPECT_EQ(sheetData(file),
            "<row r=\"1\" spans=\"1:4\" x14ac:dyDescent=\"0.25\"><c r=\"B1\" s=\"1\"/></row>");
  EXPECT_FALSE(has(part(file, "xl/worksheets/sheet1.xml"), "<dimension"));
}

TEST(XlsxWrite, Columns) {
  xlBook book;
  xlSheet& s = book.addSheet("S");
  s.column(1).width = 9;            // left out
  s.column(2).style.HAlign = "center";  // width 0 with a style: listed as 9
  for (int c = 3; c <= 5; ++c) s.column(c).width = 18;  // one run
  s.column(6).width = 18;
  s.column(6).style.Wrap = true;  // a new run: other style
  s.column(8).width = 18;         // after the plain column 7: a new run
  std::string sheet = part(written(book), "xl/worksheets/sheet1.xml");
  EXPECT_TRUE(has(sheet,
                  "<cols><col min=\"2\" max=\"2\" width=\"9\" style=\"1\" customWidth=\"1\"/>"
                  "<col min=\"3\" max=\"5\" width=\"18\" customWidth=\"1\"/>"
                  "<col min=\"6\" max=\"6\" width=\"18\" style=\"2\" customWidth=\"1\"/>"
                  "<col min=\"8\" max=\"8\" width=\"18\" customWidth=\"1\"/></cols>"))
      << sheet;
  EXPECT_EQ(s.maxCol, 8);
}

TEST(XlsxWrite, RowAndColumnStylesReachNewCells) {
  xlBook book;
  xlSheet& s = book.addSheet("S");
  s.column(1).style.Fill = "FF000001";
  s.column(1).style.HAlign = "left";
  s.column(2).style.NumFmt = "@";
  auto& r = s.addRow();
  r.style.VAlign = "top";
  r.style.BorderBot = "FF000002";
  auto& a = r.cell(1);
  EXPECT_EQ(a.style().Fill, "FF000001");
  EXPECT_EQ(a.style().BorderBot, "FF000002");
  EXPECT_EQ(a.style().VAlign, "top");
  EXPECT_EQ(a.style().HAlign, "");  // the alignment group comes whole from the row
  EXPECT_EQ(r.cell(2).style().NumFmt, "@");
  r.style.NumFmt = "General";
  EXPECT_EQ(r.cell(3).style().NumFmt, "General");
}

TEST(XlsxWrite, SetFontAndSetNumFmt) {
  xlBook book;
  xlSheet& s = book.addSheet("S");
  auto& r1 = s.addRow({"a", nullptr});
  r1.setFont(xlFont{true, false, 12, ""});
  EXPECT_TRUE(r1.cell(1).style().Font);
  EXPECT_FALSE(r1.cell(2).style().Font);  // no value: left alone
  EXPECT_EQ(r1.cell(3).style().Font, r1.style.Font);  // later cells: from the row, same record
  auto& r2 = s.addRow({nullptr});
  s.setNumFmt(3, "@");
  EXPECT_EQ(s.column(3).style.NumFmt, "@");
  EXPECT_EQ(r1.cell(3).style().NumFmt, "@");
  EXPECT_EQ(r2.cells.count(3), 0u);  // a row without values is passed over
  EXPECT_EQ(s.addRow({1, 2, 3}).cell(3).style().NumFmt, "@");
}

TEST(XlsxWrite, Merges) {
  xlBook book;
  xlSheet& s = book.addSheet("S");
  s.addRow({"Итого"});
  s.merge(1, 1, 1, 3);
  s.addRow({"x"});
  s.merge(2, 1, 2, 2);
  s.row(2).cell(1).style().Fill = "FF00FF00";  // the range shares the master's record
  std::string file = written(book);
  EXPECT_EQ(sheetData(file),
            "<row r=\"1\" spans=\"1:3\" x14ac:dyDescent=\"0.25\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
            "<c r=\"B1\"/><c r=\"C1\"/></row>"
            "<row r=\"2\" spans=\"1:2\" x14ac:dyDescent=\"0.25\"><c r=\"A2\" s=\"1\" t=\"s\"><v>1</v></c>"
            "<c r=\"B2\" s=\"1\"/></row>");
  std::string sheet = part(file, "xl/worksheets/sheet1.xml");
  EXPECT_TRUE(has(sheet, "<dimension ref=\"A1:C2\"/>"));
  EXPECT_TRUE(has(sheet, "<mergeCells count=\"2\"><mergeCell ref=\"A1:C1\"/><mergeCell ref=\"A2:B2\"/></mergeCells>"));
}

TEST(XlsxWrite, Validations) {
  xlValidation list{"list", true, "\"да,нет\""};
  xlValidation other{"list", false, "\"a,b\""};
  struct Case {
    std::vector<std::pair<int, int>> cells;  // column, row
    std::vector<xlValidation> dvs;
    std::string want;
  } cases[] = {
      {{}, {}, ""},
      {{{3, 2}}, {list}, "<dataValidations count=\"1\"><dataValidation type=\"list\" allowBlank=\"1\" "
                         "sqref=\"C2\"><formula1>&quot;да,нет&quot;</formula1></dataValidation></dataValidations>"},
  };
  for (const auto& c : cases) {
    xlBook book;
    xlSheet& s = book.addSheet("S");
    for (size_t i = 0; i < c.cells.size(); ++i) s.row(c.cells[i].second).cell(c.cells[i].first).dv =
          std::make_shared<xlValidation>(c.dvs[i]);
    std::string sheet = part(written(book), "xl/worksheets/sheet1.xml");
    if (c.want.empty())
      EXPECT_FALSE(has(sheet, "dataValidations"));
    else
      EXPECT_TRUE(has(sheet, c.want)) << sheet;
  }
  auto ranges = [&](bool sameOnD) {
    xlBook book;
    xlSheet& s = book.addSheet("S");
    auto l = std::make_shared<xlValidation>(list);
    for (int r = 2; r <= 500; ++r) {
      s.row(r).cell(3).dv = l;
      s.row(r).cell(4).dv = std::make_shared<xlValidation>(sameOnD ? list : other);  // equal by value
    }
    std::string sheet = part(written(book), "xl/worksheets/sheet1.xml");
    std::string out;
    for (size_t at = sheet.find("sqref=\""); at != std::string::npos; at = sheet.find("sqref=\"", at + 1))
      out += sheet.substr(at + 7, sheet.find('"', at + 7) - at - 7) + " ";
    return out;
  };
  EXPECT_EQ(ranges(true), "C2:D500 ");
  EXPECT_EQ(ranges(false), "C2:C500 D2:D500 ");
}

TEST(XlsxWrite, ValuesAndSharedStrings) {
  xlBook book;
  xlSheet& s = book.addSheet("S");
  s.addRow({1e21, 0.1, false, "same", "same", "same", "", "a b", "a\nb", " lead", "trail\t", -0.0, 1.5e-7,
            int64_t(9007199254740993)});
  std::string file = written(book);
  std::string d = sheetData(file);
  EXPECT_TRUE(has(d, "<c r=\"A1\"><v>1e+21</v></c><c r=\"B1\"><v>0.1</v></c><c r=\"C1\" t=\"b\"><v>0</v></c>"));
  EXPECT_TRUE(has(d, "<c r=\"L1\"><v>0</v></c><c r=\"M1\"><v>1.5e-07</v></c><c r=\"N1\"><v>9007199254740992</v></c>"));
  std::string sst = part(file, "xl/sharedStrings.xml");
  EXPECT_TRUE(has(sst, "count=\"8\" uniqueCount=\"6\""));
  EXPECT_TRUE(has(sst, "<si><t>same</t></si><si><t></t></si><si><t>a b</t></si>"
                       "<si><t xml:space=\"preserve\">a\nb</t></si><si><t xml:space=\"preserve\"> lead</t></si>"
                       "<si><t xml:space=\"preserve\">trail\t</t></si>"))
      << sst;
}

TEST(XlsxWrite, EscapeShapedTextsAreProtected) {
  xlBook book;
  book.addSheet("S").addRow({"_x0041_", "a_x00e9_b_x005F_", "_x41_", "__x0041__"});
  std::string sst = part(written(book), "xl/sharedStrings.xml");
  EXPECT_TRUE(has(sst, "<si><t>_x005F_x0041_</t></si><si><t>a_x005F_x00e9_b_x005F_x005F_</t></si>"
                       "<si><t>_x41_</t></si><si><t>__x005F_x0041__</t></si>"))
      << sst;
}

TEST(XlsxWrite, SheetNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Товары", "Товары"},
      {"a:b\\c/d?e*f[g]h", "a_b_c_d_e_f_g_h"},
      {"'quoted'", "_quoted_"},
      {"Остатки по складам на 31.12.2024 года", "Остатки по складам на 31.12.202"},
      {std::string(30, 'x') + "😀", std::string(30, 'x')},
      {"tab\there", "tab_here"},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::xlSheetName(c.in), c.out) << c.in;

  xlBook book;
  book.addSheet("Остатки по складам на 31.12.2024 года");
  book.addSheet("Остатки по складам на 31.12.2024 г.");
  book.addSheet("");
  book.addSheet("итоги");
  book.addSheet("ИТОГИ");
  std::string wb = part(written(book), "xl/workbook.xml");
  EXPECT_TRUE(has(wb, "name=\"Остатки по складам на 31.12.202\""));
  EXPECT_TRUE(has(wb, "name=\"Остатки по складам на 31.12 (2)\""));
  EXPECT_TRUE(has(wb, "name=\"Sheet3\""));
  EXPECT_TRUE(has(wb, "name=\"итоги\""));
  EXPECT_TRUE(has(wb, "name=\"ИТОГИ (2)\""));
}

TEST(XlsxWrite, HelperTexts) {
  EXPECT_EQ(catalog::xlAddr(1, 1), "A1");
  EXPECT_EQ(catalog::xlAddr(7, 26), "Z7");
  EXPECT_EQ(catalog::xlAddr(7, 27), "AA7");
  EXPECT_EQ(catalog::xlAddr(7, 28), "AB7");
  EXPECT_EQ(catalog::xlAddr(3, 16384), "XFD3");
  EXPECT_FALSE(catalog::xlPreserve(""));
  EXPECT_FALSE(catalog::xlPreserve("a b"));
  EXPECT_TRUE(catalog::xlPreserve("a\nb"));
  EXPECT_TRUE(catalog::xlPreserve("\xC2\xA0" "a"));
  EXPECT_TRUE(catalog::xlPreserve("a\xE3\x80\x80"));
  EXPECT_FALSE(catalog::xlPreserve("a\r"  "b"));
}

TEST(XlsxWrite, UnsupportedFormatStopsTheBook) {
  xlBook book;
  book.addSheet("S").addRow({1}).cell(1).style().NumFmt = "0.00";
  EXPECT_THROW(book.bytes(), std::logic_error);
}

}  // namespace

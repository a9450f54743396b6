// What the writer writes, the reader reads back unchanged.
#include <gtest/gtest.h>

#include "catalog/core/xlsxread.h"
#include "xlsx/dump.h"
#include "xlsx/samples.h"

namespace {

TEST(XlsxRoundTrip, AwkwardTextsAndNumbers) {
  catalog::xsheet s = catalog::readXlsx(written(samples::awkward()));
  for (size_t i = 0; i < samples::kAwkward.size(); ++i) {
    const auto& c = s.cell(1, int64_t(i) + 1);
    EXPECT_EQ(c.kind, 's') << i;
    EXPECT_EQ(c.str, samples::kAwkward[i]) << i;
  }
  struct Want {
    int col;
    char kind;
    double num;
    bool b;
  } want[] = {{1, 'n', 0.1, false},  {2, 'n', -12, false}, {3, 'n', 123456.75, false},
              {4, 'b', 0, true},     {5, 'b', 0, false},   {6, 'n', 0, false},
              {7, 'n', 1e21, false}, {8, 'n', -0.5, false}};
  for (const auto& w : want) {
    const auto& c = s.cell(2, w.col);
    EXPECT_EQ(c.kind, w.kind) << w.col;
    EXPECT_EQ(c.num, w.num) << w.col;
    EXPECT_EQ(c.b, w.b) << w.col;
  }
  EXPECT_EQ(s.cell(2, 7).text(), "1000000000000000000000");
}

TEST(XlsxRoundTrip, TextColumnsAndDroppedControls) {
  catalog::xlBook book;
  auto& s = book.addSheet("S");
  s.setNumFmt(2, "@");
  s.addRow({"a\x01" "b\x7f", "007", std::string("nul\0!", 5)});
  catalog::xsheet r = catalog::readXlsx(written(book));
  EXPECT_EQ(r.cell(1, 1).str, "ab");
  EXPECT_EQ(r.cell(1, 2).str, "007");
  EXPECT_EQ(r.cell(1, 2).fmt, "@");
  EXPECT_EQ(r.cell(1, 3).str, "nul!");
}

TEST(XlsxRoundTrip, ExportShapedBook) {
  catalog::xsheet s = catalog::readXlsx(written(samples::exportLike()));
  EXPECT_EQ(s.rowCount, 4);
  EXPECT_EQ(s.cell(1, 1).str, "Остатки на 05.03.2024");
  EXPECT_EQ(s.cell(1, 2).kind, 0);  // merge placeholders hold no value
  EXPECT_EQ(s.cell(3, 1).str, "0000000000017");
  EXPECT_EQ(s.cell(3, 1).fmt, "@");
  EXPECT_EQ(s.cell(3, 3).num, 95.5);
  EXPECT_EQ(s.cell(4, 4).str, "нет");
}

}  // namespace

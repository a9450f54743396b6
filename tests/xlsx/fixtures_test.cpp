// Workbooks saved by real spreadsheet software, committed under fixtures/:
// calc.xlsx by LibreOffice Calc from calc.fods (make-calc.sh), inline.xlsx by
// the exceljs streaming writer (make-inline.js), whose texts live in the cells.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "catalog/core/xlsxread.h"

using catalog::readXlsx;
using catalog::xsheet;

namespace {

std::string fixture(const std::string& name) {
  std::ifstream f(std::string(ZK_SOURCE_DIR) + "/tests/xlsx/fixtures/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  if (ss.str().empty()) ADD_FAILURE() << "missing fixture " << name;
  return ss.str();
}

struct Want {
  int row, col;
  char kind;
  std::string text;
  bool formula = false;
};

void expectCells(const xsheet& s, const std::vector<Want>& want) {
  size_t n = 0;
  for (const auto& [r, row] : s.rows) n += row.size();
  EXPECT_EQ(n, want.size()) << "cells in the grid";
  for (const auto& w : want) {
    const auto& c = s.cell(w.row, w.col);
    EXPECT_EQ(c.kind, w.kind) << w.row << ":" << w.col;
    EXPECT_EQ(c.text(), w.text) << w.row << ":" << w.col;
    EXPECT_EQ(c.formula, w.formula) << w.row << ":" << w.col;
  }
}

TEST(XlsxFixtures, LibreOfficeCalc) {
  xsheet s = readXlsx(fixture("calc.xlsx"));
  EXPECT_EQ(s.rowCount, 6);
  expectCells(s, {
      {1, 1, 's', "Наименование"}, {1, 2, 's', "Цена"}, {1, 3, 's', "Дата"},
      {1, 4, 's', "Получено"}, {1, 5, 's', "Сумма"}, {1, 6, 's', "Есть"},
      {1, 7, 's', "Индекс"}, {1, 8, 's', "Заметка"},
      {2, 1, 's', "Молоко 3,2%"}, {2, 2, 'n', "450.5"}, {2, 3, 's', "2024-03-05"},
      {2, 4, 's', "2024-03-05 12:00"}, {2, 5, 'n', "901", true}, {2, 6, 'b', "true"},
      {2, 7, 'n', "00123"}, {2, 8, 's', "abc"},
      {3, 1, 's', "Чай «Пиала» <&> \"в пакетиках\""}, {3, 2, 'n', "-12"},
      {3, 4, 's', "1899-12-30 12:00"}, {3, 5, 'n', "-24", true}, {3, 6, 'b', "false"},
      {3, 7, 's', "00123"}, {3, 8, 's', "первая строка\nвторая строка"},
      {4, 1, 's', "Молоко 3,2%!", true}, {4, 2, 'n', "0.1"}, {4, 8, 's', "_x0041_ 😀"},
      {6, 10, 'n', "1234567890123"},
  });
  EXPECT_EQ(s.cell(2, 7).num, 123);
  EXPECT_EQ(s.cell(2, 7).fmt, "00000");
  EXPECT_EQ(s.cell(2, 3).fmt, "dd\\.mm\\.yyyy");
}

TEST(XlsxFixtures, InlineStrings) {
  xsheet s = readXlsx(fixture("inline.xlsx"));
  EXPECT_EQ(s.rowCount, 4);
  expectCells(s, {
      {1, 1, 's', "Артикул"}, {1, 2, 's', "Название"}, {1, 3, 's', "Цена"},
      {2, 1, 's', "00042"}, {2, 2, 's', "Хлеб белый"}, {2, 3, 'n', "95"},
      {3, 1, 's', "<&>"}, {3, 2, 's', "ab"}, {3, 3, 'n', "1.5"},
      {4, 1, 's', "x"}, {4, 3, 'n', "007"},
  });
}

}  // namespace

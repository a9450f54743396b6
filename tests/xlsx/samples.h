#pragma once
// Workbooks written by our writer that both our reader and an outside reader
// (LibreOffice) read back in the tests.
#include <string>
#include <vector>

#include "catalog/core/xlsxwrite.h"

namespace samples {

// Texts that are awkward for the package formats.
inline const std::vector<std::string> kAwkward = {
    "_x0041_", "00123", "<&>\"'", "строка 1\nстрока 2", "Кириллица ёЁ", "эмодзи 😀👍",
    " пробел ", "tab\there", "_x005F_", "a_x00e9_b", "Қазақ тілі", "0x1A",
};

inline catalog::xlBook awkward() {
  catalog::xlBook book;
  auto& s = book.addSheet("Тексты");
  std::vector<catalog::xlValue> row(kAwkward.begin(), kAwkward.end());
  s.addRow(row);
  s.addRow({0.1, -12, 123456.75, true, false, 0, 1e21, -0.5});
  auto& codes = book.addSheet("Второй & лист");
  codes.setNumFmt(1, "@");
  codes.addRow({"4870001234567"});
  codes.addRow({"00042"});
  return book;
}

// Shaped like the product exports: bold header, frozen top row, filter,
// widths, fills, a merged title, a text column for codes and a list choice.
inline catalog::xlBook exportLike() {
  catalog::xlBook book;
  auto& s = book.addSheet("Товары/склад [1]");
  s.addRow({"Остатки на 05.03.2024"});
  s.merge(1, 1, 1, 4);
  auto& head = s.addRow({"Штрихкод", "Наименование", "Цена", "В продаже"});
  head.setFont(catalog::xlFont{true, false, 12, "FF1F2937"});
  head.style.Fill = "FFEFF2F7";
  head.style.BorderBot = "FFB0B7C3";
  head.height = 24;
  s.frozenY = 2;
  s.autoFilter = "A2:D2";
  s.column(1).width = 18;
  s.column(2).width = 40;
  s.column(2).style.Wrap = true;
  s.setNumFmt(1, "@");
  s.addRow({"0000000000017", "Хлеб «Бородинский»", 95.5, "да"});
  s.addRow({"4870001234567", "Молоко 3,2% 1 л", 450, "нет"});
  auto yesNo = std::make_shared<catalog::xlValidation>(catalog::xlValidation{"list", true, "\"да,нет\""});
  for (int r = 3; r <= 4; ++r) s.row(r).cell(4).dv = yesNo;
  return book;
}

inline catalog::xlBook numbersOnly() {
  catalog::xlBook book;
  auto& s = book.addSheet("Числа");
  s.addRow({1, 2.5, -3});
  s.addRow({true, 1e-7, 42});
  return book;
}

}  // namespace samples

// Workbooks from our writer opened by a reader we did not write: LibreOffice
// Calc converts them to CSV (texts quoted, values as shown) and the values
// are compared: every workbook the writer tests produce against what our
// reader reads from it, and the sample books against fixed expectations.
// LibreOffice comes from scripts/setup; without it these tests fail in CI
// and are skipped, loudly, elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalog/core/xlsxread.h"
#include "xlsx/localc.h"
#include "xlsx/samples.h"

namespace fs = std::filesystem;

namespace {

using localc::convert;
using localc::Field;
using localc::normalised;
using localc::parseCSV;
using localc::slurp;

// Every workbook the writer tests produce (they save them when ZK_XLSX_DUMP
// names a folder), opened by LibreOffice: its first sheet shows the same
// values as our reader gives.
TEST(XlsxOutsideReader, EveryWrittenBookReadsTheSame) {
  NEED_SOFFICE(soffice);
  fs::path dir = fs::temp_directory_path() / ("zk-xlsx-all-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "books");
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string run = "ZK_XLSX_DUMP='" + (dir / "books").string() + "' '" + self +
                    "' --gtest_filter='XlsxWrite.*:XlsxRoundTrip.*' > '" + (dir / "tests.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(run.c_str()), 0) << slurp(dir / "tests.log");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir / "books")) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 15u);
  ASSERT_EQ(convert(soffice, dir, files, 1), 0) << slurp(dir / "convert.log");

  for (const auto& file : files) {
    std::string stem = fs::path(file).stem().string();
    std::string csv;
    for (const auto& e : fs::directory_iterator(dir / "out"))
      if (e.path().filename().string().rfind(stem + "-", 0) == 0) csv = slurp(e.path());
    auto grid = parseCSV(csv);
    catalog::xsheet ours = catalog::readXlsx(slurp(file));
    size_t ourCells = 0;
    for (const auto& [r, row] : ours.rows)
      for (const auto& [c, cell] : row) {
        ++ourCells;
        SCOPED_TRACE(stem + " " + std::to_string(r) + ":" + std::to_string(c));
        ASSERT_LE(size_t(r), grid.size());
        ASSERT_LE(size_t(c), grid[r - 1].size());
        const Field& f = grid[r - 1][c - 1];
        if (cell.kind == 's' && cell.str.empty()) {
          EXPECT_EQ(f.v, "");  // LibreOffice holds an empty text as an empty cell
          --ourCells;
        } else if (cell.kind == 's') {
          EXPECT_TRUE(f.quoted);
          EXPECT_EQ(f.v, cell.str);
        } else if (cell.kind == 'b') {
          EXPECT_EQ(f.v, cell.b ? "TRUE" : "FALSE");
        } else {
          EXPECT_FALSE(f.quoted) << f.v;
          double lo = std::strtod(f.v.c_str(), nullptr);
          EXPECT_NEAR(lo, cell.num, std::abs(cell.num) * 1e-12) << f.v;
        }
      }
    size_t loCells = 0;
    for (const auto& row : grid)
      for (const auto& f : row) loCells += (f.quoted || !f.v.empty());
    EXPECT_EQ(loCells, ourCells) << stem;
  }
  fs::remove_all(dir);
}

TEST(XlsxOutsideReader, LibreOfficeReadsWhatWeWrite) {
  NEED_SOFFICE(soffice);
  fs::path dir = fs::temp_directory_path() / ("zk-xlsx-lo-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  struct Book {
    std::string name;
    catalog::xlBook book;
  };
  std::vector<Book> books;
  books.push_back({"awkward", samples::awkward()});
  books.push_back({"export", samples::exportLike()});
  books.push_back({"numbers", samples::numbersOnly()});
  std::vector<std::string> files;
  for (auto& b : books) {
    std::ofstream(dir / (b.name + ".xlsx"), std::ios::binary) << b.book.bytes();
    files.push_back((dir / (b.name + ".xlsx")).string());
  }
  ASSERT_EQ(convert(soffice, dir, files, -1), 0) << slurp(dir / "convert.log");

  struct Want {
    std::string file, csv;
  } want[] = {
      {"awkward-Тексты.csv",
       "\"_x0041_\",\"00123\",\"<&>\"\"'\",\"строка 1\nстрока 2\",\"Кириллица ёЁ\",\"эмодзи 😀👍\","
       "\" пробел \",\"tab\there\",\"_x005F_\",\"a_x00e9_b\",\"Қазақ тілі\",\"0x1A\"\n"
       "0.1,-12,123456.75,TRUE,FALSE,0,1E+021,-0.5\n"},
      {"awkward-Второй & лист.csv", "\"4870001234567\"\n\"00042\"\n"},
      {"export-Товары_склад _1_.csv",
       "\"Остатки на 05.03.2024\"\n"
       "\"Штрихкод\",\"Наименование\",\"Цена\",\"В продаже\"\n"
       "\"0000000000017\",\"Хлеб «Бородинский»\",95.5,\"да\"\n"
       "\"4870001234567\",\"Молоко 3,2% 1 л\",450,\"нет\"\n"},
      {"numbers-Числа.csv", "1,2.5,-3\nTRUE,0.0000001,42\n"},
  };
  for (const auto& w : want) {
    fs::path p = dir / "out" / w.file;
    ASSERT_TRUE(fs::exists(p)) << w.file << " not written; log:\n" << slurp(dir / "convert.log");
    EXPECT_EQ(normalised(slurp(p)), w.csv) << w.file;
  }
  fs::remove_all(dir);
}

}  // namespace

// Workbooks from our writer opened by a reader we did not write: LibreOffice
// Calc converts each to CSV (all sheets, texts quoted, values as shown) and
// the values are compared. LibreOffice comes from scripts/setup; without it
// the test fails in CI and is skipped, loudly, elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "xlsx/samples.h"

namespace fs = std::filesystem;

namespace {

std::string findSoffice() {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    fs::path p = fs::path(dir) / "soffice";
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Trailing empty fields and rows are how LibreOffice pads the used area.
std::string normalised(std::string csv) {
  std::stringstream in(csv);
  std::string line, out;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(XlsxOutsideReader, LibreOfficeReadsWhatWeWrite) {
  std::string soffice = findSoffice();
  if (soffice.empty()) {
    if (std::getenv("CI")) FAIL() << "LibreOffice (soffice) is missing: scripts/setup installs it";
    GTEST_SKIP() << "LibreOffice (soffice) is missing: run scripts/setup to test against it";
  }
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
  std::string files;
  for (auto& b : books) {
    std::ofstream(dir / (b.name + ".xlsx"), std::ios::binary) << b.book.bytes();
    files += " '" + (dir / (b.name + ".xlsx")).string() + "'";
  }
  std::string cmd = "cd '" + dir.string() + "' && timeout 180 '" + soffice + "' -env:UserInstallation=file://" +
                    (dir / "profile").string() +
                    " --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,true,true,true,false,"
                    "false,-1' --outdir out" + files + " > convert.log 2>&1";
  int rc = std::system(cmd.c_str());
  ASSERT_EQ(rc, 0) << slurp(dir / "convert.log");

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

#pragma once
// The bytes of a workbook a test writes. With ZK_XLSX_DUMP set to a folder,
// each one is also saved there, so that the outside-reader test can hand
// every workbook the writer tests produce to LibreOffice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "catalog/core/xlsxwrite.h"

inline std::string written(const catalog::xlBook& book) {
  std::string bytes = book.bytes();
  if (const char* dir = std::getenv("ZK_XLSX_DUMP")) {
    static int n = 0;
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(dir) + "/" + (t ? std::string(t->test_suite_name()) + "." + t->name() : "book") +
                       "-" + std::to_string(++n) + ".xlsx";
    std::ofstream(name, std::ios::binary) << bytes;
  }
  return bytes;
}

// The spreadsheet reader and its text decoders. An input that starts with
// "PK" is read as it is (an archive); any other input is a workbook in parts,
// packed here into a real archive with correct checksums, so that the
// fuzzer changes the XML itself and not only bytes that fail the checksum:
//
//   <the first worksheet's XML>
//   --- xl/sharedStrings.xml
//   <that part's bytes>
//   --- xl/styles.xml
//   ...
//
// The workbook and its relations are the usual ones unless a part replaces
// them. readXlsx gives a sheet or throws ErrUnsupported (nothing else), with
// a small unpacked budget so that each input stays fast.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/core/errors.h"
#include "catalog/core/xlsxread.h"
#include "fuzz.h"
#include "xlsx/books.h"

namespace {

std::string archiveOf(std::string_view in) {
  std::vector<zipkit::Entry> parts = {
      {"xl/workbook.xml", books::workbook({"rId1"}), false},
      {"xl/_rels/workbook.xml.rels", books::rels({{"rId1", "worksheets/sheet1.xml"}}), false},
      {"xl/worksheets/sheet1.xml", "", false},
  };
  std::string name = "xl/worksheets/sheet1.xml";
  size_t at = 0;
  for (;;) {
    size_t next = in.find("\n--- ", at);
    std::string body(in.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    bool replaced = false;
    for (auto& p : parts)
      if (p.name == name) p.data = body, replaced = true;
    if (!replaced) parts.push_back({name, body, false});
    if (next == std::string_view::npos) break;
    size_t eol = in.find('\n', next + 5);
    name = std::string(in.substr(next + 5, eol == std::string_view::npos ? std::string_view::npos : eol - next - 5));
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return zipkit::make(parts);
}

void decoders(std::string_view s) {
  catalog::decodeXEscapes(s);
  catalog::xmlDecodeJS(s);
  catalog::isDateFmt(s);
  double d = 0;
  if (catalog::plainNumber(s, d)) {
    FUZZ_CHECK(!std::isnan(d), "a plain number is a number");
    catalog::excelSerialDate(d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::string file = in.substr(0, 2) == "PK" ? std::string(in) : archiveOf(in);
  catalog::xlsxLimits limits;
  limits.maxUnpacked = 1 << 20;
  limits.ratioFrom = 64 << 10;
  try {
    catalog::xsheet sheet = catalog::readXlsx(file, limits);
    for (const auto& [r, row] : sheet.rows) {
      FUZZ_CHECK(r >= 1 && r <= sheet.rowCount, "row numbers are within the row count");
      FUZZ_CHECK(!row.empty(), "only rows that hold a cell are kept");
      int64_t last = 0;
      for (const auto& [c, cell] : row) {
        FUZZ_CHECK(c > last, "cells are in ascending column order");
        last = c;
        FUZZ_CHECK(cell.kind == 's' || cell.kind == 'n' || cell.kind == 'b', "a kept cell has a kind");
        cell.text();
        if (cell.kind == 'n') catalog::excelSerialDate(cell.num);
        decoders(cell.str);
      }
    }
  } catch (const catalog::ErrUnsupported&) {
  }
  decoders(in);
  if (size >= 8) {
    double d;
    std::memcpy(&d, data, sizeof d);
    catalog::excelSerialDate(d);
  }
  return 0;
}

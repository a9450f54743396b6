// Files the reader refuses: every one is ErrUnsupported, none crashes, and a
// file that unpacks to more than the budget is refused without unpacking it
// into memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "catalog/core/errors.h"
#include "catalog/core/xlsxread.h"
#include "xlsx/books.h"

using catalog::ErrUnsupported;
using catalog::readXlsx;

namespace {

long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::vector<zipkit::Entry> goodParts() {
  return {
      {"xl/workbook.xml", books::workbook({"rId1"})},
      {"xl/_rels/workbook.xml.rels", books::rels({{"rId1", "worksheets/sheet1.xml"}})},
      {"xl/worksheets/sheet1.xml", books::sheet("<row><c t=\"s\"><v>0</v></c></row>")},
      {"xl/sharedStrings.xml", books::sst("<si><t>x</t></si>")},
  };
}

std::string withPart(const std::string& name, const std::string& data) {
  auto parts = goodParts();
  bool found = false;
  for (auto& p : parts)
    if (p.name == name) p.data = data, found = true;
  if (!found) parts.push_back({name, data});
  return zipkit::make(parts);
}

std::string without(const std::string& name) {
  auto parts = goodParts();
  std::erase_if(parts, [&](const zipkit::Entry& e) { return e.name == name; });
  return zipkit::make(parts);
}

TEST(XlsxBadInput, RefusedFiles) {
  std::string good = zipkit::make(goodParts());
  ASSERT_EQ(readXlsx(good).cell(1, 1).str, "x");

  auto crc = goodParts();
  crc[2].badCrc = true;
  auto crcStored = goodParts();
  crcStored[3].badCrc = true;
  crcStored[3].deflate = false;
  auto method = zipkit::pack(goodParts()[2]);
  method.method = 12;  // bzip2
  auto packed = goodParts();
  std::vector<zipkit::Packed> odd;
  for (auto& p : packed) odd.push_back(zipkit::pack(p));
  odd[2] = method;

  std::string doctype = books::kDecl +
                        "<!DOCTYPE sst [<!ENTITY x \"boom\">]><sst xmlns=\"" + books::kMain +
                        "\"><si><t>&x;</t></si></sst>";
  std::string laughs = books::kDecl +
                       "<!DOCTYPE sst [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
                       "<sst><si><t>&b;</t></si></sst>";
  std::string external = books::kDecl +
                         "<!DOCTYPE worksheet SYSTEM \"file:///etc/passwd\"><worksheet><sheetData/></worksheet>";

  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"not a zip", "PK\x03\x04 this is not an archive at all"},
      {"text", "name,price\nmilk,450\n"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"truncated directory", good.substr(0, good.size() - 10)},
      {"crc mismatch (deflated sheet)", zipkit::make(crc)},
      {"crc mismatch (stored shared strings)", zipkit::make(crcStored)},
      {"unsupported method", zipkit::archive(odd)},
      {"no workbook", without("xl/workbook.xml")},
      {"no relationships", without("xl/_rels/workbook.xml.rels")},
      {"no sheet part", without("xl/worksheets/sheet1.xml")},
      {"workbook without sheets", withPart("xl/workbook.xml", books::workbook({}))},
      {"no matching relationship", withPart("xl/workbook.xml", books::workbook({"rId9"}))},
      {"sheet names its part in lower case only", withPart("xl/_rels/workbook.xml.rels",
                                                           books::rels({{"rId1", "Worksheets/Sheet1.xml"}}))},
      {"malformed workbook", withPart("xl/workbook.xml", "<workbook><sheets>")},
      {"malformed sheet", withPart("xl/worksheets/sheet1.xml", "<worksheet><sheetData></worksheet>")},
      {"malformed shared strings", withPart("xl/sharedStrings.xml", "<sst><si></sst>")},
      {"undefined entity", withPart("xl/sharedStrings.xml", "<sst><si><t>&nbsp;</t></si></sst>")},
      {"doctype with an entity", withPart("xl/sharedStrings.xml", doctype)},
      {"entity expansion", withPart("xl/sharedStrings.xml", laughs)},
      {"external doctype", withPart("xl/worksheets/sheet1.xml", external)},
      {"other encoding", withPart("xl/worksheets/sheet1.xml",
                                  "<?xml version=\"1.0\" encoding=\"windows-1251\"?><worksheet/>")},
      {"utf-16 bytes", withPart("xl/worksheets/sheet1.xml", std::string("\xFF\xFE<\0w\0/\0>\0", 10))},
      {"invalid utf-8", withPart("xl/sharedStrings.xml", "<sst><si><t>\xC0\xAF</t></si></sst>")},
      {"non-integer custom format id",
       withPart("xl/styles.xml", books::styles({"0"}, {{"x1", "0"}}))},
      {"empty custom format id", withPart("xl/styles.xml", books::styles({"0"}, {{"", "0"}}))},
      {"non-integer cell format id", withPart("xl/styles.xml", books::styles({"0", "1.5"}))},
      {"malformed styles", withPart("xl/styles.xml", "<styleSheet>")},
      {"empty styles", withPart("xl/styles.xml", "")},
  };
  for (const auto& c : cases) EXPECT_THROW(readXlsx(c.file), ErrUnsupported) << c.what;
}

TEST(XlsxBadInput, TolerableOddities) {
  // An empty token-walked part reads as nothing; lower-case hexadecimal in
  // escapes stays; a UTF-8 declaration in any letter case is fine.
  EXPECT_TRUE(readXlsx(withPart("xl/worksheets/sheet1.xml", "")).rows.empty());
  EXPECT_EQ(readXlsx(withPart("xl/sharedStrings.xml", "")).rows.size(), 0u);
  std::string decl = "<?xml version=\"1.0\" encoding=\"Utf-8\"?>" + books::sst("<si><t>ok</t></si>").substr(books::kDecl.size());
  EXPECT_EQ(readXlsx(withPart("xl/sharedStrings.xml", decl)).cell(1, 1).str, "ok");
}

// Deflated zeros: about a thousand bytes of output per byte of input.
std::string bombSheet(uint64_t spaces, uint32_t& crc, uint64_t& size) {
  uint64_t left = spaces;
  int step = 0;
  return zipkit::deflateStream(
      [&](std::string& c) {
        if (step++ == 0) {
          c = books::kDecl + "<worksheet><sheetData><row><c><v>1</v></c></row>";
          return true;
        }
        if (left > 0) {
          uint64_t n = std::min<uint64_t>(left, 1 << 20);
          c.assign(n, ' ');
          left -= n;
          return true;
        }
        c = "</sheetData></worksheet>";
        return false;
      },
      crc, size, 9);
}

TEST(XlsxBadInput, ZipBombsAreRefusedWithoutUnpacking) {
  uint32_t crc;
  uint64_t size;
  std::string data = bombSheet(uint64_t(300) << 20, crc, size);  // 300 MiB of white space
  ASSERT_LT(data.size(), size_t(4) << 20);
  auto parts = goodParts();
  std::vector<zipkit::Packed> packed;
  for (auto& p : parts) packed.push_back(zipkit::pack(p));
  zipkit::Packed honest{"xl/worksheets/sheet1.xml", data, 8, crc, size};
  zipkit::Packed lying = honest;
  lying.size = 1000;  // claims to be small

  long before = peakKiB();
  for (const auto& bomb : {honest, lying}) {
    packed[2] = bomb;
    std::string file = zipkit::archive(packed);
    EXPECT_THROW(readXlsx(file), ErrUnsupported) << bomb.size;
  }
  EXPECT_LT(peakKiB() - before, 64 * 1024) << "the bomb was unpacked into memory";
}

TEST(XlsxBadInput, TotalBudget) {
  // Two parts of 600 KiB of ordinary sheet text each: under the ratio check,
  // and the file passes a 2 MiB budget but not a 1 MiB one.
  std::string rows;
  for (int r = 1; rows.size() < 600 * 1024; ++r)
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
            std::to_string(r * 7919 % 100003) + "</v></c></row>";
  std::string sstItems;
  for (int i = 0; sstItems.size() < 600 * 1024; ++i) sstItems += "<si><t>" + std::to_string(i * 31) + "</t></si>";
  std::string file = books::book(rows, books::sst(sstItems));
  catalog::xlsxLimits roomy;
  roomy.maxUnpacked = 2 << 20;
  EXPECT_GT(readXlsx(file, roomy).rowCount, 1000);
  catalog::xlsxLimits tight;
  tight.maxUnpacked = 1 << 20;
  EXPECT_THROW(readXlsx(file, tight), ErrUnsupported);
  catalog::xlsxLimits ratio;
  ratio.maxRatio = 2;
  ratio.ratioFrom = 64 * 1024;
  EXPECT_THROW(readXlsx(file, ratio), ErrUnsupported);
}

}  // namespace

/*
 * Checks the receipt byte builder from NewThermal(width, charset): text is encoded through the
 * chosen code page and folded to the width, tables split the width by fractions, and QR, barcode,
 * raster and style calls append their bytes to Bytes(). A builder with a charset starts with a
 * three-byte code-page prefix, which the layout tests strip with substr(3); width 0 with an empty
 * charset gives 48 columns and no bytes. Unsupported is set when a character could not be printed.
 * The last tests cover the charset probe page and the single-byte code page tables.
 */
#include "printer/thermal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printer/printer.h"
#include "printer/sbcs.h"

using printer::Cell;
using printer::NewThermal;

namespace {

// Upper-case hex with blanks between bytes, so a failed comparison points at the byte that
// differs.
std::string hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace

// With no charset the Cyrillic letters are dropped and Unsupported is set. An emoji turns into two
// '?' in CP866 without setting it, while KATAKANA drops the emoji and sets it. CHINA gets another
// prefix and drops the character, and bytes below 0x80 pass through unchanged.
TEST(Thermal, EncodesTextThroughTheCodePage) {
  struct Case {
    int width;
    std::string charset, text, want;
    bool unsupported;
  } cases[] = {
      {0, "", "Итого 12", " 12", true},
      {32, "PC866_CYRILLIC2", "Итого", "\x1b\x74\x11\x88\xe2\xae\xa3\xae", false},
      {32, "WPC1251_CYRILLIC", "Итого", "\x1b\x74\x2e\xc8\xf2\xee\xe3\xee", false},
      {32, "KZ1048_KAZAKHSTAN", "\u04d9\ufffd", "\x1b\x74\x35\xbc\x98", false},
      {32, "PC866_CYRILLIC2", "a\U0001F600b", "\x1b\x74\x11" "a??b", false},
      {32, "KATAKANA", "a\U0001F600b", "\x1b\x74\x01" "ab", true},
      {32, "CHINA", "\u4e2d", "\x1b\x52\x0f", true},
      {32, "PC866_CYRILLIC2", "\u20b8", "\x1b\x74\x11", true},
      {32, "PC866_CYRILLIC2", "\x01\x7f", std::string("\x1b\x74\x11\x01\x7f"), false},
      {32, "PC866_CYRILLIC2", "\xff", "\x1b\x74\x11", true},  // invalid UTF-8 is U+FFFD, not in CP866
  };
  for (const auto& c : cases) {
    auto t = NewThermal(c.width, c.charset);
    t.Print(c.text);
    EXPECT_EQ(hex(t.Bytes()), hex(c.want)) << c.charset << " " << c.text;
    EXPECT_EQ(t.Unsupported, c.unsupported) << c.charset << " " << c.text;
  }
  auto t = NewThermal(0, "");
  // Width 0 falls back to 48 columns.
  EXPECT_EQ(t.width(), 48);
  EXPECT_EQ(t.Bytes(), "");
  try {
    // Charset names must match in full; a short form throws with the name quoted.
    NewThermal(0, "PC866");
    FAIL() << "an unknown code page was accepted";
  } catch (const printer::PrintError& e) {
    EXPECT_STREQ(e.what(), "Code page not recognized: 'PC866'");
  }
}

// Text breaks at the last blank within the width and drops only that blank; a word longer than the
// width is cut at the width; a blank at index 0 never breaks; Println adds the newline even for
// empty text.
TEST(Thermal, FoldsToTheWidth) {
  struct Case {
    int width;
    std::string text, want;
    bool ln;
  } cases[] = {
      {48, std::string(50, 'x'), std::string(48, 'x') + "\n" + "xx", false},
      {5, "abc def", "abc\ndef", false},
      {5, "", "", false},
      {5, "", "\n", true},
      {5, "ab\n\ncd", "ab\ncd", false},              // empty lines vanish
      {5, " abcdefg", " abcd\nefg", false},          // a blank at index 0 does not break
      {5, "ab  cdefg", "ab \ncdefg", false},         // only the breaking blank is dropped
  };
  for (const auto& c : cases) {
    auto t = NewThermal(c.width, "PC866_CYRILLIC2");
    if (c.ln)
      t.Println(c.text);
    else
      t.Print(c.text);
    // substr(3) skips the code-page prefix.
    EXPECT_EQ(t.Bytes().substr(3), c.want) << c.text;
  }
}

// Each cell gets its fraction of the width, e.g. 0.5 × 32 = 16 columns, padded by its alignment:
// "Хлеб1" plus 11 blanks, then 11 blanks plus "100.0". Longer text wraps into further rows with
// the cell's last column left blank. With 0.1 × 30 = 3 columns, "c" gets two blanks, and 0.01 of
// 32 still leaves one blank column.
TEST(Thermal, TablesFollowFractionalWidths) {
  struct Case {
    int width;
    std::vector<Cell> cells;
    std::string want;
  } cases[] = {
      {32, {{"Хлеб1", "LEFT", 0.5}, {"100.0", "RIGHT", 0.5}},
       "\x95\xab\xa5\xa1" "1" + std::string(11, ' ') + std::string(11, ' ') + "100.0\n"},
      // 20 units in a 16-column cell: 15 units and a blank, then the last 5
      {32, {{"abcdefghijklmnopqrst", "LEFT", 0.5}, {"x", "RIGHT", 0.5}},
       "abcdefghijklmno " + std::string(15, ' ') + "x\n" + "pqrst" + std::string(11, ' ') + std::string(16, ' ') + "\n"},
      // a cell with Width 0 after one of 0.5 takes 0.5 × width as well
      {30, {{"a", "LEFT", 0.5}, {"b", "LEFT", 0}, {"c", "LEFT", 0.1}},
       "a" + std::string(14, ' ') + "b" + std::string(14, ' ') + "c" + std::string(2, ' ') + "\n"},
      // centred, even gap: one column short
      {40, {{"0123456789", "CENTER", 0.5}}, "     0123456789    \n"},
      {40, {{"012345678", "CENTER", 0.5}}, "      012345678     \n"},
      {32, {}, "\n"},
      // a one-column cell with a longer text ends after its first row
      {32, {{"abcdef", "LEFT", 1.0 / 32}, {"z", "RIGHT", 0.5}},
       " " + std::string(15, ' ') + "z\n"},
      {32, {{"abcdef", "LEFT", 0.01}}, " \n"},
  };
  for (const auto& c : cases) {
    auto t = NewThermal(c.width, "PC866_CYRILLIC2");
    t.TableCustom(c.cells);
    EXPECT_EQ(t.Bytes().substr(3), c.want) << (c.cells.empty() ? "" : c.cells[0].Text);
  }
}

TEST(Thermal, CodesPicturesAndSwitches) {
  auto qr = NewThermal(0, "");
  qr.PrintQR("01234567890123456789");
  // The store-data block begins at byte 25, and its length is the data plus 3: 20 + 3 = 23 (0x17),
  // and "Чек" as six UTF-8 bytes gives 9. The total is 25 leading bytes, an 8-byte header, the 20
  // data bytes and 8 closing bytes.
  EXPECT_EQ(hex(qr.Bytes().substr(25, 8)), "1D 28 6B 17 00 31 50 30");
  EXPECT_EQ(qr.Bytes().size(), 25u + 8 + 20 + 8);
  auto qr2 = NewThermal(0, "");
  qr2.PrintQR("Чек");
  EXPECT_EQ(hex(qr2.Bytes().substr(25, 5)), "1D 28 6B 09 00");

  auto bc = NewThermal(0, "");
  bc.Code128("870", 80);
  // Height 80 is 0x50, and the length byte 05 counts two bytes before the three digits.
  EXPECT_EQ(hex(bc.Bytes()), "1D 48 00 1D 66 00 1D 77 03 1D 68 50 1D 6B 49 05 7B 42 38 37 30");

  auto r = NewThermal(0, "");
  std::string pic(48 * 300, '\x55');
  r.Raster(48, 300, pic);
  const std::string& b = r.Bytes();
  // The 48-byte-wide, 300-row picture goes out in bands of 128, 128 and 44 rows (0x80, 0x80,
  // 0x2C), each after an 8-byte header with width 0x30 = 48, and ends with a newline.
  ASSERT_EQ(b.size(), 3u * 8 + pic.size() + 1);
  EXPECT_EQ(hex(b.substr(0, 8)), "1D 76 30 00 30 00 80 00");
  EXPECT_EQ(hex(b.substr(8 + 48 * 128, 8)), "1D 76 30 00 30 00 80 00");
  EXPECT_EQ(hex(b.substr(16 + 48 * 256, 8)), "1D 76 30 00 30 00 2C 00");
  EXPECT_EQ(b.back(), '\n');

  auto s = NewThermal(4, "");
  s.Bold(true);
  s.AlignCenter();
  s.DrawLine();
  s.AlignLeft();
  s.Bold(false);
  s.NewLine();
  s.Cut();
  // DrawLine fills the width of 4 with dashes and a newline; the other bytes are the bold,
  // alignment, newline and cut sequences in call order.
  EXPECT_EQ(hex(s.Bytes()), "1B 45 01 1B 61 01 2D 2D 2D 2D 0A 1B 61 00 1B 45 00 0A 1B 64 04 1B 64 04 1D 56 00 1B 40");
}

TEST(Thermal, ProbePageWritesEachLineInItsCodePage) {
  // The page opens with a four-byte prefix and ends with the three cut bytes; each numbered line
  // follows its own code-page switch, and the UTF-8 line keeps its text as UTF-8.
  const std::string p = printer::CharsetProbe();
  EXPECT_EQ(p.substr(0, 4), "\x1b\x40\x1c\x2e");
  EXPECT_NE(p.find("\x1b\x74\x11" "1) CP866: \x92\xa5\xe1\xe2 \x97\xa5\xaa \x91\xa4\xa0\xe7\xa0\n"), std::string::npos);
  EXPECT_NE(p.find("\x1b\x74\x2e" "2) Windows-1251: \xd2\xe5\xf1\xf2 \xd7\xe5\xea \xd1\xe4\xe0\xf7\xe0\n"), std::string::npos);
  EXPECT_NE(p.find("\x1b\x74\x22" "3) CP855: "), std::string::npos);
  EXPECT_NE(p.find("\x1b\x74\x11" "4) UTF-8: Тест Чек Сдача\n\nVyberite chitaemuyu stroku v nastroykakh\n\n\n\x1d\x56\x00"),
            std::string::npos);
  EXPECT_EQ(p.substr(p.size() - 3), std::string("\x1d\x56\x00", 3));
}

TEST(CodePageTables, HoldEveryPageWithItsExtras) {
  // 33 tables in all; for the 20 listed, the number of characters each maps and the byte for
  // U+FFFD are checked.
  EXPECT_EQ(printer::sbcs::kTableCount, 33u);
  struct Case {
    std::string enc;
    std::size_t count;
    int fffd;  // byte of U+FFFD, -1 when the table has none
  } cases[] = {
      {"CP437", 128, -1}, {"CP866", 128, -1},   {"ISO-8859-2", 128, -1}, {"WIN1256", 128, -1},
      {"CP1252", 124, 0x9D}, {"CP857", 126, 0xF2}, {"CP869", 120, 0x94}, {"ISO-8859-7", 126, 0xFF},
      {"RK1048", 128, 0x98}, {"WIN1250", 124, 0x98}, {"WIN1251", 128, 0x98}, {"WIN1253", 112, 0xFF},
      {"WIN1254", 122, 0x9E}, {"WIN1257", 117, 0xA5}, {"WIN1258", 120, 0x9E}, {"CP864", 124, 0xFF},
      {"WIN1255", 107, 0xFF}, {"TIS-620", 88, 0xFF}, {"tcvn", 140, -1},      {"viscii", 134, -1},
  };
  for (const auto& c : cases) {
    const auto* t = printer::sbcs::find(c.enc);
    ASSERT_NE(t, nullptr) << c.enc;
    EXPECT_EQ(t->count, c.count) << c.enc;
    EXPECT_EQ(printer::sbcs::encode(*t, 0xFFFD), c.fffd) << c.enc;
  }
  // Some tables map outside the upper half: CP864 into 0x25 and viscii into 0x02, while
  // ISO-8859-15 maps the C1 control 0x85 to itself.
  EXPECT_EQ(printer::sbcs::encode(*printer::sbcs::find("CP864"), 0x066A), 0x25);
  EXPECT_EQ(printer::sbcs::encode(*printer::sbcs::find("WIN1255"), 0x05BA), 0xCA);
  EXPECT_EQ(printer::sbcs::encode(*printer::sbcs::find("ISO-8859-15"), 0x0085), 0x85);
  EXPECT_EQ(printer::sbcs::encode(*printer::sbcs::find("viscii"), 0x1EB2), 0x02);
  // A multi-byte encoding has no table here, so find returns null.
  EXPECT_EQ(printer::sbcs::find("EUC-CN"), nullptr);
}

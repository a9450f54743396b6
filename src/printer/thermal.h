#pragma once
// The byte stream of an ESC/POS receipt: text in one of the printer's
// single-byte code pages folded to the paper's columns, tables, switches,
// QR and CODE128 codes, raster pictures, feed and cut.
//
// Widths are counted in UTF-16 code units and table columns use fractional
// widths, so receipts come out as the tills have always printed them. A
// character the code page lacks is left out and sets Unsupported; callers
// read the flag after building.
#include <string>
#include <string_view>
#include <vector>

namespace printer {

// One column of a table row.
struct Cell {
  std::string Text;
  std::string Align;  // "CENTER", "RIGHT"; anything else aligns left
  double Width = 0;   // share of the paper width; 0 keeps the previous column's width
};

// The initialise and leave-double-byte-mode prefix every receipt starts with.
inline constexpr std::string_view CancelChinese{"\x1b\x40\x1c\x2e", 4};

class Thermal {
 public:
  const std::string& Bytes() const { return buf_; }
  int width() const { return width_; }
  const std::string& codePage() const { return codePage_; }

  void raw(std::string_view bytes) { buf_.append(bytes); }
  void NewLine();
  void AlignCenter();
  void AlignLeft();
  void Bold(bool on);
  void DrawLine();
  void Cut();
  void Print(std::string_view text);
  void Println(std::string_view text);
  void TableCustom(const std::vector<Cell>& cells);
  void PrintQR(std::string_view text);
  void Code128(std::string_view data, int height);
  // A 1-bit picture rowBytes bytes wide and h dots high (missing bytes print white).
  void Raster(int rowBytes, int h, std::string_view data);

  bool Unsupported = false;

 private:
  friend Thermal NewThermal(int width, std::string_view charset);
  struct UCell;
  void appendUnits(std::u16string_view units);
  void spaces(double count);
  void tableRows(std::vector<UCell> cells);

  std::string buf_;
  int width_ = 48;
  std::string codePage_;
  const void* table_ = nullptr;  // the code page's byte table, when it has one
};

// A new builder; width 0 means 48. A non-empty charset must name a code page
// of the printer (e.g. "PC866_CYRILLIC2"); its selection command starts the
// stream. An unknown name throws PrintError("Code page not recognized: '…'").
Thermal NewThermal(int width, std::string_view charset);

// The complete code page probe page.
std::string CharsetProbe();

// Inner pieces, exposed for the tests of the layout rules.
std::u16string units(std::string_view text);
std::vector<std::u16string> fold(std::u16string_view units, int size);
bool hasLoneSurrogate(std::u16string_view units);

}  // namespace printer

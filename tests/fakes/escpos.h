#pragma once
// What a receipt printer makes of an ESC/POS byte stream: the text lines
// (through the selected code table, back to UTF-8) with their alignment and
// emphasis, the raster pictures (GS v 0 bands joined back into one bitmap),
// QR and CODE128 contents, feeds, cuts and drawer pulses. The printing tests
// read a job as printed through this instead of comparing raw bytes.
#include <string>
#include <string_view>
#include <vector>

namespace fakes {

struct Printed {
  struct Line {
    std::string text;  // UTF-8
    int align = 0;     // 0 left, 1 centre, 2 right
    bool bold = false;
  };
  struct Image {
    int rowBytes = 0, h = 0;
    std::string bits;  // rowBytes × h, the leftmost dot in the top bit
    std::vector<int> bands;  // rows of each GS v 0 band
    bool dot(int x, int y) const {
      return (static_cast<unsigned char>(bits[static_cast<std::size_t>(y) * rowBytes + x / 8]) >> (7 - x % 8)) & 1;
    }
  };
  std::vector<Line> lines;
  std::vector<Image> images;
  std::vector<std::string> qr, code128;
  std::vector<int> codeTables;  // every ESC t n, in order
  int inits = 0;                // ESC @
  int leaveDoubleByte = 0;      // FS .
  int feedLines = 0;            // ESC d n, summed
  int cuts = 0;                 // GS V
  int drawerPulses = 0;         // ESC p
  std::vector<std::string> unknown;  // commands not understood, in hex
  bool undecodable = false;     // a byte the code table does not define

  // The text lines joined with "\n".
  std::string text() const;
  // The index of the first line holding needle, or -1.
  int find(std::string_view needle) const;
};

Printed decodeEscPos(std::string_view bytes);

}  // namespace fakes

#pragma once
// Text drawn into 8-bit gray pictures, and the pictures encoded as JPEG:
// the fonts of the drawn documents (the alert receipt picture, the
// wholesale delivery note), measured and drawn with FreeType.
//
// Fonts: arial.ttf and arialbd.ttf from the Fonts folder of WINDIR when
// that is set and they load; otherwise DejaVu Sans and DejaVu Sans Bold,
// built into the program (Cyrillic, Kazakh letters and the tenge sign).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace printer {

// An 8-bit gray picture, white (255) at first.
struct GrayCanvas {
  GrayCanvas(int w, int h) : w(w), h(h), px(static_cast<std::size_t>(w) * h, 255) {}
  int w, h;
  std::vector<std::uint8_t> px;
  void fill(int x0, int y0, int x1, int y1, std::uint8_t level);
};

class FontData;

// One font at one size (pixels per em), hinted fully.
class Face {
 public:
  Face(std::shared_ptr<const FontData> font, double ppem);
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // The advance width of the text in pixels (kerning included).
  double measure(std::string_view utf8) const;
  // The line height and the ascent, rounded up to whole pixels.
  int lineHeight() const;
  int ascent() const;
  // Draws the text with its baseline at y, starting at x, in the gray level.
  void draw(GrayCanvas& c, int x, int y, std::string_view utf8, std::uint8_t level) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct DocFonts {
  std::shared_ptr<const FontData> reg, bold;
  bool tenge = false;  // both fonts have a glyph for U+20B8
};

// Loaded once per process; never fails.
const DocFonts& docFonts();

// Whether the font has a glyph for the character.
bool hasGlyph(const FontData& f, char32_t c);

// The text split at white space and filled greedily into lines at most
// maxWidth pixels wide (measured, rounded up); a word wider than that is
// cut into the longest pieces of at least one character that fit. An empty
// text gives one empty line.
std::vector<std::string> wrap(const Face& face, std::string_view text, int maxWidth);

// Baseline JPEG of the gray picture; empty when encoding fails.
std::string encodeJpegGray(const GrayCanvas& c, int quality);

}  // namespace printer

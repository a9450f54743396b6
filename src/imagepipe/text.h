#pragma once
// Text drawn into 8-bit gray pictures (Image with one channel; encodeJPEG
// writes them as gray JPEG): the fonts of the drawn documents (the alert
// receipt picture, the wholesale delivery note), measured and drawn with
// FreeType.
//
// Fonts: arial.ttf and arialbd.ttf from the Fonts folder of WINDIR when
// that is set and they load; otherwise DejaVu Sans and DejaVu Sans Bold,
// built into the program (Cyrillic, Kazakh letters and the tenge sign).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imagepipe/imagepipe.h"

namespace imagepipe {

// An 8-bit gray picture (one channel), white (255) at first.
Image grayCanvas(int w, int h);
// Sets the pixels of [x0, x1) × [y0, y1), clipped to the picture, to level.
void fillRect(Image& gray, int x0, int y0, int x1, int y1, std::uint8_t level);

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
  // Draws the text with its baseline at y, starting at x, in the gray level,
  // into a one-channel picture.
  void draw(Image& gray, int x, int y, std::string_view utf8, std::uint8_t level) const;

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

}  // namespace imagepipe

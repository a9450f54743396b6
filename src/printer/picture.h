#pragma once
// Pictures for the printer: decoding the store's image files (PNG, JPEG,
// WebP), scaling them with the Catmull-Rom kernel onto a white canvas, and
// the 1-bit packing the raster commands take.
//
// This is the printer's own small image layer; the image pipeline of the
// product photos may take it over, the callers only see these functions.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace printer {

class PictureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A decoded picture: w × h pixels of straight (not premultiplied) 8-bit
// R, G, B, A, rows from the top.
struct Picture {
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes PNG, JPEG or WebP by the file's first bytes. Anything else throws
// PictureError("image: unknown format"); a broken file throws the decoder's
// own complaint.
Picture decodePicture(std::string_view bytes);

// The picture scaled to w × h with the Catmull-Rom kernel (on premultiplied
// 16-bit channels), laid over opaque white, as 8-bit gray levels: the luma
// (19595 R + 38470 G + 7471 B + 32768) >> 24 of the 16-bit result.
std::vector<std::uint8_t> grayOnWhite(const Picture& src, int w, int h);

// Packs gray levels into rows of (w + 7) / 8 bytes, the leftmost dot in the
// top bit; a level below 128 is a printed (set) dot.
std::string packDots(const std::vector<std::uint8_t>& gray, int w, int h);

}  // namespace printer

/*
 * Packs gray pixels into the 1-bit rows that raster commands take.
 */
#include "printer/picture.h"

#include <stdexcept>

namespace printer {

std::string packDots(const imagepipe::Image& gray) {
  if (gray.channels != 1) throw std::invalid_argument("printer: dots are packed from a gray picture");
  // Width 10 gives 2 bytes per row; the six spare low bits of the second byte stay clear.
  const int rowBytes = (gray.w + 7) / 8;
  std::string out(static_cast<std::size_t>(rowBytes) * gray.h, '\0');
  for (int y = 0; y < gray.h; ++y) {
    const std::uint8_t* row = gray.row(y);
    char* o = out.data() + static_cast<std::size_t>(y) * rowBytes;
    for (int x = 0; x < gray.w; ++x)
      if (row[x] < 128) o[x / 8] = static_cast<char>(o[x / 8] | (0x80 >> (x % 8)));
  }
  return out;
}

}  // namespace printer

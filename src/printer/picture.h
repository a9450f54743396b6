#pragma once
// Pictures for the printer: the 1-bit packing the raster commands take.
// Decoding and scaling are the image pipeline's (imagepipe::decode,
// imagepipe::resize, imagepipe::grayOnWhite).
#include <string>

#include "imagepipe/imagepipe.h"

namespace printer {

// Packs a gray picture (one channel) into rows of (w + 7) / 8 bytes, the
// leftmost dot in the top bit; a level below 128 is a printed (set) dot.
std::string packDots(const imagepipe::Image& gray);

}  // namespace printer

#pragma once
// The bytes of static.json, compiled in by the build (embed.cmake).
#include <cstddef>

namespace nodestatic::detail {
extern const unsigned char kStaticJson[];
extern const std::size_t kStaticJsonSize;
}  // namespace nodestatic::detail

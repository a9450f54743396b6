# cmake -DIN=<file> -DOUT=<file.cpp> -P embed.cmake
# Writes a C++ source holding the bytes of IN as nodestatic::detail::kStaticJson,
# so the document is part of the program and never read from disk.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from static.json by embed.cmake; do not edit.\n"
  "#include \"nodestatic/embedded.h\"\n"
  "namespace nodestatic::detail {\n"
  "extern const unsigned char kStaticJson[] = {${bytes}0x00};\n"
  "extern const std::size_t kStaticJsonSize = ${size};\n"
  "}  // namespace nodestatic::detail\n")
file(RENAME "${OUT}.tmp" "${OUT}")

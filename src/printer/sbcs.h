#pragma once
// The single-byte code page tables of the thermal printers: for each text
// encoding, the characters from U+0080 up that it can write and their
// bytes. The tables are generated at build time (tools/sbcsgen.cpp).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace printer::sbcs {

struct Entry {
  std::uint16_t cp;  // the character (all of them lie below U+10000)
  std::uint8_t b;    // its byte in the code page
};

struct Table {
  const char* name;      // the encoding's name, e.g. "CP866", "WIN1251", "tcvn"
  const Entry* entries;  // sorted by character
  std::size_t count;
};

extern const Table kTables[];
extern const std::size_t kTableCount;

// The table of an encoding, or nullptr when there is none.
const Table* find(std::string_view encoding);

// The byte of character c in table t, or -1 when the code page lacks it.
int encode(const Table& t, std::uint32_t c);

}  // namespace printer::sbcs

/*
 * Builds a 24-character id from cryptographic random bytes, discarding any byte that would make
 * one character likelier than another.
 */
#include "catalog/core/cuid2.h"

#include "platform/crypto.h"

namespace catalog {

std::string cuid2Like() {
  static const char* const kAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Rejection sampling keeps every character equally likely.
  std::string out;
  while (out.size() < 24) {
    const std::string bytes = platform::randomBytes(32);
    for (unsigned char c : bytes) {
      if (out.size() == 24) break;
      const unsigned range = out.empty() ? 26 : 36;
      // For a range of 26 the limit is 234, and for 36 it is 252. Bytes at or above the limit are
      // skipped, so the leftover 22 or 4 byte values cannot favour the first characters. Batches
      // of 32 bytes are fetched until 24 characters are accepted.
      const unsigned limit = 256 - 256 % range;
      if (c >= limit) continue;
      out += kAlnum[c % range];
    }
  }
  return out;
}

}  // namespace catalog

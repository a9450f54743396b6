#pragma once
// Streaming crypto on OpenSSL, for files of any size fed in pieces: the
// AES-GCM stream of the database snapshots (96-bit IV, no additional data,
// 128-bit tag; the output is bit for bit the standard's, however the message
// is cut) and an incremental SHA-256.
//
//   platform::GcmStream g(key, iv, true);        // encrypting
//   g.xorInto(out, in, n);  ...                  // any piece sizes
//   std::string tag = g.tag();                   // once, after the last piece
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class GcmStream {
 public:
  // A key of 16, 24 or 32 bytes (another size throws std::invalid_argument
  // "crypto/aes: invalid key size N"); an IV of exactly 12 bytes (another
  // throws std::invalid_argument "Invalid initialization vector").
  GcmStream(std::string_view key, std::string_view iv, bool encrypt);
  ~GcmStream();
  GcmStream(const GcmStream&) = delete;
  GcmStream& operator=(const GcmStream&) = delete;

  // Transforms n bytes of src into dst (which may be src itself): the
  // keystream XOR, and the ciphertext (dst when encrypting, src when
  // decrypting) into the running hash.
  void xorInto(char* dst, const char* src, size_t n);
  // The 16-byte tag; called once, after the last piece.
  std::string tag();
  bool encrypting() const { return encrypt_; }

 private:
  void ghash(const unsigned char* p, size_t n);
  void gfMul();  // Y = Y * H in GF(2^128)
  void fold(const unsigned char* block);

  struct Ctr;
  std::unique_ptr<Ctr> ctr_;
  uint64_t hHi_ = 0, hLo_ = 0;
  uint64_t yHi_ = 0, yLo_ = 0;
  uint64_t tHi_[16] = {}, tLo_[16] = {};  // multiples of H by 4-bit values
  unsigned char part_[16] = {};
  size_t partLen_ = 0;
  uint64_t n_ = 0;
  unsigned char ek0_[16] = {};
  bool encrypt_ = true;
};

// Equal length and every byte compared, without stopping at a difference.
bool sameBytes(std::string_view a, std::string_view b);

// Incremental SHA-256.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // 64 lower-case hexadecimal digits; once, at the end.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

// Lower-case hexadecimal text of bytes, and back (either letter case; an
// odd length or a non-hex character gives false).
std::string hexEncode(std::string_view bytes);
bool hexDecode(std::string_view text, std::string& out);

}  // namespace platform

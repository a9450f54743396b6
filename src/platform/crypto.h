#pragma once
// The one cryptographic helper of the process, on OpenSSL: random bytes,
// standard Base64, scrypt key derivation and AES-256-GCM sealing. Settings
// secrets, database snapshots and the store copy build on these.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// n bytes from the cryptographic random source; a failing source throws
// (there is no weaker fallback).
std::string randomBytes(size_t n);

// Standard Base64 with padding.
std::string base64Encode(std::string_view bytes);
// Strict standard Base64 with padding: a length that is not a multiple of 4,
// a character outside the alphabet, misplaced "=" or non-zero padding bits
// give nullopt. The empty text decodes to the empty text.
std::optional<std::string> base64Decode(std::string_view text);

// scrypt(password, salt, N, r, p) of len bytes; a refused parameter set or
// an allocation failure throws.
std::string scrypt(std::string_view password, std::string_view salt, uint64_t N, uint64_t r, uint64_t p,
                   size_t len);

// PBKDF2 with HMAC-SHA-256 of len bytes; throws std::runtime_error when the
// derivation fails.
std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t len);

// AES-256-GCM with a 12-byte nonce, a 16-byte tag and no additional data.
inline constexpr size_t kGcmKeySize = 32;
inline constexpr size_t kGcmIvSize = 12;
inline constexpr size_t kGcmTagSize = 16;

struct GcmSealed {
  std::string ciphertext;  // as many bytes as the plain text
  std::string tag;         // 16 bytes
};
// Throws std::invalid_argument for a key or nonce of the wrong size and
// std::runtime_error when the cipher fails.
GcmSealed gcmSeal(std::string_view key, std::string_view iv, std::string_view plain);
// The plain text, or nullopt when the key, nonce or tag has the wrong size or
// the text does not authenticate (wrong key, altered text or tag).
std::optional<std::string> gcmOpen(std::string_view key, std::string_view iv, std::string_view ciphertext,
                                   std::string_view tag);

// The SHA-1 digest of the bytes as 40 lower-case hexadecimal digits (a
// fingerprint of texts, never a protection).
std::string sha1Hex(std::string_view bytes);

// The SHA-256 digest of the bytes (32 raw bytes).
std::string sha256(std::string_view bytes);

}  // namespace platform

#pragma once
// Secrets at rest: passwords, keys and tokens kept in the settings are
// stored as sealed texts, "enc:v1:" + Base64(iv) + ":" + Base64(tag) + ":" +
// Base64(ciphertext), AES-256-GCM under a key derived with scrypt from the
// key text (ENCRYPTION_KEY, or an explicit one for the store copy).
#include <optional>
#include <string>
#include <string_view>

namespace catalog {

class Products;

inline constexpr std::string_view kSealedPrefix = "enc:v1:";

// The text begins with the sealed-value prefix (case matters).
inline bool isSealed(std::string_view v) { return v.substr(0, kSealedPrefix.size()) == kSealedPrefix; }

// Seals plain under the key text. The empty text and a text that already
// begins with the prefix come back unchanged (no key needed). A key text
// under 32 bytes throws std::runtime_error "ENCRYPTION_KEY не задан или
// короче 32 символов — шифровать секреты нечем"; a failed derivation, cipher
// or random source throws its own error. Never returns the plain text of a
// non-empty secret.
std::string EncryptSecretWith(const std::string& keyText, const std::string& plain);

// Opens a stored value. A value without the prefix is plain and comes back
// unchanged. A sealed value opens to its plain text, or nullopt when it
// cannot be read: no key text, a malformed text, parts of the wrong size, a
// wrong key or an altered text. Never throws on its input.
std::optional<std::string> DecryptSecretWith(const std::string& keyText, const std::string& stored);

// The same with ENCRYPTION_KEY as the service's environment lookup gives it
// at this call (the empty key text when the service has no lookup).
std::string encryptSecret(const Products& p, const std::string& plain);
std::optional<std::string> decryptSecret(const Products& p, const std::string& stored);

// The 32-byte key of a key text: scrypt (N 16384, r 8, p 1) with the fixed
// salt, computed once per key text and process under one lock (a failure is
// not kept). Throws when scrypt fails.
std::string deriveSecretKey(const std::string& keyText);

}  // namespace catalog

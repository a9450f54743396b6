/*
 * Seals and opens stored secrets with AES-GCM under a key that scrypt derives from a key text, and
 * caches each derived key per key text. Sealing draws a fresh random IV, seals the plain text, and
 * joins the prefix with the Base64 of IV, tag and ciphertext, separated by colons. Opening splits
 * that text at its first two colons, checks the part sizes and leaves a wrong key or an altered
 * text to the GCM open. The Products wrappers read ENCRYPTION_KEY on each call, so a changed key
 * text derives and caches its own key.
 */
#include "catalog/admin/secrets.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "catalog/core/products.h"
#include "platform/crypto.h"

namespace catalog {

namespace {

constexpr std::string_view kSalt = "pelomint.tillbag.r2";
constexpr size_t kMinKeyText = 32;

std::mutex derivedMu;
// The map is a function-local static, so it exists before its first use; derivedMu guards both the
// lookup and the scrypt run, so callers with a new key text wait instead of deriving it twice.
std::map<std::string, std::string>& derivedKey() {
  static std::map<std::string, std::string> m;
  return m;
}

}  // namespace

std::string deriveSecretKey(const std::string& keyText) {
  std::lock_guard l(derivedMu);
  auto& cache = derivedKey();
  if (auto it = cache.find(keyText); it != cache.end()) return it->second;
  std::string key = platform::scrypt(keyText, kSalt, 16384, 8, 1, platform::kGcmKeySize);
  cache.emplace(keyText, key);
  return key;
}

std::string EncryptSecretWith(const std::string& keyText, const std::string& plain) {
  // Checking the prefix before the key means a value that is already sealed is never sealed twice.
  if (plain.empty() || isSealed(plain)) return plain;
  if (keyText.size() < kMinKeyText)
    throw std::runtime_error("ENCRYPTION_KEY не задан или короче 32 символов — шифровать секреты нечем");
  std::string key = deriveSecretKey(keyText);
  std::string iv = platform::randomBytes(platform::kGcmIvSize);
  platform::GcmSealed s = platform::gcmSeal(key, iv, plain);
  std::string out(kSealedPrefix);
  out += platform::base64Encode(iv);
  out += ':';
  out += platform::base64Encode(s.tag);
  out += ':';
  out += platform::base64Encode(s.ciphertext);
  return out;
}

std::optional<std::string> DecryptSecretWith(const std::string& keyText, const std::string& stored) {
  if (!isSealed(stored)) return stored;
  if (keyText.empty()) return std::nullopt;
  std::string key;
  try {
    key = deriveSecretKey(keyText);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(stored).substr(kSealedPrefix.size());
  size_t a = rest.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = rest.find(':', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  // The third part keeps any further colons, and so fails to decode.
  auto iv = platform::base64Decode(rest.substr(0, a));
  auto tag = platform::base64Decode(rest.substr(a + 1, b - a - 1));
  auto ct = platform::base64Decode(rest.substr(b + 1));
  if (!iv || !tag || !ct || iv->size() != platform::kGcmIvSize || tag->size() != platform::kGcmTagSize)
    return std::nullopt;
  return platform::gcmOpen(key, *iv, *ct, *tag);
}

std::string encryptSecret(const Products& p, const std::string& plain) {
  return EncryptSecretWith(p.env("ENCRYPTION_KEY"), plain);
}

std::optional<std::string> decryptSecret(const Products& p, const std::string& stored) {
  return DecryptSecretWith(p.env("ENCRYPTION_KEY"), stored);
}

}  // namespace catalog

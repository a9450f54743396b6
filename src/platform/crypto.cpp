#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <stdexcept>

namespace platform {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Index(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > static_cast<size_t>(INT_MAX) ||
      (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1))
    throw std::runtime_error("crypto/rand: нет случайных байтов");
  return out;
}

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      if (k >= 4 - pad) {
        v[k] = 0;
        continue;
      }
      v[k] = b64Index(uint8_t(in[i + k]));
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
    out += char((n >> 16) & 0xFF);
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return out;
}

std::string scrypt(std::string_view password, std::string_view salt, uint64_t N, uint64_t r, uint64_t p,
                   size_t len) {
  std::string out(len, '\0');
  // 128·N·r bytes of work memory plus the block area; room for twice that.
  uint64_t maxmem = 256 * N * r * (p ? p : 1) + (1u << 20);
  if (EVP_PBE_scrypt(password.data(), password.size(), bytes(salt), salt.size(), N, r, p, maxmem,
                     reinterpret_cast<unsigned char*>(out.data()), len) != 1)
    throw std::runtime_error("scrypt: вывод ключа не удался");
  return out;
}

std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t len) {
  std::string out(len, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), bytes(salt), int(salt.size()), iterations,
                        EVP_sha256(), int(len), reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("pbkdf2: вывод ключа не удался");
  return out;
}

GcmSealed gcmSeal(std::string_view key, std::string_view iv, std::string_view plain) {
  if (key.size() != kGcmKeySize) throw std::invalid_argument("crypto/aes: invalid key size");
  if (iv.size() != kGcmIvSize) throw std::invalid_argument("crypto/cipher: incorrect nonce length given to GCM");
  if (plain.size() > static_cast<size_t>(INT_MAX)) throw std::invalid_argument("crypto/cipher: message too large");
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) throw std::runtime_error("crypto/aes: нет памяти");
  GcmSealed out;
  out.ciphertext.resize(plain.size());
  out.tag.resize(kGcmTagSize);
  int n = 0, fin = 0;
  if (EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(kGcmIvSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, bytes(key), bytes(iv)) != 1 ||
      (!plain.empty() && EVP_EncryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.ciphertext.data()), &n,
                                           bytes(plain), int(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.ciphertext.data()) + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(kGcmTagSize), out.tag.data()) != 1)
    throw std::runtime_error("crypto/aes: шифрование не удалось");
  return out;
}

std::optional<std::string> gcmOpen(std::string_view key, std::string_view iv, std::string_view ciphertext,
                                   std::string_view tag) {
  if (key.size() != kGcmKeySize || iv.size() != kGcmIvSize || tag.size() != kGcmTagSize ||
      ciphertext.size() > static_cast<size_t>(INT_MAX))
    return std::nullopt;
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return std::nullopt;
  std::string out(ciphertext.size(), '\0');
  std::string t(tag);
  int n = 0, fin = 0;
  if (EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(kGcmIvSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, bytes(key), bytes(iv)) != 1 ||
      (!ciphertext.empty() && EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                                                bytes(ciphertext), int(ciphertext.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(kGcmTagSize), t.data()) != 1)
    return std::nullopt;
  if (EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &fin) != 1) return std::nullopt;
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("crypto: SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string sha1Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("crypto: SHA-1 failed");
  static const char* const hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace platform

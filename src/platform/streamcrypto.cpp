#include "platform/streamcrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <stdexcept>

namespace platform {

namespace {

const EVP_CIPHER* ctrCipher(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_ctr();
    case 24:
      return EVP_aes_192_ctr();
    case 32:
      return EVP_aes_256_ctr();
    default:
      return nullptr;
  }
}

const EVP_CIPHER* ecbCipher(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_ecb();
    case 24:
      return EVP_aes_192_ecb();
    default:
      return EVP_aes_256_ecb();
  }
}

uint64_t be64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

void putBe64(unsigned char* p, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}

using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

CipherPtr newCipher() { return CipherPtr(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// One AES block of the key.
void aesBlock(std::string_view key, const unsigned char in[16], unsigned char out[16]) {
  CipherPtr c = newCipher();
  int n = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), ecbCipher(key.size()), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 || EVP_EncryptUpdate(c.get(), out, &n, in, 16) != 1 || n != 16)
    throw std::runtime_error("crypto/aes: шифрование блока не удалось");
}

// The reduction constants of the 4-bit multiplication (R = 0xE1 << 120,
// shifted by the 4 bits dropped).
constexpr uint64_t kRem4[16] = {
    0x0000ULL << 48, 0x1C20ULL << 48, 0x3840ULL << 48, 0x2460ULL << 48, 0x7080ULL << 48, 0x6CA0ULL << 48,
    0x48C0ULL << 48, 0x54E0ULL << 48, 0xE100ULL << 48, 0xFD20ULL << 48, 0xD940ULL << 48, 0xC560ULL << 48,
    0x9180ULL << 48, 0x8DA0ULL << 48, 0xA9C0ULL << 48, 0xB5E0ULL << 48};

}  // namespace

struct GcmStream::Ctr {
  CipherPtr c = newCipher();
};

GcmStream::GcmStream(std::string_view key, std::string_view iv, bool encrypt) : encrypt_(encrypt) {
  const EVP_CIPHER* cipher = ctrCipher(key.size());
  if (!cipher) throw std::invalid_argument("crypto/aes: invalid key size " + std::to_string(key.size()));
  if (iv.size() != 12) throw std::invalid_argument("Invalid initialization vector");
  unsigned char zero[16] = {}, h[16];
  aesBlock(key, zero, h);
  hHi_ = be64(h);
  hLo_ = be64(h + 8);
  // The multiples of H by every 4-bit value, in the bit order of the field.
  uint64_t vHi = hHi_, vLo = hLo_;
  tHi_[8] = vHi;
  tLo_[8] = vLo;
  for (int i = 4; i > 0; i >>= 1) {
    const uint64_t t = 0xE100000000000000ULL & (0 - (vLo & 1));
    vLo = (vHi << 63) | (vLo >> 1);
    vHi = (vHi >> 1) ^ t;
    tHi_[i] = vHi;
    tLo_[i] = vLo;
  }
  for (int i = 2; i < 16; i <<= 1)
    for (int j = 1; j < i; j++) {
      tHi_[i + j] = tHi_[i] ^ tHi_[j];
      tLo_[i + j] = tLo_[i] ^ tLo_[j];
    }
  unsigned char j0[16];
  for (int i = 0; i < 12; i++) j0[i] = static_cast<unsigned char>(iv[i]);
  j0[12] = j0[13] = j0[14] = 0;
  j0[15] = 1;
  aesBlock(key, j0, ek0_);
  j0[15] = 2;
  ctr_ = std::make_unique<Ctr>();
  if (!ctr_->c || EVP_EncryptInit_ex(ctr_->c.get(), cipher, nullptr,
                                     reinterpret_cast<const unsigned char*>(key.data()), j0) != 1)
    throw std::runtime_error("crypto/aes: поток не создан");
}

GcmStream::~GcmStream() = default;

void GcmStream::gfMul() {
  unsigned char x[16];
  putBe64(x, yHi_);
  putBe64(x + 8, yLo_);
  int cnt = 15;
  unsigned nlo = x[15], nhi = nlo >> 4;
  nlo &= 0xf;
  uint64_t zHi = tHi_[nlo], zLo = tLo_[nlo];
  for (;;) {
    uint64_t rem = zLo & 0xf;
    zLo = (zHi << 60) | (zLo >> 4);
    zHi = (zHi >> 4) ^ kRem4[rem];
    zHi ^= tHi_[nhi];
    zLo ^= tLo_[nhi];
    if (--cnt < 0) break;
    nlo = x[cnt];
    nhi = nlo >> 4;
    nlo &= 0xf;
    rem = zLo & 0xf;
    zLo = (zHi << 60) | (zLo >> 4);
    zHi = (zHi >> 4) ^ kRem4[rem];
    zHi ^= tHi_[nlo];
    zLo ^= tLo_[nlo];
  }
  yHi_ = zHi;
  yLo_ = zLo;
}

void GcmStream::fold(const unsigned char* block) {
  yHi_ ^= be64(block);
  yLo_ ^= be64(block + 8);
  gfMul();
}

void GcmStream::ghash(const unsigned char* p, size_t n) {
  n_ += n;
  if (partLen_ > 0) {
    while (n > 0 && partLen_ < 16) {
      part_[partLen_++] = *p++;
      n--;
    }
    if (partLen_ < 16) return;
    fold(part_);
    partLen_ = 0;
  }
  while (n >= 16) {
    fold(p);
    p += 16;
    n -= 16;
  }
  for (size_t i = 0; i < n; i++) part_[partLen_++] = p[i];
}

void GcmStream::xorInto(char* dst, const char* src, size_t n) {
  auto* out = reinterpret_cast<unsigned char*>(dst);
  const auto* in = reinterpret_cast<const unsigned char*>(src);
  while (n > 0) {
    const size_t piece = n > size_t(1) << 30 ? size_t(1) << 30 : n;
    if (!encrypt_) ghash(in, piece);
    int got = 0;
    if (EVP_EncryptUpdate(ctr_->c.get(), out, &got, in, static_cast<int>(piece)) != 1 ||
        got != static_cast<int>(piece))
      throw std::runtime_error("crypto/aes: поток не удался");
    if (encrypt_) ghash(out, piece);
    out += piece;
    in += piece;
    n -= piece;
  }
}

std::string GcmStream::tag() {
  if (partLen_ > 0) {
    for (size_t i = partLen_; i < 16; i++) part_[i] = 0;
    fold(part_);
    partLen_ = 0;
  }
  unsigned char len[16] = {};
  putBe64(len + 8, n_ * 8);
  fold(len);
  unsigned char t[16];
  putBe64(t, yHi_);
  putBe64(t + 8, yLo_);
  std::string out(16, '\0');
  for (int i = 0; i < 16; i++) out[i] = static_cast<char>(t[i] ^ ek0_[i]);
  return out;
}

bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Sha256Stream::Impl {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : d_(std::make_unique<Impl>()) {
  if (!d_->md || EVP_DigestInit_ex(d_->md.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256: нет контекста");
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(d_->md.get(), bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("sha256: сбой");
}

std::string Sha256Stream::hexDigest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(d_->md.get(), out, &len) != 1) throw std::runtime_error("sha256: сбой");
  return hexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string hexEncode(std::string_view bytes) {
  static const char* const hex = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    s += hex[c >> 4];
    s += hex[c & 0xf];
  }
  return s;
}

bool hexDecode(std::string_view text, std::string& out) {
  if (text.size() % 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string r;
  r.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    r += static_cast<char>(hi << 4 | lo);
  }
  out = std::move(r);
  return true;
}

}  // namespace platform

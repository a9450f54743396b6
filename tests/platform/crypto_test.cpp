// Known-answer checks of the crypto helper against published vectors, and
// the strictness of the Base64 reader.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the platform crypto helpers against fixed expected outputs. scrypt and AES-GCM results
// are turned into lowercase hex by the local hex helper and compared as strings, while unhex
// builds raw bytes for the Base64 cases. The GCM test also requires gcmOpen to return an empty
// result when the tag, ciphertext, key, IV length or tag length differs from what was sealed, and
// requires a short key to throw. Base64 is checked both ways, plus malformed inputs that must be
// refused. randomBytes is checked for length and for two draws differing.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Each byte becomes two digits, high nibble first; the comma operator appends both in one loop
  // body, so 0xfb gives 'f' then 'b'.
  for (unsigned char c : s) out += d[c >> 4], out += d[c & 15];
  return out;
}

std::string unhex(const std::string& h) {
  std::string out;
  // Reads two digits at a time; because the loop needs i + 1 < size, a trailing odd digit is
  // dropped, so "fbf" gives only 0xfb.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

TEST(Scrypt, PublishedVectors) {
  struct Case {
    const char *pass, *salt;
    uint64_t N, r, p;
    const char* want;
  } cases[] = {
      {"", "", 16, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3"
       "628cf35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee"
       "6d8360cbdfa2cc0640"},
  };
  // Derives a 64-byte key for each case; the password is streamed after the check to label which
  // case failed.
  for (const auto& c : cases) EXPECT_EQ(hex(platform::scrypt(c.pass, c.salt, c.N, c.r, c.p, 64)), c.want) << c.pass;
  // N must be a power of two above 1.
  EXPECT_THROW(platform::scrypt("x", "y", 1000, 8, 1, 32), std::runtime_error);
}

TEST(AesGcm, PublishedVectorsAndTampering) {
  std::string key(32, '\0'), iv(12, '\0');
  struct Case {
    std::string plain, ct, tag;
  } cases[] = {
      {"", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(16, '\0'), "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const auto& c : cases) {
    auto s = platform::gcmSeal(key, iv, c.plain);
    EXPECT_EQ(hex(s.ciphertext), c.ct);
    EXPECT_EQ(hex(s.tag), c.tag);
    EXPECT_EQ(platform::gcmOpen(key, iv, s.ciphertext, s.tag), c.plain);
  }
  auto s = platform::gcmSeal(key, iv, "сдача 500 ₸");
  std::string badTag = s.tag;
  badTag[0] ^= 1;
  std::string badCt = s.ciphertext;
  badCt.back() ^= 0x80;
  std::string otherKey = key;
  otherKey[31] = 1;
  EXPECT_FALSE(platform::gcmOpen(key, iv, s.ciphertext, badTag));
  EXPECT_FALSE(platform::gcmOpen(key, iv, badCt, s.tag));
  EXPECT_FALSE(platform::gcmOpen(otherKey, iv, s.ciphertext, s.tag));
  // An 11-byte IV here, and a 15-byte tag on the next line, must come back empty rather than
  // throw, or the EXPECT_FALSE check would not pass.
  EXPECT_FALSE(platform::gcmOpen(key, iv.substr(1), s.ciphertext, s.tag));
  EXPECT_FALSE(platform::gcmOpen(key, iv, s.ciphertext, s.tag.substr(1)));
  EXPECT_THROW(platform::gcmSeal(key.substr(1), iv, "x"), std::invalid_argument);
}

TEST(Base64, StandardWithPadding) {
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {unhex("fbff"), "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(platform::base64Encode(c.raw), c.text);
    EXPECT_EQ(platform::base64Decode(c.text), c.raw) << c.text;
  }
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm-v", "Zm9v\n", "=Zm9", "Zg==Zg==", "Zm 9"})
    EXPECT_FALSE(platform::base64Decode(bad)) << bad;
}

TEST(Random, FreshBytes) {
  EXPECT_EQ(platform::randomBytes(0), "");
  auto a = platform::randomBytes(16), b = platform::randomBytes(16);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

}  // namespace

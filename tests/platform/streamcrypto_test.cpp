// The streaming AES-GCM against the published 256-bit cases and against
// OpenSSL's one-shot GCM, whatever the piece sizes; the SHA-256 stream and
// the hexadecimal helpers; the child process runner.
#include "platform/streamcrypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "platform/child.h"
#include "platform/crypto.h"

namespace {

using platform::GcmStream;
using platform::hexDecode;
using platform::hexEncode;

// Uses the library's hexDecode, so a malformed vector string fails the test at once instead of
// quietly giving short bytes.
std::string unhex(const std::string& h) {
  std::string out;
  EXPECT_TRUE(hexDecode(h, out)) << h;
  return out;
}

// Feeds the message in pieces of `piece` bytes (0: whole).
std::pair<std::string, std::string> seal(const std::string& key, const std::string& iv, const std::string& plain,
                                         size_t piece) {
  // The third argument selects encryption; each xorInto call continues from where the previous
  // piece stopped, and tag() is read only after the last piece.
  GcmStream g(key, iv, true);
  std::string out(plain.size(), '\0');
  // A piece of 0 means one call with the whole message; an empty message still gets a nonzero
  // step, and then the loop body never runs, so the tag covers no data.
  const size_t step = piece ? piece : (plain.empty() ? 1 : plain.size());
  for (size_t off = 0; off < plain.size(); off += step) {
    // The last piece may be short: 33 bytes in pieces of 16 give calls of 16, 16 and 1.
    const size_t n = std::min(step, plain.size() - off);
    g.xorInto(out.data() + off, plain.data() + off, n);
  }
  return {out, g.tag()};
}

std::pair<std::string, std::string> open(const std::string& key, const std::string& iv, const std::string& cipher,
                                         size_t piece) {
  // Decryption mode; it still returns the tag it computes, and the caller compares that tag with
  // the expected one itself.
  GcmStream g(key, iv, false);
  std::string out(cipher.size(), '\0');
  const size_t step = piece ? piece : (cipher.empty() ? 1 : cipher.size());
  for (size_t off = 0; off < cipher.size(); off += step) {
    const size_t n = std::min(step, cipher.size() - off);
    g.xorInto(out.data() + off, cipher.data() + off, n);
  }
  return {out, g.tag()};
}

TEST(GcmStream, PublishedCasesInAnyPieces) {
  struct Case {
    const char *key, *iv, *plain, *cipher, *tag;
  } cases[] = {
      // The standard's test cases 13, 14 and 15 (256-bit key, 96-bit IV, no AAD).
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0d"
       "e657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba"
       "7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  // The piece sizes put splits inside a 16-byte block, on a block edge and one past it, plus
  // single bytes and one piece larger than any message here.
  for (const auto& c : cases)
    for (size_t piece : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(1) << 20}) {
      SCOPED_TRACE(std::string(c.tag) + " piece " + std::to_string(piece));
      auto [ct, tag] = seal(unhex(c.key), unhex(c.iv), unhex(c.plain), piece);
      EXPECT_EQ(hexEncode(ct), c.cipher);
      EXPECT_EQ(hexEncode(tag), c.tag);
      // Decrypting the produced ciphertext with the same piece size must restore the plaintext and
      // recompute the same tag.
      auto [pt, tag2] = open(unhex(c.key), unhex(c.iv), ct, piece);
      EXPECT_EQ(hexEncode(pt), c.plain);
      EXPECT_EQ(hexEncode(tag2), c.tag);
    }
}

TEST(GcmStream, EmptyMessageTagIsTheEncryptedFirstCounterBlock) {
  const std::string key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string iv = unhex("cafebabefacedbaddecaf888");
  // AES-K(J0), J0 = IV || 00 00 00 01, by the block cipher alone.
  const std::string j0 = iv + std::string("\x00\x00\x00\x01", 4);
  // One block's room; with padding off, a 16-byte input yields exactly 16 output bytes.
  unsigned char ek0[32];
  int n = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // ECB on a single block is the bare block cipher, which gives the reference value without going
  // through any GCM code.
  ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               nullptr), 1);
  EVP_CIPHER_CTX_set_padding(c, 0);
  ASSERT_EQ(EVP_EncryptUpdate(c, ek0, &n, reinterpret_cast<const unsigned char*>(j0.data()), 16), 1);
  EVP_CIPHER_CTX_free(c);
  // With no ciphertext and no AAD, GHASH of the all-zero length block is zero, so the tag reduces
  // to the encrypted counter block.
  auto [ct, tag] = seal(key, iv, "", 0);
  EXPECT_TRUE(ct.empty());
  EXPECT_EQ(hexEncode(tag), hexEncode(std::string(reinterpret_cast<char*>(ek0), 16)));
  // An empty ciphertext with that tag authenticates.
  EXPECT_EQ(platform::gcmOpen(key, iv, "", tag), std::optional<std::string>(""));
}

TEST(GcmStream, MatchesOneShotGcmOnLargeMessages) {
  // The fixed seed gives the same message on every run, while the key and IV are fresh random
  // bytes each time.
  std::mt19937 gen(7);
  const std::string key = platform::randomBytes(32), iv = platform::randomBytes(12);
  // 3 MiB plus 12345 bytes: neither 4093-byte nor 1 MiB pieces divide it evenly, so the last piece
  // is partial (remainders 2370 and 12345).
  std::string plain((size_t(3) << 20) + 12345, '\0');
  for (auto& c : plain) c = static_cast<char>(gen());
  const auto want = platform::gcmSeal(key, iv, plain);
  for (size_t piece : {size_t(4093), size_t(1) << 20, size_t(0)}) {
    auto [ct, tag] = seal(key, iv, plain, piece);
    // Using == inside EXPECT_TRUE keeps a failure message down to the piece size instead of two
    // multi-megabyte strings.
    EXPECT_TRUE(ct == want.ciphertext) << piece;
    EXPECT_EQ(hexEncode(tag), hexEncode(want.tag)) << piece;
  }
}

TEST(GcmStream, RefusesBadIvAndKeySizes) {
  const std::string key(32, 'k');
  // Lengths of 0, 11, 13 and 16 bytes must each throw invalid_argument with the same text.
  for (size_t n : {size_t(0), size_t(11), size_t(13), size_t(16)}) {
    try {
      GcmStream g(key, std::string(n, 'i'), true);
      // Reached only if the constructor accepted the IV.
      ADD_FAILURE() << n;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid initialization vector");
    }
  }
  try {
    GcmStream g(std::string(31, 'k'), std::string(12, 'i'), true);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // The message gives the rejected key length, 31 here.
    EXPECT_STREQ(e.what(), "crypto/aes: invalid key size 31");
  }
}

TEST(StreamHelpers, HexShaAndSameBytes) {
  std::string out;
  // Upper-case and lower-case digits both decode.
  EXPECT_TRUE(hexDecode("00fFaB", out));
  EXPECT_EQ(out, std::string("\x00\xff\xab", 3));
  // An odd digit count and non-hex letters both return false.
  EXPECT_FALSE(hexDecode("abc", out));
  EXPECT_FALSE(hexDecode("zz", out));
  platform::Sha256Stream s;
  // Two updates give the digest of the joined bytes "abc".
  s.update("ab");
  s.update("c");
  EXPECT_EQ(s.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(platform::sameBytes("abc", "abc"));
  EXPECT_FALSE(platform::sameBytes("abc", "abd"));
  // Strings of different length compare unequal.
  EXPECT_FALSE(platform::sameBytes("abc", "ab"));
}

TEST(Child, OutputsApartEnvironmentAndKill) {
  platform::ChildCommand cmd;
  cmd.program = "/bin/sh";
  // Writes to both streams and exits with 3, so the result must keep stdout and stderr apart and
  // carry the exit status.
  cmd.args = {"-c", "echo out; echo err >&2; echo \"pwd=$SECRET_X\"; exit 3"};
  // The variable reaches the child only through cmd.env, and its value must show up in the
  // captured output.
  cmd.env = {"SECRET_X=s3cret"};
  auto x = platform::runChild(cmd, platform::Context::background());
  EXPECT_EQ(x.out, "out\npwd=s3cret\n");
  EXPECT_EQ(x.err, "err\n");
  EXPECT_EQ(x.code, 3);
  // A nonzero exit makes ok() false, and error holds the status as text.
  EXPECT_EQ(x.error, "exit status 3");
  EXPECT_FALSE(x.ok());

  // Streamed output, and a run ended by its context.
  cmd.args = {"-c", "printf abc; sleep 30"};
  cmd.streamOut = true;
  // The 300 ms deadline cuts the 30-second sleep short; wait() then reports a kill with code -1.
  auto ctx = platform::Context::background().withTimeout(std::chrono::milliseconds(300));
  platform::Child c(cmd, ctx);
  char buf[8];
  // The streamed bytes are read while the child is still sleeping; printf adds no newline, so
  // exactly 3 bytes arrive.
  EXPECT_EQ(c.readOut(buf, sizeof buf), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  auto k = c.wait();
  EXPECT_EQ(k.error, "signal: killed");
  EXPECT_EQ(k.code, -1);

  cmd.program = "/nonexistent/prog";
  // A program that cannot be started throws from the constructor instead of returning a failed
  // result.
  EXPECT_THROW(platform::Child(cmd, platform::Context::background()), std::runtime_error);
}

}  // namespace

// Sealed secrets: the "enc:v1:" text, its key rule and every way a stored
// value fails to open.
#include "catalog/admin/secrets.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.h"

namespace {

using catalog::DecryptSecretWith;
using catalog::EncryptSecretWith;

const std::string kKey = "ключ-для-проверки-секретов-кассы";  // 32 letters, 60 bytes
// Exactly 32 ASCII bytes, so it passes the key length rule. A value that fails to open under it
// fails only because the key differs.
const std::string kOther = "another-store-key-of-32-bytes-!!";

// Sealed by an outside AES-GCM implementation under kKey, iv 00..0b.
const std::string kForeign =
    "enc:v1:AAECAwQFBgcICQoL:escEuoMgTDMm8Ns4I65ALQ==:sDcHKY7HNgv0abi1UiF6UkrlBQBj";

// An empty text and any text that already starts with the exact "enc:v1:" prefix come back
// unchanged even with an empty key. The next test shows that an empty key otherwise throws, so
// this pass-through is decided before the key is checked.
TEST(SealedSecret, PassesEmptyAndSealedTextsWithoutKey) {
  for (const char* v : {"", "enc:v1:", "enc:v1:anything at all", "enc:v1:a:b:c"})
    EXPECT_EQ(EncryptSecretWith("", v), v) << v;
}

// The empty key, 31 ASCII bytes and eight Cyrillic letters (16 bytes) all fall short of 32 bytes.
// Each must throw std::runtime_error carrying this exact message.
TEST(SealedSecret, KeyTextOfAtLeast32Bytes) {
  const std::string msg = "ENCRYPTION_KEY не задан или короче 32 символов — шифровать секреты нечем";
  for (const std::string& key : {std::string(), std::string(31, 'k'), std::string("короткий")}) {
    try {
      EncryptSecretWith(key, "secret");
      ADD_FAILURE() << "sealed with a key of " << key.size() << " bytes";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), msg);
    }
  }
  // Bytes count, not letters: 16 Cyrillic letters are 32 bytes.
  for (const std::string& key : {std::string(32, 'k'), std::string("абвгдеёжзийклмно")}) {
    std::string s = EncryptSecretWith(key, "secret");
    EXPECT_TRUE(catalog::isSealed(s));
    EXPECT_EQ(DecryptSecretWith(key, s), "secret");
  }
}

// Two seals of one text differ, so each call draws a new iv, yet both open to the same text.
TEST(SealedSecret, FormAndFreshIv) {
  std::string a = EncryptSecretWith(kKey, "0123456789");
  std::string b = EncryptSecretWith(kKey, "0123456789");
  // Ten plain bytes give 65 characters: the 7-character prefix, a 12-byte iv as 16 Base64
  // characters, a colon, a 16-byte tag as 24 characters, a colon, and the GCM ciphertext (as long
  // as the text) as 16 characters.
  EXPECT_EQ(a.size(), 65u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, 7), "enc:v1:");
  EXPECT_EQ(a[7 + 16], ':');
  EXPECT_EQ(a[7 + 16 + 1 + 24], ':');
  EXPECT_EQ(DecryptSecretWith(kKey, a), "0123456789");
  EXPECT_EQ(DecryptSecretWith(kKey, b), "0123456789");
  // The fixed part is 7+16+1+24+1 = 49, and the ciphertext adds 4 characters per started group of
  // 3 bytes. For example, n=1 gives 53 and n=100 gives 49+4·34 = 185.
  for (size_t n : {1u, 2u, 3u, 100u})
    EXPECT_EQ(EncryptSecretWith(kKey, std::string(n, 'x')).size(), 49 + 4 * ((n + 2) / 3)) << n;
  // The capital prefix is no mark: it is sealed like any text.
  std::string caps = EncryptSecretWith(kKey, "ENC:V1:x");
  EXPECT_NE(caps, "ENC:V1:x");
  EXPECT_EQ(DecryptSecretWith(kKey, caps), "ENC:V1:x");
}

// Opening a value sealed elsewhere shows that the key handling and the iv:tag:ciphertext order
// agree with an independent AES-GCM implementation.
TEST(SealedSecret, OpensWhatAnotherImplementationSealed) {
  EXPECT_EQ(DecryptSecretWith(kKey, kForeign), "пароль webkassa");
}

TEST(SealedSecret, UnreadableValues) {
  std::string good = EncryptSecretWith(kKey, "пароль");
  std::string rest = good.substr(7);
  size_t a = rest.find(':'), b = rest.find(':', a + 1);
  std::string iv = rest.substr(0, a), tag = rest.substr(a + 1, b - a - 1), ct = rest.substr(b + 1);
  // Decoding, dropping the first byte and encoding again keeps the field valid Base64 but one byte
  // short: 11 iv bytes here and 15 tag bytes below.
  std::string iv11 = platform::base64Encode(platform::base64Decode(iv)->substr(1));
  std::string tag15 = platform::base64Encode(platform::base64Decode(tag)->substr(1));
  std::string flipped = ct;
  // Changing the first Base64 character alters the first ciphertext byte, so the GCM tag no longer
  // matches.
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string key, value;
  } cases[] = {
      {"prefix only", kKey, "enc:v1:"},
      {"two parts", kKey, "enc:v1:" + iv + ":" + tag},
      {"four parts", kKey, good + ":x"},
      {"iv of 11 bytes", kKey, "enc:v1:" + iv11 + ":" + tag + ":" + ct},
      {"tag of 15 bytes", kKey, "enc:v1:" + iv + ":" + tag15 + ":" + ct},
      {"not Base64", kKey, "enc:v1:" + iv + ":" + tag + ":" + ct + "*"},
      {"altered ciphertext", kKey, "enc:v1:" + iv + ":" + tag + ":" + flipped},
      {"tag and ciphertext swapped", kKey, "enc:v1:" + iv + ":" + ct + ":" + tag},
      {"another key", kOther, good},
      {"no key", "", good},
  };
  // Every unreadable value yields std::nullopt, never an exception or the raw text. In the swapped
  // case, "пароль" is 12 bytes, so a 12-byte field stands where the 16-byte tag belongs.
  for (const auto& c : cases) EXPECT_EQ(DecryptSecretWith(c.key, c.value), std::nullopt) << c.name;
}

// Only the exact lower-case prefix marks a sealed value. Anything else, including the empty text,
// comes back as is, with or without a key.
TEST(SealedSecret, PlainValuesOpenToThemselves) {
  for (const char* v : {"", "старый пароль", "enc:v", "ENC:V1:abc", "enc:V1:abc"}) {
    EXPECT_EQ(DecryptSecretWith(kKey, v), v);
    EXPECT_EQ(DecryptSecretWith("", v), v);
  }
}

// The derived key is 32 bytes long, identical on every call for one key text, and different for
// another key text.
TEST(SealedSecret, DerivedKeyIsStable) {
  std::string k1 = catalog::deriveSecretKey(kKey);
  EXPECT_EQ(k1.size(), 32u);
  EXPECT_EQ(catalog::deriveSecretKey(kKey), k1);
  EXPECT_NE(catalog::deriveSecretKey(kOther), k1);
}

}  // namespace

// Text conversions: white space, case mapping, layout repair, slicing,
// phone numbers, URL encoding and random codes.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "catalog/core/ecma.h"

namespace {

using catalog::isJSSpace;

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// ICU's full case mapping of one character in the root locale.
std::string icuCase(char32_t c, bool upper) {
  UChar src[2];
  int32_t n = 0;
  UBool err = false;
  U16_APPEND(src, n, 2, static_cast<UChar32>(c), err);
  (void)err;
  UChar dst[16];
  UErrorCode ec = U_ZERO_ERROR;
  const int32_t len = upper ? u_strToUpper(dst, 16, src, n, "", &ec)
                            : u_strToLower(dst, 16, src, n, "", &ec);
  char out[64];
  int32_t outLen = 0;
  UErrorCode ec2 = U_ZERO_ERROR;
  u_strToUTF8(out, sizeof out, &outLen, dst, len, &ec2);
  return std::string(out, outLen);
}

TEST(WhiteSpace, MatchesTheDefinitionForEveryCharacter) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool want = (c >= 0x09 && c <= 0x0D) || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
                      u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
    ASSERT_EQ(isJSSpace(c), want) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, Trim) {
  const std::pair<std::string, std::string> cases[] = {
      {"\u00a0\u2028abc  def\ufeff", "abc  def"},
      {" \t\n\v\f\r\u1680\u2000\u200a\u202f\u205f\u3000", ""},
      {"", ""},
      {"x", "x"},
      {"\u0085x\u200b", "\u0085x\u200b"},  // next line and zero-width space are not white space
      {"\xFF x \xFF", "\xFF x \xFF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(catalog::jsTrim(in), want) << in;
}

TEST(CaseMapping, LowerInContext) {
  const std::pair<std::string, std::string> cases[] = {
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ ΟΔΟΣ", "οδος οδος"},
      {"Σ", "σ"},
      {"ΣΑ", "σα"},
      {"ΑΣ'", "ας'"},        // an apostrophe is skipped, nothing cased follows
      {"ΑΣ'Β", "ασ'β"},      // a cased letter follows the apostrophe
      {"'Σ", "'σ"},          // nothing cased before
      {"Α\u0301Σ", "α\u0301ς"},  // a combining mark is skipped backwards
      {"ΑΣ1", "ας1"},
      {"İ", "i\u0307"},
      {"İSTANBUL", "i\u0307stanbul"},
      {"ABC Ж Ё ǅ", "abc ж ё ǆ"},
      {"\xFF", "\uFFFD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(catalog::jsLower(in), want) << in;
}

TEST(CaseMapping, Upper) {
  const std::pair<std::string, std::string> cases[] = {
      {"ß", "SS"},
      {"straße", "STRASSE"},
      {"\uFB01", "FI"},
      {"\u1FB3", "\u0391\u0399"},
      {"\u1F80", "\u1F08\u0399"},
      {"\u1F8F", "\u1F0F\u0399"},
      {"\u1F97", "\u1F2F\u0399"},
      {"\u1FAF", "\u1F6F\u0399"},
      {"\u0390", "\u0399\u0308\u0301"},
      {"\u0587", "\u0535\u0552"},
      {"abc жё ǆ ÿ", "ABC ЖЁ Ǆ Ÿ"},
      {"\xFF", "\uFFFD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(catalog::jsUpper(in), want) << in;
}

// Character by character, both mappings agree with the full case mapping
// of the root locale: the special upper-case table is complete and the
// rule for U+1F80 to U+1FAF gives the same forms.
TEST(CaseMapping, SingleCharactersAgreeWithFullCaseMapping) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string s = utf8(c);
    ASSERT_EQ(catalog::jsUpper(s), icuCase(c, true)) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(catalog::jsLower(s), icuCase(c, false)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(ScanLayout, RussianKeysBecomeLatin) {
  const std::pair<std::string, std::string> cases[] = {
      {"ЙЦУ123", "QWE123"},
      {"йцук123", "qwer123"},
      {"ЙЦ-5", "QW-5"},
      {"фывапролджэ", "asdfghjkl;'"},
      {"ячсмитьбю", "zxcvbnm,."},
      {"хъ", "[]"},
      {"ХЪЖЭБЮ", "[];',."},
      {"Ёё", "``"},
      {"abcXYZ 09-_", "abcXYZ 09-_"},
      {"ҚӘ", "ҚӘ"},  // Kazakh letters have no key in the table
      {"\xFFй", "\xFFq"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(catalog::fixScanLayout(in), want) << in;
}

TEST(Texts, Snake) {
  const std::pair<const char*, const char*> cases[] = {
      {"branchId", "branch_id"}, {"ID", "_i_d"}, {"ÄbCd", "Äb_cd"}, {"", ""}, {"a_b", "a_b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(catalog::snake(in), want) << in;
}

TEST(Texts, SliceInUtf16Units) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a😀b", 2, "a\uFFFD"},  // the cut leaves the high surrogate alone
      {"a😀b", 3, "a😀"},
      {"a😀b", 4, "a😀b"},
      {"😀", 1, "\uFFFD"},
      {"жёлтый", 3, "жёл"},
      {"\xFF" "ab", 3, "\xFF" "ab"},  // not cut: byte for byte
      {"\xFF" "ab", 2, "\uFFFD" "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::jsSlice(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(Texts, PhoneNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"8 (701) 123-45-67", "77011234567"}, {"+7 701 123 45 67", "77011234567"},
      {"87011234567", "77011234567"},       {"7011234567", "77011234567"},
      {"97011234567", "97011234567"},       {"8701123456789", "8701123456789"},
      {"123", "123"},                       {"", ""},
      {"телефон", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(catalog::normalizePhone(in), want) << in;
}

TEST(Texts, EncodeURIComponent) {
  EXPECT_EQ(catalog::jsEncodeURIComponent("a b&c=d/é~*'()!-_.?#%"),
            "a%20b%26c%3Dd%2F%C3%A9~*'()!-_.%3F%23%25");
  EXPECT_EQ(catalog::jsEncodeURIComponent("AZaz09"), "AZaz09");
  EXPECT_EQ(catalog::jsEncodeURIComponent("\xFF"), "%FF");
}

TEST(Texts, WhatwgURL) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://x.kz/a b?q=a b", "https://x.kz/a%20b?q=a%20b"},
      {"https://x.kz/путь?q='x'", "https://x.kz/%D0%BF%D1%83%D1%82%D1%8C?q=%27x%27"},
      {"https://x.kz/it's", "https://x.kz/it's"},
      {"https://x.kz/`{}\"<>", "https://x.kz/%60%7B%7D%22%3C%3E"},
      {"https://x.kz/p?a=`{}\"<>", "https://x.kz/p?a=`{}%22%3C%3E"},
      {"https://x.kz/%20#frag", "https://x.kz/%20#frag"},
      {"a?b?c d", "a?b?c%20d"},
      {"a\x7f\t", "a%7F%09"},
      {"?", "?"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(catalog::whatwgURL(in), want) << in;
    EXPECT_EQ(catalog::whatwgURL(want), want) << "encoding twice changes nothing: " << want;
  }
}

TEST(Random, ShortCodes) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string c = catalog::shortCode();
    ASSERT_EQ(c.size(), 5u) << c;
    const int v = std::stoi(c);
    ASSERT_GE(v, 10000);
    ASSERT_LE(v, 99999);
    seen.insert(c);
  }
  EXPECT_GT(seen.size(), 400u);  // 500 draws out of 90000 rarely repeat
}

TEST(Random, Uuid4) {
  const std::string a = catalog::uuid4(), b = catalog::uuid4();
  EXPECT_NE(a, b);
  for (const std::string& u : {a, b}) {
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t i = 0; i < u.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(u[i], '-') << u;
      } else {
        EXPECT_TRUE((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f')) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  }
}

}  // namespace

// The fixed patterns of the catalog core.
#include "catalog/core/tables.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

using namespace catalog;

namespace {

TEST(Tables, IdempotencyKeyPattern) {
  struct Case {
    std::string key;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"abcdefg", false},           {"abcdefgh", true},      {std::string(64, 'Z'), true},
      {std::string(65, 'Z'), false}, {"sale:2024.05_01-x", true}, {"with space1", false},
      {"with/slash", false},        {"ключключключ", false}, {"abcdefgh\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(re2::RE2::FullMatch(c.key, idemKeyRe()), c.ok) << c.key;
}

TEST(Tables, ModuleNameAndDayPatterns) {
  EXPECT_TRUE(re2::RE2::FullMatch("ab", coreModuleName()));
  EXPECT_TRUE(re2::RE2::FullMatch("a" + std::string(30, '-'), coreModuleName()));
  EXPECT_FALSE(re2::RE2::FullMatch("a" + std::string(31, 'b'), coreModuleName()));
  EXPECT_FALSE(re2::RE2::FullMatch("a", coreModuleName()));
  EXPECT_FALSE(re2::RE2::FullMatch("1ab", coreModuleName()));
  EXPECT_FALSE(re2::RE2::FullMatch("Ab", coreModuleName()));
  EXPECT_TRUE(re2::RE2::FullMatch("12345", shortDigits()));
  EXPECT_FALSE(re2::RE2::FullMatch("1234567", shortDigits()));
  EXPECT_TRUE(re2::RE2::FullMatch("2024-05-01", ymd()));
  EXPECT_FALSE(re2::RE2::FullMatch("2024-5-01", ymd()));
  EXPECT_TRUE(re2::RE2::FullMatch("-.5e+3", jsDecimal()));
  EXPECT_FALSE(re2::RE2::FullMatch("1_000", jsDecimal()));
}

TEST(Tables, WhiteSpaceClassPieces) {
  const re2::RE2 space{std::string(jsSpaceClass)};
  const re2::RE2 notSpace(jsNotSpace());
  const re2::RE2 inner("[x" + std::string(jsSpaceInner()) + "]");
  for (std::string s : {" ", "\t", "\u00a0", "\u2028", "\ufeff", "\u3000"}) {
    EXPECT_TRUE(re2::RE2::FullMatch(s, space)) << s;
    EXPECT_FALSE(re2::RE2::FullMatch(s, notSpace)) << s;
    EXPECT_TRUE(re2::RE2::FullMatch(s, inner)) << s;
  }
  EXPECT_TRUE(re2::RE2::FullMatch("a", notSpace));
  EXPECT_TRUE(re2::RE2::FullMatch("x", inner));
  EXPECT_FALSE(re2::RE2::FullMatch("\u200b", space));
}

}  // namespace

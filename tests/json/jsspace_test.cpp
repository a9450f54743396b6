#include "json/jsspace.h"

#include <gtest/gtest.h>

#include <string>

TEST(JsTrim, TrimsEcmaScriptWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\ufeffa b\ufeff\u3000", "a b"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\x85x\xa0", "\x85x\xa0"},          // stray bytes are kept
      {"\xc0\xa0x", "\xc0\xa0x"},          // an overlong blank is not white space
      {"печать ", "печать"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::jsTrim(c.in), c.want) << c.in;
}

// The document reader: strict JSON checking and member splitting.
#include <gtest/gtest.h>

#include "nodestatic/reader.h"

namespace rd = nodestatic::reader;

TEST(Reader, AcceptsValidValuesAndReturnsThemTrimmed) {
  struct Case {
    const char* text;
    const char* value;
  } cases[] = {
      {" {} ", "{}"},
      {"\n[1, -2.5e+3, 0.25, true, false, null]\t", "[1, -2.5e+3, 0.25, true, false, null]"},
      {R"({"a" : {"b":[{}]}, "c":"\u00e9\"\\"})", R"({"a" : {"b":[{}]}, "c":"\u00e9\"\\"})"},
      {"-0", "-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(rd::Value(c.text), c.value) << c.text;
}

TEST(Reader, RejectsInvalidText) {
  const char* bad[] = {
      "",          "{",          "{\"a\"}",     "{\"a\":1,}", "[1,]",         "01",
      "1.",        "1e",         "-",           "tru",        "\"unterminated", "\"tab\there\"",
      "\"\\x\"",   "\"\\u12g4\"", "{} {}",      "{'a':1}",    "[1 2]",        "{\"a\":1 \"b\":2}",
      "NaN",       "+1",
  };
  for (const char* t : bad) EXPECT_THROW(rd::Value(t), rd::Error) << t;
}

TEST(Reader, SplitsMembersInDocumentOrderWithRawValues) {
  auto m = rd::Members(R"( {"z": [1, 2], "a":{"x": "y"}, "z": null, "":"e"} )");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].first, "z");
  EXPECT_EQ(m[0].second, "[1, 2]");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[1].second, R"({"x": "y"})");
  EXPECT_EQ(m[2].second, "null");
  EXPECT_EQ(m[3].first, "");
  EXPECT_THROW(rd::Members("[1]"), rd::Error);
  EXPECT_TRUE(rd::Members("{ }").empty());
}

TEST(Reader, DecodesStringEscapes) {
  struct Case {
    const char* raw;
    std::string text;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0421\u00d7")", "С×"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d x")", "\xEF\xBF\xBD x"},   // a high surrogate alone
      {R"("\ude00")", "\xEF\xBF\xBD"},       // a low surrogate alone
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
      {"\"Ценник 61×30\"", "Ценник 61×30"},
  };
  for (const auto& c : cases) EXPECT_EQ(rd::String(c.raw), c.text) << c.raw;
  EXPECT_THROW(rd::String("12"), rd::Error);
}

TEST(Reader, ReadsIntegersOnlyWhenTheyAreIntegerLiterals) {
  EXPECT_EQ(rd::Integer("30"), 30);
  EXPECT_EQ(rd::Integer(" -7 "), -7);
  EXPECT_EQ(rd::Integer("0"), 0);
  for (const char* t : {"30.0", "3e1", "\"30\"", "null", "", "99999999999999999999", "007"}) {
    EXPECT_FALSE(rd::Integer(t).has_value()) << t;
  }
}

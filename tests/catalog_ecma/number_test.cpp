// Number texts, text-to-number readings, rounding and money text.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "catalog/core/ecma.h"

namespace {

using catalog::decimalArg;
using catalog::decimalJS;
using catalog::jsNumberString;
using catalog::jsNumStr;
using catalog::jsNumText;
using catalog::jsNumToString;
using catalog::jsParseInt10;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* const kNo = nullptr;  // not ok

std::string show(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "(not ok)"; }
std::string show(const char* s) { return s ? "\"" + std::string(s) + "\"" : "(not ok)"; }

// Same number, NaN equal to NaN, and the sign of zero compared.
bool sameNumber(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

struct NumTextCase {
  double x;
  const char* numText;   // jsNumText
  const char* toString;  // jsNumToString
  const char* numStr;    // jsNumStr
  const char* plain;     // decimalArg
};

const NumTextCase kNumTexts[] = {
    {0.0, "0", "0", "0", "0"},
    {-0.0, "-0", "0", "0", "-0"},
    {1.0, "1", "1", "1", "1"},
    {-1.5, "-1.5", "-1.5", "-1.5", "-1.5"},
    {123.45, "123.45", "123.45", "123.45", "123.45"},
    {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004",
     "0.30000000000000004"},
    {1e20, "100000000000000000000", "100000000000000000000", "100000000000000000000",
     "100000000000000000000"},
    {1e21, kNo, kNo, "1e+21", "1000000000000000000000"},
    {-1e21, kNo, kNo, "-1e+21", "-1000000000000000000000"},
    {1e100, kNo, kNo, "1e+100", nullptr},
    {0.000001, "0.000001", "0.000001", "0.000001", "0.000001"},
    {1e-7, kNo, kNo, "1e-07", "0.0000001"},
    {1.5e-7, kNo, kNo, "1.5e-07", "0.00000015"},
    {-2.5e-300, kNo, kNo, "-2.5e-300", nullptr},
    {kNaN, kNo, "NaN", "NaN", "NaN"},
    {kInf, kNo, "Infinity", "Infinity", "+Inf"},
    {-kInf, kNo, "-Infinity", "-Infinity", "-Inf"},
};

TEST(NumberText, Table) {
  for (const auto& c : kNumTexts) {
    SCOPED_TRACE(c.numStr);
    EXPECT_EQ(show(jsNumText(c.x)), show(c.numText));
    EXPECT_EQ(show(jsNumToString(c.x)), show(c.toString));
    EXPECT_EQ(jsNumStr(c.x), c.numStr);
    if (c.plain) {
      EXPECT_EQ(decimalArg(c.x), c.plain);
    }
  }
}

TEST(NumberText, DecimalColumnText) {
  const std::pair<const char*, const char*> cases[] = {
      {"12.500", "12.5"}, {"-0.00", "0"}, {"100", "100"}, {"1200", "1200"}, {"0.10", "0.1"},
      {"5.", "5"},        {".000", "0"},  {"", "0"},      {"-0", "0"},     {"-12.30", "-12.3"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decimalJS(in), want) << in;
}

struct NumberCase {
  const char* text;
  double want;
};

const NumberCase kNumbers[] = {
    {" 12 ", 12},
    {"\t12\n", 12},
    {"\xC2\xA0\xE2\x80\xA8" "12\xEF\xBB\xBF", 12},  // no-break space, line separator, BOM
    {"", 0},
    {"   ", 0},
    {"\xE3\x80\x80", 0},  // ideographic space only
    {"-0", -0.0},
    {"+5", 5},
    {"1.", 1},
    {".5", 0.5},
    {"+.5e1", 5},
    {"007", 7},
    {"1E3", 1000},
    {"1e+3", 1000},
    {"12.5e-1", 1.25},
    {"0.1", 0.1},
    {"1e400", kInf},
    {"-1e400", -kInf},
    {"1e-400", 0},
    {"-1e-400", -0.0},
    {"Infinity", kInf},
    {"+Infinity", kInf},
    {" -Infinity ", -kInf},
    {"infinity", kNaN},
    {"INFINITY", kNaN},
    {"0x1F", 31},
    {"0X1f", 31},
    {"0o17", 15},
    {"0O17", 15},
    {"0b101", 5},
    {"0B11", 3},
    {"0b102", kNaN},
    {"0o8", kNaN},
    {"0xG", kNaN},
    {"0x", kNaN},
    {"0b", kNaN},
    {"-0x1F", kNaN},
    {"+0x1F", kNaN},
    {"0x_1", kNaN},
    {"0x1_0", kNaN},
    {"0x00000000000000000000000000000000000000000000000000000000000000000000001F", 31},
    // 2^53 + 1 and 2^53 + 3: ties go to the even neighbour.
    {"0x20000000000001", 9007199254740992.0},
    {"0x20000000000003", 9007199254740996.0},
    // (2^53 + 1) * 2^64 + 1: just above the tie, rounds up.
    {"0x200000000000010000000000000001", std::ldexp(9007199254740994.0, 64)},
    // (2^53 + 1) * 2^64: the tie itself, rounds to even (down).
    {"0x200000000000010000000000000000", std::ldexp(9007199254740992.0, 64)},
    {"1_000", kNaN},
    {"12px", kNaN},
    {"1,5", kNaN},
    {".", kNaN},
    {"+", kNaN},
    {"e5", kNaN},
    {"1e", kNaN},
    {"1e+", kNaN},
    {"1 2", kNaN},
    {"--1", kNaN},
    {"\xFF" "1", kNaN},
};

TEST(NumberString, Table) {
  for (const auto& c : kNumbers) {
    const double got = jsNumberString(c.text);
    EXPECT_TRUE(sameNumber(got, c.want)) << "\"" << c.text << "\" gave " << got << ", want " << c.want;
  }
  // 2^1024 and beyond in hexadecimal: infinity.
  EXPECT_EQ(jsNumberString("0x1" + std::string(256, '0')), kInf);
  EXPECT_EQ(jsNumberString("0x" + std::string(256, 'f')), kInf);
  EXPECT_EQ(jsNumberString("0x" + std::string(255, 'f')), std::ldexp(1.0, 1020));
}

TEST(ParseInt10, Table) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"  -0012abc", -12}, {"12px", 12},   {"0x1A", 0},  {"+7.9", 7},        {"1e3", 1},
      {"\xC2\xA0 42", 42}, {"-0", -0.0},   {"-", {}},    {"", {}},           {"abc", {}},
      {"- 1", {}},         {"   ", {}},    {"+", {}},    {"99999999999999999999", 1e20},
  };
  for (const auto& c : cases) {
    auto got = jsParseInt10(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_TRUE(sameNumber(*got, *c.want)) << c.text << " gave " << *got;
    }
  }
  EXPECT_EQ(jsParseInt10(std::string(400, '9')), kInf);
}

TEST(Rounding, MathRound) {
  const std::pair<double, double> cases[] = {
      {2.5, 3},   {-2.5, -2}, {-0.2, 0.0},  {0.49999999999999994, 0.0}, {-0.5, 0.0},
      {1.4999, 1}, {-1.5, -1}, {-1.6, -2},  {7, 7},                     {-0.0, 0.0},
      {kInf, kInf}, {-kInf, -kInf}, {kNaN, kNaN},
  };
  for (const auto& [x, want] : cases) {
    EXPECT_TRUE(sameNumber(catalog::jsRound(x), want)) << x << " gave " << catalog::jsRound(x);
  }
}

TEST(Rounding, Money) {
  const std::pair<double, double> cases[] = {
      {1.005, 1},      {2.675, 2.68}, {0.285, 0.28},  {-0.004, 0.0}, {-0.005, 0.0},
      {-2.5, -2.5},    {0.1 + 0.2, 0.3}, {10, 10},    {-1.006, -1.01}, {kNaN, kNaN},
      {kInf, kInf},
  };
  for (const auto& [x, want] : cases) {
    EXPECT_TRUE(sameNumber(catalog::round2(x), want)) << x << " gave " << catalog::round2(x);
  }
}

TEST(MoneyText, Table) {
  const std::pair<double, const char*> cases[] = {
      {-1500, "-1\u00a0500 \u20b8"},
      {-0.4, "0 \u20b8"},
      {kNaN, "0 \u20b8"},
      {0, "0 \u20b8"},
      {999, "999 \u20b8"},
      {1000, "1\u00a0000 \u20b8"},
      {123456, "123\u00a0456 \u20b8"},
      {9876543.5, "9\u00a0876\u00a0544 \u20b8"},
      {2.5, "3 \u20b8"},
      {-2.5, "-2 \u20b8"},
      {-999.5, "-999 \u20b8"},
      {1e21, "1\u00a0000\u00a0000\u00a0000\u00a0000\u00a0000\u00a0000\u00a0000 \u20b8"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(catalog::ruMoney(x), want) << x;
}

}  // namespace

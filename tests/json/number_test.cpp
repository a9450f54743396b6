// Number texts of the two writers and the plain form.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json/json.h"

namespace {

struct NumberCase {
  double x;
  const char* js;     // ECMAScript Number::toString and JSON.stringify
  const char* go;     // the answer writer
  const char* plain;  // shortest digits, never an exponent
};

const NumberCase kNumbers[] = {
    {0.0, "0", "0", "0"},
    {-0.0, "0", "-0", "-0"},
    {1.0, "1", "1", "1"},
    {100.0, "100", "100", "100"},
    {1.5, "1.5", "1.5", "1.5"},
    {-1.5, "-1.5", "-1.5", "-1.5"},
    {123.45, "123.45", "123.45", "123.45"},
    {1e21, "1e+21", "1e+21", "1000000000000000000000"},
    {-1e21, "-1e+21", "-1e+21", "-1000000000000000000000"},
    {1.2e21, "1.2e+21", "1.2e+21", "1200000000000000000000"},
    {1e20, "100000000000000000000", "100000000000000000000", "100000000000000000000"},
    {123456789012345680000.0, "123456789012345680000", "123456789012345680000",
     "123456789012345680000"},
    {1e-7, "1e-7", "1e-7", "0.0000001"},
    {1.5e-7, "1.5e-7", "1.5e-7", "0.00000015"},
    {1e-6, "0.000001", "0.000001", "0.000001"},
    {0.000001234, "0.000001234", "0.000001234", "0.000001234"},
    {-1.5e-10, "-1.5e-10", "-1.5e-10", "-0.00000000015"},
    {123e-20, "1.23e-18", "1.23e-18", "0.00000000000000000123"},
    {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
    {9007199254740992.0, "9007199254740992", "9007199254740992", "9007199254740992"},
    {1e100, "1e+100", "1e+100", nullptr},
    {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308", nullptr},
    {5e-324, "5e-324", "5e-324", nullptr},
};

TEST(JsonNumberText, EcmaScriptGoAndPlainForms) {
  for (const NumberCase& c : kNumbers) {
    SCOPED_TRACE(c.js);
    EXPECT_EQ(json::jsNumberToString(c.x), c.js);
    EXPECT_EQ(json::goFloat(c.x), c.go);
    EXPECT_EQ(json::stringify(json::Value(c.x)), c.js);
    EXPECT_EQ(json::marshal(json::Value(c.x)), c.go);
    if (c.plain) {
      EXPECT_EQ(json::plainNumber(c.x), c.plain);
    }
  }
}

TEST(JsonNumberText, PlainFormOfExtremes) {
  // 5e-324 is 0. followed by 323 zeros and a 5.
  std::string tiny = json::plainNumber(5e-324);
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  std::string huge = json::plainNumber(1.7976931348623157e308);
  EXPECT_EQ(huge, "17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(json::plainNumber(1e100), "1" + std::string(100, '0'));
  // The plain form reads back to the same double.
  for (const NumberCase& c : kNumbers) {
    EXPECT_EQ(std::strtod(json::plainNumber(c.x).c_str(), nullptr), c.x) << c.js;
    EXPECT_EQ(std::strtod(json::jsNumberToString(c.x).c_str(), nullptr), c.x) << c.js;
  }
}

TEST(JsonNumberText, NonFinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::jsNumberToString(nan), "NaN");
  EXPECT_EQ(json::jsNumberToString(inf), "Infinity");
  EXPECT_EQ(json::jsNumberToString(-inf), "-Infinity");
  EXPECT_EQ(json::plainNumber(nan), "NaN");
  EXPECT_EQ(json::plainNumber(inf), "+Inf");
  EXPECT_EQ(json::plainNumber(-inf), "-Inf");

  struct {
    double x;
    const char* message;
  } cases[] = {{nan, "json: unsupported value: NaN"},
               {inf, "json: unsupported value: +Inf"},
               {-inf, "json: unsupported value: -Inf"}};
  for (const auto& c : cases) {
    try {
      json::goFloat(c.x);
      ADD_FAILURE() << "goFloat accepted " << c.message;
    } catch (const json::EncodeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The answer writer fails as a whole; JSON.stringify writes null.
    EXPECT_THROW(json::marshal(json::Array{1, c.x}), json::EncodeError);
    EXPECT_EQ(json::stringify(json::Array{1, c.x}), "[1,null]");
  }
}

TEST(JsonNumberText, ShortestDigitsRoundTrip) {
  // A spread of doubles: the text is the shortest that reads back.
  double x = 1e-320;
  for (int i = 0; i < 2000; ++i) {
    x *= 1.4142135623730951;
    for (double v : {x, -x, std::nextafter(x, 0.0)}) {
      const std::string s = json::jsNumberToString(v);
      ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    }
  }
}

TEST(JsonNumberText, IntegersAndNumberText) {
  EXPECT_EQ(json::marshal(json::Value(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(json::marshal(json::Value(UINT64_MAX)), "18446744073709551615");
  // The JSON.stringify writer keeps every digit of an integer, past 2^53 too.
  EXPECT_EQ(json::stringify(json::Value(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(json::stringify(json::Value(std::int64_t{9007199254740993})), "9007199254740993");
  EXPECT_EQ(json::stringify(json::Value(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(json::stringify(json::Value(42)), "42");
  // A float is written with its own shortest digits.
  EXPECT_EQ(json::marshal(json::Value(0.1f)), "0.1");
  EXPECT_EQ(json::marshal(json::Value(-1.5e-7f)), "-1.5e-7");
  EXPECT_EQ(json::marshal(json::Value(16777216.0f)), "16777216");
  EXPECT_EQ(json::stringify(json::Value(-0.0f)), "0");
  EXPECT_EQ(json::marshal(json::Value(-0.0f)), "-0");

  struct {
    const char* text;
    const char* go;  // nullptr: the writer fails
    const char* js;
  } cases[] = {
      {"1.50", "1.50", "1.5"},  {"-0", "-0", "0"},       {"1e3", "1e3", "1000"},
      {"", "0", "0"},           {"1e400", "1e400", "null"}, {"01", nullptr, nullptr},
      {"abc", nullptr, nullptr}, {"1.", nullptr, nullptr}, {"+1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json::Value v = json::Value::number(c.text);
    if (c.go) {
      EXPECT_EQ(json::marshal(v), c.go);
      EXPECT_EQ(json::stringify(v), c.js);
    } else {
      EXPECT_THROW(json::marshal(v), json::EncodeError);
      EXPECT_THROW(json::stringify(v), json::EncodeError);
    }
  }
}

TEST(JsonNumberText, DecimalsAreQuotedPlainText) {
  struct {
    double x;
    const char* out;
  } cases[] = {{12.5, R"("12.5")"}, {1500, R"("1500")"}, {0, R"("0")"}, {0.95, R"("0.95")"},
               {1e21, R"("1000000000000000000000")"}, {1e-7, R"("0.0000001")"}, {-3.25, R"("-3.25")"}};
  for (const auto& c : cases) {
    const json::Value v = json::Value::decimal(c.x);
    EXPECT_EQ(json::marshal(v), c.out);
    EXPECT_EQ(json::stringify(v), c.out);
    EXPECT_EQ(v.asDouble(), c.x);
    EXPECT_TRUE(v.isNumber());
  }
  EXPECT_EQ(json::marshal(json::Map{{"price", json::Value::decimal(12.5)}, {"amount", 12.5}}),
            R"({"amount":12.5,"price":"12.5"})");
  EXPECT_EQ(json::Value::decimal(2), json::Value::decimal(2.0));
  EXPECT_NE(json::Value::decimal(2), json::Value(2));
  EXPECT_NE(json::Value::decimal(2), json::Value("2"));
  EXPECT_EQ(json::Value::decimal(2).asInt(), 2);
}

}  // namespace

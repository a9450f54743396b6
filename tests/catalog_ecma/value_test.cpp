// Conversions of decoded JSON values: truthiness, texts, numbers, times.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"

namespace {

using json::Value;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool sameNumber(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

std::string show(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "(not ok)"; }

Value body(const char* text) { return json::parse(text); }

// One value and what every text conversion gives for it (nullptr: not ok).
struct TextCase {
  const char* name;
  Value v;
  const char* jsString;
  const char* jsStr;
  const char* jsStrOrFalsy;
  const char* jsStringOr;
  const char* jsStringAny;
  const char* jsAnyString;
  bool truthy;
};

std::vector<TextCase> textCases() {
  return {
      {"null", Value(), "", "null", "", "", "", "null", false},
      {"true", Value(true), "true", "true", "true", "true", "true", "true", true},
      {"false", Value(false), "false", "false", "", "", "false", "false", false},
      {"zero", Value(0.0), "0", "0", "", "", "0", "0", false},
      {"minus zero", Value(-0.0), "-0", "0", "", "", "0", "0", false},
      {"NaN", Value(kNaN), "NaN", "NaN", "", "", "NaN", "NaN", false},
      {"five", Value(5.0), "5", "5", "5", "5", "5", "5", true},
      {"-5", Value(-5.0), "-5", "-5", "-5", "-5", "-5", "-5", true},
      {"5.5", Value(5.5), "5.5", "5.5", "5.5", nullptr, "5.5", "5.5", true},
      {"1e21", Value(1e21), "1000000000000000000000", nullptr, nullptr, nullptr, nullptr, "1e+21",
       true},
      {"1e20", Value(1e20), "100000000000000000000", "100000000000000000000",
       "100000000000000000000", "100000000000000000000", "100000000000000000000",
       "100000000000000000000", true},
      {"1e-7", Value(1e-7), "0.0000001", nullptr, nullptr, nullptr, nullptr, "1e-07", true},
      {"Infinity", Value(kInf), "+Inf", "Infinity", "Infinity", nullptr, "Infinity", "Infinity",
       true},
      {"empty text", Value(""), "", "", "", "", "", "", false},
      {"text", Value("a b"), "a b", "a b", "a b", "a b", "a b", "a b", true},
      {"list", body(R"([1,null,"a",[2,3]])"), R"([1,null,"a",[2,3]])", nullptr, nullptr, nullptr,
       "1,,a,2,3", "1,,a,2,3", true},
      {"list with object", body(R"([1,{}])"), R"([1,{}])", nullptr, nullptr, nullptr,
       "1,[object Object]", "1,[object Object]", true},
      {"list with 1e21", body(R"([1e21])"), "[1e+21]", nullptr, nullptr, nullptr, nullptr, "1e+21",
       true},
      {"empty list", body("[]"), "[]", nullptr, nullptr, nullptr, "", "", true},
      {"object", body(R"({"b":1,"a":"<"})"), R"({"a":"\u003c","b":1})", nullptr, nullptr, nullptr,
       "[object Object]", "[object Object]", true},
      {"empty object", body("{}"), "{}", nullptr, nullptr, nullptr, "[object Object]",
       "[object Object]", true},
      {"ordered object", Value(json::Object{{"b", 1.0}, {"a", 2.0}}), R"({"b":1,"a":2})", nullptr,
       nullptr, nullptr, "[object Object]", "[object Object]", true},
      // Foreign values: integers and decimals of row maps, embedded JSON.
      {"integer 0", Value(0), "0", nullptr, nullptr, nullptr, nullptr, "", true},
      {"integer 7", Value(7), "7", nullptr, nullptr, nullptr, nullptr, "", true},
      {"decimal", Value::decimal(12.5), "\"12.5\"", nullptr, nullptr, nullptr, nullptr, "", true},
      {"raw", Value::raw(R"({"x": 1})"), R"({"x":1})", nullptr, nullptr, nullptr, nullptr, "",
       true},
  };
}

std::string show(const char* s) { return s ? "\"" + std::string(s) + "\"" : "(not ok)"; }

TEST(ValueText, Table) {
  for (const TextCase& c : textCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(catalog::jsString(c.v), c.jsString);
    EXPECT_EQ(show(catalog::jsStr(c.v)), show(c.jsStr));
    EXPECT_EQ(show(catalog::jsStrOrFalsy(c.v)), show(c.jsStrOrFalsy));
    EXPECT_EQ(show(catalog::jsStringOr(c.v)), show(c.jsStringOr));
    EXPECT_EQ(show(catalog::jsStringAny(c.v)), show(c.jsStringAny));
    EXPECT_EQ(catalog::jsAnyString(c.v), c.jsAnyString);
    EXPECT_EQ(catalog::truthy(c.v), c.truthy);
  }
}

TEST(ValueText, TextOrEmpty) {
  EXPECT_EQ(catalog::str(Value("x")), "x");
  EXPECT_EQ(catalog::str(Value(5.0)), "");
  EXPECT_EQ(catalog::str(Value()), "");
}

TEST(ValueText, DecimalArgument) {
  EXPECT_EQ(catalog::decOrNil(Value(12.5)), Value("12.5"));
  EXPECT_EQ(catalog::decOrNil(Value(1e21)), Value("1000000000000000000000"));
  EXPECT_EQ(catalog::decOrNil(Value(1e-7)), Value("0.0000001"));
  EXPECT_TRUE(catalog::decOrNil(Value("12.5")).isNull());
  EXPECT_TRUE(catalog::decOrNil(Value()).isNull());
}

TEST(ValueText, FirstTruthy) {
  const Value null, zero(0.0), empty(""), x("x"), y("y"), no(false), list = body("[]");
  EXPECT_EQ(catalog::jsOr({&null, &zero, &empty, &x, &y}), x);
  EXPECT_TRUE(catalog::jsOr({&zero, &no}).isNull());
  EXPECT_TRUE(catalog::jsOr({nullptr, &zero}).isNull());
  EXPECT_EQ(catalog::jsOr({&zero, &list, &x}), list);
}

// Number readings of one value: jsNumber, jsPlus, jsNum and jsNumOf.
struct NumCase {
  const char* name;
  Value v;
  std::optional<double> number;  // jsNumber
  double plus;                   // jsPlus value
  bool plusOk;
  double num;  // jsNum value
  bool finite;
  bool handled;
  double numOf;  // jsNumOf, present
};

std::vector<NumCase> numCases() {
  return {
      {"null", Value(), 0.0, 0, true, 0, true, true, 0},
      {"true", Value(true), 1.0, 1, true, 1, true, true, 1},
      {"false", Value(false), 0.0, 0, true, 0, true, true, 0},
      {"number", Value(2.5), 2.5, 2.5, true, 2.5, true, true, 2.5},
      {"NaN", Value(kNaN), kNaN, kNaN, false, kNaN, false, true, kNaN},
      {"empty text", Value(""), 0.0, 0, true, 0, true, true, 0},
      {"spaces", Value("   "), 0.0, 0, true, 0, true, true, 0},
      {"text", Value(" 0x10 "), 16.0, 16, true, 16, true, true, 16},
      {"not a number", Value("12px"), kNaN, kNaN, false, kNaN, false, true, kNaN},
      {"Infinity", Value("Infinity"), kInf, kInf, false, kInf, false, true, kInf},
      {"empty list", body("[]"), std::nullopt, 0, false, kNaN, false, false, 0},
      {"list of a text", body(R"([" 7 "])"), std::nullopt, 0, false, kNaN, false, false, 7},
      {"list of null", body("[null]"), std::nullopt, 0, false, kNaN, false, false, 0},
      {"list of a list", body("[[3]]"), std::nullopt, 0, false, kNaN, false, false, 3},
      {"list of true", body("[true]"), std::nullopt, 0, false, kNaN, false, false, kNaN},
      {"list of two", body("[1,2]"), std::nullopt, 0, false, kNaN, false, false, kNaN},
      {"object", body("{}"), std::nullopt, 0, false, kNaN, false, false, kNaN},
      {"integer", Value(3), std::nullopt, 0, false, kNaN, false, true, kNaN},
      {"decimal", Value::decimal(3), std::nullopt, 0, false, kNaN, false, true, kNaN},
  };
}

TEST(ValueNumber, Table) {
  for (const NumCase& c : numCases()) {
    SCOPED_TRACE(c.name);
    const auto n = catalog::jsNumber(c.v);
    ASSERT_EQ(n.has_value(), c.number.has_value());
    if (n) {
      EXPECT_TRUE(sameNumber(*n, *c.number)) << *n;
    }
    const auto p = catalog::jsPlus(c.v);
    EXPECT_TRUE(sameNumber(p.value, c.plus)) << p.value;
    EXPECT_EQ(p.ok, c.plusOk);
    const auto j = catalog::jsNum(c.v);
    EXPECT_TRUE(sameNumber(j.value, c.num)) << j.value;
    EXPECT_EQ(j.finite, c.finite);
    EXPECT_EQ(j.handled, c.handled);
    EXPECT_TRUE(sameNumber(catalog::jsNumOf(c.v), c.numOf)) << catalog::jsNumOf(c.v);
  }
  EXPECT_TRUE(std::isnan(catalog::jsNumOf(nullptr)));
  EXPECT_TRUE(std::isnan(catalog::jsNumOf(Value(), false)));
  const Value obj = body(R"({"a":"5"})");
  EXPECT_EQ(catalog::jsNumOf(obj.get("a")), 5);
  EXPECT_TRUE(std::isnan(catalog::jsNumOf(obj.get("b"))));
}

TEST(ValueNumber, RawJson) {
  const std::pair<const char*, double> cases[] = {
      {"null", 0}, {"true", 1}, {"false", 0}, {"12.5", 12.5}, {" 7 ", 7}, {R"(" 0x1F ")", 31},
      {R"("")", 0}, {R"("x")", kNaN},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_TRUE(sameNumber(catalog::jsNumberJSON(raw), want)) << raw;
  }
  for (const char* raw : {"[1]", "{}", "", "1 2", "tru", "1e999"}) {
    EXPECT_THROW(catalog::jsNumberJSON(raw), catalog::ErrUnsupported) << raw;
  }
}

TEST(ValueOther, ArrayIndex) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"0", 0u},          {"7", 7u},         {"4294967294", 4294967294u},
      {"4294967295", {}}, {"01", {}},        {"+1", {}},
      {"", {}},           {"1.0", {}},       {"-1", {}},
      {" 1", {}},         {"99999999999", {}},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(catalog::arrayIndex(key), want) << key;
}

TEST(ValueOther, JsonColumn) {
  EXPECT_EQ(catalog::jsonField(Value::raw(R"({"b":[1,"x"],"a":null})")),
            body(R"({"a":null,"b":[1,"x"]})"));
  EXPECT_TRUE(catalog::jsonField(Value::raw("{broken")).isNull());
  EXPECT_TRUE(catalog::jsonField(Value::raw("")).isNull());
  EXPECT_EQ(catalog::jsonField(Value("{}")), Value("{}"));  // a text stays a text
  EXPECT_EQ(catalog::jsonField(Value(3)), Value(3));
}

std::int64_t epochMs(std::optional<catalog::JsTime> t) {
  return t ? t->time_since_epoch().count() : std::numeric_limits<std::int64_t>::min();
}

TEST(ValueOther, IsoTime) {
  EXPECT_EQ(epochMs(catalog::jsTime(Value("2024-05-01T09:30:00.123Z"))), 1714555800123);
  EXPECT_EQ(epochMs(catalog::jsTime(Value("1970-01-01T00:00:00.000Z"))), 0);
  EXPECT_EQ(epochMs(catalog::jsTime(Value("2024-02-29T23:59:59.999Z"))), 1709251199999);
  EXPECT_EQ(epochMs(catalog::jsTime(Value("0000-01-01T00:00:00.000Z"))), -62167219200000);
  for (const char* bad : {"2024-05-01T09:30:00Z", "2024-05-01T09:30:00.123456Z",
                          "2024-05-01T09:30:00.123", "2024-05-01 09:30:00.123Z",
                          "2023-02-29T00:00:00.000Z", "2024-13-01T00:00:00.000Z",
                          "2024-00-10T00:00:00.000Z", "2024-05-01T24:00:00.000Z",
                          "2024-05-01T09:60:00.000Z", "2024-05-01T09:30:60.000Z",
                          "2024-5-01T09:30:00.0000Z", "+024-05-01T09:30:00.000Z"}) {
    EXPECT_FALSE(catalog::jsTime(Value(bad))) << bad;
  }
  EXPECT_FALSE(catalog::jsTime(Value(1714555800123.0)));
  EXPECT_FALSE(catalog::jsTime(Value()));
}

class LocalDay : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", "<+05>-5", 1);  // UTC+5 without daylight saving, as in Kazakhstan
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(LocalDay, StartAndEndOfDay) {
  // 2024-05-01 00:00 at UTC+5 is 2024-04-30 19:00 UTC.
  EXPECT_EQ(epochMs(catalog::localDay("2024-05-01", 0, 0, 0, 0)), 1714503600000);
  EXPECT_EQ(epochMs(catalog::localDay("2024-05-01", 23, 59, 59, 999)), 1714589999999);
  // Hour 24 is the next midnight; overflowing milliseconds carry too.
  EXPECT_EQ(epochMs(catalog::localDay("2024-05-01", 24, 0, 0, 0)), 1714590000000);
  EXPECT_EQ(epochMs(catalog::localDay("2024-05-01", 0, 0, 0, 1500)), 1714503601500);
  EXPECT_EQ(epochMs(catalog::localDay("2024-12-31", 24, 0, 0, 0)),
            epochMs(catalog::localDay("2025-01-01", 0, 0, 0, 0)));
}

TEST_F(LocalDay, RefusesWhatIsNotADay) {
  for (const char* bad : {"2024-13-01", "2024-1-01", "2024-02-30", "2023-02-29", "2024-00-01",
                          "2024-05-00", "24-05-01", "2024-05-01T00", " 2024-05-01", "2024/05/01",
                          "２０２４-05-01", ""}) {
    EXPECT_FALSE(catalog::localDay(bad, 0, 0, 0, 0)) << bad;
  }
  EXPECT_TRUE(catalog::localDay("2024-02-29", 0, 0, 0, 0));
}

}  // namespace

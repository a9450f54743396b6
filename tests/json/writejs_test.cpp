// The texts the cloud agent hashes and writes for other programs: the
// JSON.stringify writer as writeJSJSON, and one double's text.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json/json.h"
#include "json/writejs.h"

namespace {

std::string js(const json::Value& v) {
  std::string b = "~";  // the writer appends to what the builder holds
  json::writeJSJSON(b, v);
  return b.substr(1);
}

TEST(JsonWriteJS, ValuesByKind) {
  const double belowE21 = std::nextafter(1e21, 0.0);
  struct {
    const char* name;
    json::Value v;
    const char* want;
  } cases[] = {
      {"map keys sorted, integer", json::Map{{"b", 1}, {"a", json::Array{true, nullptr}}}, R"({"a":[true,null],"b":1})"},
      {"map keys sorted, double", json::Map{{"b", 1.0}, {"a", json::Array{true, nullptr}}}, R"({"a":[true,null],"b":1})"},
      {"keys by bytes", json::Map{{"b", 1}, {"10", 2}, {"2", 3}}, R"({"10":2,"2":3,"b":1})"},
      {"raw: index keys first", json::Value::raw(R"({"b":1,"10":2,"2":3})"), R"({"2":3,"10":2,"b":1})"},
      {"ordered object keeps its order", json::Object{{"z", 1}, {"a", 2}}, R"({"z":1,"a":2})"},
      {"empty ordered object", json::Object{}, "{}"},
      {"empty list", json::Array{}, "[]"},
      {"empty map", json::Map{}, "{}"},
      {"raw empty", json::Value::raw(""), "null"},
      {"raw 1.50", json::Value::raw("1.50"), "1.5"},
      {"raw that does not decode", json::Value::raw("{\"a\":"), "null"},
      {"integer past 2^53", json::Value(std::int64_t{9007199254740993}), "9007199254740993"},
      {"negative integer", json::Value(std::int64_t{-12}), "-12"},
      {"minus zero", json::Value(-0.0), "0"},
      {"1e-7", json::Value(1e-7), "1e-7"},
      {"1.5e-7", json::Value(1.5e-7), "1.5e-7"},
      {"5e-324", json::Value(5e-324), "5e-324"},
      {"1e21", json::Value(1e21), "1e+21"},
      {"below 1e21", json::Value(belowE21), "999999999999999900000"},
      {"1e20", json::Value(1e20), "100000000000000000000"},
      {"0.000001", json::Value(0.000001), "0.000001"},
      {"0.1 + 0.2", json::Value(0.1 + 0.2), "0.30000000000000004"},
      {"123.456", json::Value(123.456), "123.456"},
      {"NaN in a list", json::Array{std::nan("")}, "[null]"},
      {"text escapes", json::Value("\t\x1f<b>\xe2\x80\xa8"), "\"\\t\\u001f<b>\xe2\x80\xa8\""},
      {"genuine U+FFFD", json::Value("\xef\xbf\xbd"), "\"\xef\xbf\xbd\""},
      // Kept as JSON.stringify of the decoded text: a bad byte is U+FFFD.
      {"bad UTF-8", json::Value("a\xff<"), "\"a\xef\xbf\xbd<\""},
  };
  for (const auto& c : cases) EXPECT_EQ(js(c.v), c.want) << c.name;
}

TEST(JsonWriteJS, NumberOut) {
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    double f;
    const char* want;
  } cases[] = {{std::nan(""), "null"}, {inf, "null"},  {-inf, "null"},        {0.0, "0"},
               {-0.0, "0"},            {42, "42"},     {1e21, "1e+21"},       {-1.5e-7, "-1.5e-7"},
               {1e-6, "0.000001"},     {2.5, "2.5"}};
  for (const auto& c : cases) EXPECT_EQ(json::jsNumberOut(c.f), c.want) << c.f;
}

}  // namespace

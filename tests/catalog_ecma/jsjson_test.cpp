// JSON re-serialisation as JSON.stringify wrote it, and decimals made plain.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/core/jsjson.h"

namespace {

std::string show(const std::optional<std::string>& s) { return s ? *s : "(not ok)"; }
const char* const kNo = "(not ok)";

struct Case {
  std::string in;
  std::string stringify;  // jsStringify
  std::string json;       // jsJSON
};

const Case kCases[] = {
    {R"({ "b" : 1, "a" : [ true, null, "x" ] })", R"({"b":1,"a":[true,null,"x"]})",
     R"({"b":1,"a":[true,null,"x"]})"},
    {R"({"b":1,"2":true,"a":0,"10":null,"1":"x"})", R"({"b":1,"2":true,"a":0,"10":null,"1":"x"})",
     R"({"1":"x","2":true,"10":null,"b":1,"a":0})"},
    {R"({"2":1,"1":2})", R"({"2":1,"1":2})", R"({"1":2,"2":1})"},
    {R"({"a":1,"a":2})", R"({"a":1,"a":2})", R"({"a":2})"},
    {R"({"a":1,"b":2,"a":3})", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
    {R"({"01":1,"1":2})", R"({"01":1,"1":2})", R"({"1":2,"01":1})"},
    {R"({"4294967295":1,"4294967294":2})", R"({"4294967295":1,"4294967294":2})",
     R"({"4294967294":2,"4294967295":1})"},
    {R"({"x":{"b":1,"0":2},"y":[{"2":0,"1":0}]})", R"({"x":{"b":1,"0":2},"y":[{"2":0,"1":0}]})",
     R"({"x":{"0":2,"b":1},"y":[{"1":0,"2":0}]})"},
    {"[1.50, 1e3, -0, 1E2, 0.0, 0.000001, 1e-400]", "[1.5,1000,-0,100,0,0.000001,0]",
     "[1.5,1000,-0,100,0,0.000001,0]"},
    {"[1234567890123456789012]", kNo, kNo},  // needs an exponent
    {"[123456789012345678901]", "[123456789012345680000]", "[123456789012345680000]"},
    {R"({"a":1e21})", kNo, kNo},
    {"[1e-7]", kNo, kNo},
    {"[1e400]", kNo, kNo},  // beyond the double range
    {"[0.1, 100000000000000000000]", "[0.1,100000000000000000000]", "[0.1,100000000000000000000]"},
    // Strings: JSON.stringify escapes only quotes, backslashes and controls.
    {R"(["a\tb\u001f<>&\u2028\/\u00e9\b\f\u0000"])",
     "[\"a\\tb\\u001f<>&\u2028/\u00e9\\b\\f\\u0000\"]",
     "[\"a\\tb\\u001f<>&\u2028/\u00e9\\b\\f\\u0000\"]"},
    {R"(["\ud800"])", "[\"\uFFFD\"]", "[\"\uFFFD\"]"},  // a lone surrogate escape
    {"[\"\xEF\xBF\xBD\"]", "[\"\uFFFD\"]", "[\"\uFFFD\"]"},  // a genuine U+FFFD
    {"[\"\xFF\"]", kNo, "[\"\uFFFD\"]"},                    // invalid UTF-8 in a string
    {"{\"\xFF\":1}", kNo, "{\"\uFFFD\":1}"},
    {"[\xFF]", kNo, kNo},
    // Blank bodies, lone scalars, trailing data, syntax errors.
    {"", "{}", kNo},
    {" \n\t\r ", "{}", kNo},
    {"5", kNo, "5"},
    {" 1.50 ", kNo, "1.5"},
    {"-0", kNo, "-0"},
    {R"("x")", kNo, R"("x")"},
    {"null", kNo, "null"},
    {"{} {}", kNo, kNo},
    {R"({"a":1}x)", kNo, kNo},
    {"[1,]", kNo, kNo},
    {R"({"a":1,})", kNo, kNo},
    {"{", kNo, kNo},
    {"\xEF\xBB\xBF{}", kNo, kNo},  // a byte-order mark is not JSON white space
    {"[] \n", "[]", "[]"},
};

TEST(Reserialise, Table) {
  for (const Case& c : kCases) {
    EXPECT_EQ(show(catalog::jsStringify(c.in)), c.stringify) << "jsStringify of " << c.in;
    EXPECT_EQ(show(catalog::jsJSON(c.in)), c.json) << "jsJSON of " << c.in;
  }
}

// The request digest of idempotent requests is taken over jsStringify: the
// same body in other white space or number spelling gives the same text,
// members in another order do not, and a number needing an exponent gives
// no text at all.
TEST(Reserialise, DigestText) {
  EXPECT_EQ(catalog::jsStringify(R"({"qty": 1.0, "ids": [ 1, 2 ]})"),
            catalog::jsStringify(R"({"qty":1,"ids":[1,2.00]})"));
  EXPECT_NE(catalog::jsStringify(R"({"a":1,"b":2})"), catalog::jsStringify(R"({"b":2,"a":1})"));
  EXPECT_FALSE(catalog::jsStringify(R"({"amount":1e21})"));
  EXPECT_FALSE(catalog::jsStringify(R"({"amount":[{"x":1E-9}]})"));
}

TEST(Reserialise, TreeOfAParsedValue) {
  const json::Value v = json::parse(R"({"b":{"1":true},"0":[1.5,"x"]})");  // a sorted Map
  auto node = catalog::jsParse(v);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->kind, 'o');
  EXPECT_EQ(node->keys, (std::vector<std::string>{"0", "b"}));
  EXPECT_EQ(node->vals.at("0").kind, 'a');
  EXPECT_EQ(node->vals.at("0").items.at(1).text, R"("x")");
  std::string out;
  node->write(out);
  EXPECT_EQ(out, R"({"0":[1.5,"x"],"b":{"1":true}})");
  EXPECT_FALSE(catalog::jsParse(json::Value(1e21)));
  EXPECT_FALSE(catalog::jsParse(json::Value(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(catalog::jsParse(json::Value::number("1e400")));
  EXPECT_EQ(catalog::jsParse(json::Value::number("1.50"))->text, "1.5");
}

TEST(Reserialise, DeepNesting) {
  const int depth = 5000;
  std::string lists = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(catalog::jsStringify(lists), lists);
  EXPECT_EQ(catalog::jsJSON(lists), lists);
  std::string objects;
  for (int i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(depth, '}');
  EXPECT_EQ(catalog::jsStringify(objects), objects);
  EXPECT_EQ(catalog::jsJSON(objects), objects);
  // Beyond the reader's nesting limit: not ok, no crash.
  const std::string tooDeep = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_FALSE(catalog::jsStringify(tooDeep));
  EXPECT_FALSE(catalog::jsJSON(tooDeep));
}

TEST(Reserialise, StringLiteral) {
  std::string out = "x";
  EXPECT_TRUE(catalog::writeJSString(out, "a\"b\\c\r\n\x01"));
  EXPECT_EQ(out, "x\"a\\\"b\\\\c\\r\\n\\u0001\"");
  out.clear();
  EXPECT_FALSE(catalog::writeJSString(out, "ab\xC3"));
  EXPECT_EQ(out, "\"ab");  // what was written before the bad byte stays
}

TEST(PlainDecimals, DecimalsBecomeNumbers) {
  json::Map item{{"p", json::Value::decimal(1)}, {"name", "x"}};
  const json::Value answer = json::Map{
      {"price", json::Value::decimal(12.5)},
      {"items", json::Array{json::Value(item), json::Value::decimal(2)}},
      {"record", json::Object{{"d", json::Value::decimal(3)}}},
      {"n", 7},
  };
  EXPECT_EQ(json::marshal(answer),
            R"({"items":[{"name":"x","p":"1"},"2"],"n":7,"price":"12.5","record":{"d":"3"}})");
  const json::Value plain = catalog::stripDecimals(answer);
  // Records of other types keep what they hold.
  EXPECT_EQ(json::marshal(plain),
            R"({"items":[{"name":"x","p":1},2],"n":7,"price":12.5,"record":{"d":"3"}})");
  EXPECT_TRUE(plain["price"].isDouble());
  EXPECT_EQ(json::marshal(answer["price"]), "\"12.5\"");  // the original is unchanged
}

}  // namespace

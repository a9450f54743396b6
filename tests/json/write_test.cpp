// The answer writer and the JSON.stringify writer.
#include <cmath>

#include <gtest/gtest.h>

#include "json/json.h"

namespace {

std::string goString(std::string_view s) {
  std::string out;
  json::appendGoString(out, s);
  return out;
}

std::string jsString(std::string_view s) {
  return json::stringify(json::Value(s));
}

TEST(JsonAnswerWriter, StringEscapes) {
  struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // U+202A is not escaped
      {"привет ₸ 😀", "\"привет ₸ 😀\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a genuine U+FFFD stays as it is
      // Each byte that does not start a valid sequence becomes \ufffd.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"a\xE2\x82", R"("a\ufffd\ufffd")"},              // truncated sequence
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate code point
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                // overlong form
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(goString(c.in), c.out) << c.in;
    EXPECT_EQ(json::marshal(json::Value(c.in)), c.out) << c.in;
  }
}

TEST(JsonStringifyWriter, StringEscapes) {
  struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\0\x0b\x1f", 3), R"("\u0000\u000b\u001f")"},
      {"<b>&", R"("<b>&")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      {"\x7f привет 😀", "\"\x7f привет 😀\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      // stringify writes bytes that are not UTF-8 as U+FFFD.
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsString(c.in), c.out) << c.in;
}

TEST(JsonStringifyWriter, StringLiteralStopsAtInvalidUtf8) {
  std::string out = "x=";
  EXPECT_TRUE(json::appendJSString(out, "tab\there"));
  EXPECT_EQ(out, R"(x="tab\there")");

  out = "x=";
  EXPECT_FALSE(json::appendJSString(out, "ab\n\xff" "cd"));
  EXPECT_EQ(out, R"(x="ab\n)");  // what was appended so far stays

  out.clear();
  EXPECT_TRUE(json::appendJSString(out, "\xEF\xBF\xBD"));
  EXPECT_EQ(out, "\"\xEF\xBF\xBD\"");
}

TEST(JsonAnswerWriter, MapsSortedObjectsInOrder) {
  const json::Value answer = json::Map{{"success", true}, {"message", "OK"}, {"data", nullptr}};
  EXPECT_EQ(json::marshal(answer), R"({"data":null,"message":"OK","success":true})");
  EXPECT_EQ(json::marshalLine(answer), "{\"data\":null,\"message\":\"OK\",\"success\":true}\n");

  // Byte order: upper case before lower case, non-ASCII last.
  json::Map m;
  for (const char* k : {"b", "é", "a", "B", "aa", "", "10", "9"}) m[k] = k;
  EXPECT_EQ(json::marshal(m),
            R"({"":"","10":"10","9":"9","B":"B","a":"a","aa":"aa","b":"b","é":"é"})");

  // Ordered objects are written in list order, repeated keys included.
  json::Object o{{"z", 1}, {"a", json::Array{true, false, nullptr}}, {"z", "again"}};
  EXPECT_EQ(json::marshal(o), R"({"z":1,"a":[true,false,null],"z":"again"})");

  // Keys are escaped like strings.
  EXPECT_EQ(json::marshal(json::Map{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
  EXPECT_EQ(json::stringify(json::Map{{"<k>\n", 1}}), R"({"<k>\n":1})");

  // Empty containers.
  EXPECT_EQ(json::marshal(json::Value(json::Array{})), "[]");
  EXPECT_EQ(json::marshal(json::Value(json::Map{})), "{}");
  EXPECT_EQ(json::marshal(json::Value(json::Object{})), "{}");
  EXPECT_EQ(json::marshal(json::Value()), "null");
}

TEST(JsonAnswerWriter, NestedValues) {
  json::Value v = json::Map{
      {"items", json::Array{json::Map{{"price", 12.5}, {"name", "Хлеб"}},
                            json::Object{{"qty", 2}, {"sum", 0.30000000000000004}}}},
      {"total", 1e21},
      {"count", std::size_t{2}},
  };
  EXPECT_EQ(json::marshal(v),
            R"({"count":2,"items":[{"name":"Хлеб","price":12.5},{"qty":2,"sum":0.30000000000000004}],)"
            R"("total":1e+21})");
  EXPECT_EQ(json::stringify(v),
            R"({"count":2,"items":[{"name":"Хлеб","price":12.5},{"qty":2,"sum":0.30000000000000004}],)"
            R"("total":1e+21})");
}

TEST(JsonAnswerWriter, RawJsonIsCompactedAndEscaped) {
  struct {
    std::string raw;
    std::string out;
  } cases[] = {
      {"", "null"},
      {" { \"a\" : [1, 2 ,\n 3],\t\"b\":\"<x> & y\" } ", R"({"a":[1,2,3],"b":"\u003cx\u003e \u0026 y"})"},
      {"\"\xE2\x80\xA8\"", R"("\u2028")"},
      {R"("a \" b \\")", R"("a \" b \\")"},
      {R"("\ud800")", R"("\ud800")"},        // lone surrogate escape: still valid JSON
      {"\"\xff\"", "\"\xff\""},               // bytes inside strings as they are
      {"1.50", "1.50"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::marshal(json::Value::raw(c.raw)), c.out) << c.raw;
  }
  for (const char* bad : {"{", "1 2", "{'a':1}", "[1,]", "nul"}) {
    EXPECT_THROW(json::marshal(json::Value::raw(bad)), json::EncodeError) << bad;
  }
  // Raw inside a map.
  json::Map m{{"cfg", json::Value::raw("{\"x\": 1}")}, {"a", 1}};
  EXPECT_EQ(json::marshal(m), R"({"a":1,"cfg":{"x":1}})");
}

TEST(JsonStringifyWriter, RawJsonIsReadAsEcmaScriptWould) {
  EXPECT_EQ(json::stringify(json::Value::raw(R"({"b":1, "1":2, "b":3, "x":"<y>", "n":1.50})")),
            R"({"1":2,"b":3,"x":"<y>","n":1.5})");
  EXPECT_EQ(json::stringify(json::Value::raw("")), "null");
  // Raw text that does not decode is written null, inside a list too.
  EXPECT_EQ(json::stringify(json::Value::raw("{")), "null");
  EXPECT_EQ(json::stringify(json::Array{1, json::Value::raw("nope"), 2}), "[1,null,2]");
}

TEST(JsonStringifyWriter, NoWhiteSpaceAndZeroSign) {
  json::Value v = json::Object{{"a", -0.0}, {"b", json::Array{1.5, "x", json::Map{{"k", false}}}}};
  EXPECT_EQ(json::stringify(v), R"({"a":0,"b":[1.5,"x",{"k":false}]})");
  EXPECT_EQ(json::marshal(v), R"({"a":-0,"b":[1.5,"x",{"k":false}]})");
}

TEST(JsonAnswerWriter, JsNumbersVariant) {
  // The variant used for ECMAScript-ordered objects: the answer writer's
  // escaping with ECMAScript doubles.
  std::string out;
  json::marshalJsNumbersTo(out, json::Object{{"z", -0.0}, {"t", "<b>"}, {"n", json::Value::number("1.50")}});
  EXPECT_EQ(out, R"({"z":0,"t":"\u003cb\u003e","n":1.50})");
  out.clear();
  EXPECT_THROW(json::marshalJsNumbersTo(out, json::Array{std::nan("")}), json::EncodeError);
}

}  // namespace

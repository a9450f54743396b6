// Ordered ECMAScript objects: Set order, Parse, MarshalJSON.
#include <cmath>

#include <gtest/gtest.h>

#include "jsobj/jsobj.h"

namespace {

std::string roundTrip(std::string_view text) {
  const json::Value v = jsobj::Parse(text);
  if (const jsobj::Object* o = v.ifObject()) return jsobj::MarshalJSON(*o);
  return json::stringify(v);
}

std::string keys(const jsobj::Object& o) {
  std::string s;
  for (const jsobj::KV& kv : o) s += (s.empty() ? "" : ",") + kv.K;
  return s;
}

TEST(Jsobj, ParseKeepsEcmaScriptOrder) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"b":1,"2":2,"a":3,"1":4})", R"({"1":4,"2":2,"b":1,"a":3})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"10":1,"9":2})", R"({"9":2,"10":1})"},
      {R"({"010":1,"9":2})", R"({"9":2,"010":1})"},
      {R"({"x":{"4294967295":1,"4294967294":2,"0":3}})", R"({"x":{"0":3,"4294967294":2,"4294967295":1}})"},
      {R"({"":1,"-1":2,"1.0":3,"1":4})", R"({"1":4,"":1,"-1":2,"1.0":3})"},
      {R"({"list":[{"b":1,"a":2},3,"s",true,null]})", R"({"list":[{"b":1,"a":2},3,"s",true,null]})"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.in;
}

TEST(Jsobj, ParseValueKinds) {
  const json::Value v = jsobj::Parse(R"([null,true,1,1.5,"t",[],{}])");
  const json::Array& a = v.asArray();
  ASSERT_EQ(a.size(), 7u);
  EXPECT_TRUE(a[0].isNull());
  EXPECT_TRUE(a[1].isBool());
  EXPECT_TRUE(a[2].isDouble());  // every number is a double
  EXPECT_TRUE(a[3].isDouble());
  EXPECT_TRUE(a[4].isString());
  EXPECT_TRUE(a[5].isArray());
  EXPECT_TRUE(a[6].isObject());
}

TEST(Jsobj, SetOrder) {
  jsobj::Object o = jsobj::Parse(R"({"1":"one","x":"ex"})").asObject();
  jsobj::Set(o, "x", "changed");  // an existing key keeps its place
  EXPECT_EQ(keys(o), "1,x");
  jsobj::Set(o, "0", "zero");
  EXPECT_EQ(keys(o), "0,1,x");
  jsobj::Set(o, "5", "five");
  EXPECT_EQ(keys(o), "0,1,5,x");
  jsobj::Set(o, "y", 1.0);
  jsobj::Set(o, "3", 3.0);
  jsobj::Set(o, "010", 10.0);
  EXPECT_EQ(keys(o), "0,1,3,5,x,y,010");
  EXPECT_EQ(jsobj::MarshalJSON(o), R"({"0":"zero","1":"one","3":3,"5":"five","x":"changed","y":1,"010":10})");

  jsobj::Object only;
  jsobj::Set(only, "b", 1.0);
  jsobj::Set(jsobj::Set(only, "7", 2.0), "a", 3.0);  // Set gives the object back
  EXPECT_EQ(keys(only), "7,b,a");
}

TEST(Jsobj, Get) {
  const jsobj::Object o = jsobj::Parse(R"({"a":1,"A":"x","n":null})").asObject();
  ASSERT_NE(jsobj::Get(o, "a"), nullptr);
  EXPECT_EQ(jsobj::Get(o, "a")->asDouble(), 1.0);
  EXPECT_EQ(jsobj::Get(o, "A")->asString(), "x");
  ASSERT_NE(jsobj::Get(o, "n"), nullptr);  // found, and null
  EXPECT_TRUE(jsobj::Get(o, "n")->isNull());
  EXPECT_EQ(jsobj::Get(o, "b"), nullptr);
  EXPECT_EQ(jsobj::Get(o, "a "), nullptr);
}

TEST(Jsobj, ParseFailures) {
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"1 2", "лишние данные после JSON"},
      {"{} x", "лишние данные после JSON"},
      {"[1]]", "лишние данные после JSON"},
      {"{\"a\":1}{}", "лишние данные после JSON"},
      {"[1,]", "неожиданный разделитель JSON"},
      {"[[1],\n]", "неожиданный разделитель JSON"},
      {"{\"a\":1,}", "неожиданный разделитель JSON"},
      // Other syntax errors keep the reader's message.
      {"]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    try {
      jsobj::Parse(c.text);
      ADD_FAILURE() << c.text << " accepted";
    } catch (const json::ParseError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
  for (const char* ok : {"1 \n\t\r\n ", "{\"a\":[1]}\n\n", "  \"s\"  "}) {
    EXPECT_NO_THROW(jsobj::Parse(ok)) << ok;
  }
}

TEST(Jsobj, LargeIntegersAsDoubles) {
  // A twenty-digit integer becomes the nearest double, written back in the
  // ECMAScript form.
  EXPECT_EQ(roundTrip(R"({"id":12345678901234567891})"), R"({"id":12345678901234567000})");
  EXPECT_EQ(roundTrip(R"({"a":1.50,"b":1e3,"c":-0,"d":1e21,"e":0.0000001})"),
            R"({"a":1.5,"b":1000,"c":0,"d":1e+21,"e":1e-7})");
}

TEST(Jsobj, MarshalEscapes) {
  jsobj::Object o;
  jsobj::Set(o, "text", "<b>жирный</b> & \xE2\x80\xA8");
  jsobj::Set(o, "<k>", "\"q\"\n");
  EXPECT_EQ(jsobj::MarshalJSON(o),
            R"({"text":"\u003cb\u003eжирный\u003c/b\u003e \u0026 \u2028","\u003ck\u003e":"\"q\"\n"})");
  EXPECT_EQ(roundTrip(R"({"t":"<b>"})"), R"({"t":"\u003cb\u003e"})");
}

TEST(Jsobj, MarshalOtherValues) {
  // Code may store integers, maps and records; they are written by the
  // answer writer (maps sorted, records in order).
  jsobj::Object o{{"z", 1}, {"m", json::Map{{"b", 1}, {"a", 2.5}}}, {"r", json::Object{{"y", 1}, {"x", 2}}}};
  jsobj::Set(o, "i", std::int64_t{9007199254740993});
  EXPECT_EQ(jsobj::MarshalJSON(o), R"({"z":1,"m":{"a":2.5,"b":1},"r":{"y":1,"x":2},"i":9007199254740993})");

  // A value that cannot be written fails the whole object.
  jsobj::Object bad{{"ok", 1}, {"list", json::Array{1.0, std::nan("")}}};
  EXPECT_THROW(jsobj::MarshalJSON(bad), json::EncodeError);
  jsobj::Object inf{{"x", HUGE_VAL}};
  EXPECT_THROW(jsobj::MarshalJSON(inf), json::EncodeError);

  EXPECT_EQ(jsobj::MarshalJSON(jsobj::Object{}), "{}");
}

TEST(Jsobj, ObjectGoesIntoAnAnswer) {
  jsobj::Object terminal = jsobj::Parse(R"({"status":"ok","2":1,"1":0})").asObject();
  const json::Value answer = json::Map{{"success", true}, {"data", std::move(terminal)}};
  EXPECT_EQ(json::marshal(answer), R"({"data":{"1":0,"2":1,"status":"ok"},"success":true})");
}

TEST(Jsobj, IndexKeys) {
  for (const char* k : {"0", "7", "4294967294"}) EXPECT_TRUE(jsobj::isIndexKey(k)) << k;
  for (const char* k : {"01", "-1", "1.0", "4294967295", ""}) EXPECT_FALSE(jsobj::isIndexKey(k)) << k;
}

}  // namespace

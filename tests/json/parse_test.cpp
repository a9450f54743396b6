// The reader: number, object and UTF-8 modes, failures, depth.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "json/json.h"

namespace {

using Code = json::ParseError::Code;

json::ParseOptions with(json::Numbers n, json::Objects o = json::Objects::Map,
                        json::Utf8 u = json::Utf8::Replace) {
  json::ParseOptions opt;
  opt.numbers = n;
  opt.objects = o;
  opt.utf8 = u;
  return opt;
}

json::ParseOptions with(json::Objects o) { return with(json::Numbers::Double, o); }

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(JsonParse, NumbersAsNearestDouble) {
  struct {
    const char* text;
    double want;
  } cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"0.1", 0.1},
      {"1.5e-7", 1.5e-7},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"9007199254740993", 9007199254740992.0},
      {"12345678901234567891", 12345678901234567891.0},
      {"18446744073709551615", 18446744073709551616.0},
      {"-9223372036854775808", -9223372036854775808.0},
      {"1E3", 1000.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"4.9e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"123456789012345678901234567890e-10", 12345678901234567890.1234567890},
  };
  for (const auto& c : cases) {
    const json::Value v = json::parse(c.text);
    ASSERT_TRUE(v.isDouble()) << c.text;
    EXPECT_TRUE(sameBits(v.asDouble(), c.want)) << c.text << " gave " << v.asDouble();
  }
  for (const char* big : {"1e400", "-1e400", "1.8e308", "[1, 2e999]"}) {
    try {
      json::parse(big);
      ADD_FAILURE() << big;
    } catch (const json::ParseError& e) {
      EXPECT_EQ(e.code(), Code::NumberRange) << big << ": " << e.what();
    }
  }
}

TEST(JsonParse, NumbersAsIntegersOrDoubles) {
  const auto opt = with(json::Numbers::IntOrDouble);
  EXPECT_EQ(json::parse("12", opt).kind(), json::Kind::Int);
  EXPECT_EQ(json::parse("-9223372036854775808", opt).asInt(), INT64_MIN);
  const json::Value u = json::parse("18446744073709551615", opt);
  EXPECT_EQ(u.kind(), json::Kind::Uint);
  EXPECT_EQ(u.asUint(), UINT64_MAX);
  EXPECT_EQ(json::parse("18446744073709551616", opt).kind(), json::Kind::Double);
  EXPECT_EQ(json::parse("1.0", opt).kind(), json::Kind::Double);
  EXPECT_EQ(json::parse("1e2", opt).kind(), json::Kind::Double);
  const json::Value nz = json::parse("-0", opt);
  EXPECT_TRUE(nz.isDouble());
  EXPECT_TRUE(std::signbit(nz.asDouble()));
}

TEST(JsonParse, NumbersAsText) {
  const auto opt = with(json::Numbers::Text);
  for (const char* t : {"1.50", "-0", "1e400", "123456789012345678901234567890", "0.000", "1E+2"}) {
    const json::Value v = json::parse(t, opt);
    EXPECT_TRUE(v.isNumberText()) << t;
    EXPECT_EQ(v.text(), t);
    EXPECT_EQ(json::marshal(v), t);
  }
  EXPECT_EQ(json::marshal(json::parse(R"({"a":[1.50,2]})", opt)), R"({"a":[1.50,2]})");
}

TEST(JsonParse, ObjectModes) {
  const char* text = R"({"b":1,"2":2,"a":3,"1":4,"b":5})";
  EXPECT_EQ(json::marshal(json::parse(text)), R"({"1":4,"2":2,"a":3,"b":5})");
  EXPECT_TRUE(json::parse(text).isMap());
  EXPECT_EQ(json::marshal(json::parse(text, with(json::Objects::Ordered))), R"({"1":4,"2":2,"b":5,"a":3})");
  EXPECT_EQ(json::marshal(json::parse(text, with(json::Objects::Repeated))),
            R"({"b":1,"2":2,"a":3,"1":4,"b":5})");
  // Nested objects follow the same mode.
  EXPECT_EQ(json::marshal(json::parse(R"([{"y":{"k":1,"0":2}},{}])", with(json::Objects::Ordered))),
            R"([{"y":{"0":2,"k":1}},{}])");
}

TEST(JsonParse, OrderedObjectsMatchSettingOneByOne) {
  // Objects of many members (with repeated and index keys) come out as if
  // every member had been set in turn.
  for (int n : {3, 17, 40, 300}) {
    std::string text = "{";
    json::Object want;
    for (int i = 0; i < n; ++i) {
      std::string key;
      switch (i % 5) {
        case 0: key = std::to_string((i * 7919) % 97); break;   // index keys, some repeated
        case 1: key = "k" + std::to_string(i % 11); break;      // repeated names
        case 2: key = "0" + std::to_string(i); break;           // not index keys
        case 3: key = std::to_string(4294967295LL + i); break;  // too large
        default: key = "x" + std::to_string(i); break;
      }
      if (i) text += ',';
      text += "\"" + key + "\":" + std::to_string(i);
      want.jsSet(key, static_cast<double>(i));
    }
    text += "}";
    EXPECT_EQ(json::parse(text, with(json::Objects::Ordered)), json::Value(want)) << n;
  }
}

TEST(JsonParse, Utf8Modes) {
  const std::string text = "{\"k\xff\":\"a\xE2\x82" "b\xED\xA0\x80\"}";
  const json::Value r = json::parse(text, with(json::Numbers::Double, json::Objects::Map, json::Utf8::Replace));
  ASSERT_TRUE(r.get("k\xEF\xBF\xBD"));
  EXPECT_EQ(r.get("k\xEF\xBF\xBD")->asString(),
            "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");

  const json::Value k = json::parse(text, with(json::Numbers::Double, json::Objects::Map, json::Utf8::Keep));
  EXPECT_EQ(k.get("k\xff")->asString(), "a\xE2\x82" "b\xED\xA0\x80");

  for (const std::string& bad : {text, std::string("[\"ok\", \"\xC0\xAF\"]")}) {
    try {
      json::parse(bad, with(json::Numbers::Double, json::Objects::Map, json::Utf8::Reject));
      ADD_FAILURE();
    } catch (const json::ParseError& e) {
      EXPECT_EQ(e.code(), Code::Utf8);
    }
  }
  // Escapes always give valid UTF-8.
  EXPECT_EQ(json::parse(R"("\u00e9\u20b8\ud83d\ude00")", with(json::Numbers::Double, json::Objects::Map,
                                                                json::Utf8::Reject))
                .asString(),
            "é₸😀");
}

TEST(JsonParse, LoneSurrogateEscapesBecomeReplacementCharacters) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\uDC00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD😀"},
      {R"("a\\ud800")", "a\\ud800"},  // an escaped backslash, not an escape
  };
  for (const auto& c : cases) EXPECT_EQ(json::parse(c.text).asString(), c.want) << c.text;
  const json::Value o = json::parse(R"({"\udfff":"\ud800"})");
  EXPECT_EQ(o.get("\xEF\xBF\xBD")->asString(), "\xEF\xBF\xBD");
  // Other failures of such a text are still reported.
  try {
    json::parse(R"(["\ud800",])");
    ADD_FAILURE();
  } catch (const json::ParseError& e) {
    EXPECT_EQ(e.code(), Code::Delimiter);
  }
}

TEST(JsonParse, Failures) {
  struct {
    std::string text;
    Code code;
    std::size_t offset;
    const char* message;
  } cases[] = {
      {"", Code::End, 0, "unexpected end of JSON input"},
      {" \n ", Code::End, 3, "unexpected end of JSON input"},
      {"[1", Code::End, 2, "unexpected end of JSON input"},
      {"{\"a\":", Code::End, 5, "unexpected end of JSON input"},
      {"tru", Code::End, 3, "unexpected end of JSON input"},
      {"1 2", Code::ExtraData, 2, "invalid character '2' after top-level value"},
      {"[1]]", Code::ExtraData, 3, "invalid character ']' after top-level value"},
      {"{} x", Code::ExtraData, 3, "invalid character 'x' after top-level value"},
      {"01", Code::ExtraData, 1, "invalid character '1' after top-level value"},
      {"[1,]", Code::Delimiter, 3, "invalid character ']' looking for beginning of value"},
      {"[1, \n]", Code::Delimiter, 5, "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", Code::Delimiter, 7, "invalid character '}' looking for beginning of object key string"},
      {"]", Code::Syntax, 0, "invalid character ']' looking for beginning of value"},
      {"[1,}", Code::Syntax, 3, "invalid character '}' looking for beginning of value"},
      {"{\"a\":1,]", Code::Syntax, 7, "invalid character ']' looking for beginning of object key string"},
      {"[1 2]", Code::Syntax, 3, "invalid character '2' after array element"},
      {"{\"a\" 1}", Code::Syntax, 5, "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", Code::Syntax, 7, "invalid character '\"' after object key:value pair"},
      {"{1:2}", Code::Syntax, 1, "invalid character '1' looking for beginning of object key string"},
      {"'a'", Code::Syntax, 0, "invalid character '\\'' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", Code::Syntax, 0, "invalid character '\\xef' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      json::parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const json::ParseError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_EQ(e.offset(), c.offset) << e.what();
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(json::tryParse(c.text).has_value());
    EXPECT_FALSE(json::valid(c.text));
  }
  // Control characters inside strings are not allowed.
  EXPECT_THROW(json::parse("\"a\x01\""), json::ParseError);
  EXPECT_THROW(json::parse("\"a\tb\""), json::ParseError);
}

TEST(JsonParse, WhiteSpaceAroundTheValue) {
  EXPECT_EQ(json::parse(" \t\r\n{\"a\" :\n[ 1 , true ,null ] } \n\t\r ").asMap().size(), 1u);
  EXPECT_EQ(json::parse("\"x\"  \n").asString(), "x");
  EXPECT_TRUE(json::valid(" [1, {\"a\": \"b\"}]\n"));
  EXPECT_TRUE(json::valid("\"\xff\""));
}

TEST(JsonParse, DepthLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const json::Value deep = json::parse(nested(10000));
  std::size_t depth = 0;
  const json::Value* v = &deep;
  while (v->isArray()) {
    ++depth;
    if (v->asArray().empty()) break;
    v = &v->asArray()[0];
  }
  EXPECT_EQ(depth, 10000u);
  EXPECT_EQ(json::marshal(deep), nested(10000));
  try {
    json::parse(nested(10001));
    ADD_FAILURE();
  } catch (const json::ParseError& e) {
    EXPECT_EQ(e.code(), Code::TooDeep);
  }
  json::ParseOptions shallow;
  shallow.maxDepth = 2;
  EXPECT_NO_THROW(json::parse(R"({"a":[1]})", shallow));
  EXPECT_THROW(json::parse(R"({"a":[[1]]})", shallow), json::ParseError);
}

TEST(JsonParse, LongStringsAndKeysWithEscapes) {
  std::string want, text = "{\"";
  for (int i = 0; i < 5000; ++i) {
    text += "ключ\\n\\u0041";
    want += "ключ\nA";
  }
  text += "\":\"" + text.substr(2) + "\"}";
  const json::Value v = json::parse(text);
  ASSERT_EQ(v.asMap().size(), 1u);
  EXPECT_EQ(v.asMap().begin()->K, want);
  EXPECT_EQ(v.asMap().begin()->V.asString(), want);
}

TEST(JsonParse, RoundTripThroughBothWriters) {
  const char* text =
      R"({"a":[1,-2.5,"x\n<y>",true,false,null,{"b":{}}],"c":"привет","d":1e-7,"e":[]})";
  const json::Value v = json::parse(text);
  EXPECT_EQ(json::parse(json::marshal(v)), v);
  EXPECT_EQ(json::parse(json::stringify(v)), v);
  EXPECT_EQ(json::stringify(v), text);
}

}  // namespace

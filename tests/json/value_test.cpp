// The value type: construction, access, building, equality.
#include <cmath>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "json/json.h"

namespace {

using json::Kind;

TEST(JsonValue, ConstructionKinds) {
  struct {
    json::Value v;
    Kind kind;
  } cases[] = {
      {json::Value(), Kind::Null},
      {nullptr, Kind::Null},
      {true, Kind::Bool},
      {5, Kind::Int},
      {5u, Kind::Int},
      {std::size_t{5}, Kind::Int},
      {std::int64_t{-5}, Kind::Int},
      {static_cast<unsigned char>(7), Kind::Int},
      {UINT64_MAX, Kind::Uint},
      {1.5, Kind::Double},
      {1.5f, Kind::Double},
      {"text", Kind::String},
      {std::string("text"), Kind::String},
      {std::string_view("text"), Kind::String},
      {std::optional<int>(), Kind::Null},
      {std::optional<int>(3), Kind::Int},
      {std::optional<std::string>("x"), Kind::String},
      {std::vector<std::string>{"a", "b"}, Kind::Array},
      {json::Array{1, "a"}, Kind::Array},
      {json::Object{{"a", 1}}, Kind::Object},
      {json::Map{{"a", 1}}, Kind::Map},
      {json::Value::number("1.0"), Kind::Number},
      {json::Value::raw("{}"), Kind::Raw},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.kind(), c.kind) << json::marshal(c.v);
  EXPECT_EQ(json::marshal(json::Value(std::vector<std::optional<int>>{1, std::nullopt})), "[1,null]");
}

TEST(JsonValue, ReadingWithDefaults) {
  EXPECT_EQ(json::Value(3.0).asInt(), 3);
  EXPECT_EQ(json::Value(3.5).asInt(-1), -1);
  EXPECT_EQ(json::Value(1e300).asInt(-1), -1);
  EXPECT_EQ(json::Value(std::nan("")).asInt(-1), -1);
  EXPECT_EQ(json::Value::number("42").asInt(), 42);
  EXPECT_EQ(json::Value::number("4.2e1").asInt(), 42);
  EXPECT_EQ(json::Value::number("4.25e1").asInt(-1), -1);
  EXPECT_EQ(json::Value::number("x").asInt(-1), -1);
  EXPECT_EQ(json::Value(UINT64_MAX).asInt(-1), -1);
  EXPECT_EQ(json::Value(UINT64_MAX).asUint(), UINT64_MAX);
  EXPECT_EQ(json::Value(-1).asUint(7), 7u);
  EXPECT_EQ(json::Value(7).asUint(), 7u);
  EXPECT_EQ(json::Value(7).asDouble(), 7.0);
  EXPECT_EQ(json::Value::number("1e400").asDouble(), HUGE_VAL);
  EXPECT_EQ(json::Value("7").asDouble(-1), -1);
  EXPECT_EQ(json::Value("7").asInt(-1), -1);
  EXPECT_EQ(json::Value(1).asBool(true), true);
  EXPECT_EQ(json::Value(false).asBool(true), false);
  EXPECT_EQ(json::Value(5).asString(), "");
  EXPECT_EQ(json::Value("s").asString(), "s");
  EXPECT_EQ(json::Value::number("1.50").text(), "1.50");
  EXPECT_EQ(json::Value(5).text(), "");
  EXPECT_TRUE(json::Value("s").asArray().empty());
  EXPECT_TRUE(json::Value(1).asObject().empty());
  EXPECT_TRUE(json::Value(1).asMap().empty());
  EXPECT_EQ(json::Value(1).ifArray(), nullptr);
  EXPECT_TRUE(json::Value(json::Map{}).isAnyObject());
  EXPECT_TRUE(json::Value(json::Object{}).isAnyObject());
  EXPECT_TRUE(json::Value::number("1").isNumber());
  EXPECT_FALSE(json::Value("1").isNumber());
}

TEST(JsonValue, MembersAndElements) {
  const json::Value v = json::parse(R"({"data":{"items":[{"id":7}],"n":null},"ok":true})");
  EXPECT_EQ(v["data"]["items"][0]["id"].asInt(), 7);
  EXPECT_TRUE(v["missing"]["deeper"][3].isNull());
  EXPECT_TRUE(v["data"]["n"].isNull());
  EXPECT_NE(v.get("data"), nullptr);
  EXPECT_EQ(v.get("nope"), nullptr);
  EXPECT_EQ(json::Value(1).get("a"), nullptr);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(v["data"]["items"].size(), 1u);
  EXPECT_EQ(json::Value("abc").size(), 0u);

  json::Value arr = json::Array{1, 2};
  arr[1] = "two";
  EXPECT_EQ(json::marshal(arr), R"([1,"two"])");
  EXPECT_THROW(arr[2], std::out_of_range);
  EXPECT_THROW(json::Value(1)[std::size_t{0}], std::out_of_range);
}

TEST(JsonValue, Building) {
  json::Value m;  // null becomes a Map
  m["b"] = 1;
  m["a"]["nested"] = "x";
  m["a"]["list"].push_back(1);
  m["a"]["list"].push_back(json::Array{});
  EXPECT_EQ(json::marshal(m), R"({"a":{"list":[1,[]],"nested":"x"},"b":1})");

  json::Value o = json::Object{};
  o["b"] = 1;
  o["a"] = 2;
  o["b"] = 3;
  EXPECT_EQ(json::marshal(o), R"({"b":3,"a":2})");

  json::Value s = "text";
  EXPECT_THROW(s["k"], std::logic_error);
  EXPECT_THROW(s.push_back(1), std::logic_error);
}

TEST(JsonValue, AssigningFromOwnMember) {
  json::Value v = json::Map{{"data", json::Array{1, json::Map{{"x", "y"}}}}, {"other", 2}};
  v = std::move(v["data"]);
  EXPECT_EQ(json::marshal(v), R"([1,{"x":"y"}])");
  v = v[1];  // copy from an element
  EXPECT_EQ(json::marshal(v), R"({"x":"y"})");
  v = v["x"];
  EXPECT_EQ(v, json::Value("y"));
  json::Value a = 1, b = "two";
  swap(a, b);
  EXPECT_EQ(a, json::Value("two"));
  EXPECT_EQ(b, json::Value(1));
}

TEST(JsonValue, InitializerListsMoveValues) {
  json::Value big = json::Array{1, 2, 3};
  const json::Value* first = &big.asArray()[0];
  json::Map m{{"data", std::move(big)}, {"message", "OK"}};
  EXPECT_EQ(&m.get("data")->asArray()[0], first);  // the elements were not copied
  json::Value big2 = json::Array{4};
  const json::Value* first2 = &big2.asArray()[0];
  json::Object o{{"data", std::move(big2)}};
  EXPECT_EQ(&o.get("data")->asArray()[0], first2);
}

TEST(JsonValue, Equality) {
  EXPECT_EQ(json::Value(5), json::Value(5.0));
  EXPECT_EQ(json::Value(5), json::Value(std::uint64_t{5}));
  EXPECT_EQ(json::Value(0.0), json::Value(-0.0));
  EXPECT_NE(json::Value(5), json::Value(5.5));
  EXPECT_NE(json::Value(UINT64_MAX), json::Value(-1));
  // Exact comparison: 2^64 - 1 and 2^63 - 1 are not the doubles 2^64, 2^63.
  EXPECT_NE(json::Value(UINT64_MAX), json::Value(18446744073709551616.0));
  EXPECT_NE(json::Value(INT64_MAX), json::Value(9223372036854775808.0));
  EXPECT_EQ(json::Value(std::uint64_t{1} << 63), json::Value(9223372036854775808.0));
  EXPECT_NE(json::Value(std::nan("")), json::Value(std::nan("")));
  EXPECT_NE(json::Value::number("5"), json::Value(5));
  EXPECT_EQ(json::Value::number("5"), json::Value::number("5"));
  EXPECT_NE(json::Value("5"), json::Value(5));
  EXPECT_NE(json::Value(), json::Value(false));
  EXPECT_NE(json::Value(json::Object{{"a", 1}, {"b", 2}}), json::Value(json::Object{{"b", 2}, {"a", 1}}));
  EXPECT_EQ(json::Value(json::Map{{"a", 1}, {"b", 2}}), json::Value(json::Map{{"b", 2}, {"a", 1}}));
  EXPECT_NE(json::Value(json::Map{{"a", 1}}), json::Value(json::Object{{"a", 1}}));
  EXPECT_EQ(json::Value(json::Array{1, "x"}), json::Value(json::Array{1.0, "x"}));
}

TEST(JsonMap, SortedUniqueKeys) {
  json::Map m{{"b", 1}, {"a", 2}, {"b", 3}};
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->K, "a");
  EXPECT_EQ(m.get("b")->asInt(), 3);

  json::Map f = json::Map::fromMembers({{"z", 1}, {"я", 2}, {"z", 3}, {"A", 4}, {"z", 5}});
  EXPECT_EQ(json::marshal(f), R"({"A":4,"z":5,"я":2})");
  EXPECT_EQ(f.get("я")->asInt(), 2);
  EXPECT_EQ(f.get("Z"), nullptr);

  EXPECT_TRUE(f.erase("z"));
  EXPECT_FALSE(f.erase("z"));
  f.set("b", true);
  f["0"] = nullptr;
  EXPECT_EQ(json::marshal(f), R"({"0":null,"A":4,"b":true,"я":2})");
  EXPECT_TRUE(f.contains("0"));
}

TEST(JsonObject, ListOperations) {
  json::Object o{{"b", 1}, {"a", 2}};
  o.set("b", 10);  // in place
  o.set("c", 3);   // appended
  o.append("a", 4);  // no look-up
  EXPECT_EQ(json::marshal(o), R"({"b":10,"a":2,"c":3,"a":4})");
  EXPECT_EQ(o.get("a")->asInt(), 2);  // the first member with the key
  EXPECT_TRUE(o.erase("a"));         // every member with the key
  EXPECT_EQ(json::marshal(o), R"({"b":10,"c":3})");
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(o.get("B"), nullptr);
}

TEST(JsonObject, EcmaScriptOrderOnSet) {
  json::Object o;
  for (const char* k : {"b", "10", "a", "2", "01", "4294967295", "4294967294", "0", "2"}) {
    o.jsSet(k, k);
  }
  std::string keys;
  for (const json::KV& kv : o) keys += kv.K + " ";
  EXPECT_EQ(keys, "0 2 10 4294967294 b a 01 4294967295 ");
}

TEST(JsonIndexKey, CanonicalArrayIndexes) {
  struct {
    const char* key;
    bool index;
    std::uint32_t n;
  } cases[] = {
      {"0", true, 0},           {"1", true, 1},    {"10", true, 10},
      {"4294967294", true, 4294967294u},           {"4294967295", false, 0},
      {"9999999999", false, 0}, {"01", false, 0},  {"00", false, 0},
      {"-1", false, 0},         {"+1", false, 0},  {"1.0", false, 0},
      {"", false, 0},           {" 1", false, 0},  {"12345678901", false, 0},
      {"1a", false, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t n = 12345;
    EXPECT_EQ(json::isIndexKey(c.key, &n), c.index) << c.key;
    if (c.index) {
      EXPECT_EQ(n, c.n) << c.key;
    }
  }
}

TEST(JsonValue, PrintsForTests) {
  std::ostringstream os;
  json::PrintTo(json::Map{{"a", json::Array{1, "<"}}}, &os);
  EXPECT_EQ(os.str(), R"({"a":[1,"<"]})");
}

}  // namespace

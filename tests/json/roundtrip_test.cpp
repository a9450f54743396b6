// Random values survive writing and reading back.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "json/json.h"

namespace {

class Gen {
 public:
  explicit Gen(unsigned seed) : rng_(seed) {}

  json::Value value(int depth) {
    switch (pick(depth > 3 ? 5 : 8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      case 2: return number();
      case 3:
      case 4: return text();
      case 5: {
        json::Array a;
        for (int i = pick(5); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      case 6: {
        json::Map m;
        for (int i = pick(6); i > 0; --i) m[text()] = value(depth + 1);
        return m;
      }
      default: {
        json::Object o;
        for (int i = pick(6); i > 0; --i) o.jsSet(pick(3) == 0 ? std::to_string(pick(20)) : text(), value(depth + 1));
        return o;
      }
    }
  }

  double number() {
    std::uint64_t bits = rng_();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) d = 0.5;
    if (pick(3) == 0) d = static_cast<double>(static_cast<std::int64_t>(rng_() % 2000000) - 1000000);
    return d;
  }

  std::string text() {
    static const char* pieces[] = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
                                   "<", ">", "&", "é", "ж", "₸", "\xE2\x80\xA8", "\xE2\x80\xA9", "😀",
                                   "\xEF\xBF\xBD", "\b", "\f"};
    std::string s;
    for (int i = pick(8); i > 0; --i) s += pieces[pick(sizeof pieces / sizeof *pieces)];
    return s;
  }

  int pick(std::size_t n) { return static_cast<int>(rng_() % n); }

 private:
  std::mt19937_64 rng_;
};

// The value with every ordered object turned into a map (the generator's
// objects have unique keys).
json::Value asMaps(const json::Value& v) {
  if (const json::Array* a = v.ifArray()) {
    json::Array out;
    for (const json::Value& e : *a) out.push_back(asMaps(e));
    return out;
  }
  if (v.isAnyObject()) {
    json::Map::Members members;
    for (const json::KV& kv : v.isMap() ? v.asMap().members() : v.asObject().members()) {
      members.push_back({kv.K, asMaps(kv.V)});
    }
    return json::Map::fromMembers(std::move(members));
  }
  return v;
}

TEST(JsonRoundTrip, RandomValuesThroughBothWriters) {
  Gen gen(20240501);
  json::ParseOptions asWritten;
  asWritten.objects = json::Objects::Repeated;  // members in text order
  for (int i = 0; i < 3000; ++i) {
    const json::Value v = gen.value(0);
    const std::string m = json::marshal(v);
    const std::string s = json::stringify(v);
    // Reading keeps everything the writers wrote, and both texts hold the
    // same value.
    const json::Value fromM = json::parse(m, asWritten);
    ASSERT_EQ(json::marshal(fromM), m);
    ASSERT_EQ(json::stringify(json::parse(s, asWritten)), s);
    ASSERT_EQ(json::parse(s, asWritten), fromM) << s;
    const json::Value want = asMaps(v);
    ASSERT_EQ(json::parse(m), want) << m;
    ASSERT_EQ(json::parse(s), want) << s;
    // The answer writer never lets "<", ">", "&" or U+2028 through.
    ASSERT_EQ(m.find_first_of("<>&"), std::string::npos) << m;
    ASSERT_EQ(m.find("\xE2\x80\xA8"), std::string::npos) << m;
    ASSERT_TRUE(json::valid(m));
  }
}

TEST(JsonRoundTrip, DoublesReadBackBitForBit) {
  Gen gen(7);
  for (int i = 0; i < 20000; ++i) {
    const double d = gen.number();
    for (const std::string& t : {json::goFloat(d), json::jsNumberToString(d), json::plainNumber(d)}) {
      const double back = json::parse(t).asDouble();
      ASSERT_EQ(std::memcmp(&back, &d, sizeof d) == 0 || (d == 0 && back == 0), true) << t;
    }
  }
}

}  // namespace

// Names, keys and day texts shared by the journal, the close and staff pay.
#include "catalog/dayclose/daytexts.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace catalog {
namespace {

using Ms = std::chrono::sys_time<std::chrono::milliseconds>;

// Builds UTC midnight of the given date, plus h hours.
Ms utc(int y, unsigned m, unsigned d, int h = 0) {
  using namespace std::chrono;
  return time_point_cast<milliseconds>(sys_days{year{y} / month{m} / day{d}} + hours{h});
}

// Parenthesised parts are removed only when closed. "(a (b) c)" is cut at the first ")", leaving
// "c)". Non-breaking, ideographic and line-separator spaces are trimmed, and non-strings give "".
TEST(ShortName, Table) {
  struct Case {
    json::Value in;
    const char* want;
  } cases[] = {
      {json::Value("Анна (кассир)"), "Анна"},
      {json::Value("Анна (старший) Петрова"), "Анна Петрова"},
      {json::Value("Анна\u00a0(a)(b)"), "Анна"},
      {json::Value("  Ерлан (x"), "Ерлан (x"},
      {json::Value("Ерлан (a (b) c)"), "Ерлан c)"},
      {json::Value("\u3000Дана\u2028"), "Дана"},
      {json::Value(5.0), ""},
      {json::Value(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shortName(c.in), c.want) << c.want;
}

// Only an empty first string falls through to the second; a single space counts as a value.
TEST(OrStr, FirstNonEmpty) {
  EXPECT_EQ(orStr("", "Айгуль"), "Айгуль");
  EXPECT_EQ(orStr(" ", "Айгуль"), " ");
  EXPECT_EQ(orStr("", ""), "");
}

// Doubles are written the way a JavaScript number prints: 12.0 gives "12", -0 gives "0", 1e-6
// gives "0.000001". Values it would print in exponent form, NaN and infinity give no key, and so
// do integer-typed values, null and arrays.
TEST(JsKey, Table) {
  struct Case {
    json::Value in;
    std::optional<std::string> want;
  } cases[] = {
      {json::Value("12"), "12"},
      {json::Value(12.0), "12"},
      {json::Value(100.0), "100"},
      {json::Value(0.1), "0.1"},
      {json::Value(0.5), "0.5"},
      {json::Value(-0.0), "0"},
      {json::Value(1e-6), "0.000001"},
      {json::Value(true), "true"},
      {json::Value(false), "false"},
      {json::Value(1e21), std::nullopt},
      {json::Value(1e-7), std::nullopt},
      {json::Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {json::Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {json::Value(std::int64_t{12}), std::nullopt},
      {json::Value(), std::nullopt},
      {json::Value(json::Array{}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jsKey(c.in), c.want) << c.want.value_or("(not ok)");
}

// The pattern checks only the shape of four, two and two ASCII digits, with no range check and
// nothing after the day.
TEST(DayTexts, Pattern) {
  for (const char* s : {"2024-05-10", "2024-02-30", "2024-13-01"}) EXPECT_TRUE(re2::RE2::FullMatch(s, ymdLoose())) << s;
  for (const char* s : {"2024-05-10\n", "2024-5-10", "2024-05-10T00", "２０２４-05-10", ""})
    EXPECT_FALSE(re2::RE2::FullMatch(s, ymdLoose())) << s;
}

TEST(DayTexts, Parts) {
  const YmdParts p = ymdParts("2024-05-10T12:00:00.000Z");
  EXPECT_EQ(p.year, 2024);
  EXPECT_EQ(p.month, 5);
  EXPECT_EQ(p.day, 10);
  // ymdParts reads the leading fields, and fields that are not numbers come back as 0.
  const YmdParts q = ymdParts("2024-ab-1x");
  EXPECT_EQ(q.year, 2024);
  EXPECT_EQ(q.month, 0);
  EXPECT_EQ(q.day, 0);
}

// Sets the zone to UTC+5, where the POSIX sign is inverted, and calls tzset so the C library
// rereads it. TearDown restores the earlier TZ, or unsets it if there was none.
class ShopZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (tz) saved_ = tz;
    setenv("TZ", "<+05>-5", 1);
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// Out-of-range parts roll over: Feb 30 becomes Mar 1, month 13 becomes January of the next year,
// and day 0 becomes the last day of the month before. Any time part is ignored. The local day
// starts five hours earlier, so 2024-05-10 starts at 2024-05-09 19:00 UTC.
TEST_F(ShopZone, UtcAndLocalMidnights) {
  struct Case {
    const char* in;
    Ms utcWant;
  } cases[] = {
      {"2024-05-10", utc(2024, 5, 10)},
      {"2024-02-30", utc(2024, 3, 1)},
      {"2024-13-01", utc(2025, 1, 1)},
      {"2024-03-00", utc(2024, 2, 29)},
      {"2024-00-15", utc(2023, 12, 15)},
      {"2024-05-10T23:59:59.999Z", utc(2024, 5, 10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utcDay(c.in), c.utcWant) << c.in;
    EXPECT_EQ(localDayStart(c.in), c.utcWant - std::chrono::hours{5}) << c.in;
  }
}

}  // namespace
}  // namespace catalog

#include "mysqldb/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

using namespace std::chrono;

TEST(MysqldbNewID, ShapeAndUniqueness) {
  static const std::regex shape("^c[0-9a-z]{24}$");
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    std::string id = mysqldb::NewID();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(MysqldbNewID, TimePartAndCounterAdvance) {
  auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::string a = mysqldb::NewID();
  std::string b = mysqldb::NewID();
  auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Eight time digits for every time between 1972 and 2059.
  long long t = std::stoll(a.substr(1, 8), nullptr, 36);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  long long ca = std::stoll(a.substr(9, 4), nullptr, 36);
  long long cb = std::stoll(b.substr(9, 4), nullptr, 36);
  EXPECT_EQ((ca + 1) % 1679616, cb);
}

TEST(MysqldbNewID, ConcurrentCallersNeverCollide) {
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; ++k)
    ts.emplace_back([&, k] {
      for (int i = 0; i < 2000; ++i) got[k].push_back(mysqldb::NewID());
    });
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 8000u);
}

TEST(MysqldbTimes, JSTimeAndDBTime) {
  struct Case {
    sys_time<nanoseconds> t;
    const char* js;
    const char* db;
  };
  auto base = sys_days{year{2024} / 5 / 1} + hours{10};
  Case cases[] = {
      {base, "2024-05-01T10:00:00.000Z", "2024-05-01 10:00:00.000"},
      {base + nanoseconds{999'999'999}, "2024-05-01T10:00:00.999Z", "2024-05-01 10:00:00.999"},
      {base + milliseconds{5}, "2024-05-01T10:00:00.005Z", "2024-05-01 10:00:00.005"},
      {sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{250},
       "1969-12-31T23:59:59.250Z", "1969-12-31 23:59:59.250"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(mysqldb::JSTime(c.t), c.js);
    EXPECT_EQ(mysqldb::DBTime(c.t), c.db);
  }
}

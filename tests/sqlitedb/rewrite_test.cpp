#include "sqlitedb/rewrite.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace sqlitedb;
using namespace std::chrono;

TEST(SqliteRewrite, RulesTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // no needle: unchanged
      {"SELECT id FROM users WHERE login = ?", "SELECT id FROM users WHERE login = ?"},
      // 1. UTC_TIMESTAMP with any precision
      {"SELECT UTC_TIMESTAMP(3)", "SELECT strftime('%Y-%m-%d %H:%M:%f','now')"},
      {"SELECT UTC_TIMESTAMP()", "SELECT strftime('%Y-%m-%d %H:%M:%f','now')"},
      {"SELECT utc_timestamp(3)", "SELECT utc_timestamp(3)"},
      // 2 and 3. upsert; the placeholder list keeps its parentheses
      {"INSERT INTO t (a, b) VALUES (?, ?) ON DUPLICATE KEY UPDATE b = VALUES(b)",
       "INSERT INTO t (a, b) VALUES (?, ?) ON CONFLICT DO UPDATE SET b = excluded.b"},
      {"INSERT INTO t (a) VALUES(?) ON DUPLICATE KEY UPDATE a = VALUES(a), n = n + 1",
       "INSERT INTO t (a) VALUES(?) ON CONFLICT DO UPDATE SET a = excluded.a, n = n + 1"},
      // 4
      {"INSERT IGNORE INTO t (a) VALUES (?)", "INSERT OR IGNORE INTO t (a) VALUES (?)"},
      // 5. the clause and the blanks and line break before it
      {"SELECT * FROM t WHERE id = ?\n   FOR UPDATE", "SELECT * FROM t WHERE id = ?"},
      // 6 and 7
      {"SELECT CAST(x AS SIGNED), CAST(y AS UNSIGNED)", "SELECT CAST(x AS INTEGER), CAST(y AS INTEGER)"},
      {"SELECT CAST(x AS CHAR)", "SELECT CAST(x AS TEXT)"},
      // 8
      {"SELECT * FROM t WHERE name = ? COLLATE utf8mb4_unicode_ci",
       "SELECT * FROM t WHERE name = ? COLLATE MYSQL_CI"},
      {"SELECT * FROM t ORDER BY name COLLATE NOCASE", "SELECT * FROM t ORDER BY name COLLATE NOCASE"},
      // 9 to 13
      {"SELECT SUBSTRING(a, 1, 2), CHAR_LENGTH(a)", "SELECT substr(a, 1, 2), length(a)"},
      {"SELECT IF(a > 0, 1, 0), GREATEST(a, b), LEAST(a, b)", "SELECT iif(a > 0, 1, 0), max(a, b), min(a, b)"},
      {"SELECT NOTIF(a)", "SELECT NOTIF(a)"},
      // 14 to 16
      {"SELECT JSON_UNQUOTE(JSON_EXTRACT(data, '$.a'))", "SELECT (json_extract(data, '$.a'))"},
      {"SELECT JSON_EXTRACT(data, '$.a'), JSON_REMOVE(data, '$.b')",
       "SELECT json_extract(data, '$.a'), json_remove(data, '$.b')"},
      // 17. distinct values joined by our aggregate, in the given order
      {"SELECT GROUP_CONCAT(DISTINCT p.name ORDER BY p.name SEPARATOR '; ') FROM p",
       "SELECT zk_group_concat_distinct(p.name, p.name, '; ') FROM p"},
      {"SELECT GROUP_CONCAT(DISTINCT c.name ORDER BY c.sort SEPARATOR ', ') FROM c",
       "SELECT zk_group_concat_distinct(c.name, c.sort, ', ') FROM c"},
      {"SELECT GROUP_CONCAT(name) FROM p", "SELECT GROUP_CONCAT(name) FROM p"},
      // 18
      {"SELECT * FROM t WHERE a <=> b", "SELECT * FROM t WHERE a IS b"},
      {"SELECT * FROM t WHERE a<=>?", "SELECT * FROM t WHERE a IS ?"},
      // LEFT( as a function, not the join keyword
      {"SELECT LEFT(name, 3) FROM a LEFT JOIN b ON a.id = b.id", "SELECT \"LEFT\"(name, 3) FROM a LEFT JOIN b ON a.id = b.id"},
      {"SELECT left(name, 3)", "SELECT left(name, 3)"},
      // string literals are rewritten too
      {"SELECT 'IF(' AS x", "SELECT 'iif(' AS x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Rewrite(c.in), c.out) << c.in;
}

TEST(SqliteRewrite, CacheIsEmptiedWholeAbove4096) {
  // Fill to well above the bound with distinct texts: the cache never holds
  // more than 4097 entries and is emptied whole when a new text arrives.
  size_t maxSeen = 0;
  bool dropped = false;
  for (int i = 0; i < 9000; ++i) {
    size_t before = rewriteCacheSize();
    Rewrite("SELECT " + std::to_string(i) + " AS cache_probe");
    size_t after = rewriteCacheSize();
    maxSeen = std::max(maxSeen, after);
    if (after == 1 && before > 4096) dropped = true;
  }
  EXPECT_LE(maxSeen, 4097u);
  EXPECT_TRUE(dropped);
}

TEST(SqliteNormalizeArg, StoredForms) {
  auto t = sys_days{year{2024} / 5 / 1} + hours{10} + milliseconds{123} + microseconds{999};
  struct Case {
    Arg in;
    Arg::Kind kind;
    std::string text;
    int64_t i;
  };
  const Case cases[] = {
      {Arg(true), Arg::Kind::Int, "", 1},
      {Arg(false), Arg::Kind::Int, "", 0},
      {Arg(t), Arg::Kind::Text, "2024-05-01 10:00:00.123", 0},
      {Arg(RawJson{"{\"a\":1}"}), Arg::Kind::Text, "{\"a\":1}", 0},
      {Arg("2024-05-01T10:00:00.000+05:00"), Arg::Kind::Text, "2024-05-01 05:00:00.000", 0},
      {Arg("2024-05-01T10:00:00.5Z"), Arg::Kind::Text, "2024-05-01 10:00:00.500", 0},
      {Arg("2024-05-01T10:00:00Z"), Arg::Kind::Text, "2024-05-01 10:00:00.000", 0},
      {Arg("2024-05-01T10:00:00"), Arg::Kind::Text, "2024-05-01T10:00:00", 0},        // no zone
      {Arg("2024-13-01T10:00:00Z"), Arg::Kind::Text, "2024-13-01T10:00:00Z", 0},      // no such month
      {Arg("2024-05-01T10:00:00.1234567890Z"), Arg::Kind::Text, "2024-05-01T10:00:00.1234567890Z", 0},
      {Arg("plain text"), Arg::Kind::Text, "plain text", 0},
      {Arg(42), Arg::Kind::Int, "", 42},
  };
  for (const Case& c : cases) {
    Arg n = NormalizeArg(c.in);
    EXPECT_EQ(n.kind(), c.kind);
    if (c.kind == Arg::Kind::Text) {
      EXPECT_EQ(n.textValue(), c.text);
    }
    if (c.kind == Arg::Kind::Int) {
      EXPECT_EQ(n.intValue(), c.i);
    }
  }
  EXPECT_TRUE(NormalizeArg(Arg()).isNull());
  EXPECT_EQ(NormalizeArg(Arg(Blob{"ab"})).kind(), Arg::Kind::Blob);
  std::optional<int> none;
  EXPECT_TRUE(Arg(none).isNull());
  EXPECT_EQ(Arg(std::optional<std::string>("x")).textValue(), "x");
}

TEST(SqliteParseDateTime, Forms) {
  auto base = sys_days{year{2024} / 5 / 1};
  struct Case {
    const char* in;
    std::optional<sys_time<nanoseconds>> want;
  };
  const Case cases[] = {
      {"2024-05-01 10:00:00.123", base + hours{10} + milliseconds{123}},
      {"2024-05-01 10:00:00", base + hours{10}},
      {"2024-05-01 10:00:00.1", base + hours{10} + milliseconds{100}},
      {"2024-05-01 10:00:00.123456789", base + hours{10} + nanoseconds{123456789}},
      {"2024-05-01", base},
      {"2024-05-01T10:00:00Z", base + hours{10}},
      {"2024-05-01T10:00:00.5+05:00", base + hours{5} + milliseconds{500}},
      {"2024-05-01T10:00:00.000Z", base + hours{10}},
      {"2024-05-01 10:00:00+05:00", base + hours{5}},
      {"2024-05-01 10:00:00.25-01:30", base + hours{11} + minutes{30} + milliseconds{250}},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-05-01 10:00", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2024-05-01 24:00:00", std::nullopt},
      {"2024-05-01 10:00:00.", std::nullopt},
      {"20240501", std::nullopt},
      {"", std::nullopt},
      // The years whose stored form reads back: an offset that moves the
      // instant out of them refuses the text.
      {"1678-01-01 00:00:00-05:00", sys_days{year{1678} / 1 / 1} + hours{5}},
      {"1678-01-01 00:00:00+05:00", std::nullopt},
      {"1678-01-01T00:00:00Z", sys_days{year{1678} / 1 / 1}},
      {"2261-12-31 23:00:00-05:00", std::nullopt},
      {"2261-12-31 23:00:00+05:00", sys_days{year{2261} / 12 / 31} + hours{18}},
      {"1677-12-31 23:00:00-05:00", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parseDateTime(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.in;
    }
  }
}

TEST(SqliteFormatFloat, ShortestWithExponentRule) {
  struct Case {
    double d;
    const char* out;
  };
  const Case cases[] = {
      {0.1, "0.1"},      {1.5, "1.5"},       {3, "3"},          {123456, "123456"},
      {1e6, "1e+06"},    {1.5e-5, "1.5e-05"}, {0.0001, "0.0001"}, {-2.25, "-2.25"},
      {1234567, "1.234567e+06"}, {1e21, "1e+21"}, {0, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatFloat(c.d), c.out);
}

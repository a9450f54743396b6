// The SQL functions, aggregates and the collation, through real statements.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "helpers.h"
#include "likeref.h"
#include "json/utf8.h"
#include "sqlitedb/db.h"
#include "sqlitedb/internal.h"

using namespace sqlitedb;
using zktest::bg;

namespace {

class SqliteFunctions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new zktest::TempDir();
    db = new DB(openWithSchema(dir->file("f.db"), zktest::smallSchema()));
  }
  static void TearDownTestSuite() {
    db->close();
    delete db;
    delete dir;
  }
  static Value one(const std::string& sql) {
    auto r = db->queryRow(bg(), sql);
    EXPECT_TRUE(r) << sql;
    return r ? (*r)[0] : Value();
  }
  static zktest::TempDir* dir;
  static DB* db;
};
zktest::TempDir* SqliteFunctions::dir = nullptr;
DB* SqliteFunctions::db = nullptr;

}  // namespace

TEST_F(SqliteFunctions, LikeFoldsCaseAndYo) {
  struct Case {
    const char* sql;
    int want;  // -1: NULL
  };
  const Case cases[] = {
      {"SELECT 'Ёлка' LIKE '%ел%'", 1},
      {"SELECT 'ЁЛКА' LIKE 'ёлка'", 1},
      {"SELECT 'Привет' LIKE 'пРИ%'", 1},
      {"SELECT 'café' LIKE 'cafe'", 0},  // accents still count in LIKE
      {"SELECT '100%' LIKE '100\\%'", 1},
      {"SELECT '1000' LIKE '100\\%'", 0},
      {"SELECT 'abc' LIKE 'a_c'", 1},
      {"SELECT 'ac' LIKE 'a_c'", 0},
      {"SELECT '' LIKE '%'", 1},
      {"SELECT 'abc' LIKE 'ab'", 0},
      {"SELECT 'a%c' LIKE 'a!%c' ESCAPE '!'", 1},
      {"SELECT 'abc' LIKE 'a!%c' ESCAPE '!'", 0},
      {"SELECT 'ab\\' LIKE 'ab\\'", 1},  // an escape at the end is ordinary
      {"SELECT 'xaaab' LIKE '%a%a%b'", 1},
      {"SELECT NULL LIKE 'a'", -1},
      {"SELECT 'a' LIKE NULL", -1},
  };
  for (const Case& c : cases) {
    Value v = one(c.sql);
    if (c.want < 0)
      EXPECT_TRUE(v.isNull()) << c.sql;
    else
      EXPECT_EQ(v.i(), c.want) << c.sql;
  }
  try {
    db->query(bg(), "SELECT like('a')");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "like: нужно 2 или 3 аргумента");
  }
}

// Characters whose folded form is shorter or longer than they are, the
// Kazakh letters, "_" over several bytes, and the fast forms of a pattern
// (whole text, prefix, substring) against the general one.
TEST_F(SqliteFunctions, LikeFoldsEveryCharacterLength) {
  struct Case {
    const char* value;
    const char* pattern;
    int want;
  };
  const Case cases[] = {
      {"İstanbul", "ist%", 1},        // İ (2 bytes) folds to i (1 byte)
      {"istanbul", "İST%", 1},
      {"\xE2\x84\xAA" "elvin", "kel%", 1},  // the Kelvin sign (3 bytes) folds to k
      {"x\xE2\x84\xAA" "y", "x_y", 1},     // "_" is one character of any length
      {"\xC8\xBA" "b", "\xE2\xB1\xA5" "B", 1},  // Ⱥ (2 bytes) folds to ⱥ (3 bytes)
      {"\xE1\xBA\x9E", "\xC3\x9F", 1},      // ẞ folds to ß
      {"ß", "ss", 0},                        // no full case folding
      {"ҚАЗАҚСТАН", "%қазақ%", 1},
      {"ҮЙ", "үй", 1},
      {"ІНІ", "%ін_", 1},
      {"Ёж и ёлка", "%ЕЖ%ЕЛКА", 1},
      {"😀ab", "_ab", 1},
      {"😀ab", "__ab", 0},
      {"abc", "abc%", 1},
      {"ab", "abc%", 0},
      {"abc", "%", 1},
      {"abc", "%%", 1},
      {"abc", "%b%", 1},
      {"abc", "%B%%", 1},
      {"abc", "%d%", 0},
      {"abcabc", "%bc", 1},
      {"abca", "a%a", 1},
      {"a", "a%a", 0},  // the first and the last segment may not overlap
      {"aXbYc", "a%b%c", 1},
      {"aXcYb", "a%b%c", 0},
      {"ab", "%a_", 1},
      {"abc", "ABC", 1},
      {"abcd", "ABC", 0},
      {"a\xFF" "b", "a_b", 1},             // an ill-formed byte is one character
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b", 1},  // … and equals U+FFFD
      {"a\xFE" "b", "a\xFF" "b", 1},
  };
  for (const Case& c : cases) {
    auto r = db->queryRow(bg(), "SELECT ? LIKE ?", std::string(c.value), std::string(c.pattern));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].i(), c.want) << c.value << " LIKE " << c.pattern;
  }
  // Escapes: the escape character is compared after folding, and a
  // character other than "\" can take its place.
  const Case escaped[] = {
      {"a_b", "a!_b", 1}, {"axb", "a!_b", 0}, {"50%", "%!%", 1}, {"50", "%!%", 0}, {"a!", "a!", 1},
  };
  for (const Case& c : escaped) {
    auto r = db->queryRow(bg(), "SELECT ? LIKE ? ESCAPE '!'", std::string(c.value), std::string(c.pattern));
    EXPECT_EQ((*r)[0].i(), c.want) << c.value << " LIKE " << c.pattern << " ESCAPE !";
  }
  EXPECT_EQ(one("SELECT 12345 LIKE '123%'").i(), 1);  // numbers are matched as their text
  EXPECT_EQ(one("SELECT 'x' LIKE 'x' ESCAPE ''").i(), 1);
}

namespace {

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) json::detail::appendUtf8(out, c);
  return out;
}

}  // namespace

// Generated values and patterns (with "%", "_" and escapes, most of them cut
// from the value so that many match) against the reference, once with the
// pattern bound (compiled once per statement) and once with a pattern that
// changes from row to row.
TEST_F(SqliteFunctions, LikeAgreesWithTheReference) {
  const std::u32string letters = U"aAbBiIkKеЕёЁқҚүҮіІмМ1 \u0130\u212A\u023A\u2C65\u1E9E\u00DF😀";
  const std::u32string special = U"%_\\!";
  std::mt19937 rnd(7);
  auto pick = [&](const std::u32string& from) { return from[rnd() % from.size()]; };
  struct Pair {
    std::u32string value, pattern;
    char32_t esc;
  };
  std::vector<Pair> pairs;
  for (int n = 0; n < 3000; ++n) {
    std::u32string v;
    for (size_t k = rnd() % 8; k > 0; --k) v += pick(letters);
    std::u32string p;
    if (rnd() % 2 && !v.empty()) {
      const size_t a = rnd() % v.size(), len = rnd() % (v.size() - a + 1);
      p = v.substr(a, len);
      for (auto& c : p)
        if (rnd() % 6 == 0) c = pick(letters);
      if (rnd() % 2) p = U"%" + p;
      if (rnd() % 2) p += U"%";
    } else {
      for (size_t k = rnd() % 5; k > 0; --k) p += pick(letters);
    }
    for (size_t k = rnd() % 3; k > 0; --k) p.insert(p.begin() + static_cast<long>(rnd() % (p.size() + 1)), pick(special));
    pairs.push_back({v, p, rnd() % 3 == 0 ? U'!' : U'\\'});
  }
  db->exec(bg(), "CREATE TABLE like_pairs (k INTEGER, v TEXT, p TEXT)");
  std::set<int64_t> want;
  int matched = 0;
  for (size_t k = 0; k < pairs.size(); ++k) {
    const Pair& c = pairs[k];
    const bool ref = zktest::refMatchAt(zktest::refFold(c.pattern), 0, zktest::refFold(c.value), 0, c.esc);
    matched += ref;
    if (ref) want.insert(static_cast<int64_t>(k));
    const std::string sql = c.esc == U'!' ? "SELECT ? LIKE ? ESCAPE '!'" : "SELECT ? LIKE ?";
    auto r = db->queryRow(bg(), sql, utf8(c.value), utf8(c.pattern));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].i(), ref ? 1 : 0) << utf8(c.value) << " LIKE " << utf8(c.pattern) << " ESCAPE "
                                         << utf8(std::u32string(1, c.esc));
    if (c.esc == U'\\')
      db->exec(bg(), "INSERT INTO like_pairs (k, v, p) VALUES (?, ?, ?)", static_cast<int64_t>(k), utf8(c.value),
               utf8(c.pattern));
  }
  EXPECT_GT(matched, 300);  // the generator makes both outcomes common
  std::set<int64_t> got, wantBackslash;
  for (const auto& r : db->query(bg(), "SELECT k FROM like_pairs WHERE v LIKE p")) got.insert(r[0].i());
  for (int64_t k : want)
    if (pairs[static_cast<size_t>(k)].esc == U'\\') wantBackslash.insert(k);
  EXPECT_EQ(got, wantBackslash);
  db->exec(bg(), "DROP TABLE like_pairs");
}

// The shortcut for printable ASCII orders every pair as the collator does:
// random texts, and texts that share a prefix, a case change or a cut.
TEST(SqliteCollation, AsciiShortcutAgreesWithTheCollator) {
  std::mt19937 rng(7);
  std::vector<std::string> alphabet;
  for (int c = 0x20; c < 0x7F; ++c) alphabet.emplace_back(1, static_cast<char>(c));
  for (const char* u : {"\x01", "\t", "ё", "Ё", "А", "é", "Қ"}) alphabet.emplace_back(u);
  auto text = [&](size_t maxLen) {
    std::string s;
    for (size_t n = rng() % (maxLen + 1); n > 0; --n) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  int disagreements = 0;
  for (int i = 0; i < 40000 && disagreements < 5; ++i) {
    std::string a = text(8), b;
    switch (i % 4) {
      case 0: b = text(8); break;
      case 1: b = a.substr(0, a.size() / 2) + text(3); break;  // a shared prefix
      case 2:                                                  // one letter's case
        b = a;
        for (char& c : b)
          if (c >= 'a' && c <= 'z') { c = static_cast<char>(c - 32); break; }
        break;
      default: b = a.substr(0, rng() % (a.size() + 1)); break;  // a cut
    }
    const int fast = sqlitedb::detail::collateCI(a, b), full = sqlitedb::detail::collateCIFull(a, b);
    if (fast != full) {
      ++disagreements;
      ADD_FAILURE() << "\"" << a << "\" vs \"" << b << "\": " << fast << " but the collator says " << full;
    }
  }
  // Timestamps of one form order as their digits do.
  EXPECT_LT(sqlitedb::detail::collateCI("2026-01-02 09:00:00.000", "2026-01-02 10:00:00.000"), 0);
}

TEST_F(SqliteFunctions, CollationIgnoresCaseAccentsAndYo) {
  EXPECT_EQ(one("SELECT 'ПРОДАВЕЦ' = 'продавец' COLLATE MYSQL_CI").i(), 1);
  EXPECT_EQ(one("SELECT 'café' = 'CAFE' COLLATE MYSQL_CI").i(), 1);
  EXPECT_EQ(one("SELECT 'ёж' = 'ЕЖ' COLLATE MYSQL_CI").i(), 1);
  EXPECT_EQ(one("SELECT 'a' = 'b' COLLATE MYSQL_CI").i(), 0);
  EXPECT_EQ(one("SELECT 'ПРОДАВЕЦ' = 'продавец'").i(), 0);  // no collation named: binary
  // A text column of the schema compares with it; the MySQL name is rewritten.
  db->exec(bg(), "INSERT INTO notes (id, text) VALUES ('c1', 'Ёлка')");
  EXPECT_EQ(one("SELECT id FROM notes WHERE text = 'елка'").str(), "c1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM notes WHERE 'ЁЛКА' = text COLLATE utf8mb4_unicode_ci").i(), 1);
  db->exec(bg(), "DELETE FROM notes");
  // Ordering is the root order at primary strength.
  auto rows = db->query(bg(), "SELECT v FROM (SELECT 'b' AS v UNION ALL SELECT 'А' UNION ALL SELECT 'a' "
                              "UNION ALL SELECT '1') ORDER BY v COLLATE MYSQL_CI, v");
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(r[0].str());
  EXPECT_EQ(got, (std::vector<std::string>{"1", "a", "b", "А"}));
  // Ids and codes: digits before letters, a prefix first, case ignored;
  // punctuation still counts.
  struct Pair {
    const char* a;
    const char* b;
    int cmp;
  };
  const Pair pairs[] = {{"abc", "abd", -1}, {"ab", "abc", -1}, {"9", "a", -1}, {"A1", "a2", -1},
                        {"ZZ", "zz", 0},    {"c1", "C0", 1},    {"c0", "c-", 1}, {"a_b", "a-b", -1}};
  for (const Pair& p : pairs) {
    auto r = db->queryRow(bg(),
                          "SELECT CASE WHEN ? = ? COLLATE MYSQL_CI THEN 0 WHEN ? < ? COLLATE MYSQL_CI THEN -1 ELSE 1 END",
                          p.a, p.b, p.a, p.b);
    EXPECT_EQ((*r)[0].i(), p.cmp) << p.a << " vs " << p.b;
  }
}

TEST_F(SqliteFunctions, ScalarFunctions) {
  struct Case {
    const char* sql;
    const char* text;  // nullptr: NULL
  };
  const Case cases[] = {
      {"SELECT LEFT('Привет', 3)", "При"},
      {"SELECT LEFT('abc', -1)", ""},
      {"SELECT LEFT('abc', 'x')", ""},
      {"SELECT LEFT('abc', 10)", "abc"},
      {"SELECT LEFT(NULL, 2)", nullptr},
      {"SELECT CONCAT('%', 'мир', '%')", "%мир%"},
      {"SELECT CONCAT('a', 1, 2.5)", "a12.5"},
      {"SELECT CONCAT('%', NULL, '%')", nullptr},
      {"SELECT CONCAT()", ""},
      {"SELECT DATABASE()", "main"},
  };
  for (const Case& c : cases) {
    Value v = one(c.sql);
    if (!c.text)
      EXPECT_TRUE(v.isNull()) << c.sql;
    else
      EXPECT_EQ(v.asText(), c.text) << c.sql;
  }
}

TEST_F(SqliteFunctions, YearweekIsIsoWhateverTheMode) {
  struct Case {
    const char* sql;
    int64_t want;  // 0: NULL
  };
  const Case cases[] = {
      {"SELECT YEARWEEK('2024-12-30')", 202501},     // Monday opening ISO week 1
      {"SELECT YEARWEEK('2024-12-30', 0)", 202501},  // the mode is ignored
      {"SELECT YEARWEEK('2021-01-01 10:00:00')", 202053},  // a Friday 1 January
      {"SELECT YEARWEEK('2024-05-01 10:00:00.000', 3)", 202418},
      {"SELECT YEARWEEK('2024-05-01T23:00:00+05:00')", 202418},
      {"SELECT YEARWEEK('not a date')", 0},
      {"SELECT YEARWEEK(NULL)", 0},
      {"SELECT YEARWEEK()", 0},
  };
  for (const Case& c : cases) {
    Value v = one(c.sql);
    if (c.want == 0)
      EXPECT_TRUE(v.isNull()) << c.sql;
    else
      EXPECT_EQ(v.i(), c.want) << c.sql;
  }
}

TEST_F(SqliteFunctions, Regexp) {
  EXPECT_EQ(one("SELECT 'abc123' REGEXP '[0-9]+'").i(), 1);
  EXPECT_EQ(one("SELECT 'abc' REGEXP '^[0-9]+$'").i(), 0);
  EXPECT_EQ(one("SELECT 'ABC' REGEXP 'abc'").i(), 0);  // case-sensitive
  EXPECT_EQ(one("SELECT 'Привет' REGEXP '^\\p{Cyrillic}+$'").i(), 1);
  EXPECT_TRUE(one("SELECT NULL REGEXP 'a'").isNull());
  EXPECT_THROW(db->query(bg(), "SELECT 'a' REGEXP '('"), DbError);
}

TEST_F(SqliteFunctions, ExactDecimalSum) {
  struct Case {
    const char* sql;
    double want;
    bool null;
  };
  const Case cases[] = {
      {"SELECT SUM(v) FROM (SELECT '0.10' AS v UNION ALL SELECT '0.20')", 0.3, false},
      {"SELECT SUM(v) FROM (SELECT 0.1 AS v UNION ALL SELECT 0.2)", 0.3, false},
      {"SELECT SUM(v) FROM (SELECT 1 AS v UNION ALL SELECT 2)", 3.0, false},
      {"SELECT SUM(v) FROM (SELECT ' 1.5e1 ' AS v UNION ALL SELECT '1/4' UNION ALL SELECT 'abc')", 15.25, false},
      {"SELECT SUM(v) FROM (SELECT NULL AS v UNION ALL SELECT NULL)", 0, true},
      {"SELECT SUM(v) FROM (SELECT 1 AS v) WHERE v > 5", 0, true},
  };
  for (const Case& c : cases) {
    Value v = one(c.sql);
    if (c.null) {
      EXPECT_TRUE(v.isNull()) << c.sql;
      continue;
    }
    ASSERT_TRUE(v.isDouble()) << c.sql;
    EXPECT_EQ(v.d(), c.want) << c.sql;  // exact: no rounding error
  }
  // Ten times 0.1 is exactly 1; the engine's own sum would not give 1.
  EXPECT_EQ(one("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) "
                "SELECT SUM(0.1) FROM c").d(),
            1.0);
  // total() stays the engine's.
  EXPECT_NE(one("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) "
                "SELECT total(0.1) FROM c").d(),
            1.0);
}

TEST_F(SqliteFunctions, WindowSumSlidesExactly) {
  const char* sql =
      "WITH v(n, x) AS (VALUES (1, '0.1'), (2, '0.2'), (3, '0.3'), (4, NULL), (5, '0.5'), (6, NULL), (7, NULL)) "
      "SELECT n, SUM(x) OVER (ORDER BY n ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) AS s2, "
      "SUM(x) OVER (ORDER BY n) AS running FROM v ORDER BY n";
  auto rows = db->query(bg(), sql);
  ASSERT_EQ(rows.size(), 7u);
  const std::optional<double> s2[] = {0.1, 0.3, 0.5, 0.3, 0.5, 0.5, std::nullopt};
  const std::optional<double> running[] = {0.1, 0.3, 0.6, 0.6, 1.1, 1.1, 1.1};
  for (size_t i = 0; i < 7; ++i) {
    if (s2[i]) {
      ASSERT_TRUE(rows[i]["s2"].isDouble()) << i;
      EXPECT_EQ(rows[i]["s2"].d(), *s2[i]) << i;
    } else {
      EXPECT_TRUE(rows[i]["s2"].isNull()) << i;  // nothing left in the frame
    }
    EXPECT_EQ(rows[i]["running"].d(), *running[i]) << i;
  }
}

TEST_F(SqliteFunctions, GroupConcatDistinctKeepsCommasAndOrder) {
  db->exec(bg(), "CREATE TEMP TABLE p (g INTEGER, name TEXT COLLATE MYSQL_CI, sort INTEGER)");
  db->exec(bg(),
           "INSERT INTO p VALUES (1, 'Груша', 3), (1, 'Яблоко, красное', 1), (1, 'груша', 2), (1, 'Айва', 4), "
           "(1, NULL, 0), (2, NULL, 0)");
  auto r = db->query(bg(),
                     "SELECT g, GROUP_CONCAT(DISTINCT p.name ORDER BY p.name SEPARATOR '; ') AS byName, "
                     "GROUP_CONCAT(DISTINCT p.name ORDER BY p.sort SEPARATOR ' | ') AS bySort FROM p GROUP BY g ORDER BY g");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["byName"].str(), "Айва; Груша; Яблоко, красное");
  EXPECT_EQ(r[0]["bySort"].str(), "Яблоко, красное | груша | Айва");
  EXPECT_TRUE(r[1]["byName"].isNull());
  db->exec(bg(), "DROP TABLE p");
}

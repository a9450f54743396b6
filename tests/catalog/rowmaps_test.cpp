// Row maps over a real SQLite file: values by declared column type, keys,
// grouped reads, and the loose number readers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "catalog/core/rowmaps.h"
#include "harness.h"
#include "json/json.h"

using namespace cattest;

namespace {

const char* kSchema = R"(
CREATE TABLE t (
  id TEXT PRIMARY KEY,
  price DECIMAL(12,2),
  flag TINYINT(1),
  ok BOOLEAN,
  n INTEGER,
  at DATETIME(3),
  day DATE,
  doc JSON,
  name VARCHAR(64),
  webkassa_datetime TEXT
);
)";

struct Tiny {
  Tiny() : dir(fakes::tempDir("zk-rowmaps")), db(sqlitedb::openWithSchema(dir + "/t.db", kSchema)) {}
  ~Tiny() {
    db.close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The row map of one row inserted with one column set.
  json::Value valueOf(const std::string& column, sqlitedb::Arg v) {
    db.exec(bg(), "DELETE FROM t");
    db.exec(bg(), "INSERT INTO t (id, " + column + ") VALUES ('x', ?)", v);
    auto row = catalog::one(bg(), db, "SELECT " + column + " FROM t");
    EXPECT_TRUE(row);
    return row ? (*row)[catalog::camel(column)] : json::Value();
  }
  std::string dir;
  sqlitedb::DB db;
};

}  // namespace

TEST(RowMaps, ValuesByDeclaredType) {
  Tiny t;
  struct Case {
    const char* column;
    sqlitedb::Arg stored;
    json::Value want;
  } cases[] = {
      {"price", "12.50", 12.5},
      {"price", 100, 100.0},
      {"price", nullptr, nullptr},
      {"price", "abc", 0.0},
      {"flag", 2, true},
      {"flag", 0, false},
      {"ok", true, true},
      {"n", 3.5, int64_t(0)},
      {"n", 3.0, int64_t(3)},
      {"n", "42", int64_t(42)},
      {"at", "2024-05-01 09:30:00.000", "2024-05-01T09:30:00.000Z"},
      {"at", "yesterday", "yesterday"},
      {"day", "2024-05-01", "2024-05-01T00:00:00.000Z"},
      {"name", "Товар", "Товар"},
      {"name", nullptr, nullptr},
      {"doc", "", nullptr},
      {"doc", "{not json", "{not json"},  // invalid JSON is a string, never raw
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.column);
    json::Value got = t.valueOf(c.column, c.stored);
    EXPECT_EQ(got.kind(), c.want.kind()) << json::marshal(got);
    EXPECT_EQ(got, c.want) << json::marshal(got);
  }
  // A JSON column is embedded as JSON, in compact form.
  json::Value doc = t.valueOf("doc", sqlitedb::RawJson{R"({"b": [1, 2.50], "a": "<x>"})"});
  EXPECT_TRUE(doc.isRaw());
  EXPECT_EQ(json::marshal(json::Map{{"doc", doc}}), R"({"doc":{"b":[1,2.50],"a":"\u003cx\u003e"}})");
  json::Value bad = t.valueOf("doc", "{\"a\":");
  EXPECT_EQ(json::marshal(json::Map{{"doc", bad}}), R"({"doc":"{\"a\":"})");
}

TEST(RowMaps, RowsKeysAndExpressions) {
  Tiny t;
  t.db.exec(bg(), "INSERT INTO t (id, price, n, webkassa_datetime) VALUES ('a', '1.5', 2, 'w'), ('b', '2', 3, 'v')");
  auto rows = catalog::rowsAsMaps(bg(), t.db,
                                  "SELECT id, webkassa_datetime, SUM(n) AS total_n, SUM(price) AS sum_price, "
                                  "GROUP_CONCAT(id) AS ids FROM t WHERE id = ?",
                                  "a");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::marshal(rows[0]), R"({"id":"a","ids":"a","sumPrice":1.5,"totalN":2,"webkassaDateTime":"w"})");
  auto none = catalog::rowsAsMaps(bg(), t.db, "SELECT * FROM t WHERE id = ?", "zzz");
  EXPECT_EQ(json::marshal(json::Value(none)), "[]");
  EXPECT_FALSE(catalog::one(bg(), t.db, "SELECT * FROM t WHERE id = ?", "zzz"));
  // Two columns of one name: the later wins.
  auto dup = catalog::one(bg(), t.db, "SELECT id AS x, n AS x FROM t WHERE id = 'b'");
  ASSERT_TRUE(dup);
  EXPECT_EQ(json::marshal(*dup), R"({"x":3})");
  // Inside a transaction.
  auto tx = t.db.begin(bg());
  auto inTx = catalog::rowsAsMaps(bg(), tx, "SELECT id FROM t ORDER BY id");
  EXPECT_EQ(inTx.size(), 2u);
  tx.rollback();
  EXPECT_THROW(catalog::rowsAsMaps(bg(), t.db, "SELECT nope FROM t"), sqlitedb::DbError);
}

TEST(RowMaps, CamelKeys) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"branch_id", "branchId"},      {"price_out", "priceOut"},  {"qty", "qty"},
               {"is_kit", "isKit"},            {"a__b", "aB"},             {"end_", "end"},
               {"_lead", "Lead"},              {"a-b c", "a-b c"},         {"webkassa_datetime", "webkassaDateTime"},
               {"p_price_out", "pPriceOut"},   {"x_ё", "xЁ"},              {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(catalog::camel(c.in), c.out) << c.in;
}

TEST(RowMaps, GroupInChunksAndMarks) {
  Tiny t;
  std::vector<std::string> ids;
  {
    auto tx = t.db.begin(bg());
    for (int i = 0; i < 2500; ++i) {
      std::string id = "p" + std::to_string(i);
      tx.exec(bg(), "INSERT INTO t (id, name, n) VALUES (?, ?, ?)", id, i % 2 ? "odd" : "even", i);
      ids.push_back(id);
    }
    tx.exec(bg(), "INSERT INTO t (id, name, n) VALUES ('q', NULL, -1)");
    tx.commit();
  }
  ids.push_back("q");
  auto g = catalog::groupIn(bg(), t.db, "SELECT id, name FROM t WHERE id IN ", ids, " ORDER BY n", "name");
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g["even"].size(), 1250u);
  EXPECT_EQ(g["odd"].size(), 1250u);
  EXPECT_EQ(g[""].size(), 1u);  // a key that is not a text
  EXPECT_EQ(g["even"][0]["id"].asString(), "p0");
  EXPECT_EQ(g["even"][500]["id"].asString(), "p1000");  // the next chunk follows in order
  EXPECT_TRUE(catalog::groupIn(bg(), t.db, "SELECT id FROM nope WHERE id IN ", {}, "", "id").empty());
  EXPECT_THROW(catalog::groupIn(bg(), t.db, "SELECT id FROM nope WHERE id IN ", {"a"}, "", "id"), sqlitedb::DbError);
  EXPECT_EQ(catalog::marks(3), "?,?,?");
  EXPECT_EQ(catalog::marks(1), "?");
  EXPECT_EQ(catalog::marks(0), "");
}

TEST(RowMaps, LooseNumbers) {
  struct Case {
    json::Value v;
    int64_t i;
    double d;
  } cases[] = {
      {int64_t(7), 7, 7},
      {3.0, 3, 3},
      {3.5, 0, 3.5},
      {1000000.0, 1000000, 1000000},
      {"42", 42, 42},
      {"-42", -42, -42},
      {"+7", 7, 7},
      {" 42", 0, 0},
      {"4.5", 0, 4.5},
      {"12.50", 0, 12.5},
      {"abc", 0, 0},
      {"99999999999999999999", std::numeric_limits<int64_t>::max(), 1e20},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min(), -1e20},
      {true, 0, 0},
      {nullptr, 0, 0},
      {json::Map{}, 0, 0},
      {json::Array{}, 0, 0},
      {json::Value::raw("5"), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::marshal(c.v));
    EXPECT_EQ(catalog::asInt(c.v), c.i);
    EXPECT_EQ(catalog::num(c.v), c.d);
  }
}

// Store rows in the legacy data models' shape, and the model table against
// the real schema.
#include "catalog/core/prismarows.h"

#include <gtest/gtest.h>

#include <set>

#include "helpers.h"
#include "json/json.h"

using namespace catalog;
using cctest::bg;

namespace {

std::string camelOf(const std::string& col) {
  std::string out;
  bool up = false;
  for (char c : col) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

TEST(PrismaModels, EveryTableWithEveryColumnInSchemaOrder) {
  cctest::Store store(false);
  const auto& models = prismaModels();
  ASSERT_EQ(models.size(), kPrismaModelCount);
  std::set<std::string> tables;
  auto all = store.db.query(bg(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                  "AND name NOT LIKE '\\_%' ESCAPE '\\' AND name NOT LIKE 'product\\_search%' ESCAPE '\\' "
                                  "AND name NOT IN ('sale_day_totals', 'change_counters')");
  for (const auto& r : all) tables.insert(r[0].asText());
  std::set<std::string> modelled;
  const std::map<std::string, char> kinds = {{"TEXT", 's'},    {"INTEGER", 'i'}, {"BIGINT", 'b'},   {"DECIMAL", 'd'},
                                             {"REAL", 'f'},    {"JSON", 'j'},    {"BOOLEAN", 'o'}, {"DATETIME", 't'}};
  for (const auto& [name, m] : models) {
    SCOPED_TRACE(name);
    modelled.insert(m.table);
    auto cols = store.db.query(bg(), "SELECT name, type FROM pragma_table_info(?) ORDER BY cid", m.table);
    ASSERT_EQ(cols.size(), m.fields.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      const std::string col = cols[i][0].asText(), type = cols[i][1].asText();
      EXPECT_EQ(m.fields[i].col, col);
      std::string field = camelOf(col);
      char kind = kinds.at(type);
      if (m.table == "sales" && col == "webkassa_datetime") field = "webkassaDateTime";
      if (m.table == "stock_moves" && col == "seq") kind = 'b';
      EXPECT_EQ(m.fields[i].name, field);
      EXPECT_EQ(m.fields[i].kind, kind) << col;
    }
  }
  EXPECT_EQ(modelled, tables);
  EXPECT_EQ(prismaModel("Return").fields.at(0).name, "id");
  bool over14 = false;
  for (const auto& f : prismaModel("Return").fields) over14 |= f.name == "isOver14Days";
  EXPECT_TRUE(over14);
  EXPECT_THROW(prismaModel("NoSuchModel"), std::invalid_argument);
}

TEST(PrismaValue, ColumnKinds) {
  using V = sqlitedb::Value;
  struct Case {
    char kind;
    V value;
    bool decNum;
    std::string want;  // stringify() of the result
  };
  const auto t = sqlitedb::Time(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + std::chrono::hours(10));
  const std::vector<Case> cases = {
      {'s', V::null(), false, "null"},
      {'d', V::null(), true, "null"},
      {'j', V::null(), false, "null"},
      {'i', V::integer(42), false, "42"},
      {'i', V::text("17"), false, "17"},
      {'i', V::text("x"), false, "0"},
      {'b', V::real(3), false, "3"},
      {'d', V::real(1500000.5), false, "\"1500000.5\""},
      {'d', V::real(1500000.5), true, "1500000.5"},
      {'d', V::integer(100), false, "\"100\""},
      {'d', V::text("12.50"), false, "\"12.5\""},
      {'d', V::real(-0.0), false, "\"0\""},
      {'d', V::text("abc"), true, "0"},
      {'f', V::real(2.25), false, "2.25"},
      {'f', V::text("7.5"), false, "7.5"},
      {'o', V::integer(1), false, "true"},
      {'o', V::integer(0), false, "false"},
      {'o', V::text("1"), false, "true"},
      {'o', V::text("true"), false, "false"},
      {'j', V::text(R"({"b":1,"a":2})"), false, R"({"b":1,"a":2})"},
      {'j', V::text("{broken"), false, "\"{broken\""},
      {'j', V::integer(5), false, "5"},
      {'t', V::time(t), false, "\"2024-05-01T10:00:00.000Z\""},
      {'t', V::text("2024-05-01 10:00:00.000"), false, "\"2024-05-01T10:00:00.000Z\""},
      {'t', V::text("2024-05-01 10:00:00"), false, "\"2024-05-01T10:00:00.000Z\""},
      {'t', V::text("вчера"), false, "\"вчера\""},
      {'s', V::text("2024-05-01 10:00:00.000"), false, "\"2024-05-01 10:00:00.000\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.kind) + " " + c.want);
    EXPECT_EQ(json::stringify(prismaValue(c.kind, c.value, c.decNum)), c.want);
  }
}

class PrismaRows : public ::testing::Test {
 protected:
  void SetUp() override { branch = store.branch(); }
  cctest::Store store;
  std::string branch;
};

TEST_F(PrismaRows, SettingAndStockMoveReadBackInModelShape) {
  store.db.exec(bg(),
                "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES ('s1', ?, 'x.obj', ?, "
                "'2024-05-01 10:00:00.000')",
                branch, sqlitedb::RawJson{R"({"b":1,"a":[true,null]})"});
  const sqlitedb::Arg args[] = {branch, "x.obj"};
  auto one = prismaOne(bg(), store.db, "Setting", "branch_id = ? AND `key` = ?", false, args);
  ASSERT_TRUE(one);
  EXPECT_EQ(json::stringify(json::Value(*one)),
            R"({"id":"s1","branchId":")" + branch +
                R"(","key":"x.obj","value":{"b":1,"a":[true,null]},"updatedAt":"2024-05-01T10:00:00.000Z"})");
  const sqlitedb::Arg none[] = {branch, "x.none"};
  EXPECT_FALSE(prismaOne(bg(), store.db, "Setting", "branch_id = ? AND `key` = ?", false, none));

  store.db.exec(bg(), "INSERT INTO products (id, branch_id, name, price_in, updated_at) VALUES ('p1', ?, 'Чай', 1500000.5, "
                      "UTC_TIMESTAMP(3))",
                branch);
  store.db.exec(bg(), "INSERT INTO stock_moves (uuid, branch_id, product_id, delta, reason, created_at) VALUES "
                      "('u1', ?, 'p1', -2, 'sale', '2024-05-02 08:30:00.250')",
                branch);
  auto tx = store.db.begin(bg());
  auto moves = prismaFind(bg(), tx, "StockMove", "", "ORDER BY seq", false, {});
  tx.commit();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(json::stringify(json::Value(moves[0])),
            R"({"seq":1,"uuid":"u1","branchId":")" + branch +
                R"(","productId":"p1","delta":-2,"reason":"sale","docId":null,"docNo":null,"userId":null,)"
                R"("createdAt":"2024-05-02T08:30:00.250Z"})");

  const sqlitedb::Arg pid[] = {"p1"};
  auto asText = prismaOne(bg(), store.db, "Product", "id = ?", false, pid);
  auto asNum = prismaOne(bg(), store.db, "Product", "id = ?", true, pid);
  ASSERT_TRUE(asText && asNum);
  EXPECT_EQ(json::stringify(*asText->get("priceIn")), "\"1500000.5\"");
  EXPECT_EQ(json::stringify(*asNum->get("priceIn")), "1500000.5");
  EXPECT_EQ(json::stringify(*asText->get("isKit")), "false");
}

TEST_F(PrismaRows, OmittedFieldsLeaveTheOrderOfTheRest) {
  auto all = prismaFind(bg(), store.db, "User", "role = 'owner'", "", false, {});
  auto without = prismaFind(bg(), store.db, "User", "role = 'owner'", "", false, {}, {"passwordHash"});
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_TRUE(all[0].contains("passwordHash"));
  EXPECT_FALSE(without[0].contains("passwordHash"));
  std::vector<std::string> rest;
  for (const auto& kv : all[0])
    if (kv.K != "passwordHash") rest.push_back(kv.K);
  std::vector<std::string> got;
  for (const auto& kv : without[0]) got.push_back(kv.K);
  EXPECT_EQ(got, rest);
  EXPECT_EQ(got.front(), "id");
  EXPECT_EQ(without[0].get("login")->asString(), "owner");
  EXPECT_TRUE(without[0].get("isActive")->isBool());
}

TEST_F(PrismaRows, JoinedUpdateInBothDialects) {
  const sqlitedb::Arg setArgs[] = {7};
  const sqlitedb::Arg whereArgs[] = {"m1"};
  const std::vector<std::string> sets = {"p.qty = ?", "p.updated_at = UTC_TIMESTAMP(3)"};
  auto lite = updateJoinSQL(true, "products", "p", "product_models", "m", "m.id = p.model_id", {}, sets, setArgs,
                            "p.model_id = ?", whereArgs);
  EXPECT_EQ(lite.sql,
            "UPDATE products AS p SET qty = ?, updated_at = UTC_TIMESTAMP(3) FROM product_models m WHERE (m.id = "
            "p.model_id) AND (p.model_id = ?)");
  ASSERT_EQ(lite.args.size(), 2u);
  EXPECT_EQ(lite.args[0].intValue(), 7);
  EXPECT_EQ(lite.args[1].textValue(), "m1");

  const sqlitedb::Arg onArgs[] = {"on"};
  auto my = updateJoinSQL(false, "products", "p", "product_models", "m", "m.id = p.model_id AND m.k = ?", onArgs, sets,
                          setArgs, "p.model_id = ?", whereArgs);
  EXPECT_EQ(my.sql,
            "UPDATE products p JOIN product_models m ON m.id = p.model_id AND m.k = ? SET p.qty = ?, p.updated_at = "
            "UTC_TIMESTAMP(3) WHERE p.model_id = ?");
  ASSERT_EQ(my.args.size(), 3u);
  EXPECT_EQ(my.args[0].textValue(), "on");
  EXPECT_EQ(my.args[1].intValue(), 7);
  EXPECT_THROW(updateJoinSQL(true, "products", "p", "product_models", "m", "m.id = p.model_id", {}, sets, setArgs, "",
                             {}),
               std::invalid_argument);

  // And run on the store.
  store.db.exec(bg(), "INSERT INTO product_models (id, branch_id, name, updated_at) VALUES ('m1', ?, 'Модель', "
                      "UTC_TIMESTAMP(3))",
                store.branch());
  store.db.exec(bg(), "INSERT INTO products (id, branch_id, name, model_id, updated_at) VALUES ('p1', ?, 'A', 'm1', "
                      "'2024-01-01 00:00:00.000'), ('p2', ?, 'B', NULL, '2024-01-01 00:00:00.000')",
                store.branch(), store.branch());
  auto res = updateJoin(bg(), store.db, true, "products", "p", "product_models", "m", "m.id = p.model_id", {}, sets,
                        setArgs, "p.model_id = ?", whereArgs);
  EXPECT_EQ(res.rowsAffected, 1);
  EXPECT_EQ(store.count("SELECT qty FROM products WHERE id = 'p1'"), 7);
  EXPECT_EQ(store.count("SELECT qty FROM products WHERE id = 'p2'"), 0);
}

}  // namespace

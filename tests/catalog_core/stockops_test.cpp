// The stock operations on a real store: FIFO order of batches, quantities
// and the moves they leave.
#include "catalog/core/stockops.h"

#include <gtest/gtest.h>

#include "helpers.h"

using namespace catalog;
using cctest::bg;

namespace {

class StockOps : public ::testing::Test {
 protected:
  void SetUp() override { branch = store.branch(); }

  void product(const std::string& id, std::int64_t qty, bool unverified = false) {
    store.db.exec(bg(),
                  "INSERT INTO products (id, branch_id, name, qty, qty_unverified, updated_at) "
                  "VALUES (?, ?, ?, ?, ?, '2024-01-01 00:00:00.000')",
                  id, branch, "Товар " + id, qty, unverified);
  }
  // received on day `recv` of May 2024; expires on day `exp` (0: never).
  void batch(const std::string& id, const std::string& productId, int remaining, double price, int recv, int exp,
             const std::string& recvTime = "10:00:00.000") {
    char r[32], e[32];
    std::snprintf(r, sizeof r, "2024-05-%02d %s", recv, recvTime.c_str());
    std::snprintf(e, sizeof e, "2024-05-%02d 00:00:00.000", exp);
    store.db.exec(bg(),
                  "INSERT INTO product_batches (id, branch_id, product_id, qty_received, qty_remaining, price_in, "
                  "received_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  id, branch, productId, remaining, remaining, price, std::string(r),
                  exp ? sqlitedb::Arg(std::string(e)) : sqlitedb::Arg());
  }
  std::int64_t remaining(const std::string& id) {
    return store.db.queryRow(bg(), "SELECT qty_remaining FROM product_batches WHERE id = ?", id)->values()[0].asInt();
  }
  std::int64_t qty(const std::string& id) {
    return store.db.queryRow(bg(), "SELECT qty FROM products WHERE id = ?", id)->values()[0].asInt();
  }

  cctest::Store store;
  std::string branch;
};

TEST_F(StockOps, EarliestExpiryLeavesFirstThenOldestLot) {
  product("p1", 15);
  batch("A", "p1", 5, 100, 1, 0);   // day 1, no expiry
  batch("B", "p1", 5, 200, 2, 30);  // day 2, expires day 30
  batch("C", "p1", 5, 300, 3, 10);  // day 3, expires day 10
  auto tx = store.db.begin(bg());
  FifoResult r = consumeFifo(bg(), tx, "p1", 12);
  tx.commit();
  EXPECT_EQ(r.left, 0);
  EXPECT_DOUBLE_EQ(r.cost, 5 * 300 + 5 * 200 + 2 * 100);
  EXPECT_EQ(remaining("C"), 0);
  EXPECT_EQ(remaining("B"), 0);
  EXPECT_EQ(remaining("A"), 3);
  // Batches are independent of the product's quantity; no move is written.
  EXPECT_EQ(qty("p1"), 15);
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM stock_moves"), 0);
}

TEST_F(StockOps, EqualExpiryGoesByReceiptThenById) {
  product("p1", 0);
  batch("b2", "p1", 1, 10, 4, 0);
  batch("b1", "p1", 1, 20, 4, 0);  // same moment as b2, smaller id
  batch("b0", "p1", 1, 30, 5, 0);  // received later
  auto tx = store.db.begin(bg());
  auto batches = openBatches(bg(), tx, "p1");
  sortFifo(batches);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].id, "b1");
  EXPECT_EQ(batches[1].id, "b2");
  EXPECT_EQ(batches[2].id, "b0");
  EXPECT_FALSE(batches[0].expiresAt.has_value());
  FifoResult r = consumeFifo(bg(), tx, "p1", 1);
  tx.commit();
  EXPECT_EQ(r.left, 0);
  EXPECT_DOUBLE_EQ(r.cost, 20);
  EXPECT_EQ(remaining("b1"), 0);
}

TEST_F(StockOps, UncoveredQuantityComesBack) {
  product("p1", 0);
  product("p2", 0);
  batch("a", "p1", 2, 10, 1, 0);
  batch("b", "p1", 3, 10, 2, 20);
  batch("empty", "p1", 0, 10, 1, 0);
  struct Case {
    std::string product;
    std::int64_t take, left;
    double cost;
  };
  for (const Case& c : std::vector<Case>{{"p2", 4, 4, 0}, {"p1", 0, 0, 0}, {"p1", -2, -2, 0}, {"p1", 7, 2, 50}}) {
    SCOPED_TRACE(c.product + " " + std::to_string(c.take));
    auto tx = store.db.begin(bg());
    FifoResult r = consumeFifo(bg(), tx, c.product, c.take);
    tx.commit();
    EXPECT_EQ(r.left, c.left);
    EXPECT_DOUBLE_EQ(r.cost, c.cost);
  }
  EXPECT_EQ(remaining("a"), 0);
  EXPECT_EQ(remaining("b"), 0);
  EXPECT_EQ(remaining("empty"), 0);
}

TEST_F(StockOps, RelativeChangeWritesItsMove) {
  product("p1", 1);
  auto tx = store.db.begin(bg());
  EXPECT_EQ(changeStockReason(bg(), tx, "p1", -3, "sale", "", ""), -2);
  EXPECT_EQ(changeStockReason(bg(), tx, "p1", 0, "sale_cancel", "doc-1", "user-1"), -2);
  tx.commit();
  EXPECT_EQ(qty("p1"), -2);
  auto moves = store.db.query(bg(), "SELECT branch_id, delta, reason, doc_id, user_id, doc_no, uuid FROM stock_moves "
                                    "ORDER BY seq");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0]["branch_id"].asText(), branch);
  EXPECT_EQ(moves[0]["delta"].asInt(), -3);
  EXPECT_EQ(moves[0]["reason"].asText(), "sale");
  EXPECT_TRUE(moves[0]["doc_id"].isNull());
  EXPECT_TRUE(moves[0]["user_id"].isNull());
  EXPECT_TRUE(moves[0]["doc_no"].isNull());
  EXPECT_EQ(moves[1]["delta"].asInt(), 0);
  EXPECT_EQ(moves[1]["doc_id"].asText(), "doc-1");
  EXPECT_EQ(moves[1]["user_id"].asText(), "user-1");
  EXPECT_NE(moves[0]["uuid"].asText(), moves[1]["uuid"].asText());
  EXPECT_EQ(moves[0]["uuid"].asText().size(), 36u);
  EXPECT_EQ(moves[0]["uuid"].asText()[14], '4');
  auto updated = store.db.queryRow(bg(), "SELECT updated_at FROM products WHERE id = 'p1'")->values()[0];
  EXPECT_NE(updated.asText(), "2024-01-01 00:00:00.000");
}

TEST_F(StockOps, AbsoluteSettingVerifiesAndMovesOnlyTheDifference) {
  product("same", 4, true);
  product("new", 4, true);
  auto tx = store.db.begin(bg());
  EXPECT_EQ(setStock(bg(), tx, "same", 4, "inventory", "inv-1", "u"), 4);
  EXPECT_EQ(setStock(bg(), tx, "new", 10, "adjust", "", "u"), 4);
  tx.commit();
  auto rows = store.db.query(bg(), "SELECT id, qty, qty_unverified, updated_at FROM products WHERE id IN ('same', "
                                   "'new') ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"].asText(), "new");
  EXPECT_EQ(rows[0]["qty"].asInt(), 10);
  EXPECT_FALSE(rows[0]["qty_unverified"].asBool());
  EXPECT_EQ(rows[1]["qty"].asInt(), 4);
  EXPECT_FALSE(rows[1]["qty_unverified"].asBool());
  EXPECT_EQ(rows[1]["updated_at"].asText(), "2024-01-01 00:00:00.000");
  auto moves = store.db.query(bg(), "SELECT product_id, delta, reason, doc_id FROM stock_moves ORDER BY seq");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0]["product_id"].asText(), "new");
  EXPECT_EQ(moves[0]["delta"].asInt(), 6);
  EXPECT_EQ(moves[0]["reason"].asText(), "adjust");
  EXPECT_TRUE(moves[0]["doc_id"].isNull());
}

TEST_F(StockOps, MissingProductFailsAndRollsBack) {
  auto tx = store.db.begin(bg());
  EXPECT_THROW(changeStockReason(bg(), tx, "nope", 1, "sale", "", ""), sqlitedb::DbError);
  EXPECT_THROW(setStock(bg(), tx, "nope", 1, "adjust", "", ""), sqlitedb::DbError);
  tx.rollback();
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM stock_moves"), 0);
}

TEST_F(StockOps, MoveAloneLeavesTheQuantity) {
  product("p1", 5);
  auto tx = store.db.begin(bg());
  addMove(bg(), tx, branch, "p1", 7, "import", "", "");
  tx.commit();
  EXPECT_EQ(qty("p1"), 5);
  auto m = store.db.queryRow(bg(), "SELECT delta, reason, doc_id, user_id FROM stock_moves");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["delta"].asInt(), 7);
  EXPECT_TRUE((*m)["doc_id"].isNull());
  EXPECT_TRUE((*m)["user_id"].isNull());
}

}  // namespace

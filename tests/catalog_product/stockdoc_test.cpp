// The document stock steps and the settings reader with defaults, on a
// store of their own.
#include <gtest/gtest.h>

#include <chrono>

#include "catalog/core/answers.h"
#include "catalog/core/stockops.h"
#include "catalog/product/columnsfit.h"
#include "catalog/product/stockdoc.h"
#include "catalog_product/world.h"
#include "legacy/legacy.h"
#include "nodestatic/nodestatic.h"

namespace {

using cptest::bg;
using cptest::insert;

struct Shop {
  Shop() {
    dir = fakes::tempDir("zk-stockdoc");
    db = sqlitedb::Open(dir + "/store.db");
    sqlitedb::Seed(bg(), db, 4);
    branch = db.queryRow(bg(), "SELECT id FROM branches ORDER BY id LIMIT 1")->values().at(0).asText();
    lg = std::make_unique<legacy::Client>("off", dir + "/data");
    // The built-in defaults, as the gateway's bridge serves them.
    lg->HandleBridge("default-settings", [](const platform::Context&, const std::string&, const std::string&) {
      return std::string(*nodestatic::Get("default-settings"));
    });
    p = catalog::NewProducts(db, lg.get(), [](net::ResponseWriter& w, net::Request&) { w.writeHeader(599); }, dir);
    insert(db, "products", {{"id", "cpx"}, {"branch_id", branch}, {"name", "Товар"}, {"qty", 5},
                            {"updated_at", "2024-01-01 00:00:00.000"}});
  }
  ~Shop() {
    p.reset();
    db.close();
  }
  void batch(const char* id, int left, const char* receivedAt, sqlitedb::Arg expiresAt) {
    insert(db, "product_batches", {{"id", id}, {"branch_id", branch}, {"product_id", "cpx"}, {"qty_received", left},
                                   {"qty_remaining", left}, {"price_in", 10}, {"received_at", receivedAt},
                                   {"expires_at", expiresAt}});
  }
  std::map<std::string, int64_t> remaining() {
    std::map<std::string, int64_t> out;
    for (const auto& r : db.query(bg(), "SELECT id, qty_remaining FROM product_batches")) out[r[0].asText()] = r[1].asInt();
    return out;
  }
  std::string dir, branch;
  sqlitedb::DB db;
  std::unique_ptr<legacy::Client> lg;
  std::shared_ptr<catalog::Products> p;
};

sqlitedb::Time at(const char* text) {
  return *sqlitedb::Value::text(text).time();
}

}  // namespace

TEST(StockDoc, ChangeWritesQuantityAndOneMove) {
  Shop s;
  catalog::inTx(*s.p, bg(), [&](sqlitedb::Tx& tx) {
    catalog::changeStockDoc(bg(), tx, "cpx", 0, "arrival", "d0", "N0", "u0");
    catalog::changeStockDoc(bg(), tx, "cpx", -3, "return", "", std::string(70, 'N'), "");
    catalog::changeStockDoc(bg(), tx, "cpx", 4, "supply", "doc1", std::string(70, 'z') + "", "u1");
  });
  EXPECT_EQ(s.db.queryRow(bg(), "SELECT qty FROM products WHERE id = 'cpx'")->values()[0].asInt(), 6);
  auto moves = s.db.query(bg(),
                          "SELECT delta, reason, doc_id, doc_no, user_id, branch_id, length(uuid) FROM stock_moves "
                          "ORDER BY seq");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0][0].asInt(), -3);
  EXPECT_EQ(moves[0][1].asText(), "return");
  EXPECT_TRUE(moves[0][2].isNull());
  EXPECT_EQ(moves[0][3].asText(), std::string(64, 'N'));
  EXPECT_TRUE(moves[0][4].isNull());
  EXPECT_EQ(moves[0][5].asText(), s.branch);
  EXPECT_EQ(moves[0][6].asInt(), 36);
  EXPECT_EQ(moves[1][2].asText(), "doc1");
  EXPECT_EQ(moves[1][4].asText(), "u1");

  // Document numbers are cut by characters, not bytes.
  catalog::inTx(*s.p, bg(), [&](sqlitedb::Tx& tx) {
    std::string no;
    for (int i = 0; i < 70; ++i) no += "№";
    catalog::changeStockDoc(bg(), tx, "cpx", 1, "varad", "d", no, "u");
  });
  auto last = s.db.queryRow(bg(), "SELECT doc_no FROM stock_moves ORDER BY seq DESC LIMIT 1");
  std::string want;
  for (int i = 0; i < 64; ++i) want += "№";
  EXPECT_EQ((*last)[0].asText(), want);
}

TEST(StockDoc, MissingProductRollsBack) {
  Shop s;
  EXPECT_THROW(catalog::inTx(*s.p, bg(),
                             [&](sqlitedb::Tx& tx) {
                               catalog::changeStockDoc(bg(), tx, "cpx", 2, "arrival", "d", "1", "u");
                               catalog::changeStockDoc(bg(), tx, "nope", 2, "arrival", "d", "1", "u");
                             }),
               catalog::NoRows);
  EXPECT_EQ(s.db.queryRow(bg(), "SELECT qty FROM products WHERE id = 'cpx'")->values()[0].asInt(), 5);
  EXPECT_EQ(s.db.queryRow(bg(), "SELECT COUNT(*) FROM stock_moves")->values()[0].asInt(), 0);
}

TEST(StockDoc, DeductBatchesInFifoOrder) {
  struct Case {
    int64_t qty;
    std::optional<const char*> preferred;
    std::map<std::string, int64_t> left;
  } cases[] = {
      // earliest expiry first, batches without expiry last
      {10, std::nullopt, {{"jan", 0}, {"mar", 0}, {"none", 2}, {"none2", 4}}},
      // the preferred expiry first, even when another expires earlier
      {5, "2031-03-01 00:00:00.000", {{"jan", 2}, {"mar", 0}, {"none", 5}, {"none2", 4}}},
      // more than the batches hold: all emptied, no error
      {20, std::nullopt, {{"jan", 0}, {"mar", 0}, {"none", 0}, {"none2", 0}}},
      {0, std::nullopt, {{"jan", 3}, {"mar", 4}, {"none", 5}, {"none2", 4}}},
      // two without expiry: the earlier receipt first
      {13, std::nullopt, {{"jan", 0}, {"mar", 0}, {"none", 0}, {"none2", 3}}},
  };
  for (const auto& c : cases) {
    Shop s;
    s.batch("mar", 4, "2024-01-01 00:00:00.000", "2031-03-01 00:00:00.000");
    s.batch("none", 5, "2024-01-02 00:00:00.000", nullptr);
    s.batch("jan", 3, "2024-01-03 00:00:00.000", "2031-01-01 00:00:00.000");
    s.batch("none2", 4, "2024-01-04 00:00:00.000", nullptr);
    catalog::inTx(*s.p, bg(), [&](sqlitedb::Tx& tx) {
      std::optional<sqlitedb::Time> pref;
      if (c.preferred) pref = at(*c.preferred);
      catalog::deductBatches(bg(), tx, "cpx", c.qty, pref);
    });
    EXPECT_EQ(s.remaining(), c.left) << c.qty;
    // The product's quantity is not touched.
    EXPECT_EQ(s.db.queryRow(bg(), "SELECT qty FROM products WHERE id = 'cpx'")->values()[0].asInt(), 5);
  }
}

TEST(StockDoc, RetSettingStoredValueElseDefault) {
  Shop s;
  s.db.exec(bg(), "UPDATE settings SET value = 'null' WHERE branch_id = ? AND `key` = 'tax.rate'", s.branch);
  EXPECT_TRUE(catalog::retSetting(*s.p, bg(), s.branch, "tax.rate").isNull());  // stored null, not the default
  s.db.exec(bg(), "DELETE FROM settings WHERE branch_id = ? AND `key` = 'products.low_stock_threshold'", s.branch);
  EXPECT_EQ(catalog::retSetting(*s.p, bg(), s.branch, "products.low_stock_threshold").asDouble(-1), 3);
  EXPECT_TRUE(catalog::retSetting(*s.p, bg(), s.branch, "no.such.key").isNull());
}

TEST(ColumnsFit, AlwaysOnTheSqliteStore) {
  Shop s;
  EXPECT_TRUE(catalog::columnsFit(*s.p, bg(), "products", {"name", "no_such_column"},
                                  {json::Value(std::string(1000, 'x')), json::Value("100000000")}));
}

#pragma once
// The stock operations every document uses: the on-hand quantity of a
// product, its FIFO purchase batches and the ledger of stock moves. All of
// them run inside the caller's open transaction (which already holds the
// write lock) and never begin, commit or roll back; every database failure
// propagates as sqlitedb::DbError, so the caller's roll-back leaves nothing
// half done. Empty document and user ids are stored as NULL.
//
//   inTx(p, ctx, [&](sqlitedb::Tx& tx) {
//     auto fifo = consumeFifo(ctx, tx, productId, 3);
//     changeStockReason(ctx, tx, productId, -3, "sale", saleId, user.ID);
//   });
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "sqlitedb/db.h"

namespace catalog {

// One open purchase batch.
struct BatchRow {
  std::string id;
  std::int64_t remaining = 0;
  double priceIn = 0;
  sqlitedb::Time receivedAt{};
  std::optional<sqlitedb::Time> expiresAt;  // none: the goods do not expire
};

// The product's batches with something left, ordered by received_at, then id.
std::vector<BatchRow> openBatches(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view productId);

// The open batches of many products in one read: `sql` gives rows of
// (key, id, qty_remaining, price_in, received_at, expires_at), each key's
// batches in the order openBatches gives them; grouped by the key as read
// (a product id, or the id of a row naming one).
std::map<std::string, std::vector<BatchRow>> openBatchesOf(const platform::Context& ctx, sqlitedb::Tx& tx,
                                                           std::string_view sql, const sqlitedb::Args& args);

// The order in which batches leave: earliest expiry first (a batch without
// expiry after every dated one), then the earlier received_at, then the
// order given (a stable sort; openBatches gives it by id).
void sortFifo(std::vector<BatchRow>& batches);

// What one batch gave to a draw.
struct FifoTake {
  std::string id;
  std::int64_t took = 0;
  std::int64_t left = 0;  // what the batch keeps after the draw
};

struct FifoResult {
  std::int64_t left = 0;        // the part no batch covered
  double cost = 0;              // sum of taken × price_in of the covered part
  std::vector<FifoTake> takes;  // the batches drawn, in the order they gave
};

// Takes qty units out of the product's open batches in the FIFO order and
// gives the uncovered quantity and the cost of what was taken. The
// product's qty is not changed and no move is written. qty <= 0 changes
// nothing and comes back as left.
FifoResult consumeFifo(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view productId,
                       std::int64_t qty);

// The draw's takes without writing them (the batches' new qty_remaining
// in each take's `left`), for a caller that writes many draws at once.
FifoResult planFifo(std::vector<BatchRow> batches, std::int64_t qty);

// The same draw from batches the caller already read (openBatches or
// openBatchesOf, in that order, within the same transaction).
FifoResult consumeFifoFrom(const platform::Context& ctx, sqlitedb::Tx& tx, std::vector<BatchRow> batches,
                           std::int64_t qty);

// qty += delta (updated_at now; the quantity may go below zero) and one
// move of delta. Gives the quantity after. A missing product throws.
std::int64_t changeStockReason(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view productId,
                               std::int64_t delta, std::string_view reason, std::string_view docId,
                               std::string_view userId);

// Sets the quantity: always clears qty_unverified; when qty differs, writes
// it (updated_at now) and one move of the difference. Gives the quantity
// before. A missing product throws.
std::int64_t setStock(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view productId,
                      std::int64_t qty, std::string_view reason, std::string_view docId, std::string_view userId);

// One stock_moves row (a new random UUID, created_at now, no document
// number). Does not change the product's qty.
void addMove(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view branchId,
             std::string_view productId, std::int64_t delta, std::string_view reason, std::string_view docId,
             std::string_view userId);

// The failure of a statement that had to find the product and found none.
struct NoRows : sqlitedb::DbError {
  NoRows() : sqlitedb::DbError("sql: no rows in result set") {}
};

}  // namespace catalog

#include "catalog/core/stockops.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "catalog/core/ecma.h"

namespace catalog {

namespace {

sqlitedb::Arg orNull(std::string_view s) { return s.empty() ? sqlitedb::Arg() : sqlitedb::Arg(s); }

// The expiry as milliseconds since the epoch; no expiry sorts after every date.
std::int64_t expiryKey(const BatchRow& b) {
  if (!b.expiresAt) return std::numeric_limits<std::int64_t>::max();
  return std::chrono::floor<std::chrono::milliseconds>(b.expiresAt->time_since_epoch()).count();
}

// The batch of the row's columns from `at` on: id, qty_remaining, price_in,
// received_at, expires_at.
BatchRow batchAt(const sqlitedb::Row& r, size_t at) {
  BatchRow b;
  b.id = r[at].asText();
  b.remaining = r[at + 1].asInt();
  b.priceIn = r[at + 2].asDouble();
  if (auto t = r[at + 3].time()) b.receivedAt = *t;
  if (!r[at + 4].isNull()) b.expiresAt = r[at + 4].time();
  return b;
}

}  // namespace

std::vector<BatchRow> openBatches(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view productId) {
  std::vector<BatchRow> out;
  auto res = tx.query(ctx,
                      "SELECT id, qty_remaining, price_in, received_at, expires_at FROM product_batches "
                      "WHERE product_id = ? AND qty_remaining > 0 ORDER BY received_at ASC, id ASC",
                      productId);
  out.reserve(res.size());
  for (const auto& r : res) out.push_back(batchAt(r, 0));
  return out;
}

std::map<std::string, std::vector<BatchRow>> openBatchesOf(const platform::Context& ctx, sqlitedb::Tx& tx,
                                                           std::string_view sql, const sqlitedb::Args& args) {
  std::map<std::string, std::vector<BatchRow>> out;
  for (const auto& r : tx.queryv(ctx, sql, args)) out[r[0].asText()].push_back(batchAt(r, 1));
  return out;
}

void sortFifo(std::vector<BatchRow>& batches) {
  std::stable_sort(batches.begin(), batches.end(), [](const BatchRow& a, const BatchRow& b) {
    const auto ka = expiryKey(a), kb = expiryKey(b);
    if (ka != kb) return ka < kb;
    return a.receivedAt < b.receivedAt;
  });
}

FifoResult consumeFifo(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view productId,
                       std::int64_t qty) {
  if (qty <= 0) return FifoResult{qty, 0};
  return consumeFifoFrom(ctx, tx, openBatches(ctx, tx, productId), qty);
}

FifoResult planFifo(std::vector<BatchRow> batches, std::int64_t qty) {
  FifoResult out{qty, 0};
  if (qty <= 0) return out;
  sortFifo(batches);
  for (const BatchRow& b : batches) {
    if (out.left <= 0) break;
    const std::int64_t take = std::min(b.remaining, out.left);
    if (take <= 0) continue;
    out.left -= take;
    out.cost += static_cast<double>(take) * b.priceIn;
    out.takes.push_back(FifoTake{b.id, take, b.remaining - take});
  }
  return out;
}

FifoResult consumeFifoFrom(const platform::Context& ctx, sqlitedb::Tx& tx, std::vector<BatchRow> batches,
                           std::int64_t qty) {
  FifoResult out = planFifo(std::move(batches), qty);
  for (const FifoTake& t : out.takes)
    tx.exec(ctx, "UPDATE product_batches SET qty_remaining = ? WHERE id = ?", t.left, t.id);
  return out;
}

std::int64_t changeStockReason(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view productId,
                               std::int64_t delta, std::string_view reason, std::string_view docId,
                               std::string_view userId) {
  tx.exec(ctx, "UPDATE products SET qty = qty + ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", delta, productId);
  auto row = tx.queryRow(ctx, "SELECT branch_id, qty FROM products WHERE id = ?", productId);
  if (!row) throw NoRows();
  const std::int64_t after = (*row)[1].asInt();
  addMove(ctx, tx, (*row)[0].asText(), productId, delta, reason, docId, userId);
  return after;
}

std::int64_t setStock(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view productId,
                      std::int64_t qty, std::string_view reason, std::string_view docId, std::string_view userId) {
  auto row = tx.queryRow(ctx, "SELECT qty, branch_id FROM products WHERE id = ? FOR UPDATE", productId);
  if (!row) throw NoRows();
  const std::int64_t before = (*row)[0].asInt();
  const std::string branch = (*row)[1].asText();
  tx.exec(ctx, "UPDATE products SET qty_unverified = 0 WHERE id = ? AND qty_unverified = 1", productId);
  if (qty != before) {
    tx.exec(ctx, "UPDATE products SET qty = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", qty, productId);
    addMove(ctx, tx, branch, productId, qty - before, reason, docId, userId);
  }
  return before;
}

void addMove(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view branchId,
             std::string_view productId, std::int64_t delta, std::string_view reason, std::string_view docId,
             std::string_view userId) {
  tx.exec(ctx,
          "INSERT INTO stock_moves (uuid, branch_id, product_id, delta, reason, doc_id, user_id, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
          uuid4(), branchId, productId, delta, reason, orNull(docId), orNull(userId));
}

}  // namespace catalog

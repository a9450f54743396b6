#include "catalog/product/stockdoc.h"

#include <algorithm>
#include <chrono>

#include "catalog/core/ecma.h"
#include "catalog/core/ecmautf8.h"
#include "catalog/core/settings.h"
#include "catalog/core/stockops.h"

namespace catalog {

namespace {

sqlitedb::Arg orNull(std::string_view s) { return s.empty() ? sqlitedb::Arg() : sqlitedb::Arg(s); }

// The first n characters (code points) of a text that has more; a byte
// that is not valid UTF-8 counts as one character and becomes U+FFFD when
// the text is cut.
std::string firstChars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len, ++count) ecmautf8::decode(s, i, len);
  if (count <= n) return std::string(s);
  std::string out;
  for (size_t i = 0, len = 0, k = 0; k < n; i += len, ++k) ecmautf8::append(out, ecmautf8::decode(s, i, len));
  return out;
}

std::int64_t millis(sqlitedb::Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void changeStockDoc(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view productId, std::int64_t delta,
                    std::string_view reason, std::string_view docId, std::string_view docNo,
                    std::string_view userId) {
  if (delta == 0) return;
  tx.exec(ctx, "UPDATE products SET qty = qty + ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", delta, productId);
  auto row = tx.queryRow(ctx, "SELECT branch_id FROM products WHERE id = ?", productId);
  if (!row) throw NoRows();
  tx.exec(ctx,
          "INSERT INTO stock_moves (uuid, branch_id, product_id, delta, reason, doc_id, doc_no, user_id, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
          uuid4(), (*row)[0].asText(), productId, delta, reason, orNull(docId), orNull(firstChars(docNo, 64)),
          orNull(userId));
}

void deductBatches(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view productId, std::int64_t qty,
                   std::optional<sqlitedb::Time> preferredExpiry) {
  if (qty <= 0) return;
  auto batches = openBatches(ctx, tx, productId);
  sortFifo(batches);
  if (preferredExpiry) {
    const std::int64_t want = millis(*preferredExpiry);
    std::stable_partition(batches.begin(), batches.end(),
                          [&](const BatchRow& b) { return b.expiresAt && millis(*b.expiresAt) == want; });
  }
  for (const BatchRow& b : batches) {
    if (qty <= 0) break;
    const std::int64_t take = std::min(qty, b.remaining);
    tx.exec(ctx, "UPDATE product_batches SET qty_remaining = qty_remaining - ? WHERE id = ?", take, b.id);
    qty -= take;
  }
}

json::Value retSetting(Products& p, const platform::Context& ctx, std::string_view branch, std::string_view key) {
  if (auto v = settingAny(p, ctx, branch, key)) return std::move(*v);
  const auto defs = defaults(p, ctx);
  auto it = defs.find(std::string(key));
  if (it == defs.end()) return nullptr;
  return json::tryParse(it->second, {json::Numbers::Double, json::Objects::Map, json::Utf8::Replace})
      .value_or(json::Value());
}

}  // namespace catalog

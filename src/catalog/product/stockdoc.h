#pragma once
// The stock steps of documents (arrivals, supplies, returns, supplier
// returns, marketplace reservations), always inside the caller's open
// transaction, which commits or rolls back the document, the quantity, the
// move and the batches together; and retSetting, the settings reader with
// defaults of the returns, printing and cash code.
//
//   inTx(p, ctx, [&](sqlitedb::Tx& tx) {
//     changeStockDoc(ctx, tx, productId, +5, "arrival", arrivalId, arrivalNo, user.ID);
//   });
#include <cstdint>
#include <optional>
#include <string_view>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace catalog {

// qty += delta (updated_at now) and one stock move with the document id and
// number (the number cut to 64 characters; empty texts stored as NULL). A
// delta of 0 does nothing. A missing product throws NoRows (stockops.h);
// every database failure propagates.
void changeStockDoc(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view productId, std::int64_t delta,
                    std::string_view reason, std::string_view docId, std::string_view docNo,
                    std::string_view userId);

// Takes qty units off the product's open batches without costing them: the
// batches with the preferred expiry first (when given), then in the FIFO
// order of consumeFifo. What the batches cannot cover is dropped silently.
void deductBatches(const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view productId, std::int64_t qty,
                   std::optional<sqlitedb::Time> preferredExpiry);

// The branch's setting decoded (its stored value even when that is null or
// does not decode), else the built-in default of the key decoded, else
// null. Database and defaults failures propagate.
json::Value retSetting(Products& p, const platform::Context& ctx, std::string_view branch, std::string_view key);

}  // namespace catalog

#pragma once
// Supply records: the next supply number, the answer form of a supply and
// of its lines, and the truthiness of stored values.
#include <optional>
#include <string>

#include "catalog/core/dbtx.h"
#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

// "П-" (with a supplier: over that supplier's supplies of every branch) or
// "ПР-" (without: over the branch's supplies without a supplier) followed by
// the largest number of that exact form + 1, at least five digits. Drafts do
// not count. Run it inside the creating transaction, so two creations never
// share a number.
std::string nextSupplyNumber(const platform::Context& ctx, const dbtx& q, const std::string& branch,
                             const std::string& supplierId);

// The supply object of a row map (camelCase keys; "distributorName" when the
// read joined it). lines: the "items" list (row maps of supply_items, with
// "curId", "curPriceOut", "curPriceIn", "curQty" when the read joined the
// product); count: "itemCount".
json::Value supplySerialize(const json::Value& row, const json::Array* lines, std::optional<std::int64_t> count);
json::Value supplyLine(const json::Value& line);

// ECMAScript truthiness of a stored value, JSON columns decoded first.
bool jsonTruthy(const json::Value& v);

}  // namespace catalog

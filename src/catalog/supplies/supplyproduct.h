#pragma once
// Which local product a supply line is, and the new product card made from
// a line the shop does not have yet.
#include <optional>
#include <string>

#include "catalog/core/dbtx.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "sqlitedb/db.h"

namespace catalog {

// The product row (id, name, qty, priceIn, priceOut, supplierId,
// nktCategoryCode) a supply line (a row map of supply_items) stands for, by
// its product id, barcode, national codes or the supplier's article code.
std::optional<json::Value> resolveSupplyProduct(Products& p, const platform::Context& ctx, const dbtx& q,
                                                const std::string& branch, const json::Value& distributorId,
                                                const json::Value& line);

struct SupplyNkt {
  std::string code, name, path;
};
// The category columns of a line's stored national-catalogue category.
std::optional<SupplyNkt> supplyNktCategory(const json::Value& stored);

// Makes the product card of a line (in the caller's transaction) and gives
// its row. ErrUnsupported for card values the native code does not read.
json::Value supplyNewProduct(Products& p, const platform::Context& ctx, sqlitedb::Tx& tx, const std::string& branch,
                             const json::Value& distributorId, const json::Value& line, double priceIn);

}  // namespace catalog

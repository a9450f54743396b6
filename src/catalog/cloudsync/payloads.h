#pragma once
// The documents the cloud receives for queued sales and returns, read from
// the database at sending time in the shape of the store's data models
// (decimals as texts, times as ISO texts, booleans as true/false).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;

// Every row of the model whose foreign-key column equals parentId, ordered
// by id. Database failures propagate.
std::vector<json::Object> childRows(const platform::Context& ctx, const Products& p, std::string_view model,
                                    std::string_view fkColumn, bool decNum, std::string_view parentId);

// The sale with its items, payments, buyer and crew; none when the sale
// does not exist. Database failures propagate.
std::optional<json::Object> buildSalePayload(const platform::Context& ctx, const Products& p,
                                             std::string_view saleId);
// The return with its items and payments; none when it does not exist.
std::optional<json::Object> buildReturnPayload(const platform::Context& ctx, const Products& p,
                                               std::string_view returnId);

// Appends "name" and "barcode" of their products to the sale item objects
// whose productId is a non-empty text and whose product exists (one query).
void wholesaleItemNames(const platform::Context& ctx, const Products& p, std::vector<json::Value>& items);

}  // namespace catalog

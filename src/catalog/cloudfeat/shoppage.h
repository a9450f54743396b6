#pragma once
// The orders of the shop page with the store's own stock figures.
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// A new list: every order copied, every item copied with "stock" (qty),
// "inactive" and "localPrice" (the selling price unless 0) of the branch's
// product of its "productId", null without one. Orders with no product id
// at all come back unchanged. Database failures propagate.
json::Array withStock(Products& p, const platform::Context& ctx, const std::string& branch, const json::Array& orders);

}  // namespace catalog

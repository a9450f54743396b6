#pragma once
// The composition of a kit: which products of the branch it is made of and
// how many of each.
#include <cstdint>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

struct KitRow {
  std::string productID;
  std::int64_t qty = 0;  // 1 to 2147483647
};

// rows and sum when msg is empty; else msg is the refusal (answered 400).
struct KitCheck {
  std::vector<KitRow> rows;
  double sum = 0;  // the components' sale prices times their quantities, unrounded
  std::string msg;
};

// Checks the body's kitItems ([{productId, qty}]) against the active
// products of the branch: whole quantities from 1 to 2147483647, no
// component twice, not the kit itself (kitID, empty on creation), no kit
// and no product marked per unit. Only reads; database failures throw.
KitCheck validateKitInput(Products& p, const platform::Context& ctx, const std::string& branch,
                          const std::string& kitID, const json::Value& items);

}  // namespace catalog

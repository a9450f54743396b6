#pragma once
// The product loader: product rows as the legacy server answered them,
// every column under its camelCase key, completed with the related data —
// category, barcodes in three forms, supplier, kit composition with the
// computed kit stock and price, and for the card the photos. Related rows
// are read in one query per 1000 products per kind, never per product.
//
//   auto list = loadProducts(p, ctx, false, "branch_id = ? AND is_active = 1", {sqlitedb::Arg(branch)});
#include <span>
#include <string_view>

#include "catalog/core/products.h"
#include "json/json.h"
#include "sqlitedb/value.h"

namespace catalog {

// "SELECT * FROM products WHERE " + where with the arguments, completed by
// fillProducts. Database failures propagate.
json::Array loadProducts(Products& p, const platform::Context& ctx, bool card, std::string_view where,
                         std::span<const sqlitedb::Arg> args);

// Adds "category", "barcodes", "barcodesList", "barcodesFull", "supplier"
// and "kitItems" (kits also get their computed "qty" and "priceOut") to
// every row, and with card "photos". An empty list is left untouched.
void fillProducts(Products& p, const platform::Context& ctx, json::Array& list, bool card);

// The kit figures: "kitItems" becomes the kit item rows; for a kit (isKit
// true) each item is replaced by its component summary, "qty" becomes how
// many whole kits the components allow (at least 0) and, unless the kit's
// price mode is "fixed", "priceOut" the sum of item qty × component price.
// Item rows carry their component under "component" (absent when the
// component product is missing).
void fillKit(json::Value& product, json::Array items);

// The shortest plain decimal text of a number (1500 → "1500", 1499.5 →
// "1499.5"), as the component prices are given.
std::string plainPrice(double x);

}  // namespace catalog

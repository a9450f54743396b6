#pragma once
// OKTRU categories to the store's own catalogue keys, through the map file
// the installation brings ("server/src/data/oktruCategoryMap.json" under
// the install folder), and the route that fills the keys of a branch's
// products from their OKTRU category.
#include <map>
#include <memory>
#include <string>

#include "catalog/core/dbtx.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// The map, read once per process (per install folder) on first use; a
// missing or broken file is an empty map, kept as well.
std::shared_ptr<const std::map<std::string, std::string>> oktruMap(Products& p);

// The catalogue key of an OKTRU code (a text, trimmed), shortened one "-"
// segment at a time until a key is found; "" for none or a value that is
// not a text.
std::string catalogKeyForOktru(Products& p, const json::Value& code);

// The OKTRU code a national-catalogue look-up result names: its
// category.code when truthy, else the code of the last of
// raw.categoryAncestors; null for none.
json::Value nktLeafCode(const json::Value& result);

// Gives the product (and its model when that has none) the catalogue key of
// the OKTRU code when the product has no key; runs on q (the caller's
// transaction when it holds one). Every failure is silent.
void autoCatalogFromNkt(Products& p, const platform::Context& ctx, dbtx q, const std::string& productID,
                        const json::Value& oktru);

// POST /api/products/catalog-from-nkt.
void catalogFromNkt(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

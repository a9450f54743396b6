#pragma once
// Product copy and the bulk edits of the product list: category, shop
// visibility, and season / catalogue key / audience over products and
// whole models.
#include <optional>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

// The "ids" of a bulk body: not a list gives none; falsy elements skipped;
// texts as they are; other elements refuse the list (nullopt) unless
// anyText, then their ECMAScript text (objects and lists still refuse).
// At most 1000 ids; duplicates stay.
std::optional<std::vector<std::string>> bulkIDs(const json::Value& v, bool anyText);

void copy(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void bulkCategory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void bulkShopVisible(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void bulkAttributes(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

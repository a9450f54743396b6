#pragma once
// Product models, the read side (module "models"): the model list with its
// per-model aggregates, one model with its variants and old codes, and the
// compact variant matrix. Request test OwnsModelRead (core/owns.h),
// registrar routeModels.
#include <map>
#include <string>
#include <string_view>

#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

// The 23 columns a variant always copies from its model, in order.
const std::vector<std::string_view>& inheritedCols();

// The variant order: numeric sizes first by value, then other sizes by text,
// no size last; t is a table prefix ("" or "p."). Callers add ", color, id".
std::string sizeOrder(std::string_view t);

// "c:" + category id → name, "s:" + supplier id → name for the rows' ids.
std::map<std::string, std::string> modelNames(Products& p, const platform::Context& ctx, const json::Array& rows);

void modelList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void modelOne(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void modelVariants(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

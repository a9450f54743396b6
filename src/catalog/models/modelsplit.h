#pragma once
// A single product split into a model with variants (the product row stays
// as one of them), and a model merged back into its oldest variant.
// Both are reached through "POST /api/product-models/{id}/{action}"
// (routeModelWrite).
#include "catalog/core/products.h"
#include "catalog/models/modelwrite.h"
#include "json/json.h"

namespace catalog {

// The write of one split variant from its request object, the model name
// and the product row (a row map). ErrUnsupported for a value the native
// code does not take.
variantData convertRow(const json::Value& variant, const std::string& modelName, const json::Value& product);

void modelConvert(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void modelMerge(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

#pragma once
// The product card ("GET /api/products/{id}", route `one`) and the code
// lookup ("GET /api/products/barcode/{code}", route `byBarcode`); both
// route functions are declared in productread.h. Here: the pieces of the
// code lookup that other features share.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "catalog/core/products.h"
#include "json/json.h"
#include "sqlitedb/value.h"

namespace catalog {

// The first model of "SELECT id, name, barcode, axes FROM product_models
// WHERE " + where + " LIMIT 1" as its summary {modelId, name, barcode (null
// when empty), axes (the stored list when it is a non-empty JSON list, else
// ["size"])}; nullopt when none. Database failures propagate.
std::optional<json::Value> findModel(Products& p, const platform::Context& ctx, std::string_view where,
                                     std::span<const sqlitedb::Arg> args);

// The two 409 answers of a code that does not name one product: the code
// is a model's ("errors": {"code": "model", "model": summary}), or several
// products fit ("errors": {"code": "ambiguous", "items": products}).
void modelPick(net::ResponseWriter& w, std::string_view code, const json::Value& model);
void ambiguous(net::ResponseWriter& w, std::string_view message, json::Array items);

// A product short code: trimmed and upper-cased, 5 or 6 ASCII digits, or 4
// characters of "23456789ABCDEFGHJKMNPQRSTUVWXYZ".
bool isShortCode(std::string_view text);

}  // namespace catalog

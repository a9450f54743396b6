#pragma once
// The API forms of a product model (product_models row) and its variants.
#include <map>
#include <string>

#include "json/json.h"

namespace catalog {

// The model's answer form from its row map (rowsAsMaps/one): the fixed
// members (a map: written with sorted keys), categoryName and supplierName from names ("c:<id>",
// "s:<id>"; null when missing or empty), then every member of extra
// (replacing one of the same key). branch_id, photo_path, gtin_source,
// ntin_assigned_at, xtin_assigned_at, code_checked_at and updated_at are
// never answered.
json::Value serializeModel(const json::Value& row, const std::map<std::string, std::string>& names,
                           const json::Map& extra);

// The API form of a variant (products row map).
json::Value serializeVariant(const json::Value& row);

// The stored axes when their JSON starts with "[", else ["size"].
json::Value axesOf(const json::Value& stored);

}  // namespace catalog

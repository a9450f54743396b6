#pragma once
// The catalogue record the cloud keeps of each product (format "4"): one
// products row with its barcodes, photos, category and parent, distributor,
// model and wholesale mark. The relations of a whole batch are loaded with
// one query per related table.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;

inline constexpr const char* kCatalogPayloadV = "4";

struct CatalogRel {
  std::map<std::string, std::vector<json::Value>> barcodes;  // product id → row maps
  std::map<std::string, std::vector<json::Value>> photos;    // product id → urls
  std::map<std::string, json::Value> cats, suppliers, models, ws;
  std::set<std::string> wsOn;
  int queries = 0;  // the queries the load ran
};

// The branches whose wholesale catalogue ("wholesale.catalog" {"on": true})
// is switched on; a failed read gives none.
std::set<std::string> wsOnBranches(const platform::Context& ctx, const Products& p);

// The wholesale part of a catalogue record: {"on", "vis", "groups",
// "price"}, each only when it applies; mark may be null.
json::Object wsPayload(const json::Value& mark, const json::Value& priceWholesale);

// Database failures propagate.
CatalogRel loadCatalogRel(const platform::Context& ctx, const Products& p, const std::vector<json::Object>& batch);

// One record from a product row of the Product model (decimals as numbers).
json::Object catalogPayload(Products& p, const json::Object& product, const CatalogRel& rel);

}  // namespace catalog

#pragma once
// Changing a product card: the plan of a partial body (every rule and
// refusal, the columns to set) and its writes (row, kit, national
// category, primary barcode, price history) in one transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "catalog/product/productcreate.h"
#include "catalog/product/productkit.h"
#include "json/json.h"
#include "sqlitedb/value.h"

namespace catalog {

struct KitChange {
  bool isKit = false;  // false: the product stops being a kit
  std::string mode;    // "sum" or "fixed"
  std::vector<KitRow> rows;
  bool rowsGiven = false;
  bool zeroQty = false;  // the stock is set to 0 when it becomes a kit
};

struct UpdatePlan {
  int status = 0;
  json::Value reply;
  std::vector<std::string> cols;
  sqlitedb::Args args;
  std::string newBarcode;
  bool barcodeChanged = false;
  std::optional<json::Map> nktCat;
  bool priceChanged = false;
  double priceIn = 0, priceOut = 0;
  std::string priceComment;
  json::Map changes;  // field → [old, new] for the audit row
  bool qtyIgnored = false;
  std::optional<KitChange> kit;
  std::string ntin;
  json::Value gtin;
  std::string oktru;
  std::vector<PlanCode> codes;  // checked again inside the write
};

// PUT /api/products/{id}
void update(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// The plan of a decoded body against the stored row map. Throws
// ErrUnsupported for what the back end must answer, and database failures.
UpdatePlan planUpdate(Products& p, net::Request& r, const User& u, json::Value& b, const json::Value& old);

// The type rule of an update body: false sends the request to the back end.
bool fieldTypesOK(const json::Value& b);

// Writes a valid plan in one transaction (the national category in a
// savepoint of its own, its failure only logged), then the audit rows.
// Failures throw and leave the product as it was.
void applyUpdate(Products& p, const platform::Context& ctx, const User& u, const json::Value& old,
                 const UpdatePlan& plan);

}  // namespace catalog

#pragma once
// The booking of one offline sale (inside the import's transaction) and the
// product a device made up offline. For the offline import's own files.
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/products.h"
#include "catalog/sales/saleextra.h"
#include "json/json.h"
#include "sqlitedb/db.h"

namespace catalog {

struct BookIn {
  std::string branchId, prefix, saleId, shiftId, sellerId;
  const OffSale& sale;
  bool canPrice = false, canOverLimit = false, canCreate = false;  // the import user's rights
  double limit = 0;                                                // "limits.max_discount_percent"
  bool wish = false;                                               // leave unfiscalised
  bool fiscalOff = false;                                          // the fiscal operator is "none"
  const User& user;
  std::string source;  // "device" or "cloud"
};

struct Booked {
  std::string receiptNo;
  std::vector<json::Value> created;  // products made for the sale
  double net = 0;
  std::int64_t outOfStock = 0;
  bool skip = false;       // stays unfiscalised
  json::Array unchecked;   // lines that passed a catalogue check only by the device's fiscal receipt
};

// Books the sale in tx; an OfflineErr refuses it (the caller rolls back).
Booked bookOfflineSale(Products& p, const platform::Context& ctx, sqlitedb::Tx& tx, const BookIn& in);

// The product of a "new_" line: an active product of the branch with that
// barcode, else a new one (with the right to create products).
json::Value offlineNewProduct(Products& p, const platform::Context& ctx, sqlitedb::Tx& tx, std::string_view branchId,
                              const json::Value& product, bool canCreate, std::vector<json::Value>& created);

}  // namespace catalog

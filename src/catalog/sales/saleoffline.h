#pragma once
// The booking of one offline sale (inside the import's transaction) and the
// product a device made up offline. For the offline import's own files.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/products.h"
#include "catalog/sales/saleextra.h"
#include "json/json.h"
#include "sqlitedb/db.h"

namespace catalog {

// One payment of an offline sale with its method resolved ahead of the
// booking's transaction (the method list is read from the settings, which
// the transaction must not wait for).
struct OffPay {
  std::optional<json::Value> method;  // none: refused when the booking reaches it
  std::optional<std::string> response;  // the stored terminal answer (a terminal payment)
};
std::vector<OffPay> resolveOfflinePayments(Products& p, const platform::Context& ctx, std::string_view branchId,
                                           const OffSale& sale);

struct BookIn {
  std::string branchId, prefix, saleId, shiftId, sellerId;
  const OffSale& sale;
  bool canPrice = false, canOverLimit = false, canCreate = false;  // the import user's rights
  double limit = 0;                                                // "limits.max_discount_percent"
  bool wish = false;                                               // leave unfiscalised
  bool fiscalOff = false;                                          // the fiscal operator is "none"
  const User& user;
  std::string source;  // "device" or "cloud"
  std::vector<OffPay> pays;  // resolveOfflinePayments of the sale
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

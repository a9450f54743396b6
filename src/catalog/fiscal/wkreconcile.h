#pragma once
// Fiscal reconciliation: the open shift against the operator's X report,
// and the receipts of a period with their fiscal state.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

// An insertion-ordered map of numbers, read in ECMAScript property order.
struct JsObjNum {
  std::vector<std::string> keys;
  std::map<std::string, double> m;
  void add(const std::string& key, double v);
  std::vector<std::string> ordered() const;
  double total() const;
};

// An ECMAScript array index (canonical decimal below 4294967295).
std::optional<uint64_t> jsIndexKey(const std::string& key);

// The operator's payment amounts of one X-report block per payment type;
// nullopt when the block has a form the store does not reproduce.
std::optional<JsObjNum> sumWkPayments(const json::Value& block);

// "0" Наличные, "1" Карта, "4" QR/мобильный.
const std::map<std::string, std::string>& wkTypeName();

void wkReconcile(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void wkReconcileDetailed(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

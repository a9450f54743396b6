#pragma once
// The catalogue copy of an offline till ("GET /api/products/offline-catalog"):
// the active goods of the branch with codes, prices and kits, and for a
// device its recent sales, expiry-dated batches, open debts, suppliers, the
// cloud link and the fiscal operator's connection.
#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// What a user receives beyond the goods.
struct offlineScope {
  bool sales = false, batches = false, suppliers = false;
  std::string salesOf;  // "" all sellers, else the user's own id
};
offlineScope offlineScopeOf(const User& u);

// The shared fiscal state as the feed reads it.
struct OfdClient {
  std::string url, login, password, cashbox, apiKey, number;
  bool mock = true;
};
struct OfdState {
  std::string provider = "none";  // "webkassa", "rekassa" or "none"
  std::string branch;             // the branch the state was loaded for
  OfdClient webkassa, rekassa;
};
struct OfdVat {
  bool enabled = false;
  double rate = 12;
};

// The neighbours the feed reads, one slot each, filled by their features.
// Until a slot is filled its part takes its failure path (logged and left
// out; no fiscal state: no "ofd"). Each throws on failure.
struct OfflineParts {
  // Open batches with an expiry date within `days` (goods arrivals).
  std::function<json::Array(const platform::Context&, const std::string& branch, int days)> expiringRows;
  // Open customer debts (shifts and cash).
  std::function<json::Array(const platform::Context&, const std::string& branch, const std::string& search,
                            const std::string& clientType)>
      debtListRows;
  // The branch's suppliers in the supplier API form (suppliers).
  std::function<json::Array(const platform::Context&, const std::string& branch)> distRows;
  // The refreshed shared fiscal state; nullopt: none. Empty: the
  // process's own fiscal state (catalog/ofd).
  std::function<std::optional<OfdState>(const platform::Context&)> ofdState;
  // The VAT settings of a branch. Empty: read from the branch's
  // "webkassa.vat_*" settings.
  std::function<OfdVat(const platform::Context&, const std::string& branch)> ofdVat;
};
// The process-wide slots: read a copy, or replace them all.
OfflineParts offlineParts();
void setOfflineParts(OfflineParts parts);

// The temporary national code of a product row when set and not expired.
std::string xtinOf(const json::Value& row);
// A time as the stored timestamp text YYYY-MM-DD HH:MM:SS.mmm (UTC).
std::string utcText(std::chrono::system_clock::time_point t);

// Recent completed sales of seven days (at most 300), with lines and
// payments; onlyUser "" means all sellers. Failures throw.
json::Array offlineSales(Products& p, const platform::Context& ctx, const std::string& branch,
                         const std::string& onlyUser);

// The fiscal device configuration, or nullopt (none, mock, or a caller
// that may not see it: a phone session, or another branch than the one the
// fiscal state serves).
std::optional<json::Value> ofdDeviceConfig(Products& p, const platform::Context& ctx, const User& u);

// The goods part: the data's "items" array as its JSON text, as the answer
// writer writes it, and the number of items (three queries). Failures throw.
struct OfflineItems {
  std::string json;
  std::int64_t count = 0;
};
OfflineItems offlineItems(Products& p, const platform::Context& ctx, const std::string& branch);

void offlineCatalog(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

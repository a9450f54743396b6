#pragma once
// The receipts that do not start at the till: the compensating receipt of a
// return, and the sales and returns that devices made while offline, sent
// in one batch ("POST /api/sales/compensate", "POST /api/sales/offline-batch").
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

void saleCompensate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void saleOfflineBatch(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// ---- the offline sale record

// One offline sale as read from a device's record.
struct OffSale {
  json::Value raw;        // the record itself
  std::string offlineID;  // at most 64 characters
  std::chrono::sys_time<std::chrono::milliseconds> soldAt;
  std::string sellerID;  // may be empty
  std::string device;
  json::Array items;
  json::Array payments;
  std::optional<json::Value> fiscal;  // the device's own fiscal receipt
};

// The record read; none when it is malformed. now: the time of reading.
std::optional<OffSale> parseOfflineSale(const json::Value& v, std::chrono::system_clock::time_point now);

// A refusal of one offline sale for a reason of its own; the import goes on
// with the next sale.
struct OfflineErr : std::runtime_error {
  explicit OfflineErr(const std::string& m) : std::runtime_error(m) {}
};

// "" + v as ECMAScript concatenates it ("undefined" for null).
std::string jsConcat(const json::Value& v);

// ---- the import

struct OfflineImport {
  json::Array results;
  bool pending = false;  // the branch has no open shift: nothing was booked
};
// Books the sales into the branch's open shift, each in its own
// transaction. source: "device" (the batch route) or "cloud" (the cloud's
// relay of device sales). ErrUnsupported when the fiscal operator cannot be
// learned; a database failure ends the import (sales booked before stay).
OfflineImport importOfflineSales(Products& p, const platform::Context& ctx, std::string_view branchId,
                                 const std::vector<OffSale>& sales, const User& u, std::string_view source);

// Whether the stored roles and overrides give the user of the branch the key.
bool userHas(Products& p, const platform::Context& ctx, std::string_view branchId, std::string_view userId,
             std::string_view key);

// The returns of a batch (at most 200), each run through the return
// creation as the signed-in user; one result per record that is an object.
json::Array importOfflineReturns(Products& p, net::Request& r, const json::Array& records, const User& u);

// Serialises the imports of one offline return: the lock of that id, held
// until the returned release is called (exactly once).
std::function<void()> offRetLock(const std::string& offlineId);

// ---- the return creation (the returns area)

// The device's time and seller of an offline return.
struct OfflineReturn {
  std::chrono::system_clock::time_point at;
  std::string userID;
};
// Makes a return from "POST /api/returns" with its JSON body, answering into
// w. The returns area installs its own; until then the request is answered
// by the service's fallback.
using ReturnCreate = std::function<void(Products& p, net::ResponseWriter& w, net::Request& r, const User& u,
                                        const std::optional<OfflineReturn>& offline)>;
void setReturnCreate(ReturnCreate f);
void returnCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u,
                  const std::optional<OfflineReturn>& offline);

}  // namespace catalog

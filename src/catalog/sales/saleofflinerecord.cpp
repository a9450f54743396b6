// The offline sale record of a device and its reader.
#include <cmath>

#include "catalog/core/ecma.h"
#include "catalog/sales/saleextra.h"

namespace catalog {

// Gives the text a JavaScript string concatenation of the value yields, except that null gives
// "undefined". Numbers go through jsNumToString, with "" when it has no text. Arrays and objects
// give "[object Object]".
std::string jsConcat(const json::Value& v) {
  if (v.isNull()) return "undefined";
  if (v.isBool()) return v.asBool() ? "true" : "false";
  if (v.isNumber() || v.isDecimal()) return jsNumToString(v.asDouble()).value_or("");
  if (v.isString()) return v.asString();
  return "[object Object]";
}

// Returns nullopt on any shape error, and its caller then sends the whole batch to the legacy
// path.
std::optional<OffSale> parseOfflineSale(const json::Value& v, std::chrono::system_clock::time_point nowIn) {
  if (!v.isAnyObject()) return std::nullopt;
  using ms = std::chrono::milliseconds;
  const auto now = std::chrono::time_point_cast<ms>(nowIn);
  OffSale s;
  s.raw = v;
  auto id = jsStringOr(v["offlineId"]);
  if (!id) return std::nullopt;
  // The id is cut to 64 characters.
  s.offlineID = jsSlice(*id, 64);
  auto device = jsStringOr(v["deviceName"]);
  if (!device) return std::nullopt;
  s.device = *device;
  const json::Value seller = v["sellerId"];
  if (truthy(seller) && !seller.isString()) return std::nullopt;
  s.sellerID = truthy(seller) ? seller.asString() : "";
  const json::Value sold = v["soldAt"];
  s.soldAt = now;
  if (truthy(sold)) {
    if (sold.isNumber() || sold.isDecimal()) {
      // A numeric soldAt is in epoch milliseconds, truncated. Magnitudes above 8.64e15 are
      // refused, which is the range a JavaScript Date accepts.
      const double m = std::trunc(sold.asDouble());
      if (!std::isfinite(m) || std::fabs(m) > 8.64e15) return std::nullopt;
      s.soldAt = std::chrono::sys_time<ms>(ms(static_cast<std::int64_t>(m)));
    } else if (sold.isString()) {
      auto t = jsTime(sold);
      if (!t) return std::nullopt;
      s.soldAt = *t;
    } else {
      return std::nullopt;
    }
    // A time that is not in the past becomes now. Example: a soldAt one hour ahead is stored as
    // the batch instant.
    if (!(s.soldAt < now)) s.soldAt = now;
  }
  // An items value that is absent or not an array leaves items empty, and the import then rejects
  // the sale as an empty receipt.
  if (const json::Value items = v["items"]; items.isArray()) {
    for (const auto& e : items.asArray()) {
      if (!e.isAnyObject()) return std::nullopt;
      const json::Value* pid = e.get("productId");
      if (pid && !pid->isNull() && !pid->isString()) return std::nullopt;
    }
    s.items = items.asArray();
  }
  if (const json::Value pays = v["payments"]; pays.isArray()) {
    for (const auto& e : pays.asArray()) {
      if (!e.isAnyObject()) return std::nullopt;
      const json::Value code = e["methodCode"];
      if (truthy(code) && !code.isString()) return std::nullopt;
    }
    s.payments = pays.asArray();
  }
  // The device's fiscal data is kept only as an object with a truthy checkNumber.
  if (const json::Value f = v["fiscal"]; f.isAnyObject() && truthy(f["checkNumber"])) s.fiscal = f;
  return s;
}

}  // namespace catalog

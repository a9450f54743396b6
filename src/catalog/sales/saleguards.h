#pragma once
// The guards and answers the receipt handlers share, the route wrappers of
// the sale routes (the change event and the bank-terminal lock), and the
// seam of the pending bank-terminal operations that lock a receipt.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

// The open receipt of a branch: the plain sales row map when it is "open";
// else status 404 "Чек не найден" or 400 "Чек уже закрыт". Database
// failures propagate.
struct OpenSale {
  std::optional<json::Value> row;
  int status = 0;
  std::string message;
};
OpenSale openSale(Products& p, const platform::Context& ctx, std::string_view id, std::string_view branchId);

// "" while nothing is paid on the receipt, else the refusal of a change that
// could lower it.
std::string paidLock(Products& p, const platform::Context& ctx, std::string_view id);

// recalcIn, the view and 200 {"success": true, "message", "data": view}; a
// failure goes to fail.
void replySale(Products& p, net::ResponseWriter& w, const platform::Context& ctx, std::string_view id,
               std::string_view message);

// The refusal of a change of the lines of a receipt whose stock is already
// taken off (a layaway or a debt on the till); "" otherwise.
std::string compositionLocked(const json::Value& saleRow);

// "" for a whole quantity within 32 bits, else the refusal text.
std::string qtyMsg(double qty);

// The pending bank-terminal operation of a receipt (amount, terminalId,
// ageMs) or none. The payment-terminal area installs the real store; until
// then none is pending.
using PendingForSale = std::function<std::optional<json::Value>(std::string_view branchId, std::string_view saleId)>;
void setPendingForSale(PendingForSale f);
std::optional<json::Value> ForSale(std::string_view branchId, std::string_view saleId);

// After an answer below 300: "sale:changed" {id, kind, mobile} to the user's
// branch (kind from the request: "add", "remove", "cancel" or "update").
handler saleTouched(Products& p, handler h);
// 409 while a bank-terminal operation is pending for the path's receipt.
handler termLocked(handler h);

}  // namespace catalog

#pragma once
// Returns of completed sales: creation ("POST /api/returns") with the
// refund spread over the sale's payments and the card and QR parts given
// back on the bank terminals, and the cancel ("DELETE /api/returns/{id}").
// The predicate and registrar are declared in core/owns.h and
// core/registrars.h.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/dbtx.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

void returnCancel(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// True only when the sale's first marketplace order (by id) of the branch
// has a payload object whose "stockUntouched" is the boolean true; any
// failure gives false.
bool stockUntouched(Products& p, const platform::Context& ctx, std::string_view saleId, std::string_view branchId);

// ---- refund allocation

// The sale's payment rows (row maps, id order) with "amount" lowered by the
// refunds of the sale's earlier returns; payments with 0.009 or less left
// are dropped. Database failures propagate.
json::Array remainingPayments(Products& p, const platform::Context& ctx, std::string_view saleId,
                              const json::Array& payments);

// One refund row of a return: the sale payment it goes back to (null for a
// cash remainder), its type and the amount.
struct RefundRow {
  json::Value salePaymentID;
  std::string paymentType;
  double amount = 0;
};
// Spreads the total over the remaining payments: non-cash first unless the
// order is the text "cash_first"; a remainder above 0.01 goes to cash.
std::vector<RefundRow> allocateRefund(const json::Array& remaining, const json::Value& order, double total);

// The refunds that go back through a bank terminal. made is false when the
// branch's terminal list is set but is not a list.
struct RefundPlan {
  json::Array entries;
  bool made = true;
};
RefundPlan planTerminalRefunds(Products& p, const platform::Context& ctx, std::string_view branchId,
                               std::string_view saleId, const json::Array& remaining,
                               const std::vector<RefundRow>& rows);

// The stored return with its items and payments, decimals as decimal texts
// except totalReturn; none when there is no such return.
std::optional<json::Value> returnOut(Products& p, const platform::Context& ctx, const dbtx& q,
                                     std::string_view returnId);

}  // namespace catalog

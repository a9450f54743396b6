#pragma once
// The arrival write feature: posting a goods arrival (POST
// /api/stock/arrivals), cancelling one (DELETE /api/stock/arrivals/{id}) and
// paying supplier debts (POST /api/stock/debts/pay). The predicate
// OwnsArrivalWrite is declared in core/owns.h, the registrar in
// core/registrars.h.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

void arrivalCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void arrivalCancel(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void supplierDebtPay(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// Whether the native handler can serve this posting body at all.
bool arrivalTypesOK(const json::Value& body);

// The line's card object when the line carries a full new card (an object
// "product" whose name is not blank), else null.
const json::Value* isFullNew(const json::Value& line);

// The number after head when the rest of the text is one or more ASCII
// digits (held at the largest 64-bit value); none otherwise. Arrival ("ПН-")
// and supplier return ("ВП-") numbers.
std::optional<std::uint64_t> numberAfter(std::string_view text, std::string_view head);

// The clock of the cancel's age check (tests set it; empty: the system's).
void setArrivalClock(std::function<JsTime()> now);
JsTime arrivalNow();

}  // namespace catalog

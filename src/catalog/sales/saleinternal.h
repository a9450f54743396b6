#pragma once
// Pieces shared by the sale handlers' own files (not for other areas).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/core/dbtx.h"

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

// Whether the receipt is priced by partner rules: wholesale mode and a
// client that is a partner store. Such receipts go to the back end until
// the wholesale rules are served here.
bool partnerReceipt(Products& p, const platform::Context& ctx, const json::Value& saleRow, std::string_view mode);

// The number of the receipt on which the marking code stands sold and not
// returned (on an active line of a live receipt of the branch); none when
// the code is free.
std::optional<std::string> markSoldOn(const platform::Context& ctx, const dbtx& q, std::string_view code,
                                      std::string_view branchId);

// The kit road of adding a line: the kit product of the user's branch and
// the number of kits; answers the request.
void kitRoad(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, const json::Value& sale,
             const json::Value& kit, std::int64_t addQty);

}  // namespace catalog

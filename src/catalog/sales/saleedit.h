#pragma once
// Edits of an open receipt beyond adding and removing lines: changing a
// line, the receipt discount, the price mode and repricing, the client and
// the seller, the surcharge and moving lines to a new receipt. The shared
// operations here are also used by other areas (the layaway hand-back lists
// priceChanges; the loyalty sign-up attaches a client with attachToSale).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

void saleUpdateItem(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void saleDiscount(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void salePriceMode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void saleReprice(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void saleSetClient(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void saleEditSeller(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void saleSurcharge(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void saleTransferItems(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// Writes the receipt percent and pushes it down to the active lines (a
// line's own discount never drops; "pos.keep_item_discount" keeps a larger
// hand-given one; "pos.no_percent_on_lowered_price" leaves lines priced down
// by hand out), in one transaction. Totals are not recomputed here.
void applyCheckDiscount(Products& p, const platform::Context& ctx, std::string_view saleId, double percent);

// The percent of the last loyalty tier of the branch that the spend reaches
// (0 for none).
double loyaltyDiscount(Products& p, const platform::Context& ctx, std::string_view branchId,
                       const json::Value& spend);

// Stores the mode and reprices the active lines not priced by hand (kit
// groups spread anew), in one transaction. A partner store's receipt in
// wholesale mode is priced by the wholesale rules, which are not served
// here: ErrUnsupported, before anything is written.
void applyPriceMode(Products& p, const platform::Context& ctx, std::string_view saleId, std::string_view mode);

// The active non-kit lines of the receipt whose price differs, in whole
// tenge, from what the catalogue gives now ({itemId, productId, name, qty,
// discount, oldPrice, newPrice, retailPrice, diff, partner}). The receipt
// row needs id, priceMode, clientId and branchId. ErrUnsupported for a
// partner store's wholesale receipt.
json::Array priceChanges(Products& p, const platform::Context& ctx, const json::Value& saleRow,
                         std::string_view branchId);

// Attaches the client (none: detaches) to the open receipt row with its
// discount and price mode; true when the receipt moved to wholesale prices.
// Each write runs by itself; totals are not recomputed here.
bool attachToSale(Products& p, const platform::Context& ctx, std::string_view branchId, const json::Value& saleRow,
                  const std::optional<json::Value>& client);

}  // namespace catalog

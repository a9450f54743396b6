#pragma once
// Supply reads: the list, the pending counter, one supply with its lines
// and its history.
#include <optional>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

// The supply of the path's "id" in the user's branch with its supplier's
// name.
std::optional<json::Value> supplyRow(Products& p, const net::Request& r, const User& u);
// The lines of a supply by id with the product each names (curId,
// curPriceOut, curPriceIn, curQty).
json::Array supplyLinesJoined(Products& p, const platform::Context& ctx, const std::string& supplyId);
// For a pending supply, the product each unlinked line would match is shown
// on the line (nothing is written).
void matchPendingItems(Products& p, const platform::Context& ctx, const json::Value& supply, json::Array& lines);

void supplyList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void supplyPendingCount(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void supplyGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void supplyHistory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

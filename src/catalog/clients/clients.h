#pragma once
// The client register: customer and partner cards of a branch (table
// `clients`), the request gate and route table of "/api/clients", the
// small functions every client route shares, the search with its sales
// statistics and one client's purchase history.
#include <optional>
#include <string>
#include <vector>

#include "catalog/core/dbtx.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

// The card with that id in that branch (SELECT *), none when there is none.
std::optional<json::Value> clientRow(const platform::Context& ctx, const dbtx& q, const std::string& id,
                                     const std::string& branch);

// The answer form of a card: the row map with totalSpent and
// discountPercent always numbers.
json::Value serializeClient(const json::Value& row);

// A client type from a body: a text only, trimmed, "" → "retail", at most
// 40 code points; nullopt otherwise.
std::optional<std::string> clientTypeArg(const json::Value& v);

// A phone from a body before normalising: null → ""; ECMAScript String of a
// scalar; nullopt for an object or a list.
std::optional<std::string> clientPhoneArg(const json::Value& v);

// "clients:changed" with {} to the branch's room, in the background.
void clientsChanged(Products& p, const std::string& branch);

// The loyalty tiers of a branch in ascending amount_from.
struct Tier {
  double from = 0;
  double discount = 0;
};
std::vector<Tier> loyaltyTiers(Products& p, const platform::Context& ctx, const dbtx& q, const std::string& branch);

// Unicode code points of a UTF-8 text.
size_t codePoints(const std::string& s);

void clientSearch(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void clientHistory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

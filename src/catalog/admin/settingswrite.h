#pragma once
// The settings writes that are more than a change of keys: the branch's
// device list, the radio station list, the loyalty tiers (with the raise of
// the clients' discounts they imply) and the fixed expenses.
#include <optional>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

// A decimal of a request as the tables take it: a finite JSON number as its
// shortest plain text, or a text of an optional minus and digits with an
// optional point; anything else is nullopt.
std::optional<std::string> prismaDecimal(const json::Value& v);

// A list setting of the branch: the stored array, or nullopt (no row, null,
// or another JSON value). listSetting falls back to the default list when
// nothing, or an empty array, is stored.
std::optional<json::Array> settingList(Products& p, const platform::Context& ctx, const std::string& branch,
                                       const std::string& key);
json::Array listSetting(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& key);

void deviceRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void deviceKind(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void listItemAdd(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void listItemRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void loyaltyTiersUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void expensesConfigUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

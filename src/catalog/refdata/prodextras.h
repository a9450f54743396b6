#pragma once
// The side reads of the product card: dictionaries and national-catalogue
// defaults, suppliers, the card layout, the shop readiness figures, and of
// one product its price history, change journal and stock batches.
#include <map>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "platform/context.h"

namespace catalog {

// The stored texts of several keys of one branch, undecoded; a key without
// a row is absent.
std::map<std::string, std::string> settingsRaw(Products& p, const platform::Context& ctx, const std::string& branch,
                                               const std::vector<std::string>& keys);

void dictionaries(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void suppliers(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void cardLayout(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void shopReadiness(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void priceHistory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void productChanges(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void productBatches(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

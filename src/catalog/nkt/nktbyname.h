#pragma once
// National-catalogue cards, and the store's own earlier requests, by a
// product name: the ranked public search, the merged by-name list (own
// products, public cards, the cloud's cards; one row per NTIN) and the
// similar pending requests.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/core/products.h"
#include "catalog/nkt/nktsearch.h"
#include "sqlitedb/db.h"

namespace catalog {

// "name" and "productId" of the query (productId: none when empty); none
// when the query is refused.
struct NameQuery {
  std::string name;
  std::optional<std::string> excluded;
};
std::optional<NameQuery> nameQuery(const net::Request& r);

// "<column> LIKE ?" per word joined by " AND ", with "%word%" arguments.
std::pair<std::string, sqlitedb::Args> likeAll(const std::string& column, const std::vector<std::string>& words);

// The answer row of a search hit.
json::Map catalogRow(const NktItem& it);

void nktCatalogSearch(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void nktByName(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void nktSimilarRequests(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

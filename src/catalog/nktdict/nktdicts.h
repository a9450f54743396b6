#pragma once
// The local national dictionaries: the route family of the "nkt-dicts"
// module (search and resolve of one dictionary type here, the OKTRU and
// TNVED trees and finds in nkttrees.h, the two selected lists in
// nktselect.h), the query front they share, the presence test of a
// dictionary in `nkt_dict_items` and the cached data files of the
// installation ("server/src/data/nkt/<type>.json" under the install folder).
#include <optional>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "catalog/product/productfilter.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// The query string by the old server's rules, first value of each key; a
// refused query is handed to the fallback here and nullopt returned (the
// caller ends without writing).
std::optional<QueryValues> nktQuery(Products& p, net::ResponseWriter& w, net::Request& r);

// Whether `nkt_dict_items` holds any item of the dictionary. A database
// failure reads as false while the request's context is live and is thrown
// once the context has ended.
bool hasDict(Products& p, const platform::Context& ctx, const std::string& dict);

// One item of a data file: its code, its lower-cased search text and its
// answer form.
struct dictItem {
  std::string code;
  std::string search;
  json::Map pub;
};

// The items of the route type's data file, read once per process and type
// (a missing or unreadable file is an empty list, kept too). A file that
// is not an array of objects with scalar values throws ErrUnsupported and
// is not kept.
std::shared_ptr<const std::vector<dictItem>> dictFile(Products& p, const std::string& type);

// The dictionary name in `nkt_dict_items` of a route type; "" for a type
// that is not served.
std::string dictOfType(const std::string& type);

void nktLocalDict(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void nktLocalResolve(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

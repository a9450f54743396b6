#pragma once
// Product types ("виды товара") of a branch: the list, create, update and
// remove (hidden instead while products use the type), with the industry
// profile and expiring-code reads on the same route table.
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// The branch's type rows (row maps), by sort order then name; all = false
// keeps the active ones. Database failures propagate.
json::Array typesOf(Products& p, const platform::Context& ctx, const std::string& branch, bool all);

// The API form of a type row: key, name, group, code, oktruName, branch,
// keywords, sortOrder, isActive.
json::Map typePub(const json::Value& row);

// Tells the legacy side that the branch's types changed ("product-types-
// invalidate", 3 s, detached from the request); a failure is only logged.
void invalidateTypes(Products& p, const std::string& branch);

void productTypesList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void productTypeCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void productTypeUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void productTypeRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

#pragma once
// The store's own categories (collections, at most two levels) and the
// custom card fields: one service with a route table of its own, the
// gateway's module "catalog".
#include <memory>
#include <optional>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

// Gives the service its own route table (Handler::mux) with the category
// and attribute routes and returns the handler that serves it; every
// request goes to that table (404/405 of the table for the rest).
net::Handler NewHandler(std::shared_ptr<Products> p);

// The visible categories of a branch (its own and the shared ones) by name,
// each {id, branchId, parentId, name, createdAt} in that order.
json::Array categoryList(Products& p, const platform::Context& ctx, const std::string& branch);
// One visible category, or nullopt.
std::optional<json::Value> categoryFind(Products& p, const platform::Context& ctx, const std::string& branch,
                                        const std::string& id);

// A body read as the category and attribute routes read theirs: at most
// 65 536 bytes, decoded as one JSON value (numbers as doubles, objects as
// maps); anything that is not a JSON object within the limit gives an
// empty object.
json::Value smallBody(net::Request& r);

void categoriesTree(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void categoriesFlat(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void categoryCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void categoryUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void categoryRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

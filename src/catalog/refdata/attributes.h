#pragma once
// Custom product card fields of a branch (table product_attributes) and the
// built-in ones ("catalog", "season", "audience") made the first time a
// branch's fields are read in a process.
#include <optional>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// Registers the four attribute routes on the service's own table
// (Handler::mux, made by NewHandler).
void routeAttributes(Products& p);

// Makes sure the user's branch has its built-in fields; never fails its
// caller (a failure is logged and tried again at the next call). The
// product card's create and update plans call it before they read the
// definitions.
void ensureSystem(Products& p, net::Request& r, const User& u);

// Creates the missing built-in fields of the branch in the store. Throws on
// a database failure, or ErrUnsupported from the industry profile.
void ensureSystemNative(Products& p, const platform::Context& ctx, const std::string& branch);

// The branch's own definition with that id (an ordered Attribute object),
// or nullopt.
std::optional<json::Value> findAttr(Products& p, const platform::Context& ctx, const std::string& branch,
                                    const std::string& id);

// The cleaned list of choices as a JSON array text: each element's
// jsString trimmed, empty ones dropped, duplicates kept.
std::string optionsJSON(const json::Array& options);

// Forgets which branches were checked (tests start each store afresh).
void resetSystemChecked();

void attrList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void attrCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void attrUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void attrRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

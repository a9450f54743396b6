#pragma once
// The change journal of a product (product_changes): readable rows of who
// changed which field from which value to which.
#include <optional>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

// Records one event of the product by the user: the field and its old and
// new value (an empty text is written as NULL). Written after the change it
// records, as its own statement; a failure is only logged.
void logEvent(Products& p, const platform::Context& ctx, const User& u, const std::string& productID,
              const std::string& field, const std::string& oldValue, const std::string& newValue);

// Compares a product's row maps before and after a change (attributes as the
// raw JSON column) and records one row per changed field in one statement:
// the tracked fields in fixed order (category and supplier by name, the
// catalogue key by its tree path), then "attr:<code>" rows sorted by code,
// then "photo". A failure is only logged.
void logDiff(Products& p, const platform::Context& ctx, const User& u, const std::string& productID,
             const json::Value& before, const json::Value& after);

// The journal text of a value: nothing for null, an empty text and a
// missing value; "да"/"нет" for truth values; numbers as ECMAScript prints
// them; a list's items joined by ", "; texts cut to 500 UTF-16 units;
// "[object Object]" for anything else.
std::optional<std::string> changeStr(const json::Value& v);

// In a request body, every object or list member of "attributes" becomes
// its ECMAScript String() text ("[object Object]", list items joined by ",").
void attrsAsJSString(json::Value& body);

}  // namespace catalog

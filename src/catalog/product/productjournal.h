#pragma once
// The change journal of a product (product_changes): readable rows of who
// changed which field from which value to which.
#include <string>

#include "catalog/core/products.h"
#include "platform/context.h"

namespace catalog {

// Records one event of the product by the user: the field and its old and
// new value (an empty text is written as NULL). Written after the change it
// records, as its own statement; a failure is only logged.
void logEvent(Products& p, const platform::Context& ctx, const User& u, const std::string& productID,
              const std::string& field, const std::string& oldValue, const std::string& newValue);

}  // namespace catalog

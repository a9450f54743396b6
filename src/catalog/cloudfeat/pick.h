#pragma once
// The whitelist applied to every request body forwarded to the cloud.
#include <string>
#include <vector>

#include "json/json.h"

namespace catalog {

// A new object with, for each listed key present in the body object, the
// body's value unchanged (a null stays null); nothing else. A body that is
// not an object gives an empty object.
json::Map pickKeys(const json::Value& body, const std::vector<std::string>& keys);

}  // namespace catalog

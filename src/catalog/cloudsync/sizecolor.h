#pragma once
// The normalised size and colour the cloud groups products by: a raw size
// to {group, value} ("letters", "shoes", "kids_cm") and a raw colour to one
// of 18 canonical colours {key, label, hex}. Null when nothing matches.
#include "json/json.h"

namespace catalog {

json::Value normalizeSize(const json::Value& raw);
json::Value normalizeColor(const json::Value& raw);

}  // namespace catalog

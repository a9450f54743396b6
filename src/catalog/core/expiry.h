#pragma once
// The expiry date of a goods batch as the clients send it.
#include <optional>

#include "catalog/core/ecma.h"
#include "json/json.h"

namespace catalog {

struct Expiry {
  std::optional<JsTime> date;  // UTC midnight of the day
  bool ok = false;
};

// null and the empty text: no date, ok. A text, a number (its ECMAScript
// text) or a truth value whose text begins YYYY-MM-DD: UTC midnight of that
// day, days and months beyond their range rolling over, a year below 100
// counted from 1900. Anything else is not ok.
Expiry parseExpiry(const json::Value& v);

}  // namespace catalog

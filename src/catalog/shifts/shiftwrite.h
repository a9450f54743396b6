#pragma once
// Opening and closing the branch's shift: the float, the cash count, the
// operator's shift and Z report, the crew and the timesheet marks.
#include "catalog/core/ecma.h"
#include "json/json.h"

namespace catalog {

// The number of a body value for the opening float: an object or a list
// gives (0, ok); otherwise unary plus, where NaN and values without a
// number give (0, ok) and an infinite result (0, not ok).
JsNumOk jsNumOr0(const json::Value& v);

}  // namespace catalog

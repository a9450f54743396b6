#pragma once
// Opening and closing the branch's shift: the float, the cash count, the
// operator's shift and Z report, the crew and the timesheet marks.
#include <string>
#include <string_view>

#include "catalog/core/ecma.h"
#include "json/json.h"

namespace catalog {

// The number of a body value for the opening float: an object or a list
// gives (0, ok); otherwise unary plus, where NaN and values without a
// number give (0, ok) and an infinite result (0, not ok).
JsNumOk jsNumOr0(const json::Value& v);

// One close of a shift at a time in the process (the shift close and the
// daily close): a second close of the same shift waits for the first and
// then finds the shift closed, so the operator's Z report is asked once.
struct ShiftClosing {
  explicit ShiftClosing(std::string shift);
  ~ShiftClosing();
  ShiftClosing(const ShiftClosing&) = delete;
  ShiftClosing& operator=(const ShiftClosing&) = delete;
  std::string id;
};

// The member of a decoded object whose name matches key in ASCII letters of
// either case (the first such member); none when there is none.
const json::Value* memberNoCase(const json::Value& obj, std::string_view key);

}  // namespace catalog

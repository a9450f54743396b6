#pragma once
// Reading a bank terminal's answer: the payment method it shows. Shared by
// the terminal payments and the offline sales that a device took on a
// terminal.
#include <string>
#include <string_view>

#include "json/json.h"

namespace catalog {

// The ECMAScript String of a value, "" for a falsy one.
std::string jsToStr(const json::Value& v);

// The payment method code that the answer shows: Halyk by its channel,
// other terminals by product, loan term and method text; else fallback.
std::string methodFromResponse(const json::Value& answer, std::string_view terminalType, std::string_view fallback);

}  // namespace catalog

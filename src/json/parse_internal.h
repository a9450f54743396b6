// Reader functions used by the writers (not a public header).
#pragma once

#include <string>
#include <string_view>

namespace json::detail {

// Whether the text is one JSON value; on failure *err (when given) gets the
// reader's message.
bool validate(std::string_view text, std::string* err);

}  // namespace json::detail

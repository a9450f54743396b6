#pragma once
// The small value rules every national-catalogue feature shares: texts of
// decoded JSON values as the old server's ECMAScript code made them, the
// branch's stored lists of selected codes, and the one serialisation of
// changes to those lists.
//
// A value that cannot be turned into text the ECMAScript way is "not ok"
// (an empty optional); need() turns that into ErrUnsupported, which the
// handlers answer by handing the request to the old server unchanged.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// The settings keys of the two lists.
inline constexpr std::string_view kSelectedOktru = "nkt.selected_categories";
inline constexpr std::string_view kSelectedTnved = "nkt.selected_tnved";

// String(v) of a scalar; not ok for objects and lists (jsStr).
inline std::optional<std::string> jsToString(const json::Value& v) { return jsStr(v); }

// String(x[k]): jsToString of the member when x is an object holding k,
// otherwise "undefined".
std::optional<std::string> jsProp(const json::Value& x, std::string_view k);

// String(x[k] || ""): jsToString of a truthy member of an object x,
// otherwise "".
std::optional<std::string> jsPropOr(const json::Value& x, std::string_view k);

// String(v || ""): "" for a falsy v, else jsToString.
inline std::optional<std::string> jsOrString(const json::Value& v) { return jsStrOrFalsy(v); }

// The text, or ErrUnsupported when there is none.
std::string need(std::optional<std::string> s);

// The branch's setting decoded as a JSON array (numbers as doubles, objects
// as maps); an empty list for a missing, null, undecodable or non-array
// value. Only database failures propagate.
json::Array settingArray(Products& p, const platform::Context& ctx, std::string_view branch, std::string_view key);

// The text with every byte outside "0" to "9" removed.
std::string asciiDigits(std::string_view s);

// The code's parts between "-" ("1-2" → 2 parts, "" → 1).
size_t segmentCount(std::string_view code);

// Holds the branch's lists for one read-and-write: every change of a
// branch's selected lists (add, save, group settings, the jobs' quiet add)
// runs under this lock, so overlapping changes never lose each other.
std::unique_lock<std::mutex> lockSelected(const std::string& branch);

}  // namespace catalog

#pragma once
// Small texts shared by the day journal, the daily close and staff pay:
// staff names as lists show them, ECMAScript object-key texts of values,
// and calendar day texts "YYYY-MM-DD".
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace re2 {
class RE2;
}

namespace catalog {

// ------------------------------------------------------------ names and keys

// A staff name without its parenthesised parts ("Анна (кассир)" → "Анна"):
// each "(…)" with the white space before it removed, the ends trimmed; a
// value that is not a text gives "".
std::string shortName(const json::Value& v);

// a when it is not empty, else b.
std::string orStr(std::string_view a, std::string_view b);

// The text of an ECMAScript object key made from the value: a text as it
// is, a boolean as "true"/"false", a floating-point number in its plain
// shortest digits (either zero gives "0") when it is 0 or 1e-6 <= |x| <
// 1e21. Any other value (null, missing, objects, lists, row integers, other
// numbers) is not ok: an empty optional.
std::optional<std::string> jsKey(const json::Value& v);

// ------------------------------------------------------------ day texts

// The loose day pattern "^\d{4}-\d{2}-\d{2}$" (no range checks; the whole
// text, a trailing line break does not match). It is the reports' day
// pattern of catalog/core/tables.h.
const re2::RE2& ymdLoose();

struct YmdParts {
  int year = 0;
  int month = 0;
  int day = 0;
};

// Characters 1–4, 6–7 and 9–10 of a day text as decimal integers; a part
// that is not one (or is missing from a shorter text) reads as 0. The rest
// of the text is not looked at.
YmdParts ymdParts(std::string_view s);

// Midnight UTC of the day text, with calendar rollover (2024-02-30 is
// 1 March, 2024-13-01 is 1 January 2025, 2024-03-00 is 29 February).
std::chrono::sys_time<std::chrono::milliseconds> utcDay(std::string_view s);

// Local midnight of the day text (the process's time zone), with the same
// rollover.
std::chrono::sys_time<std::chrono::milliseconds> localDayStart(std::string_view s);

}  // namespace catalog

#pragma once
// What every spreadsheet download shares: the answer writer that sends a
// built workbook as an attachment, the local date and time texts of the
// sheets and file names, the whole-tenge number text and the numeric cell
// conversion.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/core/xlsxwrite.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

using SysTime = std::chrono::system_clock::time_point;

// Serialises the book; on success answers 200 with Content-Type (the xlsx
// media type), Content-Disposition `attachment; filename="<name>"` (the name
// is ours, never the caller's text) and Content-Length, then the bytes in one
// write. A serialisation failure throws before anything is written, so the
// caller answers it through fail; a write failure after the head is ignored.
void sendXlsx(net::ResponseWriter& w, const xlBook& book, const std::string& fileName);

// A time in the process's local zone (read at each call):
// "05.03.2026, 14:07:09".
std::string ruDateTime(SysTime t);
// The same without seconds: "05.03.2026, 14:07".
std::string ruDT(SysTime t);
// ruDT of a value: a text in RFC 3339 form (fractional seconds and any
// offset accepted) in local time; any other value (null, a number, a text
// that does not parse such as a bare date) gives "".
std::string ruDT(const json::Value& v);
std::string ruDT(const std::optional<SysTime>& t);  // "" for none
// The local calendar date "YYYY-MM-DD" (file names of period exports).
std::string dayLocal(SysTime t);

// An RFC 3339 text ("2026-03-05T14:07:09.123+05:00", "…Z"; seconds required,
// fraction optional) as a moment, with calendar checks; none for anything else.
std::optional<SysTime> parseRFC3339(std::string_view s);

// The whole-tenge money text without " ₸": 20000 → "20 000" with U+00A0.
std::string ruInt(long long n);

// The numeric value of a cell: an integer or a float as a number, null as an
// empty cell, anything else read loosely (num: a decimal text, else 0).
xlValue float64Of(const json::Value& v);

}  // namespace catalog

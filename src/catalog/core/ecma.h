// ECMAScript value conversions of the catalog service.
//
// The native handlers must answer as the old cash server, written in
// ECMAScript, did: the same number texts, the same trimming and case
// mapping, the same truthiness and the same money rounding. These are the
// small pure functions that carry those rules, plus a few text formats of
// that server (money text, phone numbers, URL encoding, random codes).
//
// Values. The functions read decoded JSON values as the request-body
// decoder gives them: null, Bool, Double, String, Array and an object (a
// json::Map or a json::Object; both count as an object). Every other kind
// (Int, Uint, Decimal, number text, Raw: integers and decimals of row maps,
// embedded JSON columns) is a "foreign" value; each function says what it
// does with one. Absent members read as null (the const operator[] of
// json::Value gives null for a missing key) except where a function takes
// a "present" flag.
//
// An ECMAScript function result that cannot be reproduced is "not ok": an
// empty optional, or a false flag in the small result structs below; the
// caller then usually hands the request to the old server.
//
// All functions are pure and thread-safe; the case tables they use are
// constant.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/jsspace.h"

namespace catalog {

// ------------------------------------------------------------ white space

// ECMAScript white space (the JSON layer's one definition).
using json::isJSSpace;

// The text without ECMAScript white space at either end; inner white space
// stays. Bytes that are not valid UTF-8 are not white space.
std::string jsTrim(std::string_view s);

// ------------------------------------------------------------ number text

// The ECMAScript text of a number that needs no exponent: the shortest
// digits that read back to the same double, in plain notation, for 0 and
// for 1e-6 <= |x| < 1e21. Zero is written plainly, so -0 gives "-0". Not ok
// for NaN, the infinities and magnitudes that would need an exponent.
std::optional<std::string> jsNumText(double x);

// ECMAScript Number::toString where it needs no exponent: "NaN",
// "Infinity", "-Infinity", "0" for either zero, otherwise as jsNumText
// (not ok for |x| >= 1e21 and 0 < |x| < 1e-6).
std::optional<std::string> jsNumToString(double x);

// jsNumToString, else the shortest digits in exponent form with at least
// two exponent digits: 1e21 gives "1e+21", 0.0000001 "1e-07", 1.5e-7
// "1.5e-07". Never fails.
std::string jsNumStr(double x);

// The shortest digits that read back as the same double, always in plain
// notation (1e21 is a 1 and 21 zeros, 1e-7 is 0.0000001; -0 gives "-0",
// NaN "NaN", the infinities "+Inf" and "-Inf"): how numbers are passed to
// DECIMAL columns.
std::string decimalArg(double x);

// A DECIMAL column's text as ECMAScript prints the number: with a ".",
// trailing "0" and then trailing "." are removed; an empty result or "-0"
// becomes "0". Text without "." is left as it is ("100", "12.500" → "12.5").
std::string decimalJS(std::string_view text);

// ------------------------------------------------------------ text to number

// ECMAScript Number(text): white space trimmed; empty gives 0; a decimal
// literal ([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?) the nearest double
// (overflow ±Infinity, underflow 0); "Infinity", "+Infinity", "-Infinity";
// 0x/0o/0b (either case) followed by digits of that base, no sign; all else
// NaN.
double jsNumberString(std::string_view s);

// ECMAScript parseInt(text, 10): leading white space skipped, an optional
// sign, then the longest run of ASCII digits read as the nearest double
// (negated after "-", so "-0" gives -0). Not ok (NaN) without digits.
std::optional<double> jsParseInt10(std::string_view s);

// Number() of the JSON value in a raw JSON text: null 0, true 1, false 0,
// a number itself, a text by jsNumberString. A list, an object or a text
// that is not JSON throws ErrUnsupported (catalog/core/errors.h).
double jsNumberJSON(std::string_view raw);

// A number with a flag.
struct JsNumOk {
  double value = 0;
  bool ok = false;
};

// Unary plus: null 0, true 1, false 0, a number itself, a text by
// jsNumberString; ok only for a finite result (NaN and the infinities are
// returned with ok false). A list, an object or a foreign value gives
// {0, false}.
JsNumOk jsPlus(const json::Value& v);

// ECMAScript Number() of a JSON scalar: null 0, true 1, false 0, a number
// itself, a text by jsNumberString (NaN possible, still ok). A list, an
// object or a foreign value is not ok.
std::optional<double> jsNumber(const json::Value& v);

struct JsNum {
  double value = 0;
  bool finite = false;   // the value is neither NaN nor infinite
  bool handled = false;  // the value's kind could be converted at all
};

// A list or an object gives {NaN, false, false}; a foreign value
// {NaN, false, true}; anything else jsPlus with handled true (NaN and the
// infinities returned as they are, finite false).
JsNum jsNum(const json::Value& v);

// Number() of a loosely typed value: not present NaN; null 0; true 1,
// false 0; a number itself; a text by jsNumberString; an empty list 0; a
// list of one element that element's number, except that a truth value
// there gives NaN (ECMAScript reads [true] as the text "true"); any other
// list, an object or a foreign value NaN.
double jsNumOf(const json::Value& v, bool present = true);
// The same for a member looked up with get(): a null pointer is absent.
inline double jsNumOf(const json::Value* v) { return v ? jsNumOf(*v, true) : jsNumOf(json::Value(), false); }

// ------------------------------------------------------------ value to text

// Text for messages and SQL: null gives ""; true/false "true"/"false"; a
// number decimalArg (never an exponent); a text itself; anything else its
// JSON text by the answer writer (maps with sorted keys; "" when that
// fails). Not the gateway's namesake, which gives "undefined" for null.
std::string jsString(const json::Value& v);

// ECMAScript String() of a scalar: null "null", the truth values, a number
// by jsNumToString (its ok passed on), a text itself; a list, an object or
// a foreign value is not ok.
std::optional<std::string> jsStr(const json::Value& v);

// String(v || ""): a falsy value gives "" (ok); anything else jsStr.
std::optional<std::string> jsStrOrFalsy(const json::Value& v);

// String(v || "") for simple values: a falsy value ""; true "true"; an
// integral number of magnitude below 1e21 in plain decimal; a text itself;
// anything else (a fractional number, a list, an object) not ok.
std::optional<std::string> jsStringOr(const json::Value& v);

// String(v) where it can be matched: null ""; the truth values; a number
// by jsNumToString; an object "[object Object]"; a list its elements by
// jsStringAny joined with "," (not ok when an element is not); a text
// itself; a foreign value not ok.
std::optional<std::string> jsStringAny(const json::Value& v);

// String(v) for any value: an object "[object Object]"; a list its
// elements joined with ",", a null element giving "" and the others
// jsAnyString; a number jsNumStr; null "null"; the truth values and texts
// as jsStr; a foreign value "".
std::string jsAnyString(const json::Value& v);

// The value when it is a text, else "".
std::string str(const json::Value& v);

// A number: its decimalArg text; anything else null (SQL NULL).
json::Value decOrNil(const json::Value& v);

// ------------------------------------------------------------ other values

// ECMAScript ToBoolean: null, false, 0, -0, NaN and "" are falsy;
// everything else is truthy (every list and object, empty ones too, and
// every foreign value).
bool truthy(const json::Value& v);

// ECMAScript a || b || ...: the first truthy value as it is, else null. A
// null pointer counts as an absent (null) value.
json::Value jsOr(std::initializer_list<const json::Value*> values);

// An ECMAScript array index: the canonical decimal text of an integer
// below 4294967295 (no sign, no leading zero except "0").
std::optional<std::uint32_t> arrayIndex(std::string_view key);

// A Raw value (a JSON column of a row map) decoded into a plain value
// (objects as Maps, numbers as doubles); null when it does not decode. Any
// other value is returned unchanged.
json::Value jsonField(const json::Value& v);

// A point in time with millisecond precision (any year from 0 to 9999).
using JsTime = std::chrono::sys_time<std::chrono::milliseconds>;

// A text of exactly the form YYYY-MM-DDTHH:MM:SS.mmmZ read as UTC, with
// calendar checks (month 1–12, the day within its month, hour 0–23,
// minutes and seconds 0–59); any other text or kind is not ok.
std::optional<JsTime> jsTime(const json::Value& v);

// The day of a YYYY-MM-DD text (ASCII digits, a real calendar date) at the
// given time of day in the local time zone; parts beyond their range carry
// over as calendar arithmetic does (hour 24 is the next midnight). Not ok
// for any other text.
std::optional<JsTime> localDay(std::string_view ymd, int hour, int minute, int second,
                               int millisecond);

// ------------------------------------------------------------ case mapping

// ECMAScript toLowerCase: simple Unicode lower case per character, except
// U+0130 → "i" U+0307 and capital sigma → final sigma U+03C2 at the end of
// a word (the final-sigma condition), else U+03C3. An invalid UTF-8 byte
// is read as U+FFFD.
std::string jsLower(std::string_view s);

// ECMAScript toUpperCase without locale rules: the 54 unconditional
// multi-character mappings of the special-casing data (ß → SS, ﬁ → FI, …),
// U+1F80–U+1FAF by rule (capital plus U+0399), else the simple upper case.
// An invalid UTF-8 byte is read as U+FFFD.
std::string jsUpper(std::string_view s);

// Repairs a code typed by a scanner while the keyboard was switched to the
// Russian layout: every Russian letter becomes the character on the same
// key of the Latin layout (й → q, Й → Q, ж → ";", Ё → "`"); everything else
// passes through unchanged.
std::string fixScanLayout(std::string_view s);

// camelCase to snake_case: every ASCII capital becomes "_" and its lower
// case ("branchId" → "branch_id"); other characters are kept.
std::string snake(std::string_view s);

// ------------------------------------------------------------ rounding

// ECMAScript Math.round: floor, plus 1 when x − floor(x) >= 0.5; a zero
// result is +0; NaN and the infinities unchanged.
double jsRound(double x);

// Money rounding to 0.01: Math.round(x * 100) / 100 in double arithmetic
// (1.005 → 1, 2.675 → 2.68, -0.004 → 0).
double round2(double x);

// ------------------------------------------------------------ texts

// The length of the text in UTF-16 code units (ECMAScript .length);
// an invalid byte counts as one unit.
std::size_t jsLength(std::string_view s);

// The first n UTF-16 code units of the text (ECMAScript slice(0, n)). A
// text of at most n units comes back byte for byte; a cut through a
// surrogate pair leaves U+FFFD; invalid bytes count as one unit each and
// come out as U+FFFD when the text is cut.
std::string jsSlice(std::string_view s, std::size_t n);

// Money text in whole tenge: Math.round of the amount (NaN counts as 0),
// digits grouped by three with U+00A0, "-" for a negative amount, then
// " ₸" (-1500 → "-1\u00a0500 ₸").
std::string ruMoney(double amount);

// A phone number of Kazakhstan in 11 digits: only the ASCII digits are
// kept; 11 digits starting with 8 start with 7 instead; 10 digits get a 7
// in front; any other count is returned as it is.
std::string normalizePhone(std::string_view s);

// ECMAScript encodeURIComponent: A–Z a–z 0–9 - _ . ! ~ * ' ( ) pass; every
// other byte is "%" and two upper-case hex digits.
std::string jsEncodeURIComponent(std::string_view s);

// A URL percent-encoded as a WHATWG URL parser does before requesting it:
// in the path (before the first "?") bytes <= 0x20, >= 0x7F and " < > ` {
// }; in the query bytes <= 0x20, >= 0x7F and " < > '. "%" and "#" are kept,
// so encoding twice changes nothing more.
std::string whatwgURL(std::string_view url);

// A random five-digit text from 10000 to 99999 (cryptographic random).
std::string shortCode();

// A random version-4 UUID, lower-case hex in 8-4-4-4-12 form.
std::string uuid4();

}  // namespace catalog

#pragma once
// ECMAScript-flavoured helpers of the fiscal operator clients, shared with
// the other features that read loosely typed answers: the text of a chain
// of logical ors, join, parseFloat, and patterns written in ECMAScript
// syntax compiled for RE2.
//
// Loose values are json::Value as the answer reader gives them (numbers as
// doubles, objects as maps); truthiness and String() are those of
// catalog/core/ecma.h.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "json/json.h"

namespace re2 {
class RE2;
}

namespace catalog {

// String(v) of the first truthy value, in order; "" when none is truthy
// (a || b || … with a text result; callers put their fallback text last).
std::string jsStrOr(std::initializer_list<json::Value> values);

// String(v) when v is truthy, else def unchanged.
std::string orText(const json::Value& v, const std::string& def);

// Array.prototype.join: each element by String(v), null as "", joined by
// sep. A value that is not a list gives "".
std::string jsJoin(const json::Value& list, std::string_view sep);

// A pattern in ECMAScript syntax rewritten for RE2: \s and \S and the dot
// follow the ECMAScript sets (white space: TAB LF VT FF CR SPACE U+00A0
// U+1680 U+2000–U+200A U+2028 U+2029 U+202F U+205F U+3000 U+FEFF; the dot
// is anything but LF, CR, U+2028 and U+2029); every other character and
// escape is copied. Case folding is written inline ("(?i)"). A pattern
// that does not compile ends the process (every pattern is a constant).
std::string jsReSyntax(std::string_view pattern);
std::unique_ptr<const re2::RE2> jsRe(std::string_view pattern);
// An RE2 pattern compiled as it is (ASCII \d, \b); ends the process when it
// does not compile.
std::unique_ptr<const re2::RE2> mustCompile(std::string_view pattern);

// Capture group n of the first match of re in s; null when there is no
// match, or the group is empty or did not take part (0: the whole match).
json::Value jsMatch1(const re2::RE2& re, std::string_view s, int n);

// ECMAScript parseFloat: leading ECMAScript white space skipped, then the
// longest prefix [+-]?(Infinity|\d+\.?\d*([eE][+-]?\d+)?|\.\d+([eE][+-]?\d+)?)
// read; NaN without one; ±Infinity for the word and for overflow.
double jsParseFloat(std::string_view s);

// JSON.stringify-safe: NaN and the infinities become null, -0 becomes 0,
// through objects and lists, in place. Returns the same value.
json::Value& jsonSafe(json::Value& v);

// A member that is present: v is an object holding the key.
bool hasMember(const json::Value& v, std::string_view key);

}  // namespace catalog

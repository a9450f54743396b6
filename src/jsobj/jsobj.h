// Ordered JSON objects that keep the ECMAScript property order.
//
// An ECMAScript object lists its array index keys first, in ascending
// numeric order, then every other key in the order it was first set. Answers
// that must come out as the legacy server wrote them keep that order with
// Object: JSON read by Parse, changed in place with Set, written back with
// MarshalJSON.
//
// Object is json::Object, so an Object goes into a json::Value answer as it
// is (no copy). Set keeps the order invariant; the json::Object members that
// append or build from a list (append, the initializer list) do not, which
// is what request bodies built member by member want. Inside an answer
// written by json::marshal, a double is written as the answer writer writes
// it; that differs from MarshalJSON for negative zero only ("-0" there, "0"
// here).
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace jsobj {

using Object = json::Object;
using KV = json::KV;  // K: the key, V: the value

// A canonical ECMAScript array index: 1 to 10 ASCII digits, no leading "0"
// unless the key is "0", value below 4294967295.
inline bool isIndexKey(std::string_view key) noexcept { return json::isIndexKey(key); }

// The value of the member whose key equals key byte for byte; null when
// there is none.
inline const json::Value* Get(const Object& o, std::string_view key) noexcept { return o.get(key); }
inline json::Value* Get(Object& o, std::string_view key) noexcept { return o.get(key); }

// Sets the member: an existing key keeps its place and takes the value; a
// new index key goes after the leading index keys with smaller numbers; any
// other new key goes at the end. Returns o.
inline Object& Set(Object& o, std::string_view key, json::Value value) {
  return o.jsSet(key, std::move(value));
}

// "{", the members in list order as key ":" value separated by ",", "}".
// Strings as the answer writer escapes them ("<", ">", "&", U+2028, U+2029
// included), doubles in ECMAScript form, nested values by the same rules,
// maps with their keys sorted. Throws json::EncodeError (a non-finite
// double, for instance).
std::string MarshalJSON(const Object& o);

// One JSON value: objects as Object in ECMAScript order (a repeated key
// keeps its first place and takes its last value), numbers as doubles,
// lists, texts, booleans, null. Throws json::ParseError: "лишние данные
// после JSON" when anything but white space follows the value, "неожиданный
// разделитель JSON" for a closing "]" or "}" where a value should begin,
// otherwise the reader's message.
json::Value Parse(std::string_view text);

}  // namespace jsobj

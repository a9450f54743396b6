// JSON texts exactly as the old server's JSON.stringify wrote them.
//
// jsStringify re-serialises a request body compactly, token by token, with
// the members as they came (the request digest of idempotent requests);
// jsJSON is JSON.stringify(JSON.parse(text)) with the ECMAScript property
// order, through the small tree jsNode. Numbers are written in ECMAScript
// form where that needs no exponent; a number that would need one (1e21,
// 1e-7) makes the result not ok, as does a number beyond the double range.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace catalog {

// Appends text as a JSON.stringify string literal: \b \t \n \f \r \" \\,
// other characters below U+0020 as \u00xx (lower-case hex), everything else
// as it is ("<", ">", "&", U+2028, U+2029, non-ASCII; a genuine U+FFFD too).
// At a byte that is not valid UTF-8 it stops and gives false; what was
// appended so far stays in out.
inline bool writeJSString(std::string& out, std::string_view text) {
  return json::appendJSString(out, text);
}

// The compact re-serialisation of a JSON body: "{}" for a body that is
// empty or only white space; otherwise exactly one JSON value that is an
// object or a list, valid UTF-8 throughout, written without white space
// with the members in their input order, repeated members all kept. Not ok
// for anything else (a lone scalar, a second value, a syntax error, a
// number that needs an exponent or exceeds the double range).
std::optional<std::string> jsStringify(std::string_view raw);

// One node of a JSON value read with the ECMAScript object rules.
struct jsNode {
  char kind = 's';                    // 's' scalar, 'o' object, 'a' list
  std::vector<std::string> keys;      // object: member names in output order
  std::map<std::string, jsNode> vals; // object: member name → value
  std::vector<jsNode> items;          // list: the elements
  std::string text;                   // scalar: its final JSON text

  // Appends the node's JSON text.
  void write(std::string& out) const;
};

// The tree of a parsed value (as json::parse gives it; any number and
// object kind): scalars with their final text (numbers by jsNumText,
// strings by writeJSString), objects with a repeated member keeping its
// first place and its last value, array-index keys first in ascending
// numeric order and then the others in first-seen order. Not ok for a
// number that needs an exponent or is not finite.
std::optional<jsNode> jsParse(const json::Value& v);

// ECMAScript JSON.stringify(JSON.parse(raw)): exactly one JSON value (an
// empty text is not ok; a lone scalar is), invalid UTF-8 inside strings
// read as U+FFFD, written through jsParse.
std::optional<std::string> jsJSON(std::string_view raw);

// A copy of the value in which every decimal (json::Kind::Decimal, written
// as a quoted decimal text) is a plain number, through Maps and Arrays;
// every other value, records (json::Object) included, is copied unchanged
// with whatever it holds.
json::Value stripDecimals(const json::Value& v);

}  // namespace catalog

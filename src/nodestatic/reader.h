#pragma once
// A small reader for the built-in document: it checks JSON text and splits
// objects and lists into the raw texts of their members. It builds no value
// tree; the document is ours and fixed, and readers only need its members'
// texts, a few strings, booleans and integers.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nodestatic::reader {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Checks that `text` is exactly one JSON value (surrounding blanks allowed)
// and returns it without the blanks. Throws Error.
std::string_view Value(std::string_view text);

// The members of an object: decoded key and raw value text, in document
// order (a key that comes twice is listed twice). Throws Error when `raw`
// is not an object.
std::vector<std::pair<std::string, std::string_view>> Members(std::string_view raw);

// The raw texts of the elements of a list. Throws Error when `raw` is not a list.
std::vector<std::string_view> Elements(std::string_view raw);

// The decoded text of a JSON string. Throws Error when `raw` is not a string.
std::string String(std::string_view raw);

// A JSON boolean. Throws Error when `raw` is neither true nor false.
bool Bool(std::string_view raw);

// An integer literal (no fraction, no exponent) that fits 64 bits; nullopt otherwise.
std::optional<std::int64_t> Integer(std::string_view raw);

// A list of JSON strings. Throws Error when `raw` is anything else.
std::vector<std::string> Strings(std::string_view raw);

}  // namespace nodestatic::reader

#pragma once
// Label jobs for the label printer, in ZPL or (every other type) TSPL:
// pictures the till drew (POST /api/print/labels) and text labels the
// server lays out from a product (POST /api/print/barcodes and its test).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

// Label text in printable ASCII: Russian and Kazakh letters by the label
// transliteration (capitals stay capital), '"' → '\'', a character above
// U+FFFF "??", any other character outside U+0020–U+007E '?'.
std::string toAscii(std::string_view text);

// One server-laid-out label.
struct TextLabel {
  json::Value name, size, barcode;
  double price = 0;
  json::Value copies;
};

// The texts of a label's lines: name (transliterated, first 24 characters),
// "Razmer: " + size, barcode, price + " tg" (empty for 0), copies (1 when
// not truthy). nullopt when a value has no text.
struct LabelParts {
  std::string name, size, barcode, price, copies;
};
std::optional<LabelParts> parts(const TextLabel& l);

// The printer text of the labels, lines joined by "\n". media, when given,
// holds the label template's widthMm, heightMm and gapMm. Field texts lose
// what would end or change a printer command: in ZPL "^" and "~", in TSPL
// '"' (an apostrophe then) and control characters (a '?').
std::optional<std::string> buildTextLabels(const std::vector<TextLabel>& labels, const json::Value* media,
                                           std::string_view type, double width);

// Builds and, when enabled, sends the labels; the answer's data object.
// nullopt when the labels cannot be written.
std::optional<json::Map> printTextLabels(const std::vector<TextLabel>& labels, const json::Value* media, bool enabled,
                                         const std::string& type, const json::Value& iface, double width);

void printLabels(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void printBarcodes(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void printBarcodesTest(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

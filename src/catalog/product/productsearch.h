#pragma once
// Pieces of the search conditions shared by the product filter and the
// model rows of the product list.
#include <string>
#include <string_view>
#include <vector>

#include "catalog/product/productfilter.h"

namespace catalog {

// Non-empty and made of the ASCII digits 0 to 9 only (a scanned or typed code).
bool allDigits(std::string_view s);

// The text split at runs of ECMAScript white space, empty words dropped.
std::vector<std::string> jsWords(std::string_view s);

// The name part of a word search, columns prefixed with alias ("" or "p."):
// fewer than two words "name LIKE ?" with "%" text "%"; otherwise one
// "(name LIKE ? OR brand LIKE ?)" per word, joined with " AND ", with
// "%" word "%" twice each.
SqlPart nameWords(const std::string& text, const std::string& alias);

}  // namespace catalog

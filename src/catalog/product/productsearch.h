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

// The longest search text the product list takes: a longer one (or one of
// more words) is refused before any query, since every word adds conditions
// that the store must run over every product.
inline constexpr size_t kSearchMaxChars = 200;
inline constexpr size_t kSearchMaxWords = 20;
inline constexpr const char* kSearchTooLong = "Слишком длинный текст поиска: не больше 200 символов и 20 слов";
// Whether the text is over either limit (characters are code points).
bool searchTooLong(std::string_view text);

}  // namespace catalog

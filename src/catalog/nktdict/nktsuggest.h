#pragma once
// OKTRU category proposals for a product name and type, and the word
// matching that every national-catalogue name comparison rests on.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// The lower-cased words of a text: ASCII letters and digits and the Russian
// letters make words, everything else separates them; nullopt (not ok) when
// the text holds a character from U+1C80 to U+1C8F.
std::optional<std::vector<std::string>> wordParts(std::string_view text);

// The first four words of a product name with at least four characters,
// not all digits and not in the stop list; nullopt as wordParts.
std::optional<std::vector<std::string>> suggestWords(std::string_view name);

// The edit distance of two character lists.
size_t levenshtein(const std::u32string& a, const std::u32string& b);

// Whether two words count as the same word (equal, or both at least six
// characters long and one or two edits apart).
bool closeWords(std::string_view a, std::string_view b);

// Whether a word of the category name (any value; falsy is "") is close to
// one of the words. Throws ErrUnsupported for a value that is no text or a
// name that wordParts refuses.
bool nameMatches(const json::Value& name, const std::vector<std::string>& words);

// A group of the store's selected categories.
struct nktGroup {
  json::Value name;
  json::Value keywords;  // a non-empty list, or null
  std::string tnved;
  json::Array items;  // {code, name}
};

// The groups of the selected OKTRU entries, in order of their first entry.
// Throws ErrUnsupported for a group key that is an object or a list.
std::vector<nktGroup> nktGroupsOf(const json::Array& selected);

// The first group with a keyword found in the upper-cased name; nullptr for
// none. Throws ErrUnsupported for a keyword that is no text.
const nktGroup* classifyGroup(const std::vector<nktGroup>& groups, std::string_view name);

// The branch's active product type with this key in its answer form.
std::optional<json::Map> typeByKey(Products& p, const platform::Context& ctx, const std::string& branch,
                                   const std::string& key);

// The proposals {best, options, catalog} for a product name and type key.
// Throws ErrUnsupported where a value cannot be handled; database failures
// of the selected list and the types propagate.
json::Map oktruSuggest(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& name,
                       const std::string& typeKey);

void nktOktruSuggest(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void nktOktruByType(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

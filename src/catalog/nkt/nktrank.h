#pragma once
// Which public-search cards to keep for a name, and in which order: by how
// many of the query's search words a card name holds, with a light stemming
// for Russian inflected forms; and the key words of a product name for the
// local searches. Every function is "not ok" (nullopt) for a text it cannot
// lower-case or match the way the old server did; callers then hand the
// request on.
#include <optional>
#include <string>
#include <vector>

#include "catalog/nkt/nktsearch.h"

namespace catalog {

// The number of search words that hit one of the candidate's words.
std::optional<int> scoreName(const std::string& candidate, const std::vector<std::string>& ws);

// The kept cards in their new order (see the comment in the source).
std::optional<std::vector<NktItem>> rankByName(const std::vector<NktItem>& items, const std::vector<std::string>& ws);

// At most 3 key words (of 4 UTF-16 units or more) of a name.
std::optional<std::vector<std::string>> nameKeywords(const std::string& name);

}  // namespace catalog

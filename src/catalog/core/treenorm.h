#pragma once
// Text forms for looking names and paths up in the built-in category tree,
// and the ordered reader of its marketplace-code objects.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"

namespace catalog {

// A name as the tree is searched by it: trimmed of ECMAScript white space
// and lower-cased (ECMAScript toLowerCase).
std::string treeNorm(std::string_view s);

// A path as the tree is searched by it: treeNorm, then every separator
// ("›", ">", "/", "\", "»") with the white space on both sides of it becomes
// " › ", then every run of white space becomes one blank.
std::string pathNorm(std::string_view s);

// The members of a decoded JSON object in their order, each value a text.
// Null (or an absent member, passed as null) gives nothing; a value that is
// not an object throws "справочник категорий: varad не объект"; a member
// value that is not a text throws. The object must be decoded in text
// order (json::Objects::Ordered) for the order to be the file's.
std::optional<std::vector<std::pair<std::string, std::string>>> orderedObject(const json::Value& v);

}  // namespace catalog

#pragma once
// Which API requests the action journal records, under which kind of
// document, and how the document's key is taken from the request and its
// answer. A fixed table built once; the first rule that matches wins.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"

namespace journal {

// What a key function sees.
struct Call {
  std::map<std::string, std::string> Params;  // path parameters of the pattern
  json::Value Body;  // the request body when it was a JSON object, else null
  json::Value Data;  // the answer's "data" object, else null
  std::string Branch;  // the signed-in user's branch ("" when unknown)
};

using KeyFunc = std::function<std::string(const Call&)>;

struct Rule {
  std::string Kind;    // "sale", "return", "shift", "receiving", "product"
  std::string Method;  // compared exactly
  std::string Path;    // "/api/sales/:id/complete": ":name" is a parameter
  KeyFunc Doc;         // empty for the receiving rules (the journal keys them)
  bool Finish = false;  // a success closes the document
  bool Single = false;  // a success is complete in itself

  // Method, a blank and the path without its leading "/api".
  std::string Action() const;
};

// The table, in order.
const std::vector<Rule>& Rules();

struct Match {
  const Rule* rule;
  std::map<std::string, std::string> params;
};

// The first rule of the table for the method and path (trailing "/" do not
// count on either side; a parameter never matches an empty segment).
std::optional<Match> match(std::string_view method, std::string_view path);

}  // namespace journal

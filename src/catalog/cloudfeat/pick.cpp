/*
 * Builds a new object holding only the whitelisted members of a request body.
 */
#include "catalog/cloudfeat/pick.h"

namespace catalog {

json::Map pickKeys(const json::Value& body, const std::vector<std::string>& keys) {
  json::Map out;
  if (!body.isAnyObject()) return out;
  for (const auto& k : keys)
    if (const json::Value* v = body.get(k)) out.set(k, *v);
  return out;
}

}  // namespace catalog

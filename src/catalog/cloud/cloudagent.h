#pragma once
// The back office's cloud screens: ten routes under
// "/api/integrations/cloud/", each one op of the bridge operation
// "cloud-call" for the signed-in user's branch.
#include <optional>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

// The request's JSON object body; a body the native code cannot serve is
// handed to the fallback unchanged (the answer is written; none returned).
std::optional<json::Value> bodyOr(Products& p, net::ResponseWriter& w, net::Request& r);

// Runs one op of the agent's bridge operation (bridge: "cloud-call",
// "sync-call") for the user's branch with the arguments; its "r", or none
// when the failure answer has been written (a "thrown" answer as the route
// label's failure).
std::optional<json::Value> bridgeAct(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& bridge,
                                     const std::string& label, const std::string& op, const json::Map& args,
                                     const User& u);
// bridgeAct of "cloud-call".
std::optional<json::Value> cloudAct(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& label,
                                    const std::string& op, const json::Map& args, const User& u);

}  // namespace catalog

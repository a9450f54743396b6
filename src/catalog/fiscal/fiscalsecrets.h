#pragma once
// The store's keys pushed to the cloud back office after the settings that
// carry them change, the bank terminals' access tokens (sealed in the
// branch's settings), and ECMAScript parseInt of a loose value.
#include <string>
#include <utility>

#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;

// POST <cloud>/api/sync/secrets for the branch (the first when empty);
// quiet without a branch or a connected cloud; refused (logged, no failure)
// for a plain-http cloud that is not this machine. Throws on failure.
void pushSecrets(Products& p, const platform::Context& ctx, const std::string& branch);

// The branch's terminal tokens ("terminals.varad_tokens"), an ordered
// object; forms other than the sealed one are read and sealed in place.
json::Object varadTokensAll(Products& p, const platform::Context& ctx, const std::string& branch);
void varadTokensWrite(Products& p, const platform::Context& ctx, const std::string& branch, const json::Object& o);

// The "terminal-token" operation ("get" / "set"); one branch's
// read-change-write runs under that branch's lock.
json::Value terminalToken(Products& p, const platform::Context& ctx, const json::Value& args);

// parseInt(String(v), 10): (value, true), or (NaN, false).
std::pair<double, bool> jsParseIntAny(const json::Value& v);

}  // namespace catalog

#pragma once
// "PUT /api/settings": writes any number of settings of the caller's branch
// in one request (value rules, sealed secrets, deletes of null keys).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/core/products.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

// One member of the request body: its key and its value as the raw JSON text
// of the body.
struct settingEntry {
  std::string key;
  std::string val;
};

// The members of a JSON object body in order; a key seen before keeps its
// first place and takes the later value. nullopt when the text is not one
// JSON object.
std::optional<std::vector<settingEntry>> orderedEntries(std::string_view raw);

// Restarts the wholesale order notices of a branch; built by the wholesale
// feature. Unset until then: a save of "wholesale.wa_auto" starts nothing.
using WholesaleRestartFn = std::function<void(Products& p, const platform::Context& ctx, const std::string& branch)>;
WholesaleRestartFn& wholesaleNoticeRestartHook();

void settingsUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

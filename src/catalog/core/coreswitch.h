#pragma once
// The owner's module switch: which feature areas the core serves itself
// ("core.modules") and how long the action journal keeps each kind of
// record ("core.journal_keep"), read and written over
// "GET/PUT /api/core-modules", and the same state as the legacy client's
// module configuration.
#include <map>
#include <string>
#include <vector>

#include "json/json.h"
#include "legacy/legacy.h"
#include "platform/context.h"

namespace catalog {

class Products;

// The stored module names that are valid, in stored order (repeats kept);
// empty when the setting is missing or not a list.
std::vector<std::string> enabledModules(Products& p, const platform::Context& ctx);
// The stored retention per journal kind: only known kinds with a known value.
std::map<std::string, std::string> journalKeep(Products& p, const platform::Context& ctx);
// {"journalKeep": …, "modules": […]}, the "data" of both answers.
json::Value coreModulesState(Products& p, const platform::Context& ctx);
// The module state as the legacy client's record (installed with UseModules).
legacy::CoreConfig CoreConfig(Products& p, const platform::Context& ctx);

// Whether a text is a valid module name: a lower-case Latin letter, then 1
// to 30 lower-case Latin letters, digits or hyphens.
bool coreModuleName(const std::string& s);

}  // namespace catalog

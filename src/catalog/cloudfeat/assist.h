#pragma once
// The support chat, the guide and the owner's assistant: the summary of
// the store's set-up that goes with support messages and guide questions.
#include <optional>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// {dbSizeMb, diskFreeMb (absent when unknown), ofd, printers, terminals,
// version} of the branch; what cannot be read keeps its empty value.
json::Map supportContext(Products& p, const platform::Context& ctx, const std::string& branch);

// The MiB available to this user on the volume of the folder (statvfs:
// f_bavail × f_frsize / 1 048 576); nullopt when the call fails.
std::optional<double> diskFreeMB(const std::string& folder);

}  // namespace catalog

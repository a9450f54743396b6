#pragma once
// The seller cabinet's bridge operation "varad-cab" and its routes, as far
// as they are built: the marketplace card import ("wb.preview",
// "wb.create"). The seller cabinet's own handlers extend both.
#include <memory>
#include <string>

#include "catalog/core/products.h"

namespace legacy {
class Client;
}

namespace catalog {

// The native "varad-cab": {"handler", "branchId", "userId", "query", "body"}
// → {"enabled": true, "status", "body"}. An unknown handler is refused
// (legacy::BridgeError 501).
std::string varadCab(Products& p, const platform::Context& ctx, const std::string& body);

// Registers "varad-cab" on the legacy client, served by p.
void registerVaradCab(legacy::Client& lg, std::shared_ptr<Products> p);

}  // namespace catalog

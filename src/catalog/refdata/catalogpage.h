#pragma once
// The store's public catalogue page "/catalog": forwarded to the cloud back
// office of the store, or a small Russian page saying it is unavailable.
#include <chrono>
#include <string>

#include "catalog/core/products.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

// Registers "GET /catalog" and "GET /catalog/" (HEAD too) without sign-in.
void routeCatalogPage(Products& p);

// The cloud base address of the default branch without trailing "/", or ""
// (no branch, the settings unreadable, no address).
std::string catalogCloud(Products& p, const platform::Context& ctx);

void catalogPage(Products& p, net::ResponseWriter& w, net::Request& r);

// The unavailable page with that status and message.
void catalogDown(net::ResponseWriter& w, int status, const std::string& message);

// The whole exchange with the cloud (20 s; tests shorten it).
std::chrono::milliseconds catalogPageLimit();
void setCatalogPageLimit(std::chrono::milliseconds d);

}  // namespace catalog

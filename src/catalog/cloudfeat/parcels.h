#pragma once
// Parcel addresses as the cloud keeps them, the clients made from them, and
// the link to the shop page's parcel form.
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

// Makes retail clients of the branch from addresses ({phone, name, ...}):
// each new phone (normalised to "7" and ten digits, the first address of a
// phone wins) gets a client with the address's name and the entry tier's
// discount; an existing client without a name gets the name. Partner
// clients are never touched. Statement by statement; database failures
// propagate (rows written before stay).
void addPostClients(Products& p, const platform::Context& ctx, const std::string& branch, const json::Array& addresses);

// {"link": the shop page's parcel form, "instagram": the store's profile
// address} (either "" when the page has none), cached per branch and cloud
// address for 10 minutes; {"link": "", "error": message} when the cloud
// refused or did not answer (not cached). Throws only when the branch's
// cloud settings cannot be read.
json::Map postLinkFor(Products& p, const platform::Context& ctx, const std::string& branch);

// The Instagram profile address for a handle as people type it ("@shop",
// a profile address, "shop/"); "" when it is not a handle.
std::string instagramURL(std::string_view handle);

}  // namespace catalog

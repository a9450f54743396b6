#pragma once
// The catalogue tree routes, the catalogue usage and the locale order of
// texts, with the offline feed's route on the same table.
#include <memory>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "platform/context.h"

namespace catalog {

// The built-in tree as its route answers it: re-serialised as ECMAScript
// writes it, its gzip copy and its ETag ("ct-" and 16 hex digits of the
// SHA-1). Made on the first success and kept for the process (per install
// folder); a failure is not kept.
struct PackedTree {
  std::string body, gz, etag;
};
std::shared_ptr<const PackedTree> packed(Products& p);

void categoryTree(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void catalogUsage(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// A permutation of 0..n-1 putting the texts in the locale's order, through
// the bridge operation "locale-sort" (no call for fewer than two texts).
// A failing or malformed answer throws; there is no fallback order.
std::vector<size_t> localeOrder(Products& p, const platform::Context& ctx, const std::vector<std::string>& texts,
                                const std::string& locale);

}  // namespace catalog

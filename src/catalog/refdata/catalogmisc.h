#pragma once
// The catalogue tree routes, the catalogue usage and the locale order of
// texts, with the offline feed's route on the same table.
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "platform/context.h"

namespace catalog {

// A permutation of 0..n-1 putting the texts in the locale's order, through
// the bridge operation "locale-sort" (no call for fewer than two texts).
// A failing or malformed answer throws; there is no fallback order.
std::vector<size_t> localeOrder(Products& p, const platform::Context& ctx, const std::vector<std::string>& texts,
                                const std::string& locale);

}  // namespace catalog

#pragma once
// The totals block of the product list: over every product that matches
// the filter (not only the page) — count, stock at purchase and sale
// prices, quantity sold, revenue, gross and net profit and both margins.
#include <string>

#include "catalog/core/products.h"
#include "catalog/product/productfilter.h"
#include "json/json.h"

namespace catalog {

// Six read queries and the tax rate of the branch ("tax.rate"). Database
// failures propagate; a tax rate that is a list or an object, or a figure
// that is not finite, throws ErrUnsupported.
json::Map summary(Products& p, const platform::Context& ctx, const std::string& branch, const Filter& f);

}  // namespace catalog

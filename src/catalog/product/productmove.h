#pragma once
// What completes the rows of the product list: the stock movement of each
// product (received in batches, sold net of returns), the model rows that
// sum up the variants of a product model, and the margin percent used
// wherever a purchase and a sale price meet.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "catalog/product/productfilter.h"
#include "json/json.h"

namespace catalog {

// The movement of one product in a branch.
struct Move {
  double received = 0;  // sum of qty_received of its batches
  double sold = 0;      // sold in completed, partly returned and returned sales, less returns, never below 0
};

// A move for every asked id (zeros when nothing was found), read with three
// grouped sums per 1000 ids. Database failures propagate.
std::map<std::string, Move> stockMovement(Products& p, const platform::Context& ctx, const std::string& branch,
                                          const std::vector<std::string>& ids);

struct ModelRows {
  json::Array rows;
  std::int64_t count = 0;  // only with "onlyModels" "true", else 0
};

// One row per active model of the branch matching "search" and
// "categoryId" that has active variants, in name order: prices, quantities,
// sizes, colours and movement summed over the variants, and with
// "withVariants" "true" the completed variant rows. Without "onlyModels"
// every page gets the first `limit` models.
ModelRows modelRows(Products& p, const platform::Context& ctx, const QueryValues& q, const std::string& branch,
                    std::int64_t page, std::int64_t limit);

// The margin percent of a sale price over a purchase price, rounded to
// 0.01 as Math.round does and held between -100 and 9999999.99; 0 when the
// purchase price is not above 0.
double calcMargin(double priceIn, double priceOut);

// The smallest and largest of a non-empty list; NaN when any element is NaN.
double minOf(const std::vector<double>& xs);
double maxOf(const std::vector<double>& xs);

}  // namespace catalog

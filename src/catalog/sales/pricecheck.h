#pragma once
// The price check by code: what an item costs, whether it is in stock, and
// for goods sold in sizes and colours the model's price range and variants.
#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

void priceCheck(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

// priceOut, discountPercent and priceFinal (the discounted price in whole
// tenge, halves up) of a product row (priceOut, discountPercent).
struct PriceOf {
  double priceOut = 0, discountPercent = 0, priceFinal = 0;
};
PriceOf priceOf(const json::Value& product);

}  // namespace catalog

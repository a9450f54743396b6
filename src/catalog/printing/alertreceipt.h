#pragma once
// A sale drawn as a narrow gray receipt picture (JPEG) for the camera
// alerts that concern it: number, time, cashier, the active lines with the
// reasons of changed prices, discounts, total and payments.
#include <string>
#include <vector>

#include "catalog/core/ecma.h"
#include "catalog/core/products.h"

namespace catalog {

struct ArItem {
  std::string name;
  double qty = 0, base = 0, price = 0, total = 0, disc = 0;
};

struct ArSale {
  std::string no, user, pays;
  JsTime at{};
  std::vector<ArItem> items;
  double checkPct = 0, discount = 0, total = 0;
};

// The JPEG picture of the branch's sale; empty when the sale is not there,
// has no active line, or anything fails.
std::string alertReceiptJPEG(Products& p, const platform::Context& ctx, const std::string& branch,
                             const std::string& saleId);

// Draws and encodes; empty when the encoding fails.
std::string alertReceiptImage(const ArSale& s);

// Whole tenge with " ₸", or " тг" when the fonts have no tenge sign.
std::string arMoney(double amount, bool tenge);
std::string arMoney(double amount);

}  // namespace catalog

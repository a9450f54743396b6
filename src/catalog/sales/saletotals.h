#pragma once
// The money rules of a receipt: the amount of one line, the recomputation of
// a receipt's totals from its lines, the price of a product in a price mode,
// and the loose number readers of request bodies and row maps. Line amounts
// and receipt totals are whole tenge (Math.round: halves up); payments use
// 0.01.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/core/dbtx.h"
#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;

// max(0, price) × max(0, qty) × (1 − clamp(discount, 0, 100) / 100), rounded
// to whole tenge; NaN stays NaN.
double lineTotal(double price, double qty, double discountPercent);

// Recomputes and stores total_gross, total_discount, total_net,
// loyalty_discount (0), has_price_change and has_discount_change of the
// receipt through q. Lines "returned" count only for the two flags.
void recalcIn(const platform::Context& ctx, const dbtx& q, std::string_view saleId);

// recalcIn on the database, then the view (saleViewPlain); none when the
// receipt is gone.
std::optional<json::Value> saleAfterRecalc(Products& p, const platform::Context& ctx, std::string_view saleId);

// The stored total_net (0 for a missing receipt) and the paid sum.
struct SaleSums {
  double totalNet = 0;
  double paid = 0;
};
SaleSums saleTotals(Products& p, const platform::Context& ctx, std::string_view saleId);

// The product's price in the mode: priceWholesale when the mode is exactly
// "wholesale" and that price is above 0, else priceOut.
double effectivePrice(const json::Value& product, std::string_view mode);

// Unary plus with NaN read as 0: objects and lists, and ±Infinity, are not ok.
std::pair<double, bool> numOr0(const json::Value& v);

// Every key of the set whose value is a text (or a decimal text) becomes the
// number it reads as.
json::Value& numify(json::Value& row, const std::vector<std::string_view>& keys);

// The text of a stored decimal inside a message ("" where ECMAScript would
// need an exponent).
std::string prismaStr(const json::Value& v);

// A sum of money amounts without binary-fraction drift (0.1 + 0.2 → 0.3):
// rounded to a millionth.
double moneySum(double x);

}  // namespace catalog

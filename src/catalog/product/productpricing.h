#pragma once
// The prices of a product card: the purchase price, the sale price and the
// margin percent that must agree, and the optional wholesale price. Pure
// functions of the decoded body values.
#include <optional>

#include "json/json.h"
#include "sqlitedb/value.h"

namespace catalog {

struct Pricing {
  double priceIn = 0;
  double priceOut = 0;
  double margin = 0;
};

// The three column values from the body's priceIn, priceOut and
// marginPercent (absent passed as null). A value counts as given when it is
// neither null nor the empty text. With a sale price the margin follows from
// it (calcMargin), except that a zero sale price with a positive margin
// gives (0, 0, the margin held at 9999999.99); without one the sale price
// follows from the margin, rounded to whole tenge. Throws ErrUnsupported for
// an infinite purchase price, a sale price or (without a sale price) a
// margin that is NaN or infinite, and for a margin so large that the sale
// price it gives is not finite.
Pricing resolvePricing(const json::Value& priceIn, const json::Value& priceOut, const json::Value& margin);

// The wholesale price of the body's priceWholesale (present: the key is in
// the body): a positive number, or nothing for an absent, null, empty, zero,
// negative or non-numeric value. Throws ErrUnsupported for an object, a
// list or plus infinity.
std::optional<double> wholesaleOf(const json::Value& v, bool present);

// The decimal text of the value as an SQL argument, SQL NULL for nothing.
sqlitedb::Arg decimalOrNil(const std::optional<double>& v);

}  // namespace catalog

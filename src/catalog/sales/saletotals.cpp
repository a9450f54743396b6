/*
 * Receipt arithmetic shared by the sales handlers. lineTotal clamps price, quantity and discount,
 * then rounds one line. recalcIn sums every line of a receipt with lineTotal and writes the totals
 * back to the sales row. saleAfterRecalc runs that recount and then reads a plain view. The other
 * helpers convert JSON values into numbers and strings.
 */
#include "catalog/sales/saletotals.h"

#include <cmath>

#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "catalog/core/rowmaps.h"
#include "catalog/sales/saleview.h"

namespace catalog {

namespace {

// Math.max / Math.min of two numbers: NaN wins.
double jsMax(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : (a > b ? a : b); }
double jsMin(double a, double b) { return std::isnan(a) || std::isnan(b) ? NAN : (a < b ? a : b); }

}  // namespace

// Price and quantity are clamped at 0 and the discount to 0..100 before rounding. Example: 1000 ×
// 3 × (1 − 15/100) = 2550. A discount of 120 acts as 100 and gives 0, and a NaN discount gives
// NaN.
double lineTotal(double price, double qty, double discountPercent) {
  double a = jsMax(0, price) * jsMax(0, qty) * (1 - jsMin(100, jsMax(0, discountPercent)) / 100);
  return jsRound(a);
}

void recalcIn(const platform::Context& ctx, const dbtx& q, std::string_view saleId) {
  auto rows = q.query(ctx,
                      "SELECT qty, price_out_actual, discount_actual, status, price_changed, discount_changed "
                      "FROM sale_items WHERE sale_id = ? ORDER BY created_at DESC, id",
                      saleId);
  double gross = 0, net = 0;
  bool priceFlag = false, discFlag = false;
  for (const auto& r : rows) {
    // The change flags are taken from every line, returned ones included; only the sums skip
    // returned lines.
    if (r[4].asInt() != 0) priceFlag = true;
    if (r[5].asInt() != 0) discFlag = true;
    if (r[3].asText() == "returned") continue;
    double price = r[1].isNull() ? 0 : r[1].asDouble();
    double qty = static_cast<double>(r[0].asInt());
    double disc = r[2].isNull() ? 0 : r[2].asDouble();
    // Gross is rounded line by line, and the discount is gross minus net. Example: price 1000, qty
    // 2, 10% gives gross 2000, net 1800, discount 200.
    gross += jsRound(price * qty);
    net += lineTotal(price, qty, disc);
  }
  // A receipt whose totals are already these is left alone: an update that
  // matches no row writes nothing, so a recount before a read or a
  // completion costs no commit of its own.
  const double g = jsRound(gross), d = jsRound(gross - net), n = jsRound(net);
  // loyalty_discount is always reset to 0. IS compares NULL as equal to NULL, so a NULL column
  // against a number still counts as a change and gets written.
  q.exec(ctx,
         "UPDATE sales SET total_gross = ?, total_discount = ?, total_net = ?, loyalty_discount = 0, "
         "has_price_change = ?, has_discount_change = ? WHERE id = ? AND NOT (total_gross IS ? AND "
         "total_discount IS ? AND total_net IS ? AND loyalty_discount IS 0 AND has_price_change IS ? AND "
         "has_discount_change IS ?)",
         g, d, n, priceFlag, discFlag, saleId, g, d, n, priceFlag, discFlag);
}

std::optional<json::Value> saleAfterRecalc(Products& p, const platform::Context& ctx, std::string_view saleId) {
  recalcIn(ctx, dbtx(p.db()), saleId);
  return saleViewPlain(p, ctx, saleId);
}

// When the row is missing or total_net is NULL, totalNet keeps the value SaleSums starts with.
SaleSums saleTotals(Products& p, const platform::Context& ctx, std::string_view saleId) {
  SaleSums s;
  auto row = p.db().queryRow(ctx, "SELECT total_net FROM sales WHERE id = ?", saleId);
  if (row && !(*row)[0].isNull()) s.totalNet = (*row)[0].asDouble();
  s.paid = paidAmount(p, ctx, saleId);
  return s;
}

// A wholesale price is used only when it is positive; otherwise the retail price is used.
double effectivePrice(const json::Value& product, std::string_view mode) {
  if (mode == "wholesale") {
    double w = num(member(product, "priceWholesale"));
    if (w > 0) return w;
  }
  return num(member(product, "priceOut"));
}

// The flag is false only for arrays, objects and infinite numbers, which callers treat as
// unreadable input. Null gives 0, booleans give 1 or 0, NaN gives 0, and other value kinds give 0;
// all of these count as readable.
std::pair<double, bool> numOr0(const json::Value& v) {
  if (v.isArray() || v.isAnyObject()) return {0, false};
  if (v.isNull()) return {0, true};
  if (v.isBool()) return {v.asBool() ? 1 : 0, true};
  double d;
  if (v.isString()) {
    d = jsNumberString(v.asString());
  } else if (v.isNumber() || v.isDecimal()) {
    d = v.asDouble();
  } else {
    return {0, true};
  }
  if (std::isinf(d)) return {0, false};
  if (std::isnan(d)) return {0, true};
  return {d, true};
}

// Converts the listed keys in place: strings through num and decimals to double. Absent keys and
// other kinds are left as they are.
json::Value& numify(json::Value& row, const std::vector<std::string_view>& keys) {
  for (auto k : keys) {
    json::Value* v = row.get(k);
    if (!v) continue;
    if (v->isString()) *v = num(*v);
    else if (v->isDecimal()) *v = v->asDouble();
  }
  return row;
}

std::string prismaStr(const json::Value& v) {
  double d = v.isDecimal() ? v.asDouble() : num(v);
  return jsNumToString(d).value_or("");
}

// Rounds to six decimals to absorb floating error, so 0.1 + 0.2 gives 0.3. A −0 result becomes 0,
// and non-finite values pass through unchanged.
double moneySum(double x) {
  if (!std::isfinite(x)) return x;
  double r = std::round(x * 1e6) / 1e6;
  return r == 0 ? 0 : r;
}

}  // namespace catalog

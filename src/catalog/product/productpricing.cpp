#include "catalog/product/productpricing.h"

#include <cmath>

#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/product/productmove.h"

namespace catalog {

namespace {

bool given(const json::Value& v) { return !v.isNull() && !(v.isString() && v.asString().empty()); }

// Number() of a body value; a value it declines (a list, an object) is NaN.
double number(const json::Value& v) { return jsNumber(v).value_or(std::nan("")); }

}  // namespace

Pricing resolvePricing(const json::Value& priceIn, const json::Value& priceOut, const json::Value& margin) {
  double p = jsNumber(priceIn).value_or(0);
  if (std::isnan(p) || p == 0) p = 0;
  if (std::isinf(p)) throw ErrUnsupported();
  if (given(priceOut)) {
    const double s = number(priceOut);
    if (!std::isfinite(s)) throw ErrUnsupported();
    if (s == 0 && given(margin)) {
      const double m = number(margin);
      if (std::isfinite(m) && m > 0) return {0, 0, std::min(m, 9999999.99)};
    }
    return {p, s, calcMargin(p, s)};
  }
  if (!given(margin)) return {p, 0, 0};
  const double m = number(margin);
  if (!std::isfinite(m)) throw ErrUnsupported();
  const double x = (m / 100 + 1) * p;
  // A margin this large gives no price that can be stored.
  if (!std::isfinite(x)) throw ErrUnsupported();
  return {p, jsRound(x), m};
}

std::optional<double> wholesaleOf(const json::Value& v, bool present) {
  if (!present || !given(v)) return std::nullopt;
  const auto n = jsNumber(v);
  if (!n) throw ErrUnsupported();
  if (*n > 0 && std::isinf(*n)) throw ErrUnsupported();
  if (*n > 0) return *n;
  return std::nullopt;
}

sqlitedb::Arg decimalOrNil(const std::optional<double>& v) {
  if (!v) return sqlitedb::Arg();
  return sqlitedb::Arg(decimalArg(*v));
}

}  // namespace catalog

// The pure rules of the product card: prices, barcode types and which
// write requests the native service claims.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "catalog/core/errors.h"
#include "catalog/core/owns.h"
#include "catalog/product/productedit.h"
#include "catalog/product/productpricing.h"
#include "json/json.h"
#include "net/http.h"

namespace {

using catalog::ErrUnsupported;
using json::Value;

const Value kAbsent;

// Each case gives the purchase price, the sale price and the margin as they arrive and the triple
// expected back. A margin is turned into a sale price by price × (margin / 100 + 1), e.g. 1000 at
// 25 gives 1250. Sale prices are worked out back to a margin by (out − in) / in × 100, e.g. 0 over
// 500 gives −100.
TEST(CardPricing, Resolves) {
  struct Case {
    const char* what;
    Value in, out, margin;
    double wantIn, wantOut, wantMargin;
  };
  // The rounding rows show whole sale prices: 333 at 10% is 366.3 and stores 366, while 1 at 50%
  // is 1.5 and stores 2. A margin above 9999999.99 is held there whether given or worked out. A
  // zero purchase price yields margin 0, and texts are read as numbers.
  const Case cases[] = {
      {"sale price gives the margin", 1000.0, 1250.0, kAbsent, 1000, 1250, 25},
      {"margin gives the sale price", 1000.0, kAbsent, 25.0, 1000, 1250, 25},
      {"sale price rounded down", 333.0, kAbsent, 10.0, 333, 366, 10},
      {"half rounds up", 1.0, kAbsent, 50.0, 1, 2, 50},
      {"zero sale price with a margin keeps the margin and drops the purchase price", 500.0, 0.0, 30.0, 0, 0, 30},
      {"zero sale price alone", 500.0, 0.0, kAbsent, 500, 0, -100},
      {"zero sale price with a negative margin", 500.0, 0.0, -10.0, 500, 0, -100},
      {"no margin over a zero purchase price", 0.0, 100.0, kAbsent, 0, 100, 0},
      {"margin held at its top", 100.0, 1e12, kAbsent, 100, 1e12, 9999999.99},
      {"given margin held at its top", 100.0, 0.0, 20000000.0, 0, 0, 9999999.99},
      {"negative margin passes", 1000.0, kAbsent, -150.0, 1000, -500, -150},
      {"null margin", 1000.0, kAbsent, Value(nullptr), 1000, 0, 0},
      {"empty sale price is not given", 1000.0, "", kAbsent, 1000, 0, 0},
      {"purchase price text that is not a number", "abc", 100.0, kAbsent, 0, 100, 0},
      {"purchase price as a list reads 0", Value(json::Array{}), 100.0, kAbsent, 0, 100, 0},
      {"blank sale price is given and reads 0", 100.0, "  ", kAbsent, 100, 0, -100},
      {"texts are numbers", "200", "250", kAbsent, 200, 250, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = catalog::resolvePricing(c.in, c.out, c.margin);
    EXPECT_EQ(got.priceIn, c.wantIn);
    EXPECT_EQ(got.priceOut, c.wantOut);
    EXPECT_EQ(got.margin, c.wantMargin);
    // EXPECT_EQ treats −0 as equal to 0, so only these lines catch a negative zero in a result.
    EXPECT_FALSE(std::signbit(got.priceIn) && got.priceIn == 0);
    EXPECT_FALSE(std::signbit(got.priceOut) && got.priceOut == 0);
  }
}

// Every case here must throw ErrUnsupported, not return a price. The inputs are non-finite or
// non-numeric values, objects, and margins whose sale price overflows: 1e300 × (1e300 / 100 + 1)
// is past the largest double.
TEST(CardPricing, HandsOverWhatItCannotPrice) {
  struct Case {
    const char* what;
    Value in, out, margin;
  };
  const Case cases[] = {
      {"infinite purchase price", "Infinity", 100.0, kAbsent},
      {"sale price not a number", 100.0, "abc", kAbsent},
      {"infinite sale price", 100.0, "-Infinity", kAbsent},
      {"sale price as an object", 100.0, Value(json::Map{}), kAbsent},
      {"margin not a number", 100.0, kAbsent, "x"},
      {"infinite margin", 100.0, kAbsent, "Infinity"},
      // (m / 100 + 1) × p overflows: no price to store.
      {"margin overflowing the sale price", 1e300, kAbsent, 1e300},
      {"negative margin overflowing the sale price", 1e300, kAbsent, -1e300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(catalog::resolvePricing(c.in, c.out, c.margin), ErrUnsupported);
  }
}

// Takes a key-present flag apart from the value, so a value under an absent key still yields no
// wholesale price. Null, zero, negative, empty, unreadable and minus-infinite values also give
// none. Only a positive finite number or number text is kept.
TEST(CardPricing, Wholesale) {
  struct Case {
    const char* what;
    Value v;
    bool present;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"absent", kAbsent, false, std::nullopt},
      {"null", Value(nullptr), true, std::nullopt},
      {"zero", 0.0, true, std::nullopt},
      {"negative", -5.0, true, std::nullopt},
      {"empty text", "", true, std::nullopt},
      {"number text", "150", true, 150},
      {"number", 75.5, true, 75.5},
      {"not a number", "abc", true, std::nullopt},
      {"minus infinity", "-Infinity", true, std::nullopt},
      {"absent key with a value", 10.0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(catalog::wholesaleOf(c.v, c.present), c.want);
  }
  // Unlike "-Infinity" above, plus infinity, objects and lists are not read as "no price" but must
  // throw.
  for (const Value& v : {Value("Infinity"), Value(json::Map{}), Value(json::Array{})})
    EXPECT_THROW(catalog::wholesaleOf(v, true), ErrUnsupported) << json::marshal(v);
}

// The text must be the shortest that reads back to the same double, with no trailing ".0". That is
// why 0.1 + 0.2 keeps all its digits, while nullopt gives JSON null.
TEST(CardPricing, DecimalOrNil) {
  EXPECT_EQ(catalog::decimalOrNil(75.5).textValue(), "75.5");
  EXPECT_EQ(catalog::decimalOrNil(100.0).textValue(), "100");
  EXPECT_EQ(catalog::decimalOrNil(0.1 + 0.2).textValue(), "0.30000000000000004");
  EXPECT_TRUE(catalog::decimalOrNil(std::nullopt).isNull());
}

// A 13-digit code with a correct check digit is ean13, or internal when it starts with 2. A wrong
// check digit makes it custom. Take 4870000000012: 4×1 + 8×3 + 7×1 + 1×3 = 38, and (10 − 8) gives
// check digit 2. Surrounding blanks are trimmed first. Up to 12 ASCII digits is legacy, and
// anything else, including other scripts' digits, is custom.
TEST(CardBarcodes, DetectsTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"4870000000012", "ean13"},
      {"2000000000015", "internal"},
      {"  2000000000015\t", "internal"},
      {"4870000000011", "custom"},  // wrong check digit
      {"2000000000016", "custom"},
      {"4600000000008", "ean13"},
      {"5901234123457", "ean13"},
      {"1", "legacy"},
      {"123456789012", "legacy"},
      {"00012", "legacy"},
      {"12345678901234", "custom"},
      {"abc12", "custom"},
      {"", "custom"},
      {"12 34", "custom"},
      {"١٢٣", "custom"},  // digits of another script
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(catalog::detectBarcodeType(code), want) << code;
}

// The cases pin the id shape: 20 to 32 characters starting with a lowercase letter. An uppercase
// or digit first letter and a hyphen are rejected. A trailing slash is refused except on POST
// /api/products/. Each sub-route is claimed only with its own method, and bulk-* paths only with
// PUT.
TEST(CardRoutes, ClaimsTheCardWrites) {
  const std::string id = "cp01000000000000000000";
  struct Case {
    const char* method;
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {"DELETE", "/api/products/" + id, true},
      {"POST", "/api/products/" + id + "/restore", true},
      {"POST", "/api/products/" + id + "/purge", true},
      {"POST", "/api/products/" + id + "/barcodes", true},
      {"DELETE", "/api/products/" + id + "/barcodes/cbc01", true},
      {"PUT", "/api/products/" + id + "/barcodes/cbc01/primary", true},
      {"DELETE", "/api/products/a" + std::string(19, '0'), true},   // 20 characters
      {"DELETE", "/api/products/a" + std::string(31, 'z'), true},   // 32 characters
      {"DELETE", "/api/products/a" + std::string(18, '0'), false},  // 19 characters
      {"DELETE", "/api/products/a" + std::string(32, '0'), false},  // 33 characters
      {"DELETE", "/api/products/Cp01000000000000000000", false},
      {"DELETE", "/api/products/1p01000000000000000000", false},
      {"DELETE", "/api/products/cp0100000000000000000-", false},
      {"DELETE", "/api/products/" + id + "/", false},
      {"DELETE", "/api/products/" + id + "/barcodes/", false},
      {"PUT", "/api/products/" + id + "/barcodes/cbc01", false},
      {"PUT", "/api/products/" + id + "/barcodes//primary", false},
      {"GET", "/api/products/" + id, false},
      {"POST", "/api/products/" + id + "/other", false},
      {"DELETE", "/api/products/" + id + "/restore", false},
      {"POST", "/api/products", true},
      {"POST", "/api/products/", true},
      {"PUT", "/api/products/" + id, true},
      {"PUT", "/api/products/" + id + "/", false},
      {"PUT", "/api/products", false},
      {"GET", "/api/products", false},
      // Copying and the bulk edits.
      {"POST", "/api/products/" + id + "/copy", true},
      {"POST", "/api/products/bulk-category", false},
      {"PUT", "/api/products/bulk-category", true},
      {"PUT", "/api/products/bulk-shop-visible", true},
      {"PUT", "/api/products/bulk-attributes", true},
      {"PUT", "/api/products/bulk-attributes/", false},
  };
  for (const auto& c : cases) {
    // Only method and path are set, so the claim is decided from these two fields alone.
    net::Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(catalog::OwnsProductEdit(r), c.want) << c.method << " " << c.path;
  }
}

}  // namespace

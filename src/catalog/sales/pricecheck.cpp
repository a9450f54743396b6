/*
 * Answers a price check for a scanned code in the caller's branch with the product, its price and
 * its model's variants. The product is looked up first by barcode, gtin, xtin or an extra barcode.
 * Failing that, a model is looked up by barcode or gtin, and failing that, active products by
 * ntin. When a model is known, its active variants are listed in size order and give the price
 * range and overall stock. When only the model was found, the shown product is taken from those
 * variants. Final prices come from priceOf, which applies the discount and rounds half up to whole
 * units.
 */
#include "catalog/sales/pricecheck.h"

#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/owns.h"
#include "catalog/core/registrars.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/rowmaps.h"
#include "catalog/product/productlist.h"
#include "net/router.h"

namespace catalog {

namespace {

// first_photo is the product's photo with the lowest sort value, then lowest id; it is NULL when
// the product has none.
constexpr std::string_view kCols =
    "p.id, p.name, p.size, p.color, p.color_hex, p.price_out, p.discount_percent, p.qty, p.photo_url, p.model_id, "
    "(SELECT ph.url FROM product_photos ph WHERE ph.product_id = p.id ORDER BY ph.sort, ph.id LIMIT 1) AS first_photo";

// Any falsy value (empty string, 0, false) is sent as null.
json::Value orNull(const json::Value& v) { return truthy(v) ? v : json::Value(); }

void addPrice(json::Map& m, const PriceOf& pr) {
  m.set("priceOut", pr.priceOut);
  m.set("discountPercent", pr.discountPercent);
  m.set("priceFinal", pr.priceFinal);
}

}  // namespace

PriceOf priceOf(const json::Value& row) {
  PriceOf out;
  out.priceOut = num(member(row, "priceOut"));
  out.discountPercent = num(member(row, "discountPercent"));
  out.priceFinal = out.priceOut;
  // A discount of 0 or less leaves the final price equal to priceOut. A discount above 100 gives a
  // negative price.
  if (out.discountPercent > 0) {
    const double x = out.priceOut * (1 - out.discountPercent / 100);
    if (std::isfinite(x)) {
      double r = std::floor(x);
      // Rounds half up: 1990 at 15 % is about 1691.5, whose fractional part is at least 0.5, so
      // the result is 1692. The r == 0 test turns a negative zero into 0; non-finite results are
      // kept as they are.
      if (x - r >= 0.5) r += 1;
      out.priceFinal = r == 0 ? 0 : r;
    } else {
      out.priceFinal = x;
    }
  }
  return out;
}

void priceCheck(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // A query string that expressQuery cannot parse is passed to the fallback handler.
  if (!expressQuery(r.rawQuery)) return p.fallback(w, r);
  const std::string code = jsTrim(r.pathValue("code"));
  if (code.empty()) return bad(w, 400, "Нет кода");
  try {
    const std::string& b = u.BranchID;
    const std::string cols(kCols);
    // Each code column by its own index; the lowest id wins.
    std::optional<json::Value> product = one(
        r.ctx, p.db(),
        "SELECT " + cols + " FROM products p WHERE p.id = (SELECT MIN(id) FROM ("
        "SELECT id FROM products WHERE +branch_id = ? AND +is_active = 1 AND (barcode = ? OR gtin = ?) UNION ALL "
        "SELECT id FROM products WHERE branch_id = ? AND +is_active = 1 AND xtin = ? UNION ALL "
        "SELECT id FROM products WHERE id IN (SELECT product_id FROM product_barcodes WHERE barcode = ?) AND "
        "+branch_id = ? AND +is_active = 1))",
        b, code, code, b, code, code, b);
    std::optional<json::Value> model;
    if (!product) {
      model = one(r.ctx, p.db(),
                  "SELECT id, name, photo_url FROM product_models WHERE branch_id = ? AND is_active = 1 AND "
                  "(barcode = ? OR gtin = ?) ORDER BY id LIMIT 1",
                  b, code, code);
    }
    if (!product && !model) {
      json::Array byNtin = rowsAsMaps(r.ctx, p.db(),
                                      "SELECT " + cols + " FROM products p WHERE p.ntin = ? AND +p.branch_id = ? AND "
                                      "+p.is_active = 1 ORDER BY p.id LIMIT 20",
                                      code, b);
      if (byNtin.empty()) return bad(w, 404, "Товар с таким кодом не найден");
      // A single ntin match is the product. Several matches that all share one non-empty model id
      // become that model, if the model row exists; otherwise the first match (lowest id) is
      // shown.
      if (byNtin.size() == 1) {
        product = byNtin.front();
      } else {
        const std::string first = textOf(byNtin.front(), "modelId");
        bool same = !first.empty();
        for (const auto& x : byNtin)
          if (textOf(x, "modelId") != first) same = false;
        if (same) model = one(r.ctx, p.db(), "SELECT id, name, photo_url FROM product_models WHERE id = ? LIMIT 1", first);
        if (!model) product = byNtin.front();
      }
    }
    const std::string modelId = model ? textOf(*model, "id") : product ? textOf(*product, "modelId") : "";
    json::Value modelName = model ? orNull(member(*model, "name")) : json::Value();
    json::Array variants;
    std::optional<json::Value> modelRow = model;
    if (!modelId.empty()) {
      // The model row is fetched here when the model's name is still unknown, and it also serves
      // as a source for the photo.
      if (!truthy(modelName)) {
        if (auto m = one(r.ctx, p.db(), "SELECT id, name, photo_url FROM product_models WHERE id = ? LIMIT 1", modelId)) {
          if (truthy(member(*m, "name"))) modelName = member(*m, "name");
          if (!modelRow) modelRow = m;
        }
      }
      json::Array rows = rowsAsMaps(r.ctx, p.db(),
                                    "SELECT " + cols + " FROM products p WHERE p.model_id = ? AND p.branch_id = ? AND "
                                    "+p.is_active = 1 ORDER BY CASE WHEN p.size GLOB '[0-9]*' THEN 0 ELSE 1 END, "
                                    "CAST(p.size AS REAL), p.size, p.color, p.id",
                                    modelId, b);
      // When only a model matched, the shown product is its first in-stock variant, or the first
      // variant if none is in stock.
      if (!product) {
        for (const auto& x : rows)
          if (num(member(x, "qty")) > 0) {
            product = x;
            break;
          }
        if (!product && !rows.empty()) product = rows.front();
      }
      for (const auto& x : rows) {
        json::Map v;
        v.set("id", member(x, "id"));
        v.set("size", orNull(member(x, "size")));
        v.set("color", orNull(member(x, "color")));
        v.set("colorHex", orNull(member(x, "colorHex")));
        v.set("inStock", num(member(x, "qty")) > 0);
        addPrice(v, priceOf(x));
        variants.push_back(std::move(v));
      }
    }
    // Also reached when a model was found but has no active products in this branch.
    if (!product) return bad(w, 404, "У этой модели пока нет вариантов с ценой");
    const json::Value& pr = *product;
    json::Map data;
    data.set("id", member(pr, "id"));
    data.set("name", member(pr, "name"));
    data.set("size", orNull(member(pr, "size")));
    data.set("color", orNull(member(pr, "color")));
    // Without variants the price range is null and stock comes from the shown product alone.
    if (!variants.empty()) {
      double lo = 0, hi = 0;
      bool any = false;
      for (size_t i = 0; i < variants.size(); ++i) {
        const double f = num(variants[i]["priceFinal"]);
        if (i == 0 || f < lo) lo = f;
        if (i == 0 || f > hi) hi = f;
        if (truthy(variants[i]["inStock"])) any = true;
      }
      data.set("priceMin", lo);
      data.set("priceMax", hi);
      data.set("inStock", any);
    } else {
      data.set("priceMin", nullptr);
      data.set("priceMax", nullptr);
      data.set("inStock", num(member(pr, "qty")) > 0);
    }
    // Candidates in order: the product's first gallery photo, then its photo_url, then the model's
    // photo.
    data.set("photo", jsOr({pr.get("firstPhoto"), pr.get("photoUrl"), modelRow ? modelRow->get("photoUrl") : nullptr}));
    if (!modelId.empty())
      data.set("model", json::Map{{"name", modelName}, {"variants", std::move(variants)}});
    else
      data.set("model", nullptr);
    addPrice(data, priceOf(pr));
    writeJSON(w, 200, json::Map{{"success", true}, {"message", "OK"}, {"data", std::move(data)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

bool OwnsPriceCheck(const net::Request& r) {
  static constexpr std::string_view kBase = "/api/products/price-check/";
  if (r.method != "GET" || !startsWith(r.path, kBase)) return false;
  std::string_view rest = std::string_view(r.path).substr(kBase.size());
  // Only a GET with exactly one non-empty path segment after the base is claimed:
  // "/api/products/price-check/123" matches, "/api/products/price-check/123/x" does not.
  return !rest.empty() && rest.find('/') == std::string_view::npos;
}

void routePriceCheck(Products& p) {
  p.mux->handle("GET /api/products/price-check/{code}", auth(p, "products.view", priceCheck));
}

}  // namespace catalog

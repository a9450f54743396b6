#include "catalog/core/productread.h"

#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "net/router.h"

namespace catalog {

namespace {

const std::vector<std::string> kListKeysAlt = {"pos.sell", "returns.create"};

}  // namespace

bool OwnsProduct(const net::Request& r) {
  if (r.method != "GET") return false;
  const std::string& path = r.path;
  if (path == "/api/products" || path == "/api/products/") return listQuery(r.rawQuery).has_value();
  static const std::string kBarcode = "/api/products/barcode/";
  if (path.size() > kBarcode.size() && path.compare(0, kBarcode.size(), kBarcode) == 0) return true;
  static const std::string kProducts = "/api/products/";
  if (path.compare(0, kProducts.size(), kProducts) != 0) return false;
  return recordID(std::string_view(path).substr(kProducts.size()));
}

void routeProductRead(Products& p) {
  p.mux->handle("GET /api/products", auth(p, "products.view", list, kListKeysAlt));
  p.mux->handle("GET /api/products/{$}", auth(p, "products.view", list, kListKeysAlt));
  p.mux->handle("GET /api/products/barcode/{code}", auth(p, "products.view", byBarcode, kListKeysAlt));
  p.mux->handle("GET /api/products/{id}", auth(p, "products.view", one));
}

}  // namespace catalog

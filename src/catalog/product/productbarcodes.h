#pragma once
// The extra barcodes of a product (product_barcodes): adding one, removing
// one, and making one the product's main barcode.
#include <optional>
#include <string>
#include <utility>

#include "catalog/core/products.h"
#include "catalog/product/productedit.h"

namespace catalog {

struct BarcodeRow {
  std::string id;
  std::string barcode;
  bool primary = false;
};

// The product of the path's "id" in the user's branch and its extra barcode
// of the path's "barcodeId"; nullopt after answering 404 ("Товар не найден",
// "Штрихкод не найден") or a database failure itself.
std::optional<std::pair<ProdRow, BarcodeRow>> ownBarcode(Products& p, net::ResponseWriter& w, net::Request& r,
                                                         const User& u);

// POST /api/products/{id}/barcodes {"barcode", "type"?, "makePrimary"?}
void addBarcode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// DELETE /api/products/{id}/barcodes/{barcodeId}: never the main barcode.
void removeBarcode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
// PUT /api/products/{id}/barcodes/{barcodeId}/primary
void setPrimaryBarcode(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

#pragma once
// The store's logo as a receipt raster, and the picture a till drew itself
// printed on the receipt printer (POST /api/print/receipt-raster).
#include <functional>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"

namespace catalog {

// A 1-bit picture: rowBytes bytes a row, h rows, the leftmost dot in the
// top bit of each byte, a set bit a printed dot.
struct Dots {
  int rowBytes = 0;
  int h = 0;
  std::string bits;
};

// The logo file scaled for paper `dots` wide: at most six tenths of the
// paper and 160 rows, at least 8 × 1, over white, dark below gray 128.
// Throws when the file cannot be opened or decoded.
Dots logoRaster(const std::string& path, int dots);

// The entry of "printers.list" assigned to a device: the first object
// whose "active" is not false, whose "deviceId" is strictly equal to the
// device id and whose "interface" is truthy. A null entry met before the
// match sets nullMet (the request then goes to the older server) and ends
// the walk. A value that is not a list has no entry.
const json::Value* deviceEntry(const json::Value& list, const json::Value& deviceId, bool& nullMet);

// POST /api/print/receipt-raster.
void printReceiptRaster(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

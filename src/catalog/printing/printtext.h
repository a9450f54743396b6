#pragma once
// The text print routes ("print-text"). Served so far: the code page probe
// (POST /api/print/charset-probe); the receipt and test receipt routes stay
// with the older server until the receipt layout is served here.
#include "catalog/core/products.h"

namespace catalog {

// POST /api/print/charset-probe: one sample line in each of three code
// pages and in UTF-8 on the receipt printer, to choose the one that reads.
void printCharsetProbe(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

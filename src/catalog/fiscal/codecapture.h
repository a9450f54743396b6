#pragma once
// National-catalogue codes read from the operator's print forms: products
// waiting for registration without NTIN and XTIN take the codes printed
// under their line on a recent fiscalised receipt (Webkassa only).
#include <utility>

#include "platform/context.h"

namespace catalog {

class Products;

// (checked, updated); throws when the candidates cannot be read.
std::pair<int, int> captureCodesFromSales(Products& p, const platform::Context& ctx);

}  // namespace catalog

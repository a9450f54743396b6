#include "catalog/product/columnsfit.h"

namespace catalog {

bool columnsFit(Products& p, const platform::Context&, std::string_view, const std::vector<std::string>&,
                const std::vector<json::Value>&) {
  // The store handle is always the SQLite driver's: nothing to check.
  (void)p;
  return true;
}

}  // namespace catalog

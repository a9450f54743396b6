#include "catalog/product/cardseams.h"

namespace catalog {

void ensureSystem(Products&, net::Request&, const User&) {}

}  // namespace catalog

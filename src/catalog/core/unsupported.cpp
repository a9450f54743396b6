#include "catalog/core/unsupported.h"

#include "catalog/core/answers.h"
#include "catalog/core/errors.h"

namespace catalog {

void legacyIfUnsupported(Products& p, net::ResponseWriter& w, net::Request& r,
                         const std::shared_ptr<net::BodySpool>& raw, const std::exception& e) {
  if (findError<ErrUnsupported>(e)) return toLegacy(p, w, r, raw);
  fail(p, w, e);
}

}  // namespace catalog

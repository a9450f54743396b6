#include "catalog/core/legacyif.h"

#include "catalog/core/answers.h"
#include "catalog/core/errors.h"

namespace catalog {

bool legacyIfUnsupported(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& raw,
                         const std::exception_ptr& err) {
  if (!err) return false;
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    if (findError<ErrUnsupported>(e)) {
      toLegacy(p, w, r, raw);
    } else {
      fail(p, w, e);
    }
  } catch (...) {
    failCurrent(p, w);
  }
  return true;
}

}  // namespace catalog

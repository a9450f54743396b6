#include "catalog/core/handover.h"

#include "catalog/core/errors.h"

namespace catalog {

bool legacyIfUnsupported(Products& p, net::ResponseWriter& w, net::Request& r,
                         const std::shared_ptr<net::BodySpool>& raw, std::exception_ptr err) {
  if (!err) return false;
  try {
    std::rethrow_exception(err);
  } catch (const ErrUnsupported&) {
    toLegacy(p, w, r, raw);
  } catch (const std::exception& e) {
    fail(p, w, e);
  } catch (...) {
    failCurrent(p, w);
  }
  return true;
}

}  // namespace catalog

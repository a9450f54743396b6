#include "catalog/core/handover.h"

#include "catalog/core/errors.h"

namespace catalog {

namespace {

template <class Raw>
bool handOver(Products& p, net::ResponseWriter& w, net::Request& r, const Raw& raw, std::exception_ptr err) {
  if (!err) return false;
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    // Also an ErrUnsupported nested inside another failure.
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

}  // namespace

bool legacyIfUnsupported(Products& p, net::ResponseWriter& w, net::Request& r,
                         const std::shared_ptr<net::BodySpool>& raw, std::exception_ptr err) {
  return handOver(p, w, r, raw, std::move(err));
}

bool legacyIfUnsupported(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& raw,
                         std::exception_ptr err) {
  return handOver(p, w, r, raw, std::move(err));
}

}  // namespace catalog

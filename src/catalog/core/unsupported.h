#pragma once
// The hand-over of what a native handler does not read itself. A step that
// meets a value of a shape the handler does not convert throws
// ErrUnsupported; the handler's catch block passes the exception here:
//
//   try { ... } catch (const std::exception& e) { legacyIfUnsupported(p, w, r, b.raw, e); }
//
// ErrUnsupported hands the request, with exactly the body bytes read, to the
// fallback (toLegacy); any other failure is answered by fail.
#include <exception>
#include <memory>

#include "catalog/core/products.h"
#include "net/http.h"

namespace net {
class BodySpool;
}

namespace catalog {

void legacyIfUnsupported(Products& p, net::ResponseWriter& w, net::Request& r,
                         const std::shared_ptr<net::BodySpool>& raw, const std::exception& e);

}  // namespace catalog

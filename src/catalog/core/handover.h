#pragma once
// The hand-over of what a native handler does not judge itself: a step that
// failed with ErrUnsupported sends the request, with the body already read,
// to the fallback; any other failure is answered by fail.
//
//   if (legacyIfUnsupported(p, w, r, body.raw, [&] { header = modelHeader(...); })) return;
#include <exception>
#include <memory>

#include "catalog/core/answers.h"

namespace catalog {

// err null: nothing written, false. ErrUnsupported: toLegacy with raw,
// true. Anything else: fail, true.
bool legacyIfUnsupported(Products& p, net::ResponseWriter& w, net::Request& r,
                         const std::shared_ptr<net::BodySpool>& raw, std::exception_ptr err);

// Runs the step and hands its failure on as above.
template <class F>
bool legacyIfUnsupported(Products& p, net::ResponseWriter& w, net::Request& r,
                         const std::shared_ptr<net::BodySpool>& raw, F&& step) {
  std::exception_ptr err;
  try {
    step();
  } catch (...) {
    err = std::current_exception();
  }
  return legacyIfUnsupported(p, w, r, raw, err);
}

}  // namespace catalog

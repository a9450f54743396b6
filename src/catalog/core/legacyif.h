#pragma once
// The one reaction of a native handler to a step that met a value it does
// not read: such a step throws ErrUnsupported and the request, with the
// body bytes already read, goes to the old cash server unchanged; any other
// failure gets the shared error answer.
#include <concepts>
#include <exception>
#include <string>

#include "catalog/core/products.h"
#include "net/http.h"

namespace catalog {

// err null: nothing written, false (the handler goes on). ErrUnsupported
// (also nested): toLegacy with raw, true. Anything else: fail, true.
bool legacyIfUnsupported(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& raw,
                         const std::exception_ptr& err);

// Runs step(); when it throws, answers as above and gives true.
template <class F>
  requires std::invocable<F&>
bool legacyIfUnsupported(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& raw, F&& step) {
  std::exception_ptr err;
  try {
    step();
  } catch (...) {
    err = std::current_exception();
  }
  return legacyIfUnsupported(p, w, r, raw, err);
}

}  // namespace catalog

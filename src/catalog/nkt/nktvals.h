#pragma once
// Small readers of decoded JSON shared by the national-catalogue files (not
// for use elsewhere): a member or null, ECMAScript's `a || b || null`, and
// the hand-over of a request without a body to the fallback.
#include <string_view>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "json/json.h"

namespace catalog::nktvals {

// v[k] when v is an object holding k, else null.
inline const json::Value& at(const json::Value& v, std::string_view k) {
  static const json::Value none;
  const json::Value* p = v.isAnyObject() ? v.get(k) : nullptr;
  return p ? *p : none;
}
inline const json::Value& at(const json::Map& m, std::string_view k) {
  static const json::Value none;
  const json::Value* p = m.get(k);
  return p ? *p : none;
}

// a || b || null.
inline json::Value orNull(const json::Value& a, const json::Value& b = json::Value()) {
  if (truthy(a)) return a;
  if (truthy(b)) return b;
  return nullptr;
}

// A request whose body was not read goes to the fallback as it came.
inline void handOn(Products& p, net::ResponseWriter& w, net::Request& r) { toLegacy(p, w, r, std::string()); }

}  // namespace catalog::nktvals

#pragma once
// Small pieces the import and bulk features share.
#include <exception>
#include <string>

#include "catalog/core/errors.h"
#include "catalog/core/shortcode.h"
#include "json/json.h"
#include "sqlitedb/value.h"

namespace catalog {

// A decoded JSON scalar as a bound argument (null → NULL; anything else by
// its text).
inline sqlitedb::Arg argOf(const json::Value& v) {
  if (v.isNull()) return sqlitedb::Arg();
  if (v.isString()) return sqlitedb::Arg(v.asString());
  if (v.isInt()) return sqlitedb::Arg(v.asInt());
  if (v.isDouble()) return sqlitedb::Arg(v.asDouble());
  if (v.isBool()) return sqlitedb::Arg(v.asBool());
  return sqlitedb::Arg(std::string(v.text()));
}

}  // namespace catalog

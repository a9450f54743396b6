#pragma once
// The retry test of every insert that draws a random short code.
#include <exception>
#include <string>

#include "catalog/core/errors.h"
#include "sqlitedb/value.h"

namespace catalog {

// A duplicate key (1062) on the short code: draw another and try again.
inline bool duplicateShortCode(const std::exception& e) {
  const auto* se = findError<sqlitedb::SqlError>(e);
  return se && se->number() == 1062 && std::string(e.what()).find("short_code") != std::string::npos;
}

}  // namespace catalog

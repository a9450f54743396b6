// Operations of features not built yet that the gateway already calls (its
// job runner and bridge registrations). Each stands in place until its
// feature arrives; building the feature moves the definition into the
// feature's own source file and deletes it here.
#include "catalog/core/nativejobs.h"
#include "legacy/legacy.h"

namespace catalog {

// ---- staff time and pay: the nightly close refuses each branch with this
// error (logged per branch by NightlyTimesheet), so nothing is closed with a
// made-up configuration.

TsConfig tsConfig(Products&, const platform::Context&, const std::string&) {
  throw std::runtime_error("табель ещё не перенесён в ядро");
}

TsSummary tsNightly(Products&, const platform::Context&, const std::string&, const TsConfig&) {
  throw std::runtime_error("табель ещё не перенесён в ядро");
}

}  // namespace catalog

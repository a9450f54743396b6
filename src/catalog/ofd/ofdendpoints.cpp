#include "catalog/ofd/ofdendpoints.h"

#include <mutex>

namespace catalog {

namespace {

// The operators publish their test addresses to their partners only, so
// the built-in ones are placeholders under the reserved ".invalid" domain:
// a client configured with credentials but no address fails with "not
// found" (and its documents stay queued) instead of sending them anywhere.
OfdEndpoints builtIn() {
  return OfdEndpoints{
      "https://webkassa-test.invalid",
      "https://rekassa-test.invalid/partner",
      "https://rekassa-nct.invalid/nct/search",
      "receipt-view.invalid",
  };
}

std::mutex mu;
OfdEndpoints& current() {
  static OfdEndpoints e = builtIn();
  return e;
}

}  // namespace

OfdEndpoints ofdEndpoints() {
  std::lock_guard l(mu);
  return current();
}

void setOfdEndpoints(const OfdEndpoints& e) {
  std::lock_guard l(mu);
  current() = e;
}

void resetOfdEndpoints() { setOfdEndpoints(builtIn()); }

}  // namespace catalog

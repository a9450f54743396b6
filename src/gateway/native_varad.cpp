// The marketplace's bridge registrations.
#include "gateway/gateway.h"

namespace gateway {

void Gateway::registerNativeVarad() {
  // With the store database open the marketplace registers its two
  // operations here on a service value whose fallback is the reverse proxy
  // (ModuleOn and NodeEnv set), and starts its worker when offline or
  // CORE_NATIVE names "varad-worker". Not built yet.
}

}  // namespace gateway

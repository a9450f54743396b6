// The fiscal service's bridge registrations.
#include "gateway/gateway.h"

namespace gateway {

void Gateway::registerNativeOFD() {
  // With the store database open the fiscal service registers its seventeen
  // operations here on a service value whose fallback is the reverse proxy
  // (ModuleOn, NodeEnv and the WhatsApp sender set), and starts its worker
  // when offline or CORE_NATIVE names "ofd-worker". Not built yet.
}

}  // namespace gateway

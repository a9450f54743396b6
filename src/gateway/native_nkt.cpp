// The national catalogue's bridge registrations.
#include "gateway/gateway.h"

namespace gateway {

void Gateway::registerNativeNKT() {
  // With the store database open the national catalogue registers its four
  // operations here, given the cloud agent, and starts its worker when
  // offline or CORE_NATIVE names "nkt-worker". Not built yet.
}

}  // namespace gateway

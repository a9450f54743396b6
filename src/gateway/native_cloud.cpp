// The cloud link's bridge registrations and the restart it may command.
#include <cstdlib>

#include "gateway/gateway.h"

namespace gateway {

void Gateway::registerNativeCloud() {
  // With the store database open the cloud link builds its agent here (its
  // configuration: install and data folders, nodeEnv, the gateway as the
  // handler for its own calls, restart(), the WhatsApp sender, the local
  // HTTPS Info and Apply, lanBases), registers its eleven operations, sets
  // authCallCloud_, adds its three offline routes and starts its worker.
  // Not built yet: nothing is registered.
}

void Gateway::restart() {
  closeDone();
  runClosers();
  std::_Exit(0);
}

}  // namespace gateway

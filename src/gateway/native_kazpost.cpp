// The parcel service's bridge registrations.
#include "gateway/gateway.h"

namespace gateway {

void Gateway::registerNativeKazpost() {
  // With the store database open the parcel service registers its two
  // operations here (it has no worker). Not built yet.
}

}  // namespace gateway

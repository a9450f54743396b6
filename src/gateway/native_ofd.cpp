// The fiscal service's bridge registrations.
#include "gateway/gateway.h"

#include "catalog/core/products.h"
#include "catalog/printing/printconfig.h"
#include "catalog/terminal/terminaldevice.h"

namespace gateway {

void Gateway::registerNativeOFD() {
  // With the store database open the fiscal service registers its seventeen
  // operations here on a service value whose fallback is the reverse proxy
  // (ModuleOn, NodeEnv and the WhatsApp sender set), and starts its worker
  // when offline or CORE_NATIVE names "ofd-worker". Built so far: the
  // printer configuration ("printer-config").
  if (!db_) return;
  auto p = catalog::NewProducts(*db_, legacy_.get(), back_, cfg_.InstallPath);
  Gateway* gp = this;
  p->NodeEnv = [gp](const std::string& key) { return gp->nodeEnv(key); };
  catalog::registerPrinterConfig(p, *legacy_);
  // The Varad token store and the six terminal device operations.
  p->ModuleOn = [this](const std::string& module) { return moduleOn(module); };
  catalog::registerTerminalBridges(p, *legacy_);
}

}  // namespace gateway

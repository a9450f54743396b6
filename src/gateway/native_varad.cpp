// The marketplace's bridge registrations.
#include "gateway/gateway.h"

#include "catalog/core/products.h"
#include "catalog/models/varadcab.h"
#include "catalog/terminal/terminalpay.h"
#include "legacy/legacy.h"
#include "platform/log.h"
#include "platform/worker.h"
#include "terminal/service.h"

namespace gateway {

void Gateway::registerNativeVarad() {
  // With the store database open the marketplace registers its two
  // operations here on a service value whose fallback is the reverse proxy
  // (ModuleOn and NodeEnv set), and starts its worker when offline or
  // CORE_NATIVE names "varad-worker". Built so far: the worker's first
  // loop, the terminal wake.
  if (terminal::demoMode())
    platform::logf("[ТЕРМИНАЛ] ZENK_DEMO=1: без адреса терминала оплаты и возвраты одобряются понарошку (mock)");
  if (!db_) return;
  // The seller cabinet's "varad-cab" (so far the marketplace card import).
  catalog::registerVaradCab(*legacy_, catalog::NewProducts(*db_, legacy_.get(), back_, cfg_.InstallPath));
  if (!(legacy_->Off() || legacy_->forced("varad-worker"))) return;
  auto p = catalog::NewProducts(*db_, legacy_.get(), back_, cfg_.InstallPath);
  const platform::Context done = done_;
  spawn([p, done] { catalog::terminalWakeLoop(*p, done, platform::systemClock()); });
}

}  // namespace gateway

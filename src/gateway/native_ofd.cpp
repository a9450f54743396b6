// The fiscal service's bridge registrations and its minute worker.
#include <cstdlib>

#include "catalog/core/products.h"
#include "catalog/fiscal/fiscalbridges.h"
#include "catalog/fiscal/fiscalworker.h"
#include "catalog/printing/printconfig.h"
#include "gateway/gateway.h"
#include "gateway/native_jobs.h"
#include "platform/worker.h"
#include "catalog/terminal/terminaldevice.h"

namespace gateway {

void Gateway::registerNativeOFD() {
  // With the store database open the fiscal service registers its
  // operations on a service value whose fallback is the back end, and starts
  // its worker when offline or CORE_NATIVE names "ofd-worker" exactly.
  if (!db_) return;
  auto p = catalog::NewProducts(*db_, legacy_.get(), back_, cfg_.InstallPath);
  Gateway* gp = this;
  p->NodeEnv = [gp](const std::string& key) { return gp->nodeEnv(key); };
  catalog::registerPrinterConfig(p, *legacy_);
  // The terminal device operations run in process behind the fiscal
  // service's bridge handlers.
  catalog::setDeviceLocal(catalog::deviceLocal);
  catalog::RegisterNativeOFD(p, *legacy_);
  const char* env = std::getenv("CORE_NATIVE");
  if (!offline() && !nativeListed(env ? env : "", "ofd-worker")) return;
  std::shared_ptr<platform::Clock> clock = cfg_.FiscalClock;
  catalog::OfdWorkerTasks tasks = catalog::ofdWorkerTasks(p);
  spawn([gp, clock, tasks] {
    platform::Clock& c = clock ? *clock : platform::systemClock();
    catalog::runOfdWorker(gp->done(), c, tasks, [gp](std::function<void()> f) { gp->spawn(std::move(f)); });
  });
}

}  // namespace gateway

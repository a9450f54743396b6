// The cloud link's bridge registrations and the restart it may command.
#include <cstdlib>

#include "catalog/arrivals/invoiceparse.h"
#include "catalog/cloud/cloudcfg.h"
#include "catalog/core/products.h"
#include "catalog/varad/varadorders.h"
#include "cloud/agent.h"
#include "cloud/native.h"
#include "cloud/update.h"
#include "cloud/sync.h"
#include "cloud/varadops.h"
#include "gateway/gateway.h"
#include "legacy/legacy.h"
#include "localhttps/localhttps.h"
#include "net/router.h"
#include "platform/log.h"
#include "sqlitedb/db.h"

namespace gateway {

void Gateway::registerNativeCloud() {
  // Without the store database there is no agent: the cloud operations
  // then have no in-process handler.
  if (!db_) return;
  cloud::Config c;
  c.InstallPath = cfg_.InstallPath;
  c.DataDir = cfg_.DataDir;
  c.Env = [this](const std::string& key) { return nodeEnv(key); };
  c.Self = [this](net::ResponseWriter& w, net::Request& r) { ServeHTTP(w, r); };
  c.Restart = [this] { restart(); };
  // The local HTTPS server is made after this step: the hooks look for it
  // when they are called.
  c.CertInfo = [this]() -> json::Value { return https_ ? https_->Info() : json::Value(json::Map{}); };
  c.CertApply = [this](const std::string& cert, const std::string& key, const json::Value& version,
                       const std::string& zone, const json::Value& notAfter) {
    if (https_) https_->Apply(cert, key, version, zone, notAfter);
  };
  c.LanBases = [this] { return lanBases(); };
  cloud_ = cloud::NewAgent(*db_, legacy_.get(), c);
  std::shared_ptr<cloud::CloudNative> a = cloud_;
  authCallCloud_ = [a](const platform::Context& ctx, const std::string&, const std::string& body) {
    return cloud::AuthCall(*a, ctx, body);
  };
  // Invoice photos are recognised through the link's target of the branch.
  std::weak_ptr<cloud::CloudNative> weak = a;
  catalog::setInvoiceCloud([weak](const platform::Context& ctx,
                                  const std::string& branch) -> std::optional<catalog::InvoiceCloud> {
    auto agent = weak.lock();
    if (!agent) return std::nullopt;
    auto t = agent->resolveCloud(ctx, branch);
    if (!t) return std::nullopt;
    return catalog::InvoiceCloud{t->url, t->hdr, t->key};
  });
  // The marketplace orders: the order operations the pull claims orders
  // through, and whether the pull runs in this process.
  auto orders = catalog::NewProducts(*db_, legacy_.get(), back_, cfg_.InstallPath);
  orders->NodeEnv = [this](const std::string& key) { return nodeEnv(key); };
  cloud::setVaradOps(catalog::newVaradOps(orders));
  catalog::setVaradPull(catalog::VaradPullHook{
      [] { return cloud::nativeVaradPull() != nullptr; },
      [](const platform::Context& ctx, const std::string& branch) -> json::Value {
        cloud::CloudNative* agent = cloud::nativeVaradPull();
        return agent ? cloud::pullVaradOrders(*agent, ctx, branch) : json::Value();
      }});
  a->slots().varadAttentionCount = [orders](const platform::Context& ctx, const std::string& branch) {
    return catalog::varadAttentionCount(*orders, ctx, branch);
  };
  closers_.push_back([] {
    cloud::setVaradOps(nullptr);
    catalog::setVaradPull({});
  });
  if (legacy_->Off()) {
    mux_->handle("POST /api/client-error", cloud::ClientErrorHandler(a));
    // The update window and progress, asked without sign-in.
    mux_->handle("GET /api/update-status", cloud::updateStatusHandler(a));
    mux_->handle("GET /api/update-progress", cloud::updateProgressHandler(a));
  }
  closers_.push_back([a] { cloud::CloseAgent(*a); });
  if (legacy_->Off() || legacy_->forced("cloud-worker")) {
    cloud::StartAgent(*a, done_);
    platform::logLine("[ОБЛАКО] обмен с облаком ведёт ядро");
  }
}

void Gateway::restart() {
  closeDone();
  runClosers();
  std::_Exit(0);
}

}  // namespace gateway

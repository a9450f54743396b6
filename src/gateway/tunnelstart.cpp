// The gateway's start of the cloud tunnel.
#include "catalog/core/idempotent.h"
#include "catalog/core/products.h"
#include "catalog/core/tunnelfeed.h"
#include "gateway/gateway.h"
#include "legacy/legacy.h"
#include "platform/log.h"
#include "tunnel/tunnel.h"

namespace gateway {

std::shared_ptr<catalog::Products> Gateway::cloudLookup() {
  std::lock_guard l(cloudLookupMu_);
  if (!cloudLookup_ && db_) {
    cloudLookup_ = catalog::NewProducts(*db_, legacy_.get(), nullptr, cfg_.InstallPath);
    cloudLookup_->NodeEnv = [this](const std::string& key) { return nodeEnv(key); };
  }
  return cloudLookup_;
}

// The cloud address the tunnel dials, for the offline front's policy.
std::string Gateway::tunnelCloud(const platform::Context& ctx) {
  auto svc = cloudLookup();
  return svc ? catalog::TunnelCloud(*svc, ctx).first : std::string();
}

void Gateway::startTunnel() {
  if (nodeEnv("CORE_TUNNEL") != "native" && !(legacy_->base().empty() || legacy_->Off())) return;
  if (!db_) {
    platform::logLine("[TUNNEL] нет базы кассы — туннель к облаку не поднят");
    return;
  }
  std::string host, port;
  if (!net::splitHostPort(cfg_.Listen, host, port) || port.empty()) {
    platform::logf("[TUNNEL] CORE_LISTEN={}: {} — туннель к облаку не поднят", platform::quote(cfg_.Listen),
                   "missing port in address");
    return;
  }
  std::shared_ptr<catalog::Products> svc = cloudLookup();
  tunnel::Config c;
  c.Local = "http://127.0.0.1:" + port;
  c.Cloud = [svc](const platform::Context& ctx) { return catalog::TunnelCloud(*svc, ctx); };
  auto db = db_;
  c.OwnerToken = [this, db](const platform::Context& ctx) {
    return catalog::OwnerToken(ctx, *db, nodeEnv("JWT_ACCESS_SECRET"), std::chrono::seconds(120));
  };
  legacy::Client* lc = legacy_.get();
  c.OnWake = [lc](const std::string& reason) {
    try {
      lc->Bridge(platform::Context::background().withTimeout(std::chrono::seconds(10)), "wake-sync",
                 json::Map{{"reason", reason}});
    } catch (const std::exception& e) {
      platform::logf("[TUNNEL] толчок обмена с облаком: {}", e.what());
    }
  };
  c.IdemKeyFits = [](const std::string& k) { return catalog::idemKeyValid(k); };
  std::string prefix = nodeEnv("CORE_CABINET_TOKEN_PREFIX");
  if (!prefix.empty()) c.CabinetPrefix = prefix;
  tunnel_ = tunnel::Tunnel::Start(std::move(c));
  tunnel::Tunnel* t = tunnel_.get();
  closers_.insert(closers_.begin(), [t] { t->Stop(); });
}

}  // namespace gateway

/*
 * Registers an "ofd-provider" bridge handler that answers {"provider": name}. The name is the
 * "ofd.provider" setting of the caller's default branch, or "webkassa". The handler holds Products
 * only weakly, so after Products is destroyed each call fails with 503 instead of using it.
 */
#include "catalog/sales/salebridges.h"

#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "json/json.h"
#include "legacy/legacy.h"

namespace catalog {

void registerSaleBridges(legacy::Client& lg, std::shared_ptr<Products> p) {
  std::weak_ptr<Products> weak = p;
  lg.HandleBridge("ofd-provider", [weak](const platform::Context& ctx, const std::string&, const std::string&) {
    auto sp = weak.lock();
    if (!sp) throw legacy::BridgeError(503, "Сервис кассы остановлен");
    std::string provider = "webkassa";
    const std::string branch = defaultBranch(*sp, ctx);
    if (!branch.empty()) {
      if (auto v = settingAny(*sp, ctx, branch, "ofd.provider"); v && v->isString()) {
        const std::string& s = v->asString();
        // Only "rekassa" and "none" replace the default; any other string, a non-string value or a
        // missing branch keeps "webkassa".
        if (s == "rekassa" || s == "none") provider = s;
      }
    }
    return json::marshal(json::Map{{"provider", provider}});
  });
}

}  // namespace catalog

/*
 * Scripts named bridge calls on a legacy instance: each handler parses the request body, logs it
 * per name under mu_, and returns what its script gives; reply answers with fixed text and refuse
 * throws BridgeError.
 */
#include "fakes/fake_bridge.h"

#include "legacy/legacy.h"

namespace fakes {

void FakeBridge::on(const std::string& name, Script s) {
  lg_.HandleBridge(name, [this, name, s = std::move(s)](const platform::Context&, const std::string&,
                                                        const std::string& body) {
    // A body that does not parse is logged as an empty Value.
    json::Value v = json::tryParse(body).value_or(json::Value());
    {
      std::lock_guard l(mu_);
      log_[name].push_back(v);
    }
    return s(v);
  });
}

void FakeBridge::reply(const std::string& name, std::string data) {
  on(name, [data = std::move(data)](const json::Value&) { return data; });
}

void FakeBridge::refuse(const std::string& name, int status, std::string message) {
  on(name, [status, message = std::move(message)](const json::Value&) -> std::string {
    throw legacy::BridgeError(status, message);
  });
}

std::vector<json::Value> FakeBridge::bodies(const std::string& name) const {
  std::lock_guard l(mu_);
  auto it = log_.find(name);
  return it == log_.end() ? std::vector<json::Value>{} : it->second;
}

}  // namespace fakes

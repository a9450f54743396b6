#pragma once
// The update agent control (update.cpp): the cloud-call operations
// "auto-update-status", "auto-update-set" and "update-now", and the open
// routes "GET /api/update-status" and "GET /api/update-progress" the gateway
// mounts when no legacy server serves them.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalog/cloud/cloudcfg.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace cloud {

class CloudNative;

json::Value autoUpdateStatus(CloudNative& a, const platform::Context& ctx);
std::vector<std::string> tailAgentLog(CloudNative& a, size_t n);
// The branch's cloud settings and the agent key the cloud issues (never
// logged or kept here). Throws catalog::HttpError.
std::pair<catalog::CloudCfg, std::string> selfAgentKey(CloudNative& a, const platform::Context& ctx,
                                                       const std::string& branch);
json::Value autoUpdateEnable(CloudNative& a, const platform::Context& ctx, const std::string& branch);
json::Value autoUpdateDisable(CloudNative& a, const platform::Context& ctx);
json::Value updateNow(CloudNative& a, const platform::Context& ctx, const std::string& branch);
void writeProgress(CloudNative& a, const std::string& runId, const json::Object& patch);
json::Value canInstallUpdate(CloudNative& a, const platform::Context& ctx);
void UpdateStatus(CloudNative& a, net::ResponseWriter& w, net::Request& r);
void UpdateProgress(CloudNative& a, net::ResponseWriter& w, net::Request& r);
net::Handler updateStatusHandler(std::shared_ptr<CloudNative> a);
net::Handler updateProgressHandler(std::shared_ptr<CloudNative> a);

}  // namespace cloud

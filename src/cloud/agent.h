#pragma once
// The cloud agent as the gateway builds it. One agent per process, built
// only with the store database open:
//
//   cloud::Config c{...};
//   auto agent = cloud::NewAgent(db, &legacyClient, c);
//   agent registers its bridge operations on the legacy client;
//   cloud::ServeClientError(agent) is "POST /api/client-error";
//   cloud::StartAgent(agent, done) starts the sync worker and the schedule.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {
class WaSender;
}
namespace legacy {
class Client;
}
namespace platform {
class Clock;
}
namespace sqlitedb {
class DB;
}

namespace cloud {

class CloudNative;

// What the gateway hands the agent; set once, never changed.
struct Config {
  std::string InstallPath;
  std::string DataDir;
  // The configuration lookup (a non-empty process environment value wins).
  std::function<std::string(const std::string&)> Env;
  // The gateway itself: remote commands run as in-process requests.
  net::Handler Self;
  // Ends the process so that the outside starts it again; empty: exit 0.
  std::function<void()> Restart;
  std::function<std::shared_ptr<catalog::WaSender>()> WA;
  // The local HTTPS certificate now in use, and the installer of a new one.
  std::function<json::Value()> CertInfo;
  std::function<void(const std::string& cert, const std::string& key, const json::Value& version,
                     const std::string& zone, const json::Value& notAfter)>
      CertApply;
  std::function<std::vector<std::string>()> LanBases;
  // The link's clock; null: the system clock.
  platform::Clock* Clock = nullptr;
};

// Builds the agent and registers its bridge operations ("cloud-breaker",
// "varad-pending", "wake-sync", "approve-supply", "platform-supply-status",
// "device-token", "error-report", "cloud-call", and the slots of the
// operations other features build) on lg.
std::shared_ptr<CloudNative> NewAgent(const sqlitedb::DB& db, legacy::Client* lg, Config cfg);

// The handler of "POST /api/client-error".
net::Handler ClientErrorHandler(std::shared_ptr<CloudNative> agent);

// The enrolment operations of "auth-call".
std::string AuthCall(CloudNative& agent, const platform::Context& ctx, const std::string& body);

// Starts the worker (after a pending restore) with the gateway's shutdown
// signal; once per process.
void StartAgent(CloudNative& agent, const platform::Context& done);

// Ends the agent's background tasks and waits for them.
void CloseAgent(CloudNative& agent);

}  // namespace cloud

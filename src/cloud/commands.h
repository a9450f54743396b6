#pragma once
// Remote commands: changes made in the cloud cabinet that the store applies
// through its own HTTP API as its owner, at most once per command id, with
// each outcome kept in remote_command_log and reported back to the cloud.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/context.h"

namespace cloud {

class CloudNative;

// The outcome of one command.
struct CmdOut {
  std::string status;        // ok, applied, conflict, superseded, rejected, failed
  std::string errorMessage;  // "" when none
  int resultCode = 0;
  json::Value result;
  std::optional<json::Value> conflictInfo;
  bool hasResult = false;
  bool ambiguous = false;
  int retryAfterSec = 0;
  bool seen = false;
  bool pre = false;

  // The status report's body.
  json::Value json() const;
};

// Whether the status is final (applied, conflict, superseded, rejected).
bool cmdTerminal(const std::string& status);

// One row of the registry. body gives no value (nullopt) for "no body".
struct RemoteCmd {
  std::string typ;
  std::string method;
  std::function<std::string(const json::Value& payload)> path;
  std::function<std::optional<json::Value>(const json::Value& payload, const json::Value& command)> body;
  std::function<CmdOut(const platform::Context&, CloudNative&, const json::Value& payload, const json::Value& base)>
      pre;
};

// The fixed table of the command types the cabinet may send, in order.
const std::vector<RemoteCmd>& remoteRegistry();
// The type names in registry order (the heartbeat's "commandTypes").
std::vector<std::string> commandTypeNames();
// The row of a type, or null.
const RemoteCmd* findCommand(const std::string& type);

// The body text of a body value: ordered objects and truthy values (and
// lists and maps) as ECMAScript JSON, "{}" for an empty object; no value,
// false, 0, NaN and "" give "".
std::string bodyText(const std::optional<json::Value>& v);

// The building blocks of the rows.
std::string seg(const json::Value& payload, const char* key);
json::Value actorLabel(const json::Value& command);
std::string jsStringPresent(const json::Value* value);

// The pre-checks that read the store.
CmdOut supplyPending(const platform::Context& ctx, CloudNative& a, const json::Value& payload);
CmdOut productConflict(const platform::Context& ctx, CloudNative& a, const json::Value& payload,
                       const json::Value& base);
CmdOut busyNow(const platform::Context& ctx, CloudNative& a, const std::string& what);

}  // namespace cloud

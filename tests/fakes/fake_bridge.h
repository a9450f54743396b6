#pragma once
// Scripted in-process bridge operations for tests: stands in for the
// operations of services that are not in the core yet (or replaces the
// built-in ones) on a legacy client, and records every body it was sent.
//
//   fakes::FakeBridge fb(gateway->legacyClient());
//   fb.reply("fiscalize", R"({"result":{"success":true,"checkNumber":"7"},"updated":null})");
//   fb.refuse("wake-sync", 503, "спит");
//   fb.on("fiscalize", [](const json::Value& body) { ...; return std::string("{}"); });
//   fb.bodies("fiscalize");  // what it was sent, in order
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "json/json.h"

namespace legacy {
class Client;
}

namespace fakes {

class FakeBridge {
 public:
  // The script gets the parsed body (null when it is not JSON) and gives the
  // raw JSON of the answer's data; it may throw (legacy::BridgeError for a
  // refusal with a status).
  using Script = std::function<std::string(const json::Value& body)>;

  explicit FakeBridge(legacy::Client& lg) : lg_(lg) {}

  void on(const std::string& name, Script s);
  void reply(const std::string& name, std::string data);
  void refuse(const std::string& name, int status, std::string message);

  std::vector<json::Value> bodies(const std::string& name) const;
  size_t calls(const std::string& name) const { return bodies(name).size(); }

 private:
  legacy::Client& lg_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<json::Value>> log_;
};

}  // namespace fakes

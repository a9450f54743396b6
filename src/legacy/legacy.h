#pragma once
// The client of the legacy server and the registry of in-process bridge
// operations. Everything the core asks of the legacy server goes through one
// Client: the signed-in user (Me), named internal operations (Bridge*), a
// replay of an API call (Act), the module switches (CoreModules) and
// realtime events (Emit). Each is served in the process when the core has an
// implementation and the rules allow it, and over HTTP otherwise.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.h"
#include "legacy/user.h"
#include "net/http.h"
#include "platform/context.h"

namespace net {
class HttpClient;
}

namespace legacy {

// A sign-in failure. Status 0 means 401.
class AuthError : public std::runtime_error {
 public:
  AuthError(std::string message, int status = 0)
      : std::runtime_error(message), Message(std::move(message)), Status(status) {}
  std::string Message;
  int Status;
};

// A failure of an in-process bridge function that carries an HTTP status.
class BridgeError : public std::runtime_error {
 public:
  BridgeError(int status, std::string message)
      : std::runtime_error(message), Status(status), Message(std::move(message)) {}
  int Status;
  std::string Message;
};

// No legacy server and no in-process implementation. The text is the
// call's context followed by "без старой кассы не перенесено".
class NotPorted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The legacy server could not be reached or answered with a failure. A
// time-out of the exchange is flagged.
class LegacyError : public std::runtime_error {
 public:
  LegacyError(const std::string& text, bool timeout = false)
      : std::runtime_error(text), timeout_(timeout) {}
  bool timeout() const { return timeout_; }

 private:
  bool timeout_;
};

extern const char* const ErrUnauthorizedText;  // "требуется вход"
extern const char* const ErrNotPortedText;     // "без старой кассы не перенесено"

// The first AuthError's message ("Требуется авторизация" when there is none
// or it is empty) and status (401 when there is none or it is 0).
std::string AuthMessage(const std::exception& e);
int AuthStatus(const std::exception& e);

// An in-process bridge operation: (context, operation path with any query,
// body bytes) → raw JSON of the answer's "data". Failures are exceptions
// (BridgeError for refusals that carry a status).
using BridgeFunc =
    std::function<std::string(const platform::Context&, const std::string& path, const std::string& body)>;
using AuthFunc = std::function<User(const platform::Context&, const net::Request&)>;

struct CoreConfig {
  std::vector<std::string> Modules;
  std::map<std::string, std::string> JournalKeep;
};
using ModulesFunc = std::function<CoreConfig(const platform::Context&)>;

class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(const std::string& room, const std::string& event, const json::Value& payload) = 0;
};

struct ActResult {
  int status = 0;
  std::string body;
};

class Client {
 public:
  // base: the legacy server's address without a trailing "/", or "off".
  Client(std::string base, std::string dataDir);
  ~Client();

  bool Off() const;
  const std::string& base() const { return base_; }

  void HandleBridge(const std::string& name, BridgeFunc f);
  void UseAuth(AuthFunc f);
  void UseSelf(net::Handler h);
  void UseModules(ModulesFunc f);
  void setEmitter(std::shared_ptr<Emitter> e);

  User Me(const platform::Context& ctx, const net::Request& in);
  void Emit(const platform::Context& ctx, const std::string& room, const std::string& event,
            const json::Value& payload);
  void Bridge(const platform::Context& ctx, const std::string& path, const json::Value& body);
  std::string BridgePost(const platform::Context& ctx, const std::string& path, const json::Value& body);
  std::string BridgePostLong(const platform::Context& ctx, const std::string& path, const json::Value& body);
  std::string BridgeRaw(const platform::Context& ctx, const std::string& path, const std::string& contentType,
                        const std::string& body);
  std::string BridgeGet(const platform::Context& ctx, const std::string& path);
  ActResult Act(const platform::Context& ctx, const net::Request& in, const std::string& method,
                const std::string& path, const std::optional<json::Value>& body, const std::string& idemKey);
  CoreConfig CoreModules(const platform::Context& ctx);

  // Whether a name is forced in-process by CORE_NATIVE ("*" forces all).
  bool forced(const std::string& name);

  // The bridge token, read from "core-bridge.token" or made (exposed for tests).
  std::string bridgeToken();

 private:
  enum class Kind { plain, post, postLong, raw, get };
  std::string bridgeCall(Kind k, const platform::Context& ctx, const std::string& path,
                         const std::string& contentType, const std::string& body);
  BridgeFunc lookup(const std::string& path);

  std::string base_;
  std::string dataDir_;
  std::unique_ptr<net::HttpClient> http_;  // 5 s
  std::shared_ptr<Emitter> emitter_;

  mutable std::shared_mutex natMu_;
  std::map<std::string, BridgeFunc> bridges_;
  AuthFunc auth_;
  net::Handler self_;
  ModulesFunc modules_;
  std::optional<std::set<std::string>> force_;

  std::mutex tokMu_;
  std::string token_;
};

// Encodes a bridge body value: raw bytes as they are, anything else by the
// answer writer.
std::string bodyBytes(const json::Value& v);

// The shared HTTP clients of the package (all over one connection pool with
// 30 s idle close): 20 s for Me, 120 s for Act and long bridge calls.
const net::HttpClient& meClient();
const net::HttpClient& actClient();

}  // namespace legacy

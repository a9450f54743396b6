#pragma once
// Sign-in, refresh and sign-out of staff, and the route group of the
// gateway module "auth-session": its request test, its routes with their
// guards (readiness, per-address limiters, sign-in), the sign-in
// configuration, the issue of token pairs with their stored refresh rows,
// and auditRow, the audit writer with an explicit branch, user and address.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

// The sign-in configuration (bridge operation "auth-config"), loaded once.
struct authConf {
  int rounds = 12;         // bcrypt cost of new password hashes, 4 to 31
  bool smoke = false;      // raises the sign-in limit to 100000
  int phoneIdleDays = 30;  // refresh lifetime of a phone sign-in, in days
  std::chrono::nanoseconds accessExpires{};
  std::chrono::nanoseconds refreshExpires{};
};

// Loads (once per process) and gives the configuration. A bridge error
// propagates; an answer that does not decode or is out of range throws
// ErrUnsupported. Nothing is kept after a failure.
authConf authConfig(Products& p, const platform::Context& ctx);

// The readiness test: a configuration and both token keys.
bool authReady(Products& p, const platform::Context& ctx);
// Readiness guard: not ready → the fallback serves the request unchanged.
net::Handler ready(Products& p, net::Handler h);

// A fixed-window counter per client address, one window for all addresses
// (the whole table is dropped when the window ends).
class rateLimiter {
 public:
  explicit rateLimiter(std::chrono::milliseconds window) : window_(window) {}
  bool allow(const std::string& address, int maximum);
  void reset();

 private:
  std::mutex mu_;
  std::chrono::milliseconds window_;
  std::unordered_map<std::string, int> hits_;
  bool made_ = false;
  std::chrono::steady_clock::time_point resetAt_{};
};

// The process-wide limiters: sign-in, reset request, elevation and password
// change share loginLimiter (10 min); the PIN routes pinLimiter (5 min);
// the sign-in user list tilesLimiter (1 min).
rateLimiter& loginLimiter();
rateLimiter& pinLimiter();
rateLimiter& tilesLimiter();

// The host part of the connection's remote address (the whole address when
// it has no port). Forwarding headers are not consulted.
std::string clientIP(const net::Request& r);
// SHA-256 of the token, 64 lower-case hexadecimal digits.
std::string hashToken(const std::string& token);

// A token pair for a users row map; the refresh token's row is stored.
struct TokenPair {
  std::string access, refresh;
};
TokenPair issueTokens(Products& p, const platform::Context& ctx, const json::Value& userRow, const std::string& msid,
                      const std::string& scope);

// The sign-in answer: tokens, the audit row (when action is not empty) and
// the user answer.
void loginReply(Products& p, net::ResponseWriter& w, net::Request& r, const json::Value& userRow,
                const std::string& msid, const std::string& scope, const std::string& action,
                const std::string& message);

// Writes one audit_logs row on a context detached from the request; empty
// texts are NULL (the branch excepted); a failure is only logged.
void auditRow(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& user,
              const std::string& action, const std::string& entityType, const std::string& entityId,
              const std::optional<json::Value>& details, const std::string& address);

void authLogin(Products& p, net::ResponseWriter& w, net::Request& r);
void authRefresh(Products& p, net::ResponseWriter& w, net::Request& r);
void authLogout(Products& p, net::ResponseWriter& w, net::Request& r);

// The users row map by id ("SELECT * ... LIMIT 1"); nullopt when none.
std::optional<json::Value> userRowByID(Products& p, const platform::Context& ctx, const std::string& id);

// Forgets the loaded configuration, the limiter windows and the last
// refresh-row sweep (tests that change the environment).
void resetAuthSessionState();

}  // namespace catalog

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

#include "authstate/authstate.h"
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

// A sliding-window request counter per client address: each address has
// its own window, and every request counts, let through or refused (one
// that keeps sending stays refused until it pauses for a whole window).
class rateLimiter {
 public:
  explicit rateLimiter(std::chrono::milliseconds window) : w_(window) {}
  bool allow(const std::string& address, int maximum) { return check(address, maximum).allowed; }
  authstate::SlidingWindow::Verdict check(const std::string& address, int maximum) {
    return w_.hit(address, maximum, true);
  }
  // Forgets every address; tests pass their own clock.
  void reset(authstate::Clock now = nullptr) { w_.reset(std::move(now)); }

 private:
  authstate::SlidingWindow w_;
};

// The process-wide limiters: sign-in, refresh, reset request, elevation and
// password change share loginLimiter (10 min); the PIN routes pinLimiter
// (5 min); the sign-in user list tilesLimiter (1 min).
rateLimiter& loginLimiter();
rateLimiter& pinLimiter();
rateLimiter& tilesLimiter();
// The enrolment poll, the demo sign-in and the factory-login probe have
// one-minute limiters of their own.
rateLimiter& enrollPollLimiter();
rateLimiter& demoLimiter();
rateLimiter& factoryLoginLimiter();
// The rate-limit guard of the sign-in routes: readiness (else the
// fallback serves the request unchanged), then one count of the caller's
// address on the limiter: login 20 per 10 min (100000 with the smoke flag;
// JSON refusal), pin 8 per 5 min (JSON), tiles 60, enrolment poll 60 and
// demo 30 per minute (text refusal).
enum class Limit { login, pin, tiles, enrollPoll, demo };
using PlainFn = void (*)(Products&, net::ResponseWriter&, net::Request&);
net::Handler rateLimited(Products& p, Limit which, PlainFn fn);
// The maximum of loginLimiter: 20, 100000 with the smoke flag.
int loginMaximum(Products& p, const platform::Context& ctx);
// 429 with "Content-Type: text/html; charset=utf-8", the body "Too many
// requests, please try again later." and "Retry-After" (seconds) when wait
// is above 0.
void tooManyText(net::ResponseWriter& w, int64_t wait);

// Password checks per account, from every address but the shop computer's
// own together: at most kAccountChecks in any kAccountWindow. A device on
// the network cannot try more passwords of one login by changing its
// address, and cannot lock the main till (on the same computer) out.
inline constexpr int kAccountChecks = 10;
inline constexpr std::chrono::minutes kAccountWindow{15};
authstate::SlidingWindow& accountLimiter();
// The shop computer itself: 127.0.0.1 and ::1 (the till on the computer
// that runs the core). Other loopback addresses count as devices.
bool ownComputer(const std::string& address);
// One password check of the account (key: "user:" + id, or "login:" + the
// typed name of an unknown one) from the address: nullopt when it may run,
// else the seconds to wait.
std::optional<int64_t> accountCheck(const std::string& key, const std::string& address);
// 429 {"success": false, "message": "Слишком много попыток входа, подождите"}
// with "Retry-After" (seconds) when wait is above 0.
void tooManyLogins(net::ResponseWriter& w, int64_t wait);
// Whether the password matches the users row's bcrypt hash. A missing hash,
// an unknown user (no row) and a password over 72 bytes cost one bcrypt
// comparison all the same (against a fixed hash of the usual cost), so the
// time of an answer does not tell which logins exist.
bool passwordMatches(const std::string& password, const json::Value* hash);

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

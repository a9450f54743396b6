#pragma once
// The Varad terminal: GET requests of "/v2/" paths on port 8080 with the
// arguments in the query, the till registered as a cash register with an
// access token kept in a TokenStore, payments and refunds followed by
// status polls. Over HTTPS the terminal's certificate is pinned: the
// SHA-256 seen at registration (or at the first contact of a token stored
// without one) is kept in the token object as "certSha256", and a later
// exchange with another certificate fails before anything is sent.
#include <functional>
#include <optional>
#include <string>

#include "platform/context.h"
#include "terminal/client.h"

namespace terminal {

inline constexpr int varadPort = 8080;
inline constexpr ms varadReqTimeout{15000};
inline constexpr ms varadStartTimeout{20000};
inline constexpr ms varadRegTimeout{120000};

// Where a terminal's token object lives between operations.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual Value Get(const platform::Context& ctx) = 0;               // null: none
  virtual void Set(const platform::Context& ctx, const Value& v) = 0;  // throws on failure
};

// Milliseconds since 1970 UTC of an expiry text; 0 when unreadable.
double parseExpiry(const Value& v);

class Varad {
 public:
  Varad(const std::string& ip, const Value& name, TokenStore* store, bool secure);

  const std::string& name() const { return name_; }
  // repin: accept the certificate the terminal shows now and pin it (an
  // explicit registration); otherwise a known pin is still required.
  Value Register(const platform::Context& ctx, bool repin = true);
  Value EnsureToken(const platform::Context& ctx, bool force);
  Value DeviceInfo(const platform::Context& ctx);
  Value Charge(const platform::Context& ctx, const Value& amount, const std::function<void(const Value&)>& onProcess);
  Value Refund(const platform::Context& ctx, const Value& amount, const Value& method, const Value& transactionId);
  Value pollStatus(const platform::Context& ctx, const Value& processId, ms limit, bool immediate);

 private:
  Value load(const platform::Context& ctx);
  Value save(const platform::Context& ctx, Value token);
  Value get(const platform::Context& ctx, const std::string& path, const std::vector<Param>& params,
            const Value& token, ms limit);
  Value authed(const platform::Context& ctx, const std::string& path, const std::vector<Param>& params, ms limit);
  Value revoke(const platform::Context& ctx, const Value& refreshToken, const Value& storedName);
  Value issued(const platform::Context& ctx, const Value& ans, const std::string& name, const char* fallback);
  std::optional<Value> actualize(const platform::Context& ctx, const Value& processId);

  std::string ip_, name_;
  TokenStore* store_ = nullptr;
  bool secure_ = true;
  Value mem_;
  std::string pin_;        // the pinned certificate ("" none yet)
  std::string lastSeen_;   // the certificate of the last exchange
  bool repin_ = false;     // registration: accept and pin whatever is shown
  Client c_;
};

Value normalizeVarad(const Value& d);
Value mockVaradCharge(const Value& amount, const std::string& paymentType);

}  // namespace terminal

#pragma once
// The HTTP side of the receiving drafts: "/api/receiving/draft" and the
// paths under it (read, edit ops, close, journal, post), with their own
// route table and answer writer. The handler reaches the legacy client
// (the signed-in user, calls of the system's own routes as that user,
// realtime events) through the small Legacy interface.
#include <memory>
#include <optional>
#include <string>

#include "json/json.h"
#include "legacy/legacy.h"
#include "net/http.h"
#include "platform/context.h"
#include "receiving/store.h"

namespace receiving {

// What the handler asks of the legacy client.
class Legacy {
 public:
  virtual ~Legacy() = default;
  virtual legacy::User Me(const platform::Context& ctx, const net::Request& in) = 0;
  // Calls a route of the system as the caller of `in` (the gateway's own
  // front door offline, the legacy server otherwise). Throws when the
  // route cannot be reached.
  virtual legacy::ActResult Act(const platform::Context& ctx, const net::Request& in, const std::string& method,
                                const std::string& path, const std::optional<json::Value>& body,
                                const std::string& idemKey) = 0;
  virtual void Emit(const platform::Context& ctx, const std::string& room, const std::string& event,
                    const json::Value& payload) = 0;
};

// The Legacy interface over the process's legacy client.
std::shared_ptr<Legacy> clientLegacy(legacy::Client& c);

// The draft answers' route table over the store. Background event tasks
// are waited for by wait() (and by the destruction of the last copy).
class Handler {
 public:
  Handler(std::shared_ptr<Store> store, std::shared_ptr<Legacy> lg);
  ~Handler();
  void serve(net::ResponseWriter& w, net::Request& r);
  // Waits (at most `limit`) for the running event tasks.
  void wait(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Store> store, std::shared_ptr<Legacy> lg);

// The refusal of a draft's content at posting (answered 400).
class ErrInvalid : public std::runtime_error {
 public:
  explicit ErrInvalid(const std::string& msg) : std::runtime_error(msg), Msg(msg) {}
  std::string Msg;
};

// The arrival request of an invoice draft (a draft with no live line is
// refused too).
json::Value BuildArrival(const std::optional<Doc>& d);
// The supply lines sent when a reconciliation is posted.
json::Value SupplyItems(const Doc& d);
// The number reading of draft fields: true 1, false 0, finite numbers,
// trimmed decimal texts; anything else 0.
double num(const json::Value& v);

}  // namespace receiving

#pragma once
// Calls that route handlers make of the cloud for a branch, and the answers
// they write. cloudCall carries the store's identity ("x-store-key"), asks
// the cloud agent's circuit breaker first and tells it the outcome, bounds
// time (15 s) and answer size (20 MiB), repeats a broken-off GET once and
// turns every failure into a CloudErr with a status and a Russian message.
//
//   try {
//     std::string data = cloudCall(p, r.ctx, u.BranchID, "GET", "/api/store/bio", nullptr);
//     cloudOK(w, data, "OK");
//   } catch (const std::exception& e) {
//     cloudFail(p, w, r, e);
//   }
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

class Products;

// A failed store-to-cloud call: the status the route answers with and the
// message shown to the user. what() is msg.
struct CloudErr : std::runtime_error {
  CloudErr(int status, std::string msg) : std::runtime_error(msg), status(status), msg(std::move(msg)) {}
  int status;
  std::string msg;
};

// The breaker as route handlers see it.
struct BreakerState {
  bool Open = false;
  std::string Message;  // the pause text while open
};

// Asks the agent's breaker through the bridge operation "cloud-breaker":
// op "state" only asks, "success" and "failure" (with the reason) report an
// outcome and ask in the same call. A failed bridge call or an answer that
// does not decode reads as closed.
BreakerState breaker(Products& p, const platform::Context& ctx, const std::string& op, const std::string& reason);

// The call: path (with "/" first, a query allowed) appended to the branch's
// cloud address; body encoded as JSON when given. Gives the raw JSON of the
// answer's "data" ("" when absent, or when a 2xx answer is not an envelope).
// Throws CloudErr, or the settings errors of cloudConfig unchanged.
std::string cloudCall(Products& p, const platform::Context& ctx, const std::string& branch,
                      const std::string& method, const std::string& path, const json::Value* body);

// 200 {"success": true, "message": message, "data": raw data or null}.
void cloudOK(net::ResponseWriter& w, const std::string& rawData, std::string_view message);

// CloudErr: its status and {"success": false, "message"}; ErrUnsupported is
// thrown on, so the dispatcher hands the request (with its body) to the
// fallback; anything else goes to fail.
void cloudFail(Products& p, net::ResponseWriter& w, net::Request& r, const std::exception& e);

// The answer of agentCloudCall.
struct AgentResp {
  int status = 0;     // the cloud's status; 0 without an answer
  std::string data;   // raw JSON of "data"; "" when absent
  json::Value msg;    // the decoded "message", or the store's own text
  bool msgSet = false;
  std::string cloudURL;  // the base address used
};

// A call that sees the cloud's own status and message (no breaker, no
// retry, the caller's context only). Only cloudConfig's errors throw.
AgentResp agentCloudCall(Products& p, const platform::Context& ctx, const std::string& branch,
                         const std::string& method, const std::string& path, const json::Value* body);

}  // namespace catalog

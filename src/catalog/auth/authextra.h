#pragma once
// The extra sign-in routes under "/api/auth/" (gateway module "auth-extra"):
// the phone's sign-in with a one-time code, the cloud enrolment of a new
// till (start, poll, choose, register, apply), the restore status and its
// retry, and the demonstration sign-in. Each route runs behind the
// readiness test and its per-address limiter; the cloud work goes through
// the bridge operation "auth-call".
#include <optional>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"
#include "platform/context.h"

namespace catalog {

// The error an "auth-call" operation threw.
struct AuthCallErr {
  std::string Message;
  int Status = 0;
};

// What "auth-call" answered: "r" (null when absent), the thrown error, and
// the whole answer (members beside "r", such as "runId").
struct AuthCallAnswer {
  json::Value r;
  std::optional<AuthCallErr> thrown;
  json::Value whole;
};

// Posts {"op": op, ...args} to "auth-call" (the long bridge call). A failed
// call or an answer that is not a JSON object throws.
AuthCallAnswer authCall(Products& p, const platform::Context& ctx, const std::string& op, const json::Map& args);

// The tokens of a sign-in: {"user", "accessToken", "refreshToken"}; the
// refresh row is stored. msid and scope are empty except for a phone
// session. Errors propagate.
json::Value loginTokens(Products& p, const platform::Context& ctx, const json::Value& userRow,
                        const std::string& msid, const std::string& scope);

// Why this computer may not be taken over by an enrolment without a wipe:
// "Касса уже подключена к облаку" when the default branch is linked to the
// cloud, "Первый запуск уже завершён — подключение через Настройки →
// Облако" when its initial owner password was changed, else "".
std::string enrollBlocked(Products& p, const platform::Context& ctx);

// The branch whose cloud settings name this cloud store (a text id), the
// first by id; "" when none. Throws when the branches cannot be read.
std::string branchOfCloudStore(Products& p, const platform::Context& ctx, const std::string& storeId);

// Logs a warning when the demonstration sign-in is on (ZENK_DEMO=1).
void demoStartWarning(Products& p);

}  // namespace catalog

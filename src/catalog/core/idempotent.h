#pragma once
// Idempotent requests. A mutating route wrapped with idem accepts the header
// "Idempotency-Key": the first request with a key runs and its answer is
// stored; a repeat with the same key and body gets the stored answer again
// (with "Idempotent-Replayed: true"); a repeat with another body, or one that
// arrives while the first still runs, gets 409. Without the header the
// handler runs as if unwrapped. Keys are scoped to (branch, user, route).
//
//   p.mux->handle("POST /api/sales", auth(p, "pos.sell", idem(p, "POST /api/sales", saleCreate)));
//
// A request runs at most once per key: a key is claimed by one INSERT (the
// unique index lets one request through); a claim left without an answer
// for 60 s is taken over only by a conditional UPDATE that changes exactly
// that row, and never while a request of this process still runs it; a
// key whose row vanished between the failed insert and the read is claimed
// again by a new insert. The answer is written to the client only after the
// row holds it. An answer of 500 or above, and a hand-over to the fallback
// (toLegacy), free the key.
#include <string>
#include <string_view>

#include "catalog/core/products.h"
#include "net/http.h"

namespace catalog {

// The wrapper for one route name ("POST /api/sales/:id/items"): the route
// handler h, run under the key rules above.
// runningSeconds: how long a claim without an answer counts as running for
// this route (at least as long as the slowest outside call the handler
// waits for).
handler idem(Products& p, std::string route, handler h, int runningSeconds = 60);
handler idem(Products& p, std::string route, RouteFn fn, int runningSeconds = 60);

// One request under the key rules, for callers that build the route name
// per request (with the request's id in place of ":id").
void idemRun(Products& p, std::string_view route, net::ResponseWriter& w, net::Request& r, const User& u,
             const handler& h, int runningSeconds = 60);

// Whether a key fits "^[A-Za-z0-9._:-]{8,64}$".
bool idemKeyValid(const std::string& key);

// SHA-256 of the text as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view text);

// How long a claim without an answer counts as running.
inline constexpr int kIdemRunningSeconds = 60;

}  // namespace catalog

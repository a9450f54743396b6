#pragma once
// The integrations API ("/api/integrations/", "/api/print/format/"): the
// route table, the way every handler reaches the operator (the "ofd-call"
// operation), the queue count, and the status and queue routes. The
// reports and operator actions mounted here live in wkreconcile.h and
// wkactions.h.
#include <optional>
#include <string>

#include "catalog/core/products.h"
#include "json/json.h"
#include "net/http.h"

namespace catalog {

// The decoded "ofd-call" answer.
struct OfdAnswer {
  std::string provider;
  bool isMock = false;
  json::Value cashbox;
  json::Value r;  // null when absent
  bool thrown = false;
  std::string thrownMessage;
  int thrownStatus = 0;
};

// "ofd-call" with {"op": op, ...args} (the long bridge call); throws on a
// bridge failure or an answer that does not decode.
OfdAnswer ofdCall(Products& p, const platform::Context& ctx, const std::string& op, const json::Map& args = {});
// The same answering failures itself: nullopt once answered.
std::optional<OfdAnswer> ofdCallOr(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& label,
                                   const std::string& op, const json::Map& args, const User& u);

// Unsent sale and return rows of the branch's fiscal queue.
int64_t wkPending(Products& p, const platform::Context& ctx, const std::string& branch);

void wkStatus(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void wkFlush(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void wkQueue(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);
void wkUnqueue(Products& p, net::ResponseWriter& w, net::Request& r, const User& u);

}  // namespace catalog

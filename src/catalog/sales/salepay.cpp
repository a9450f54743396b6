// The route family of payments, completion and fiscalisation.
#include "catalog/sales/salepay.h"

#include "catalog/core/answers.h"
#include "catalog/core/guard.h"
#include "catalog/core/idempotent.h"
#include "catalog/core/ownsutil.h"
#include "catalog/sales/saleguards.h"
#include "net/router.h"

namespace catalog {

namespace {

handler bind(Products& p, RouteFn fn) {
  // Captures p by reference, so the Products object must outlive the routes.
  return [&p, fn](net::ResponseWriter& w, net::Request& r, const User& u) { fn(p, w, r, u); };
}

}  // namespace

bool OwnsSalePay(const net::Request& r) {
  const std::string& path = r.path;
  if (path == "/api/payments" || path == "/api/payments/") return r.method == "POST";
  if (startsWith(path, "/api/payments/")) {
    // 14 is the length of "/api/payments/". Only a record id, alone or followed by
    // "terminal-response", matches.
    auto seg = segments(std::string_view(path).substr(14));
    if (seg.empty() || !recordID(seg[0])) return false;
    if (seg.size() == 1) return r.method == "DELETE";
    return seg.size() == 2 && seg[1] == "terminal-response" && r.method == "PUT";
  }
  if (r.method != "PUT" || !startsWith(path, "/api/sales/")) return false;
  // 11 is the length of "/api/sales/". The id is followed by complete, fiscalize, or payments plus
  // a record id.
  auto seg = segments(std::string_view(path).substr(11));
  if (seg.empty() || !recordID(seg[0])) return false;
  if (seg.size() == 2) return seg[1] == "complete" || seg[1] == "fiscalize";
  return seg.size() == 3 && seg[1] == "payments" && recordID(seg[2]);
}

void routeSalePay(Products& p) {
  auto& m = *p.mux;
  // One handler serves both payment paths, so both share the idempotency scope "POST
  // /api/payments/".
  handler create = saleTouched(p, idem(p, "POST /api/payments/", paymentCreate));
  m.handle("POST /api/payments", auth(p, "pos.sell", create));
  m.handle("POST /api/payments/{$}", auth(p, "pos.sell", create));
  m.handle("DELETE /api/payments/{id}", auth(p, "pos.sell", saleTouched(p, bind(p, paymentRemove))));
  m.handle("PUT /api/payments/{id}/terminal-response",
           auth(p, "pos.sell", saleTouched(p, bind(p, paymentTerminalResponse))));
  // Needs reports.edit_sale instead of pos.sell, and has no saleTouched wrapper.
  m.handle("PUT /api/sales/{id}/payments/{paymentId}", auth(p, "reports.edit_sale", saleEditPayment));
  m.handle("PUT /api/sales/{id}/complete",
           auth(p, "pos.sell",
                saleTouched(p, idem(p, "PUT /api/sales/:id/complete", bind(p, saleComplete), kCompleteRunningSeconds))));
  m.handle("PUT /api/sales/{id}/fiscalize", auth(p, "pos.sell", saleFiscalize));
}

}  // namespace catalog

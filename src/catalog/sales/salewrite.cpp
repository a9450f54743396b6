// The route family of the open receipt.
#include "catalog/sales/salewrite.h"

#include <vector>

#include "catalog/core/answers.h"
#include "catalog/core/guard.h"
#include "catalog/core/idempotent.h"
#include "catalog/core/ownsutil.h"
#include "catalog/sales/saleedit.h"
#include "catalog/sales/saleguards.h"
#include "net/router.h"

namespace catalog {

namespace {

// Turns a route function that needs Products into a handler; p is captured by reference, so the
// Products must outlive the mux.
handler bind(Products& p, RouteFn fn) {
  return [&p, fn](net::ResponseWriter& w, net::Request& r, const User& u) { fn(p, w, r, u); };
}

}  // namespace

// Claims a request by method and path shape: the bare collection only for POST, "/api/sales/<id>"
// only for DELETE, two segments by action name and method, three only for items/<id> with PUT or
// DELETE; the receipt id, and the item id when present, must pass recordID.
bool OwnsSaleEdit(const net::Request& r) {
  const std::string& path = r.path;
  if (path == "/api/sales" || path == "/api/sales/") return r.method == "POST";
  static constexpr std::string_view kSales = "/api/sales/";
  if (!startsWith(path, kSales)) return false;
  auto seg = segments(std::string_view(path).substr(kSales.size()));
  if (seg.empty() || !recordID(seg[0])) return false;
  if (seg.size() == 1) return r.method == "DELETE";
  if (seg.size() == 2) {
    if (r.method == "POST") return oneOf(seg[1], {"items", "reprice", "surcharge", "transfer-items"});
    if (r.method == "PUT") return oneOf(seg[1], {"client", "seller", "discount", "price-mode"});
    return false;
  }
  if (seg.size() == 3) return seg[1] == "items" && recordID(seg[2]) && (r.method == "PUT" || r.method == "DELETE");
  return false;
}

void routeSaleEdit(Products& p) {
  auto& m = *p.mux;
  // In locked routes saleTouched wraps termLocked, which wraps the bound function, so saleTouched
  // runs first.
  auto locked = [&p](RouteFn fn) { return saleTouched(p, termLocked(bind(p, fn))); };
  // Both the slash and no-slash creation paths share one idempotency key, so a retry on either
  // path counts as the same request.
  handler create = idem(p, "POST /api/sales/", saleCreate);
  m.handle("POST /api/sales", auth(p, "pos.sell", create));
  m.handle("POST /api/sales/{$}", auth(p, "pos.sell", create));
  m.handle("DELETE /api/sales/{id}", auth(p, "pos.sell", locked(saleCancel)));
  // Adding a line puts the idempotency check inside the terminal lock, under its own key.
  m.handle("POST /api/sales/{id}/items",
           auth(p, "pos.sell", saleTouched(p, termLocked(idem(p, "POST /api/sales/:id/items", saleAddItem)))));
  m.handle("PUT /api/sales/{id}/items/{itemId}", auth(p, "pos.sell", locked(saleUpdateItem)));
  m.handle("DELETE /api/sales/{id}/items/{itemId}", auth(p, "pos.sell", locked(saleRemoveItem)));
  m.handle("PUT /api/sales/{id}/discount", auth(p, "pos.discount", locked(saleDiscount)));
  m.handle("PUT /api/sales/{id}/client", auth(p, "pos.sell", locked(saleSetClient)));
  // The seller edit needs reports.edit_sale and runs without saleTouched or the terminal lock.
  m.handle("PUT /api/sales/{id}/seller", auth(p, "reports.edit_sale", saleEditSeller));
  m.handle("PUT /api/sales/{id}/price-mode", auth(p, "pos.sell", locked(salePriceMode)));
  m.handle("POST /api/sales/{id}/surcharge", auth(p, "pos.sell", locked(saleSurcharge)));
  m.handle("POST /api/sales/{id}/reprice", auth(p, "pos.sell", locked(saleReprice)));
  // Item transfer takes the terminal lock but is not wrapped in saleTouched.
  m.handle("POST /api/sales/{id}/transfer-items", auth(p, "pos.sell", termLocked(bind(p, saleTransferItems))));
}

}  // namespace catalog

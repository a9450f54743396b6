// The route table of inventory counts: the request predicates of the five
// gateway modules, the four registrars and the two sub-dispatchers of the
// "{id}/{sub}" patterns. Every route is guarded by "stock.inventory".
#include <functional>

#include "catalog/core/guard.h"
#include "catalog/core/idempotent.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "net/router.h"
#include "catalog/inventory/inventory.h"

namespace catalog {

namespace {

// Maps every inventory URL under the /api/inventory base to its handler, each wrapped by auth with
// the stock.inventory key, and gives the predicates that tell whether a request belongs to one of
// the inventory route groups. The predicates split the path below the base into segments and check
// the method, the segment count and the segment shapes; the registrars install the matching
// patterns on p.mux. Several routes share the two {id}/{sub} patterns, so getSub and deleteSub
// choose the real handler from the path values at request time. Pass scan and pass commit also run
// through a per-count idempotency layer.
constexpr std::string_view kBase = "/api/inventory";
constexpr const char* kKey = "stock.inventory";

// The segments below "/api/inventory/"; empty when the path is not below it.
std::vector<std::string_view> below(const net::Request& r) {
  std::string_view path = r.path;
  // A path equal to the prefix, or shorter than it, yields no segments; "/api/inventory/abc/edits"
  // yields "abc" and "edits".
  if (path.size() <= kBase.size() + 1 || path.substr(0, kBase.size() + 1) != "/api/inventory/") return {};
  return segments(path.substr(kBase.size() + 1));
}

bool docID(std::string_view s) { return recordID(s); }
bool anySeg(std::string_view s) { return !s.empty(); }
// A pass line is any non-empty segment except the action words scan and commit, so PATCH on
// pass/scan is not claimed as a line edit.
bool passLine(std::string_view s) { return anySeg(s) && s != "scan" && s != "commit"; }

}  // namespace

bool OwnsInventoryStaff(const net::Request& r) { return r.method == "GET" && r.path == "/api/inventory/staff"; }

bool OwnsInventoryCycle(const net::Request& r) {
  if (r.method != "GET") return false;
  auto s = below(r);
  // Matches only the two-segment form cycles/{id}.
  return s.size() == 2 && s[0] == "cycles" && docID(s[1]);
}

bool OwnsInventoryRead(const net::Request& r) {
  if (r.method != "GET") return false;
  // The fixed reads match by exact path, including the trailing-slash form of the list.
  if (oneOf(r.path, {"/api/inventory", "/api/inventory/", "/api/inventory/current", "/api/inventory/cycles"}))
    return true;
  auto s = below(r);
  if (s.empty() || !docID(s[0])) return false;
  // Claims only one count or one of its three listed sub-reads; {id}/pass is left to
  // OwnsInventoryWrite.
  return s.size() == 1 || (s.size() == 2 && oneOf(s[1], {"adjustments", "edits", "devices"}));
}

bool OwnsInventoryClose(const net::Request& r) {
  if (r.method != "POST") return false;
  auto s = below(r);
  return s.size() == 2 && docID(s[0]) && oneOf(s[1], {"confirm", "revert"});
}

bool OwnsInventoryWrite(const net::Request& r) {
  auto s = below(r);
  if (r.method == "POST") {
    if (oneOf(r.path, {"/api/inventory", "/api/inventory/", "/api/inventory/cycles"})) return true;
    // Closing a cycle is the only three-segment POST under cycles.
    if (s.size() == 3 && s[0] == "cycles" && docID(s[1]) && s[2] == "close") return true;
    if (s.empty() || !docID(s[0])) return false;
    return (s.size() == 2 && oneOf(s[1], {"count", "copy"})) ||
           (s.size() == 3 && s[1] == "pass" && oneOf(s[2], {"scan", "commit"}));
  }
  // GET on {id}/pass belongs to the write group.
  if (r.method == "GET") return s.size() == 2 && docID(s[0]) && s[1] == "pass";
  if (r.method == "PATCH") return s.size() == 3 && docID(s[0]) && s[1] == "pass" && passLine(s[2]);
  if (r.method == "DELETE") {
    if (s.size() == 2 && s[0] == "cycles") return docID(s[1]);
    if (s.empty() || !docID(s[0])) return false;
    if (s.size() == 1) return true;
    if (s.size() == 2) return s[1] == "pass";
    // Removing an item or a device takes any non-empty third segment.
    if (s.size() == 3) return (s[1] == "pass" && passLine(s[2])) || (oneOf(s[1], {"items", "devices"}) && anySeg(s[2]));
    // The only four-segment form is a device record ending in "record".
    if (s.size() == 4) return s[1] == "devices" && anySeg(s[2]) && s[3] == "record";
  }
  return false;
}

namespace {

// GET /api/inventory/{id}/{sub}: the cycle read when {id} is "cycles", else
// the count's sub-resources; anything else goes to the fallback unchanged.
net::Handler getSub(Products& p) {
  // The handler keeps a raw pointer, so p must outlive the mux.
  Products* pp = &p;
  // Each sub-handler is wrapped by auth once, when the route is built, and not on every request.
  return [pp, cycle = auth(p, kKey, invCycleGet), adjustments = auth(p, kKey, invAdjustments),
          edits = auth(p, kKey, invEdits), devices = auth(p, kKey, invDevices)](net::ResponseWriter& w, net::Request& r) {
    const std::string id = r.pathValue("id"), sub = r.pathValue("sub");
    // An id of "cycles" is tested before any sub name, because GET cycles/{cycleId} matches this
    // same pattern.
    if (id == "cycles") return cycle(w, r);
    if (sub == "adjustments") return adjustments(w, r);
    if (sub == "edits") return edits(w, r);
    if (sub == "devices") return devices(w, r);
    // Any other sub name is handed to the fallback unchanged.
    pp->fallback(w, r);
  };
}

// DELETE /api/inventory/{id}/{sub}: the cycle delete when {id} is "cycles"
// (the cycle id taken from {sub}), else the clearing of the working area.
net::Handler deleteSub(Products& p) {
  return [cycle = auth(p, kKey, cycleDelete), clear = auth(p, kKey, passClear)](net::ResponseWriter& w, net::Request& r) {
    if (r.pathValue("id") == "cycles") {
      // Rewrites the path value so cycleDelete finds the cycle id under "id"; DELETE
      // /api/inventory/cycles/42 reaches it with id 42.
      r.pathValues["id"] = r.pathValue("sub");
      return cycle(w, r);
    }
    // Every other {sub} reaches passClear.
    clear(w, r);
  };
}

// The idempotency layer keyed per count: the route text with its ":id"
// replaced by the request's count id.
handler idemPerDoc(Products& p, std::string route, RouteFn fn) {
  Products* pp = &p;
  return [pp, route = std::move(route), fn](net::ResponseWriter& w, net::Request& r, const User& u) {
    std::string key = route;
    // The route must contain ":id", and both callers in this file pass one. For example, a count
    // abc gives the key "POST /api/inventory/abc/pass/scan".
    key.replace(key.find(":id"), 3, r.pathValue("id"));
    // fn runs inside idemRun under that key; the inner lambda adapts the RouteFn to the handler
    // shape idemRun takes.
    idemRun(*pp, key, w, r, u, [pp, fn](net::ResponseWriter& w2, net::Request& r2, const User& u2) {
      fn(*pp, w2, r2, u2);
    });
  };
}

}  // namespace

void routeInventoryRead(Products& p) {
  // The bare path and its trailing-slash form both list the counts.
  p.mux->handle("GET /api/inventory", auth(p, kKey, invList));
  p.mux->handle("GET /api/inventory/{$}", auth(p, kKey, invList));
  p.mux->handle("GET /api/inventory/current", auth(p, kKey, invCurrent));
  p.mux->handle("GET /api/inventory/cycles", auth(p, kKey, invCycles));
  p.mux->handle("GET /api/inventory/{id}", auth(p, kKey, invOne));
  // Every GET with two segments below the base lands in getSub.
  p.mux->handle("GET /api/inventory/{id}/{sub}", getSub(p));
}

void routeInventoryStaff(Products& p) { p.mux->handle("GET /api/inventory/staff", auth(p, kKey, inventoryStaff)); }

void routeInventoryWrite(Products& p) {
  p.mux->handle("POST /api/inventory", auth(p, kKey, invStart));
  p.mux->handle("POST /api/inventory/{$}", auth(p, kKey, invStart));
  p.mux->handle("POST /api/inventory/{id}/count", auth(p, kKey, invCount));
  p.mux->handle("DELETE /api/inventory/{id}/items/{productId}", auth(p, kKey, invUncount));
  p.mux->handle("GET /api/inventory/{id}/pass", auth(p, kKey, passList));
  // Scan and commit are keyed per count, so the same request on two different counts is tracked
  // separately.
  p.mux->handle("POST /api/inventory/{id}/pass/scan",
                auth(p, kKey, idemPerDoc(p, "POST /api/inventory/:id/pass/scan", passScan)));
  p.mux->handle("POST /api/inventory/{id}/pass/commit",
                auth(p, kKey, idemPerDoc(p, "POST /api/inventory/:id/pass/commit", passCommit)));
  p.mux->handle("PATCH /api/inventory/{id}/pass/{lineId}", auth(p, kKey, passSet));
  p.mux->handle("DELETE /api/inventory/{id}/pass/{lineId}", auth(p, kKey, passRemove));
  p.mux->handle("DELETE /api/inventory/{id}", auth(p, kKey, invCancel));
  p.mux->handle("POST /api/inventory/{id}/copy", auth(p, kKey, invCopy));
  p.mux->handle("POST /api/inventory/cycles", auth(p, kKey, cycleStart));
  p.mux->handle("POST /api/inventory/cycles/{id}/close", auth(p, kKey, cycleClose));
  // The shared DELETE pattern for cycle deletion and clearing the working area; see deleteSub.
  p.mux->handle("DELETE /api/inventory/{id}/{sub}", deleteSub(p));
  p.mux->handle("DELETE /api/inventory/{id}/devices/{deviceId}", auth(p, kKey, deviceRevoke));
  p.mux->handle("DELETE /api/inventory/{id}/devices/{deviceId}/record", auth(p, kKey, deviceForget));
}

void routeInventoryClose(Products& p) {
  p.mux->handle("POST /api/inventory/{id}/confirm", auth(p, kKey, invConfirm));
  p.mux->handle("POST /api/inventory/{id}/revert", auth(p, kKey, invRevert));
}

}  // namespace catalog

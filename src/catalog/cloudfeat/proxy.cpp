// The front of the cloud-served screens: which requests the core serves
// (the shop page, parcels, distributor links, the marketplace connection),
// their routes with their guards, and the one-call forward to the cloud.
#include <string>
#include <string_view>

#include "catalog/cloud/cloudcall.h"
#include "catalog/cloudfeat/feat.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "net/router.h"

namespace catalog {

// True for the listed exact routes and for three path families with one id segment. Example: "POST
// …/cloud/orders/42/ack" gives rest "42/ack", cut at 2, "42" passes safeSeg and "ack" matches, so
// it is true. "…/orders/42/ack/x" is false.
bool OwnsCloudProxy(const net::Request& r) {
  if (requestIn(r, {"GET /api/integrations/cloud/bio", "PUT /api/integrations/cloud/bio",
                    "GET /api/integrations/cloud/orders", "GET /api/integrations/cloud/shop-stats",
                    "GET /api/integrations/cloud/post-addresses", "POST /api/integrations/cloud/post-addresses",
                    "GET /api/integrations/cloud/post-link", "GET /api/integrations/cloud/post-points",
                    "POST /api/integrations/platform/distributor-invite",
                    "GET /api/integrations/platform/distributor-search",
                    "GET /api/integrations/platform/distributor-links",
                    "POST /api/integrations/platform/distributor-links"}))
    return true;
  std::string_view path = r.path;
  constexpr std::string_view orders = "/api/integrations/cloud/orders/";
  constexpr std::string_view addresses = "/api/integrations/cloud/post-addresses/";
  constexpr std::string_view links = "/api/integrations/platform/distributor-links/";
  if (r.method == "POST" && startsWith(path, orders)) {
    std::string_view rest = path.substr(orders.size());
    size_t cut = rest.find('/');
    return cut != std::string_view::npos && safeSeg(rest.substr(0, cut)) && rest.substr(cut + 1) == "ack";
  }
  // Everything after the prefix must pass safeSeg as a whole, so "…/post-addresses/1/2" is checked
  // as "1/2".
  if ((r.method == "PUT" || r.method == "DELETE") && startsWith(path, addresses))
    return safeSeg(path.substr(addresses.size()));
  if (r.method == "DELETE" && startsWith(path, links)) return safeSeg(path.substr(links.size()));
  return false;
}

// Only fixed method-and-path pairs, because none of these routes takes a path value.
bool OwnsVaradCloud(const net::Request& r) {
  return requestIn(r, {"GET /api/integrations/varad/log", "POST /api/integrations/varad/panic",
                       "POST /api/integrations/varad/resume", "POST /api/integrations/varad/connect",
                       "DELETE /api/integrations/varad/connect", "POST /api/integrations/varad/settings",
                       "POST /api/integrations/varad/feed-token/rotate",
                       "GET /api/integrations/varad/catalog/attributes",
                       "GET /api/integrations/varad/catalog/categories",
                       "GET /api/integrations/varad/catalog/attribute-values"});
}

// A single cloud call. Any exception goes to cloudFail, and the cloud's data is answered with
// cloudOK and message.
void cloudProxy(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& method,
                const std::string& path, const User& u, const json::Value* body, std::string_view message) {
  std::string data;
  try {
    data = cloudCall(p, r.ctx, u.BranchID, method, path, body);
  } catch (const std::exception& e) {
    return cloudFail(p, w, r, e);
  }
  cloudOK(w, data, message);
}

json::Value agentData(const AgentResp& a) {
  // An empty answer gives null. Otherwise the value is the one jsonField extracts from the raw
  // answer text.
  if (a.data.empty()) return nullptr;
  return jsonField(json::Value::raw(a.data));
}

void agentFail(net::ResponseWriter& w, int status, const AgentResp& a, std::string_view def) {
  // The cloud's message wins when it is set and truthy. Otherwise def is used, always with success
  // false.
  json::Value msg = a.msgSet && truthy(a.msg) ? a.msg : json::Value(std::string(def));
  writeJSON(w, status, json::Map{{"success", false}, {"message", std::move(msg)}});
}

std::string pageAddress(const std::string& base, const json::Value& slug) {
  return base + "/s/" + jsEncodeURIComponent(jsAnyString(slug));
}

// Inbox and news need only a signed-in user. The other routes need the named permission, and the
// marketplace connection changes need the owner.
void routeCloudProxy(Products& p) {
  auto& m = *p.mux;
  m.handle("GET /api/integrations/cloud/inbox", signedIn(p, cloudInbox));
  m.handle("POST /api/integrations/cloud/inbox/seen", signedIn(p, cloudInboxSeen));
  m.handle("GET /api/integrations/cloud/whats-new", signedIn(p, cloudWhatsNew));
  m.handle("GET /api/integrations/cloud/bio", auth(p, "settings.view", cloudBioGet));
  m.handle("PUT /api/integrations/cloud/bio", auth(p, "settings.edit", cloudBioSave));
  m.handle("GET /api/integrations/cloud/orders", auth(p, "pos.sell", cloudOrders));
  // The {id} name must match r.pathValue("id") in cloudOrderAck.
  m.handle("POST /api/integrations/cloud/orders/{id}/ack", auth(p, "pos.sell", cloudOrderAck));
  m.handle("GET /api/integrations/cloud/shop-stats", auth(p, "products.view", cloudShopStats));
  m.handle("GET /api/integrations/cloud/post-addresses", auth(p, "pos.sell", cloudPostAddresses));
  m.handle("POST /api/integrations/cloud/post-addresses", auth(p, "pos.sell", cloudPostAddressCreate));
  // The {id} name here and on the DELETE route must match r.pathValue("id") in the address
  // handlers.
  m.handle("PUT /api/integrations/cloud/post-addresses/{id}", auth(p, "pos.sell", cloudPostAddressSave));
  m.handle("DELETE /api/integrations/cloud/post-addresses/{id}", auth(p, "pos.sell", cloudPostAddressRemove));
  m.handle("GET /api/integrations/cloud/post-link", auth(p, "pos.sell", cloudPostLink));
  m.handle("GET /api/integrations/cloud/post-points", auth(p, "pos.sell", cloudPostPoints));
  m.handle("POST /api/integrations/platform/distributor-invite", auth(p, "stock.arrival", distributorInvite));
  m.handle("GET /api/integrations/platform/distributor-search", auth(p, "stock.arrival", distributorSearch));
  m.handle("GET /api/integrations/platform/distributor-links", auth(p, "stock.arrival", distributorLinks));
  m.handle("POST /api/integrations/platform/distributor-links", auth(p, "stock.arrival", distributorLink));
  m.handle("DELETE /api/integrations/platform/distributor-links/{distributorId}",
           auth(p, "stock.arrival", distributorUnlink));
  // Connecting, disconnecting, settings, panic, resume and feed-token rotation are owner-only. The
  // log needs only pos.sell.
  m.handle("POST /api/integrations/varad/connect", ownerOnly(p, varadConnect));
  m.handle("DELETE /api/integrations/varad/connect", ownerOnly(p, varadDisconnect));
  m.handle("POST /api/integrations/varad/settings", ownerOnly(p, varadCloudSettings));
  m.handle("POST /api/integrations/varad/panic", ownerOnly(p, varadPanic));
  m.handle("POST /api/integrations/varad/resume", ownerOnly(p, varadResume));
  m.handle("POST /api/integrations/varad/feed-token/rotate", ownerOnly(p, varadFeedRotate));
  m.handle("GET /api/integrations/varad/log", auth(p, "pos.sell", varadLog));
  m.handle("GET /api/integrations/varad/catalog/categories", auth(p, "products.edit", varadCategories));
  m.handle("GET /api/integrations/varad/catalog/attributes", auth(p, "products.edit", varadAttributes));
  m.handle("GET /api/integrations/varad/catalog/attribute-values", auth(p, "products.edit", varadAttributeValues));
}

}  // namespace catalog

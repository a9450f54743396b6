/*
 * Serves the seller cabinet's marketplace card import through the legacy bridge operation
 * "varad-cab". The routes in kCabRoutes are claimed by OwnsVaradCabinet and registered with the
 * "products.edit" permission. cabRoute packs each request into a call object (handler, branch,
 * user, query, optional JSON body) and posts it over the bridge. On the other side, varadCab,
 * registered by registerVaradCab, unpacks that call, runs wbPreview or wbCreate, and returns an
 * envelope that cabRoute turns back into the HTTP status and body. A query or body that the native
 * path cannot read goes to toLegacy instead.
 */
#include "catalog/models/varadcab.h"

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/models/wbimport.h"
#include "catalog/product/productlist.h"
#include "legacy/legacy.h"
#include "net/body.h"
#include "net/router.h"

namespace catalog {

namespace {

// The cabinet routes built so far: "METHOD /path" → handler name.
struct CabRoute {
  const char* route;
  const char* handler;
};
// routeVaradCabinet binds entries 0 and 1 by index, so reordering this array would attach each
// handler to the other route.
const CabRoute kCabRoutes[] = {
    {"GET /api/integrations/varad/wb/preview", "wb.preview"},
    {"POST /api/integrations/varad/wb/create", "wb.create"},
};

void cabRoute(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, const std::string& handler) {
  // A query that expressQuery rejects is not handled here; toLegacy gets the request with an empty
  // raw body.
  auto q = expressQuery(r.rawQuery);
  if (!q) return toLegacy(p, w, r, std::string());
  json::Map query;
  for (const auto& [k, v] : *q) query.set(k, v);
  json::Map call{{"handler", handler},
                 {"branchId", u.BranchID},
                 {"userId", u.ID},
                 {"query", std::move(query)},
                 {"cloudCheck", false}};
  // Only a POST carries a body into the call; a GET sends the query alone.
  if (r.method == "POST") {
    Body b = readBody(r);
    if (!b.ok) return toLegacy(p, w, r, b.raw);
    // Only a JSON object is read here; any other body goes on unchanged.
    const std::string_view raw = b.raw->text(r.ctx);
    // An empty or blank body still sets "body" from b.obj. A non-empty body that is not an object
    // goes to toLegacy with the raw bytes already read.
    if (!jsTrim(raw).empty()) {
      auto v = json::tryParse(raw);
      if (!v || !v->isAnyObject()) return toLegacy(p, w, r, b.raw);
    }
    call.set("body", b.obj);
  }
  try {
    const std::string out = p.lg().BridgePostLong(r.ctx, "varad-cab", json::Value(std::move(call)));
    auto v = json::tryParse(out);
    if (!v || !v->isAnyObject()) throw std::runtime_error("varad-cab: ответ не объект");
    const json::Value status = member(*v, "status");
    // A missing or non-numeric "status" answers 502. A numeric one is truncated to an int, so
    // 200.0 gives 200.
    writeJSON(w, status.isNumber() ? static_cast<int>(status.asDouble()) : 502, member(*v, "body"));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void wbPreviewRoute(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  cabRoute(p, w, r, u, "wb.preview");
}
void wbCreateRoute(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  cabRoute(p, w, r, u, "wb.create");
}

// Builds the envelope that cabRoute reads back: "status" becomes the HTTP status and "body" the
// answer.
json::Value answer(int status, json::Value body) {
  return json::Map{{"enabled", true}, {"status", std::int64_t{status}}, {"body", std::move(body)}};
}

}  // namespace

// A request belongs here when it matches any route listed in kCabRoutes.
bool OwnsVaradCabinet(const net::Request& r) {
  for (const auto& c : kCabRoutes)
    if (requestIn(r, {c.route})) return true;
  return false;
}

void routeVaradCabinet(Products& p) {
  p.mux->handle(kCabRoutes[0].route, auth(p, "products.edit", wbPreviewRoute));
  p.mux->handle(kCabRoutes[1].route, auth(p, "products.edit", wbCreateRoute));
}

std::string varadCab(Products& p, const platform::Context&, const std::string& raw) {
  // Unparsable input becomes a null value, so the handler reads as empty and is refused with 501.
  auto parsed = json::tryParse(raw);
  const json::Value in = parsed ? *parsed : json::Value();
  const std::string handler = str(member(in, "handler"));
  if (handler != "wb.preview" && handler != "wb.create")
    throw legacy::BridgeError(501, "Обработчик кабинета не собран: " + handler);
  // The browser leaving does not stop a card import half way.
  const platform::Context ctx = platform::Context::background();
  json::Value out;
  try {
    if (handler == "wb.preview") {
      out = answer(200, json::Map{{"success", true}, {"data", wbPreview(ctx, member(member(in, "query"), "link"))}});
    } else {
      json::Value res = wbCreate(p, ctx, str(member(in, "branchId")), str(member(in, "userId")), member(in, "body"));
      out = answer(200, json::Map{{"success", true}, {"message", "Товар создан"}, {"data", std::move(res)}});
    }
  } catch (const CabErr& e) {
    out = answer(e.status, json::Map{{"success", false}, {"message", e.what()}});
  } catch (const std::exception& e) {
    out = answer(handler == "wb.preview" ? 502 : 500, json::Map{{"success", false}, {"message", e.what()}});
  }
  return json::marshal(out);
}

void registerVaradCab(legacy::Client& lg, std::shared_ptr<Products> p) {
  // The lambda holds the shared_ptr, so p stays alive as long as the bridge handler does.
  lg.HandleBridge("varad-cab", [p](const platform::Context& ctx, const std::string&, const std::string& body) {
    return varadCab(*p, ctx, body);
  });
}

}  // namespace catalog

// Distributor links and the marketplace connection: screens the cloud
// alone serves; each route forwards with one cloudProxy call.
#include <string>

#include "catalog/cloudfeat/feat.h"
#include "catalog/cloudfeat/pick.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/product/productlist.h"

namespace catalog {

namespace {

// The query as the old server's parser reads it; a query it refuses goes
// to the fallback.
QueryValues gatedQuery(const net::Request& r) {
  // Throws instead of returning, so the route stops before any cloud call is made.
  auto q = expressQuery(r.rawQuery);
  if (!q) throw ErrUnsupported();
  return *q;
}

// The value is percent-encoded so that characters such as & or = in it cannot add parameters to
// the cloud path.
std::string enc(const QueryValues& q, const std::string& key) { return jsEncodeURIComponent(qv(q, key)); }

// The request body as JSON; a body read natively only by the old server
// goes there.
bool bodyOf(Products& p, net::ResponseWriter& w, net::Request& r, json::Value& out) {
  // When this returns false, toLegacy has already answered; callers must return without writing.
  Body b = readBody(r);
  if (!b.ok) {
    toLegacy(p, w, r, b.raw);
    return false;
  }
  out = std::move(b.obj);
  return true;
}

// Only the listed keys of the body are forwarded; every other key the client sent is dropped.
void forwardPicked(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, const std::string& path,
                   const std::vector<std::string>& keys) {
  json::Value body;
  if (!bodyOf(p, w, r, body)) return;
  json::Value picked = pickKeys(body, keys);
  cloudProxy(p, w, r, "POST", path, u, &picked, "OK");
}

// The token leaves the till only from the till computer itself or over the
// local HTTPS server: on plain http in the shop's network it could be read.
bool tokenSafe(const net::Request& r) {
  // Over TLS the token may come from any address.
  if (r.tls) return true;
  std::string host = r.remoteAddr;
  size_t colon = host.rfind(':');
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    host = close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  // Only these loopback spellings count as the till computer itself.
  return host == "::1" || host == "127.0.0.1" || host == "::ffff:127.0.0.1";
}

}  // namespace

void distributorInvite(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  cloudProxy(p, w, r, "POST", "/api/store/distributor-invites", u, nullptr, "OK");
}

void distributorSearch(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // The query is checked before proxying, so a query the old server's parser refuses never reaches
  // the cloud.
  QueryValues q = gatedQuery(r);
  cloudProxy(p, w, r, "GET", "/api/store/platform-distributors?bin=" + enc(q, "bin"), u, nullptr, "OK");
}

void distributorLinks(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  cloudProxy(p, w, r, "GET", "/api/store/distributor-links", u, nullptr, "OK");
}

void distributorLink(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  forwardPicked(p, w, r, u, "/api/store/distributor-links", {"distributorId"});
}

void distributorUnlink(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // The predicate lets only a safe segment through.
  cloudProxy(p, w, r, "DELETE", "/api/store/distributor-links/" + r.pathValue("distributorId"), u, nullptr, "OK");
}

void varadConnect(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Value body;
  if (!bodyOf(p, w, r, body)) return;
  // The body is read first, so a body meant for the old server goes there before the address
  // check. A refused token is never forwarded.
  if (!tokenSafe(r))
    return bad(w, 400,
               "Токен Varad вводите на компьютере кассы или по защищённому адресу (https) — по обычному http его "
               "перехватят в сети магазина");
  json::Value picked = pickKeys(body, {"token"});
  cloudProxy(p, w, r, "POST", "/api/store/varad", u, &picked, "OK");
}

void varadDisconnect(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  cloudProxy(p, w, r, "DELETE", "/api/store/varad", u, nullptr, "OK");
}

void varadCloudSettings(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Value body;
  if (!bodyOf(p, w, r, body)) return;
  json::Map sent = pickKeys(body, {"pickupPointId"});
  // Each flag is sent only when the client included it; any non-boolean value, such as the string
  // "true", is sent as false.
  for (const char* flag : {"autoAcceptOffline", "acceptAlways", "expressManual"})
    if (const json::Value* v = body.get(flag)) sent.set(flag, v->isBool() && v->asBool());
  json::Value out(std::move(sent));
  cloudProxy(p, w, r, "POST", "/api/store/varad/settings", u, &out, "OK");
}

void varadPanic(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // An empty object is sent as the body, unlike routes that pass nullptr.
  json::Value empty(json::Map{});
  cloudProxy(p, w, r, "POST", "/api/store/varad/panic", u, &empty, "OK");
}

void varadResume(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Value empty(json::Map{});
  cloudProxy(p, w, r, "POST", "/api/store/varad/resume", u, &empty, "OK");
}

void varadFeedRotate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  cloudProxy(p, w, r, "POST", "/api/store/varad/feed-token/rotate", u, nullptr,
             "Ссылка прайса обновлена — вставьте новую в кабинете Varad. Старая больше не работает.");
}

void varadLog(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // Missing, unparsable or 0 gives 100, and anything above 200 is capped: 500 becomes 200 and 50
  // stays 50. Negative values pass unchanged.
  auto n = jsParseInt10(r.query("take"));
  double take = !n || *n == 0 ? 100 : *n;
  if (take > 200) take = 200;
  cloudProxy(p, w, r, "GET", "/api/store/varad/log?take=" + jsNumStr(take), u, nullptr, "OK");
}

void varadCategories(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  cloudProxy(p, w, r, "GET", "/api/store/varad/catalog/categories", u, nullptr, "OK");
}

void varadAttributes(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  QueryValues q = gatedQuery(r);
  cloudProxy(p, w, r, "GET", "/api/store/varad/catalog/attributes?c=" + enc(q, "c"), u, nullptr, "OK");
}

void varadAttributeValues(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  QueryValues q = gatedQuery(r);
  cloudProxy(p, w, r, "GET", "/api/store/varad/catalog/attribute-values?c=" + enc(q, "c") + "&a=" + enc(q, "a"), u,
             nullptr, "OK");
}

}  // namespace catalog

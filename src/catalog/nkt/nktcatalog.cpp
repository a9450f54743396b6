/*
 * Serves the read-only GET routes of the national-catalogue module. OwnsNktCatalog decides by path
 * whether a request belongs here, and routeNktCatalog binds each route, with and without a
 * trailing slash, behind the "products.view" permission. Most handlers first read the branch's
 * NktConf: without a key (mock) they answer fixed placeholder bodies, otherwise they forward to
 * the portal through nktGet. Path values pass nktSeg before they go into a portal address.
 * Failures inside a handler's try block go to nktExpressFail with a label naming the route.
 */
#include "catalog/nkt/nktcatalog.h"

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/nkt/nktbyname.h"
#include "catalog/nkt/nktclient.h"
#include "catalog/nkt/nktlookup.h"
#include "catalog/nkt/nktsearch.h"
#include "catalog/nktdict/oktrumap.h"
#include "catalog/product/productlist.h"
#include "catalog/nkt/nktvals.h"
#include "net/router.h"

namespace catalog {

namespace {

using nktvals::at;
using nktvals::handOn;

}  // namespace

// Examples: "abc-1" and "..a" pass; "", ".", "..", "a/b" and "a%2F" fail.
bool nktSeg(std::string_view s) {
  if (s.empty()) return false;
  bool dotsOnly = true;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '~' || c == '-';
    if (!ok) return false;
    dotsOnly = dotsOnly && c == '.';
  }
  return !dotsOnly;
}

bool OwnsNktCatalog(const net::Request& r) {
  if (r.method != "GET") return false;
  const std::string_view path = oneSlash(r.path);
  // Exact paths are matched first, then the two families with path values; these must stay in step
  // with the patterns registered in routeNktCatalog.
  if (oneOf(path, {"/api/nkt/search", "/api/nkt/by-name", "/api/nkt/supplier", "/api/nkt/attributes",
                   "/api/nkt/connection", "/api/nkt/dictionaries", "/api/nkt/catalog-search",
                   "/api/nkt/similar-requests"}))
    return true;
  if (constexpr std::string_view d = "/api/nkt/dictionaries/"; startsWith(path, d)) {
    auto s = segments(path.substr(d.size()));
    // "X/roots" and "X/items" have two segments and "X/children/5" has three; an empty code or
    // parent segment is not owned.
    if (s.size() == 2) return !s[0].empty() && (s[1] == "roots" || s[1] == "items");
    if (s.size() == 3) return !s[0].empty() && s[1] == "children" && !s[2].empty();
    return false;
  }
  if (constexpr std::string_view q = "/api/nkt/requests/"; startsWith(path, q)) {
    auto s = segments(path.substr(q.size()));
    // Only "<id>/status" with a non-empty id is owned.
    return s.size() == 2 && !s[0].empty() && s[1] == "status";
  }
  return false;
}

void routeNktCatalog(Products& p) {
  // Each pattern is also registered with "/{$}", so the same path with a trailing slash reaches
  // the same handler.
  auto both = [&](const std::string& pattern, net::Handler h) {
    p.mux->handle(pattern, h);
    p.mux->handle(pattern + "/{$}", h);
  };
  auto dict = [&](std::string kind) {
    // The handler outlives this call, so it captures p by pointer and kind by value; p must
    // outlive the mux.
    Products* pp = &p;
    return auth(p, "products.view", handler([pp, kind](net::ResponseWriter& w, net::Request& r, const User& u) {
                  nktDictionaries(*pp, w, r, u, kind);
                }));
  };
  both("GET /api/nkt/connection", auth(p, "products.view", nktConnection));
  both("GET /api/nkt/dictionaries", dict(""));
  both("GET /api/nkt/dictionaries/{code}/roots", dict("roots"));
  both("GET /api/nkt/dictionaries/{code}/children/{parentId}", dict("children"));
  both("GET /api/nkt/dictionaries/{code}/items", dict("items"));
  both("GET /api/nkt/attributes", auth(p, "products.view", nktAttributes));
  both("GET /api/nkt/requests/{id}/status", auth(p, "products.view", nktRequestStatus));
  both("GET /api/nkt/search", auth(p, "products.view", nktSearch));
  both("GET /api/nkt/catalog-search", auth(p, "products.view", nktCatalogSearch));
  both("GET /api/nkt/by-name", auth(p, "products.view", nktByName));
  both("GET /api/nkt/similar-requests", auth(p, "products.view", nktSimilarRequests));
  both("GET /api/nkt/supplier", auth(p, "products.view", nktSupplier));
}

void nktConnection(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    NktConf c = nktConfig(p, r.ctx, u.BranchID);
    // Without a key the answer reports public mode and tells the user where the key is entered.
    if (c.mock)
      return ok(w, 200,
                json::Map{{"hasToken", false},
                          {"mode", "public"},
                          {"hint", "Свой ключ Нацкаталога не введён — проверка идёт публичным поиском. Для подачи "
                                   "заявок ключ обязателен: Настройки → Касса ОФД."}});
    ok(w, 200, json::Map{{"hasToken", true}, {"mode", "token"}, {"hint", "Нацкаталог подключён своим ключом"}});
  } catch (const std::exception& e) {
    nktExpressFail(p, w, r, u.BranchID, "/connection", e);
  }
}

void nktDictionaries(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, std::string_view kind) {
  // The label names the route by its pattern, not by the actual code or parent id, and is used
  // only when reporting a failure.
  const std::string label = kind.empty()        ? "/dictionaries"
                            : kind == "roots"    ? "/dictionaries/:code/roots"
                            : kind == "children" ? "/dictionaries/:code/children/:parentId"
                                                 : "/dictionaries/:code/items";
  try {
    NktConf c = nktConfig(p, r.ctx, u.BranchID);
    const std::string code = r.pathValue("code"), parent = r.pathValue("parentId");
    // The config is read before this check, so a settings error is reported even for a bad
    // segment; an unsafe code or parent id is handed on rather than put into the portal address.
    if ((!code.empty() && !nktSeg(code)) || (!parent.empty() && !nktSeg(parent))) return handOn(p, w, r);
    std::string path = "/dictionaries";
    // In mock mode the list kinds answer an empty array, and "items" answers an empty page.
    json::Value mock = json::Array{};
    NktParams params;
    if (kind == "roots") path += "/" + code + "/roots";
    if (kind == "children") path += "/" + code + "/children/" + parent;
    if (kind == "items") {
      path += "/" + code + "/items";
      mock = json::Map{{"content", json::Array{}}, {"totalPages", 0}};
      auto q = expressQuery(r.rawQuery);
      if (!q) return handOn(p, w, r);
      // A missing or empty page or size falls back to "1" or "50".
      auto first = [&](const char* k, const char* def) {
        auto it = q->find(k);
        return it == q->end() || it->second.empty() ? std::string(def) : it->second;
      };
      params = {{"page", first("page", "1")}, {"size", first("size", "50")}};
    }
    // The mock answer is sent only after the path values and query have been checked.
    if (c.mock) return ok(w, 200, mock);
    ok(w, 200, nktGet(r.ctx, c, path, params, false).value);
  } catch (const std::exception& e) {
    nktExpressFail(p, w, r, u.BranchID, label, e);
  }
}

void nktAttributes(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    NktConf c = nktConfig(p, r.ctx, u.BranchID);
    if (c.mock) return ok(w, 200, json::Map{{"mock", true}, {"attributes", json::Array{}}});
    ok(w, 200, json::Map{{"attributes", nktGet(r.ctx, c, "/products/requests/attributes", {}, false).value}});
  } catch (const std::exception& e) {
    nktExpressFail(p, w, r, u.BranchID, "/attributes", e);
  }
}

void nktRequestStatus(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    NktConf c = nktConfig(p, r.ctx, u.BranchID);
    // In mock mode every id gets the fixed "completed" status, before the id is even checked.
    if (c.mock) return ok(w, 200, json::Map{{"code", "completed"}, {"value", "Выполнено"}});
    const std::string id = r.pathValue("id");
    if (!nktSeg(id)) return handOn(p, w, r);
    ok(w, 200, nktGet(r.ctx, c, "/products/requests/" + id + "/status", {}, false).value);
  } catch (const std::exception& e) {
    nktExpressFail(p, w, r, u.BranchID, "/requests/:id/status", e);
  }
}

void nktSearch(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return handOn(p, w, r);
  auto it = q->find("barcode");
  const std::string code = it == q->end() ? std::string() : it->second;
  // A missing and an empty barcode both get 400.
  if (code.empty()) return bad(w, 400, "Укажите штрихкод");
  try {
    NktConf c = nktConfig(p, r.ctx, u.BranchID);
    NktLookup l = nktLookupAny(p, r.ctx, c, code);
    json::Map data = nktAnswer(l.answer, l.candidates, c.mock);
    // A catalogue key is added only when the answer's "found" is exactly true and
    // catalogKeyForOktru returns a non-empty key for its leaf code.
    if (at(json::Value(l.answer), "found") == json::Value(true)) {
      const std::string key = catalogKeyForOktru(p, nktLeafCode(json::Value(l.answer)));
      if (!key.empty()) data.set("catalogKey", key);
    }
    // Each candidate is copied and given its own catalogKey the same way; candidates that are not
    // an array are left as they are.
    if (json::Value* cands = data.get("candidates"); cands && cands->isArray()) {
      json::Array list;
      for (const json::Value& e : cands->asArray()) {
        json::Value entry = e;
        const std::string key = catalogKeyForOktru(p, nktLeafCode(entry));
        if (!key.empty()) entry["catalogKey"] = key;
        list.push_back(std::move(entry));
      }
      *cands = std::move(list);
    }
    ok(w, 200, std::move(data));
  } catch (const std::exception& e) {
    nktExpressFail(p, w, r, u.BranchID, "/search", e);
  }
}

void nktSupplier(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return handOn(p, w, r);
  auto first = [&](const char* k) {
    auto it = q->find(k);
    return it == q->end() ? std::string() : it->second;
  };
  const std::string ntin = first("ntin"), gtin = first("gtin");
  // With neither NTIN nor GTIN the cloud is not called at all.
  if (ntin.empty() && gtin.empty()) return ok(w, 200, json::Map{{"items", json::Array{}}});
  json::Value items = json::Array{};
  try {
    json::Value a = cloudGetParams(p, r.ctx, u.BranchID, "/api/catalog/supplier", {{"ntin", ntin}, {"gtin", gtin}});
    const json::Value& got = at(at(a, "data"), "items");
    // A falsy cloud answer keeps the empty list; ErrUnsupported hands the request on, while other
    // cloud failures answer the empty list.
    if (truthy(got)) items = got;
  } catch (const ErrUnsupported&) {
    return handOn(p, w, r);
  } catch (const std::exception&) {
  }
  ok(w, 200, json::Map{{"items", std::move(items)}});
}

}  // namespace catalog

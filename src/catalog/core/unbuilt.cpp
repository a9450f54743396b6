// Request predicates and route registrars of the features that are not
// built yet, grouped by area. A predicate here whose request test is known
// is written out (and tested), but stays out of the dispatch chain and of the
// gateway's look-up while its feature is listed in notBuiltPredicates(); the
// others answer false. A registrar here adds nothing.
//
// Building a feature: move its predicates and its registrar into the
// feature's own source file, fill the registrar in, and take its predicates
// out of notBuiltPredicates().
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"

namespace catalog {

const std::vector<std::string_view>& notBuiltPredicates() {
  // One line per predicate, so that building a feature removes its lines.
  static const std::vector<std::string_view> names = {
      // catalogue reference data
      // sales
      // shifts and cash
      // goods arrivals
      // supplies
      // inventory counts
      // product import and bulk edits
      // product models
      // spreadsheet exports
      // clients
      // cloud sync
      // cloud-served features
      // national catalogue client
      // national catalogue jobs
      "OwnsNktOps",
      // marketplace orders
      // marketplace seller cabinet
      // marketplace price bot and links
      "OwnsVaradLinks",
      "OwnsVaradLinksWrite",
      "OwnsVaradSend",
      // customer bot and loyalty
      "OwnsAutoreply",
      "OwnsLoyaltyQr",
      // parcels
      "OwnsKazpostRead",
      "OwnsKazpost",
      "OwnsKazpostPostkz",
      // suppliers and marketplace buying
      "OwnsDistributors",
      "OwnsB2B",
      // wholesale
      "OwnsWholesale",
      "OwnsWholesaleCatalog",
      // reports and analytics
      // day journal and daily close
      // staff time and pay
      "OwnsPayrollWrite",
      // video
      "OwnsCamera",
      "OwnsAssembly",
  };
  return names;
}

// ---- catalogue reference data

// ---- sales


// ---- shifts and cash


// ---- goods arrivals


// ---- supplies

// ---- product models

// ---- spreadsheet exports

// (built: exports/xlsxexports.cpp)

// ---- clients

// ---- cloud-served features

// ---- national catalogue client

// (built: nkt/nktcatalog.cpp, nkt/nktcoderoutes.cpp)

// ---- national catalogue jobs

bool OwnsNktOps(const net::Request&) { return false; }

void routeNktOps(Products&) {}

// ---- marketplace orders

// ---- marketplace seller cabinet

// (the card import rows: models/varadcab.cpp)

// ---- marketplace price bot and links

bool OwnsVaradLinks(const net::Request&) { return false; }

bool OwnsVaradLinksWrite(const net::Request&) { return false; }

bool OwnsVaradSend(const net::Request& r) {
  return r.method == "POST" && oneOf(oneSlash(r.path), {"/api/products/varad/poll", "/api/products/varad/send",
                                                    "/api/products/varad/links/bot-params/import"});
}

void routeVaradLinks(Products&) {}

void routeVaradSend(Products&) {}

// ---- customer bot and loyalty

bool OwnsAutoreply(const net::Request& r) {
  return requestIn(r,
                   {"GET /api/autoreply/catalog", "GET /api/autoreply/settings", "GET /api/autoreply/settings/check",
                    "GET /api/autoreply/loyalty-settings", "PUT /api/autoreply/loyalty-settings",
                    "POST /api/autoreply/settings/rotate"},
                   true);
}

bool OwnsLoyaltyQr(const net::Request&) { return false; }

void routeAutoreply(Products&) {}

void routeLoyaltyQr(Products&) {}

// ---- parcels

bool OwnsKazpostRead(const net::Request& r) {
  // The parcel read paths.
  return r.method == "GET" && oneOf(oneSlash(r.path), {"/api/kazpost/print-settings", "/api/kazpost/shipments",
                                                   "/api/kazpost/sale-candidates", "/api/kazpost/deps",
                                                   "/api/kazpost/booking"});
}

bool OwnsKazpost(const net::Request&) { return false; }

bool OwnsKazpostPostkz(const net::Request&) { return false; }

void routeKazpost(Products&) {}

void routeKazpostPostkz(Products&) {}

// ---- suppliers and marketplace buying

bool OwnsDistributors(const net::Request&) { return false; }

bool OwnsB2B(const net::Request&) { return false; }

void routeDistributors(Products&) {}

void routeB2B(Products&) {}

// ---- wholesale

bool OwnsWholesale(const net::Request& r) {
  return startsWith(r.path, "/api/integrations/wholesale/");
}

bool OwnsWholesaleCatalog(const net::Request& r) {
  return startsWith(r.path, "/api/wholesale-catalog/");
}

void routeWholesale(Products&) {}

void routeWholesaleCatalog(Products&) {}

// ---- day journal and daily close

// ---- staff time and pay

bool OwnsPayrollWrite(const net::Request&) { return false; }

void routePayrollWrite(Products&) {}

// ---- video

bool OwnsCamera(const net::Request&) { return false; }

bool OwnsAssembly(const net::Request& r) {
  return pathUnder(r.path, "/api/assembly");
}

void routeAssembly(Products&) {}

void routeCamera(Products&) {}

}  // namespace catalog

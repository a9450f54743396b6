/*
 * Serves the read side of goods receiving: product search, a code lookup for scanning, the
 * caller's recent scan supplies, suppliers, and the list and revocation of the branch's linked
 * phones. Every handler works only on the caller's branch and sends exceptions to fail; the two
 * that parse the query pass an unparsable one to the legacy path. lookupCode tries local products,
 * extra barcodes and product models in turn before asking the bridge, and a bridge failure becomes
 * ErrBridge, which the lookup route also passes to the legacy path. The Owns functions claim
 * requests for the read and scan modules.
 */
#include "catalog/supplies/receivingread.h"

#include <re2/re2.h>

#include <cmath>

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/product/productlist.h"
#include "legacy/legacy.h"
#include "net/router.h"

namespace catalog {

namespace {

const re2::RE2& pat(const char* p) {
  // The patterns live for the process.
  return *new re2::RE2(p);
}
// Order matters in deviceName: iPhone and iPad agents also contain "Mac OS", and Chrome agents
// also contain "Safari", so the more specific pattern is tried first.
const re2::RE2& uaIPhone = pat("(?i)iPhone|iPad");
const re2::RE2& uaAndroid = pat("(?i)Android");
const re2::RE2& uaWindows = pat("(?i)Windows");
const re2::RE2& uaMac = pat("(?i)Mac OS");
const re2::RE2& uaChrome = pat("(?i)CriOS|Chrome");
const re2::RE2& uaFirefox = pat("(?i)Firefox");
const re2::RE2& uaSafari = pat("(?i)Safari");

// Non-numbers and NaN become 0.0, so prices always go out as numbers.
json::Value numberOr0(const json::Value& v) {
  return v.isNumber() && !std::isnan(v.asDouble()) ? json::Value(v.asDouble()) : json::Value(0.0);
}
// Values that truthy rejects become null, for example an empty category name.
json::Value truthyOrNull(const json::Value& v) { return truthy(v) ? v : json::Value(); }

// Columns shared by both product queries in lookupCode; localProduct reads them by their
// camel-case member names.
const char* const kProductCols =
    "p.id, p.name, p.barcode, p.gtin, p.ntin, p.price_in, p.price_out, p.qty, c.name AS category_name, "
    "p.nkt_category_name";

json::Value localProduct(const json::Value& row) {
  return json::Map{{"id", member(row, "id")},
                   {"name", member(row, "name")},
                   {"barcode", member(row, "barcode")},
                   {"gtin", member(row, "gtin")},
                   {"ntin", member(row, "ntin")},
                   {"priceIn", numberOr0(member(row, "priceIn"))},
                   {"priceOut", numberOr0(member(row, "priceOut"))},
                   {"qty", member(row, "qty")},
                   {"category", truthyOrNull(member(row, "categoryName"))},
                   {"nktCategoryName", truthyOrNull(member(row, "nktCategoryName"))}};
}

}  // namespace

// System and browser are matched separately, and the first hit in each chain wins. Example: an
// Android Chrome agent gives "Android", the separator, then "Chrome"; an agent that matches
// neither chain gives the fixed unknown-device text.
std::string deviceName(std::string_view ua) {
  std::string sys, browser;
  if (re2::RE2::PartialMatch(ua, uaIPhone))
    sys = "iPhone";
  else if (re2::RE2::PartialMatch(ua, uaAndroid))
    sys = "Android";
  else if (re2::RE2::PartialMatch(ua, uaWindows))
    sys = "Windows";
  else if (re2::RE2::PartialMatch(ua, uaMac))
    sys = "Mac";
  if (re2::RE2::PartialMatch(ua, uaChrome))
    browser = "Chrome";
  else if (re2::RE2::PartialMatch(ua, uaFirefox))
    browser = "Firefox";
  else if (re2::RE2::PartialMatch(ua, uaSafari))
    browser = "Safari";
  if (sys.empty() && browser.empty()) return "неизвестное устройство";
  if (sys.empty()) return browser;
  if (browser.empty()) return sys;
  return sys + " \xC2\xB7 " + browser;
}

// Tries the sources in order and returns the first hit, tagged with its source: a local product by
// its code columns, then an extra barcode, then a product model, and last the bridge's answer as
// it came.
json::Value lookupCode(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& code) {
  // Each code column through its own index, then the branch and activity
  // checked on those few rows ("+" keeps the planner off the branch index,
  // which would read every product of the branch).
  auto prod = one(ctx, p.db(),
                  std::string("SELECT ") + kProductCols +
                      " FROM products p LEFT JOIN categories c ON c.id = p.category_id WHERE p.id IN (SELECT id FROM "
                      "products WHERE barcode = ? UNION ALL SELECT id FROM products WHERE gtin = ? UNION ALL SELECT id "
                      "FROM products WHERE ntin = ? UNION ALL SELECT id FROM products WHERE branch_id = ? AND xtin = ?) "
                      "AND +p.branch_id = ? AND +p.is_active = 1 ORDER BY p.id LIMIT 1",
                  code, code, code, branch, code, branch);
  // Reached only when no product code column matched. Extra barcodes are also limited to active
  // products of the branch, and the earliest barcode row wins.
  if (!prod) {
    auto extra = one(ctx, p.db(),
                     "SELECT pb.product_id FROM product_barcodes pb JOIN products j ON j.id = pb.product_id WHERE "
                     "pb.barcode = ? AND j.branch_id = ? AND j.is_active = 1 ORDER BY pb.id LIMIT 1",
                     code, branch);
    // Reloads the product by id with the same columns; this query has no branch or activity
    // condition of its own and relies on the join above.
    if (extra)
      prod = one(ctx, p.db(),
                 std::string("SELECT ") + kProductCols +
                     " FROM products p LEFT JOIN categories c ON c.id = p.category_id WHERE p.id = ? LIMIT 1",
                 textOf(*extra, "productId"));
  }
  // A local product wins over a model even when a model shares the code.
  if (prod) return json::Map{{"source", "local"}, {"product", localProduct(*prod)}};
  // Models match by barcode or gtin only, lowest id first.
  if (auto m = one(ctx, p.db(),
                   "SELECT id, name, barcode, axes FROM product_models WHERE branch_id = ? AND is_active = 1 AND "
                   "(barcode = ? OR gtin = ?) ORDER BY id LIMIT 1",
                   branch, code, code)) {
    // Axes default to ["size"]. The stored value replaces the default only when it is raw text
    // that parses to a non-empty array, and it is passed on as that raw value, unparsed.
    json::Value axes = json::Array{"size"};
    const json::Value a = member(*m, "axes");
    if (a.isRaw()) {
      if (auto parsed = json::tryParse(a.text()); parsed && parsed->isArray() && !parsed->asArray().empty()) axes = a;
    }
    return json::Map{{"source", "model"},
                     {"model", json::Map{{"modelId", member(*m, "id")},
                                         {"name", member(*m, "name")},
                                         {"barcode", truthyOrNull(member(*m, "barcode"))},
                                         {"axes", axes}}}};
  }
  std::string raw;
  try {
    // Every bridge failure, whatever its kind, becomes ErrBridge so the route can defer to the
    // legacy path.
    raw = p.lg().BridgePostLong(ctx, "nkt-lookup-code", json::Map{{"code", code}});
  } catch (const std::exception&) {
    throw ErrBridge();
  }
  auto v = json::tryParse(raw);
  // The bridge answer must parse to a JSON object; anything else is treated as a bridge failure
  // too.
  if (!v || !v->isAnyObject()) throw ErrBridge();
  // Returned without reshaping, so its keys are whatever the bridge sends.
  return *v;
}

void receivingSearch(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return toLegacy(p, w, r, std::string());
  // A missing q counts as empty, and the text is trimmed by JS rules.
  const std::string text = jsTrim(q->count("q") ? q->at("q") : std::string());
  // Texts shorter than two characters, as jsLength measures them, get an empty list without a
  // query.
  if (jsLength(text) < 2) return ok(w, 200, json::Map{{"items", json::Array{}}});
  const std::string like = "%" + text + "%";
  try {
    // Substring match on name, barcode, gtin or any extra barcode; at most 30 rows, by name and
    // then id.
    auto rows = rowsAsMaps(r.ctx, p.db(),
                           "SELECT p.id, p.name, p.barcode, p.gtin, p.ntin, p.price_in, p.price_out, p.qty, c.name AS "
                           "category_name FROM products p LEFT JOIN categories c ON c.id = p.category_id WHERE "
                           "p.branch_id = ? AND p.is_active = 1 AND (p.name LIKE ? OR p.barcode LIKE ? OR p.gtin LIKE ? "
                           "OR EXISTS (SELECT 1 FROM product_barcodes pb WHERE pb.product_id = p.id AND pb.barcode LIKE "
                           "?)) ORDER BY p.name ASC, p.id ASC LIMIT 30",
                           u.BranchID, like, like, like, like);
    json::Array items;
    for (const auto& row : rows) {
      json::Value it = localProduct(row);
      // Search rows select no nkt category column, so that key is dropped instead of being sent as
      // null.
      if (auto* m = it.ifMap()) m->erase("nktCategoryName");
      items.push_back(std::move(it));
    }
    ok(w, 200, json::Map{{"items", std::move(items)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void receivingMy(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    // Only the caller's own scan-made supplies that are past draft, newest 20; positions counts
    // the supply's item rows.
    auto rows = rowsAsMaps(r.ctx, p.db(),
                           "SELECT s.id, s.number, s.status, s.mode, s.client_ref, s.total_qty, s.created_at, "
                           "s.reject_reason, (SELECT COUNT(*) FROM supply_items i WHERE i.supply_id = s.id) AS positions "
                           "FROM supplies s WHERE s.branch_id = ? AND s.source = 'scan' AND s.created_by_user_id = ? AND "
                           "s.status <> 'draft' ORDER BY s.created_at DESC, s.id ASC LIMIT 20",
                           u.BranchID, u.ID);
    json::Array out;
    // clientRef goes out under the key ref.
    for (const auto& row : rows)
      out.push_back(json::Map{{"id", member(row, "id")},
                              {"number", member(row, "number")},
                              {"status", member(row, "status")},
                              {"mode", member(row, "mode")},
                              {"ref", member(row, "clientRef")},
                              {"positions", member(row, "positions")},
                              {"totalQty", member(row, "totalQty")},
                              {"createdAt", member(row, "createdAt")},
                              {"rejectReason", member(row, "rejectReason")}});
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void receivingSuppliers(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    ok(w, 200,
       rowsAsMaps(r.ctx, p.db(),
                  "SELECT id, name, kind FROM distributors WHERE branch_id = ? AND is_active = 1 ORDER BY name ASC, id "
                  "ASC LIMIT 200",
                  u.BranchID));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void receivingPhones(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto rows = rowsAsMaps(r.ctx, p.db(),
                           "SELECT m.id, m.device, m.created_at, m.last_seen_at, us.name AS user_name, us.role AS "
                           "user_role FROM mobile_sessions m LEFT JOIN users us ON us.id = m.user_id WHERE m.branch_id = "
                           "? AND m.revoked_at IS NULL ORDER BY m.last_seen_at DESC, m.id ASC LIMIT 50",
                           u.BranchID);
    // The caller's phone session, empty when the caller is not on a phone; it decides isMine.
    const std::string mine = u.mobile ? u.mobile->Session : std::string();
    json::Array out;
    for (const auto& row : rows) {
      const json::Value name = member(row, "userName"), role = member(row, "userRole"), dev = member(row, "device");
      // A missing user name shows a dash, and the device text is reduced to system and browser
      // names by deviceName.
      out.push_back(json::Map{{"id", member(row, "id")},
                              {"userName", truthy(name) ? name : json::Value("—")},
                              {"userRole", truthyOrNull(role)},
                              {"device", deviceName(dev.isString() ? dev.asString() : std::string())},
                              {"createdAt", member(row, "createdAt")},
                              {"lastSeenAt", member(row, "lastSeenAt")},
                              {"isMine", !mine.empty() && textOf(row, "id") == mine}});
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void receivingLookup(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return toLegacy(p, w, r, std::string());
  const std::string code = jsTrim(q->count("code") ? q->at("code") : std::string());
  // An empty or blank code is refused before any lookup.
  if (code.empty()) return bad(w, 400, "Не передан код");
  try {
    ok(w, 200, lookupCode(p, r.ctx, u.BranchID, code));
  } catch (const ErrBridge&) {
    toLegacy(p, w, r, std::string());
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void receivingPhoneRevoke(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string id = r.pathValue("id");
  try {
    auto row = one(r.ctx, p.db(),
                   "SELECT m.id, m.revoked_at, us.name AS user_name FROM mobile_sessions m LEFT JOIN users us ON us.id = "
                   "m.user_id WHERE m.id = ? AND m.branch_id = ? LIMIT 1",
                   id, u.BranchID);
    // Only phones of the caller's branch are found, so others look absent.
    if (!row) return bad(w, 404, "Телефон не найден");
    // A caller on a phone may revoke only its own session; a caller without a phone session may
    // revoke any phone of the branch.
    if (u.mobile && !u.mobile->Session.empty() && u.mobile->Session != id)
      return bad(w, 403, "Отключить другой телефон можно только на кассе");
    // Revoking twice is not an error: it answers 200 with a note and writes nothing.
    if (!member(*row, "revokedAt").isNull()) return ok(w, 200, json::Map{{"id", id}}, "Этот телефон уже отключён");
    // The revocation time comes from the database clock, and the audit record is written only
    // after the update succeeds.
    p.db().exec(r.ctx, "UPDATE mobile_sessions SET revoked_at = UTC_TIMESTAMP(3), revoked_by = ? WHERE id = ?", u.ID, id);
    audit(p, r.ctx, "receiving.phone_revoked", "mobile_session", id, u,
          json::Value(json::Map{{"user", truthyOrNull(member(*row, "userName"))}}));
    ok(w, 200, json::Map{{"id", id}}, "Телефон отключён — на нём попросят отсканировать QR заново");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// The read module claims only these four GET paths; lookup and revoke belong to the scan module
// below.
bool OwnsReceivingRead(const net::Request& r) {
  return r.method == "GET" &&
         oneOf(r.path, {"/api/receiving/my", "/api/receiving/phones", "/api/receiving/search", "/api/receiving/suppliers"});
}

bool OwnsReceivingScan(const net::Request& r) {
  if (r.method == "GET") return r.path == "/api/receiving/lookup";
  const std::string_view pre = "/api/receiving/phones/";
  // DELETE is claimed only when recordID accepts the rest of the path after the phones prefix.
  return r.method == "DELETE" && startsWith(r.path, pre) && recordID(std::string_view(r.path).substr(pre.size()));
}

void routeReceivingRead(Products& p) {
  // Search, phones and revoke also pass stock.quick_arrival to auth, while my, suppliers and
  // lookup pass only stock.arrival.
  p.mux->handle("GET /api/receiving/search", auth(p, "stock.arrival", receivingSearch, {"stock.quick_arrival"}));
  p.mux->handle("GET /api/receiving/my", auth(p, "stock.arrival", receivingMy));
  p.mux->handle("GET /api/receiving/suppliers", auth(p, "stock.arrival", receivingSuppliers));
  p.mux->handle("GET /api/receiving/phones", auth(p, "stock.arrival", receivingPhones, {"stock.quick_arrival"}));
  p.mux->handle("GET /api/receiving/lookup", auth(p, "stock.arrival", receivingLookup));
  p.mux->handle("DELETE /api/receiving/phones/{id}",
                auth(p, "stock.arrival", receivingPhoneRevoke, {"stock.quick_arrival"}));
}

}  // namespace catalog

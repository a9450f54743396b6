// Arrival row matching (module "arrival-match").
#include "catalog/arrivals/arrivalmatch.h"

#include <map>
#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/registrars.h"
#include "catalog/core/rowmaps.h"
#include "net/router.h"

namespace catalog {

namespace {

// A key the answer cannot carry natively: the request goes to the fallback.
struct ProtoKey {};

// Row maps become answer entries: qty as an integer, prices as numbers. The gtin member is added
// only for rows found by barcode or GTIN in the products table.
json::Value record(const json::Value& row, bool withGtin) {
  json::Map m{{"id", member(row, "id")},
              {"name", member(row, "name")},
              {"barcode", member(row, "barcode")},
              {"qty", asInt(member(row, "qty"))},
              {"priceIn", num(member(row, "priceIn"))},
              {"priceOut", num(member(row, "priceOut"))},
              {"modelId", member(row, "modelId")}};
  if (withGtin) m.set("gtin", member(row, "gtin"));
  return m;
}

// The answer's maps are gathered by key first (thousands of entries: a
// sorted insert each would move the members every time), then made maps.
using Gathered = std::map<std::string, json::Value>;

// A "__proto__" key throws ProtoKey, and arrivalMatchRows then hands the whole request to the
// fallback. With replace, a later row overwrites an earlier one, so under ORDER BY p.id the
// highest id wins. Without replace, the first entry stays.
void put(Gathered& into, const std::string& key, json::Value v, bool replace = true) {
  if (key == "__proto__") throw ProtoKey{};
  if (replace) into[key] = std::move(v);
  else into.emplace(key, std::move(v));
}

// The std::map is already ordered by key, so the member list arrives sorted. The values are moved
// out, which leaves g holding moved-from values.
json::Map asMap(Gathered&& g) {
  json::Map::Members m;
  m.reserve(g.size());
  for (auto& [k, v] : g) m.push_back(json::KV{k, std::move(v)});
  return json::Map::fromMembers(std::move(m));
}

}  // namespace

// A missing list or a non-array gives an empty list, not nullopt. Falsy elements (0, "", false,
// null) become "" and are skipped. Deduplication happens after trimming, so [" a", "a "] gives
// ["a"], and the 5000 cap applies to the distinct texts.
std::optional<std::vector<std::string>> uniqTrimmed(const json::Value* v) {
  std::vector<std::string> out;
  if (!v || !v->isArray()) return out;
  std::set<std::string> seen;
  for (const auto& e : v->asArray()) {
    std::string text;
    // The nesting check runs before the truthiness check, so even an empty list inside the list
    // sends the request to the fallback.
    if (e.isArray() || e.isAnyObject()) return std::nullopt;
    if (truthy(e)) {
      if (e.isNumber()) {
        auto t = jsNumText(e.asDouble());
        if (!t) return std::nullopt;
        text = *t;
      } else if (e.isBool()) {
        text = "true";
      } else if (e.isString()) {
        text = e.asString();
      }
    }
    text = jsTrim(text);
    if (text.empty() || !seen.insert(text).second) continue;
    out.push_back(std::move(text));
  }
  if (out.size() > 5000) out.resize(5000);
  return out;
}

bool OwnsArrivalMatch(const net::Request& r) {
  return r.method == "POST" && r.path == "/api/stock/arrivals/match-rows";
}

void routeArrivalMatch(Products& p) {
  p.mux->handle("POST /api/stock/arrivals/match-rows", auth(p, "stock.arrival", arrivalMatchRows, {"stock.quick_arrival"}));
}

// The three look-ups go by their list's index: names by the branch's name
// index, codes by the barcode and GTIN indexes (one pass per list), extra
// barcodes by theirs. The "+" terms keep the planner off the branch index,
// which would walk every product of the branch.
void arrivalMatchRows(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // An unreadable body goes to the fallback and never reaches the queries.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  auto names = uniqTrimmed(b.obj.get("names"));
  auto codes = uniqTrimmed(b.obj.get("barcodes"));
  // Either list being unusable (nullopt) sends the whole request to the fallback.
  if (!names || !codes) return toLegacy(p, w, r, b.raw);
  try {
    Gathered byName, byBarcode;
    if (!names->empty()) {
      // The branch is bound first, followed by one placeholder per name.
      sqlitedb::Args args{sqlitedb::Arg(u.BranchID)};
      for (const auto& n : *names) args.emplace_back(n);
      for (const auto& row : rowsAsMapsv(r.ctx, p.db(),
                                         "SELECT p.id, p.name, p.barcode, p.qty, p.price_in, p.price_out, p.model_id FROM "
                                         "products p WHERE p.branch_id = ? AND +p.is_active = 1 AND p.name IN (" +
                                             marks(names->size()) + ") ORDER BY p.id",
                                         args))
        put(byName, jsLower(jsTrim(textOf(row, "name"))), record(row, false));
    }
    if (!codes->empty()) {
      sqlitedb::Args args{sqlitedb::Arg(u.BranchID)};
      // The code list is bound twice: once for the barcode IN list and once for the GTIN IN list.
      for (int twice = 0; twice < 2; ++twice)
        for (const auto& c : *codes) args.emplace_back(c);
      for (const auto& row : rowsAsMapsv(r.ctx, p.db(),
                                         "SELECT p.id, p.name, p.barcode, p.qty, p.price_in, p.price_out, p.model_id, "
                                         "p.gtin FROM products p WHERE +p.branch_id = ? AND +p.is_active = 1 AND (p.barcode "
                                         "IN (" + marks(codes->size()) + ") OR p.gtin IN (" + marks(codes->size()) +
                                             ")) ORDER BY p.id",
                                         args)) {
        // A product whose barcode and GTIN both match is entered under both keys.
        if (truthy(member(row, "barcode"))) put(byBarcode, textOf(row, "barcode"), record(row, true));
        if (truthy(member(row, "gtin"))) put(byBarcode, textOf(row, "gtin"), record(row, true));
      }
      sqlitedb::Args extra{sqlitedb::Arg(u.BranchID)};
      for (const auto& c : *codes) extra.emplace_back(c);
      for (const auto& row : rowsAsMapsv(r.ctx, p.db(),
                                         "SELECT b.barcode AS extra_code, p.id, p.name, p.barcode, p.qty, p.price_in, "
                                         "p.price_out, p.model_id FROM product_barcodes b JOIN products p ON p.id = "
                                         "b.product_id WHERE +p.branch_id = ? AND +p.is_active = 1 AND b.barcode IN (" +
                                             marks(codes->size()) + ") ORDER BY b.id",
                                         extra))
        put(byBarcode, textOf(row, "extraCode"), record(row, false), false);
    }
    writeJSON(w, 200,
              json::Map{{"success", true}, {"message", "OK"},
                        {"data", json::Map{{"byName", asMap(std::move(byName))}, {"byBarcode", asMap(std::move(byBarcode))}}}});
  } catch (const ProtoKey&) {
    toLegacy(p, w, r, b.raw);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

/*
 * Serves the read-only product side routes: dictionaries, suppliers, card layout, shop readiness,
 * and each product's price history, changes and batches. OwnsProductExtras tells which GET
 * requests belong here, and routeProductExtras registers them on p.mux. Each route is wrapped by
 * gated, so the list query gate runs before the products.view check. The handlers read the user's
 * branch only, turn price columns into numbers and send failures through fail, and dictionaries
 * merges stored settings over defaults key by key.
 */
#include "catalog/refdata/prodextras.h"

#include <optional>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/productread.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "catalog/refdata/catalogconfig.h"
#include "net/router.h"

namespace catalog {

namespace {

// Parse options for stored setting texts: numbers as doubles, objects as maps, bad UTF-8 replaced.
const json::ParseOptions kLoose{json::Numbers::Double, json::Objects::Map, json::Utf8::Replace};

constexpr std::string_view kProducts = "/api/products/";

bool sideSub(std::string_view sub) { return oneOf(sub, {"price-history", "changes", "batches"}); }

// A usable stored or default text: not exactly "null" and parsing.
std::optional<json::Value> usable(const std::string* text) {
  // A missing key and the literal text "null" both count as unset, so a stored "null" lets the
  // default through. A text that does not parse likewise yields nullopt.
  if (!text || *text == "null") return std::nullopt;
  return json::tryParse(*text, kLoose);
}

// Every route first passes the list query gate; a refused query goes to the
// fallback unchanged.
net::Handler gated(Products& p, RouteFn fn) {
  // p is held by pointer, so Products must outlive the registered handlers.
  net::Handler inner = auth(p, "products.view", fn);
  Products* sp = &p;
  return [sp, inner](net::ResponseWriter& w, net::Request& r) {
    if (!listQuery(r.rawQuery)) return sp->fallback(w, r);
    inner(w, r);
  };
}

// Reached only with one of the three subs, because the route checks sideSub before gating.
void sideResource(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  const std::string sub = r.pathValue("sub");
  if (sub == "price-history") return priceHistory(p, w, r, u);
  if (sub == "changes") return productChanges(p, w, r, u);
  if (sub == "batches") return productBatches(p, w, r, u);
}

}  // namespace

bool OwnsProductExtras(const net::Request& r) {
  if (r.method != "GET") return false;
  // Exact paths only; a trailing slash or an extra segment does not match here.
  if (oneOf(r.path, {"/api/products/suppliers", "/api/products/card-layout", "/api/products/dictionaries",
                     "/api/products/shop-readiness"}))
    return true;
  if (!startsWith(r.path, kProducts)) return false;
  // Example: "/api/products/42/changes" leaves "42/changes". The part before the first slash must
  // pass recordID and the rest must be exactly one of the three subs, so "42/changes/x" is not
  // owned.
  std::string_view rest = std::string_view(r.path).substr(kProducts.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  return recordID(rest.substr(0, slash)) && sideSub(rest.substr(slash + 1));
}

void routeProductExtras(Products& p) {
  p.mux->handle("GET /api/products/dictionaries", gated(p, dictionaries));
  p.mux->handle("GET /api/products/suppliers", gated(p, suppliers));
  p.mux->handle("GET /api/products/card-layout", gated(p, cardLayout));
  p.mux->handle("GET /api/products/shop-readiness", gated(p, shopReadiness));
  // A sub-resource outside the table goes to the fallback before any check;
  // the marketplace link ("varad") joins the table with its feature.
  net::Handler sides = gated(p, sideResource);
  Products* sp = &p;
  p.mux->handle("GET /api/products/{id}/{sub}", [sp, sides](net::ResponseWriter& w, net::Request& r) {
    if (!sideSub(r.pathValue("sub"))) return sp->fallback(w, r);
    sides(w, r);
  });
}

std::map<std::string, std::string> settingsRaw(Products& p, const platform::Context& ctx, const std::string& branch,
                                               const std::vector<std::string>& keys) {
  std::map<std::string, std::string> out;
  // No keys means no query and an empty map.
  if (keys.empty()) return out;
  std::string sql = "SELECT `key`, value FROM settings WHERE branch_id = ? AND `key` IN (" + marks(keys.size()) + ")";
  sqlitedb::Args args{sqlitedb::Arg(branch)};
  // The branch is bound first, then one argument per key, in the order of the IN list.
  for (const auto& k : keys) args.emplace_back(k);
  for (const auto& row : p.db().queryv(ctx, sql, args))
    if (!row[1].isNull()) out[row[0].asText()] = row[1].asText();
  return out;
}

void dictionaries(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::map<std::string, std::string> defs;
  try {
    // A failure reading the defaults sends the request to the fallback instead of an error answer.
    defs = defaults(p, r.ctx);
  } catch (const std::exception&) {
    return p.fallback(w, r);
  }
  auto find = [](const std::map<std::string, std::string>& m, const std::string& k) -> const std::string* {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  };
  try {
    std::vector<std::string> dictKeys = dictStringKeys();
    dictKeys.push_back("dict.oktru_presets");
    auto stored = settingsRaw(p, r.ctx, u.BranchID, dictKeys);
    // The stored value when usable, else the default when usable, else nullopt.
    auto effective = [&](const std::map<std::string, std::string>& st, const std::string& k) {
      auto v = usable(find(st, k));
      return v ? v : usable(find(defs, k));
    };
    json::Map data;
    for (const auto& k : dictStringKeys()) {
      auto v = effective(stored, k);
      // Each dictionary's key loses its first five characters in the answer ("dict." as in
      // "dict.oktru_presets"), and anything but an array becomes [].
      data.set(k.substr(5), v && v->isArray() ? std::move(*v) : json::Value(json::Array{}));
    }
    json::Array presets;
    if (auto v = effective(stored, "dict.oktru_presets"); v && v->isArray())
      for (const auto& e : v->asArray())
        if (e.isAnyObject() && truthy(e["code"])) presets.push_back(e);
    data.set("oktru_presets", std::move(presets));
    auto nkt = settingsRaw(p, r.ctx, u.BranchID, nktDefaultKeys());
    json::Map nd;
    for (const auto& k : nktDefaultKeys()) {
      // Drops the first twelve characters of the key.
      const std::string shortKey = k.substr(12);
      if (auto v = effective(nkt, k)) {
        nd.set(shortKey, std::move(*v));
      } else if (defs.count(k)) {
        nd.set(shortKey, nullptr);
      }
    }
    data.set("nkt_defaults", std::move(nd));
    ok(w, 200, std::move(data));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void suppliers(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto q = listQuery(r.rawQuery);
  // The query already passed listQuery in gated; search is optional and is matched anywhere in the
  // name.
  const std::string search = q && q->count("search") ? q->at("search") : std::string();
  std::string sql = "SELECT id, name, kind, country FROM distributors WHERE branch_id = ? AND is_active = 1";
  sqlitedb::Args args{sqlitedb::Arg(u.BranchID)};
  if (!search.empty()) {
    sql += " AND name LIKE ?";
    args.emplace_back("%" + search + "%");
  }
  sql += " ORDER BY name ASC, id ASC";
  try {
    ok(w, 200, rowsAsMapsv(r.ctx, p.db(), sql, args));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void cardLayout(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto text = settingValue(p, r.ctx, u.BranchID, "product.card_layout");
    json::Value data;
    if (text)
      if (auto v = json::tryParse(*text, kLoose); v && truthy(*v)) data = std::move(*v);
    ok(w, 200, std::move(data));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void shopReadiness(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    // Counts over the branch's active products that have no model_id. ready needs a catalog key or
    // a category, stock above 0, a short code, and not hidden. Each SUM is wrapped in COALESCE
    // because it is NULL over no rows.
    auto row = p.db().queryRow(
        r.ctx,
        "SELECT COUNT(*), "
        "COALESCE(SUM((catalog_key IS NOT NULL OR category_id IS NOT NULL) AND qty > 0 AND short_code IS NOT NULL "
        "AND shop_hidden = 0), 0), "
        "COALESCE(SUM(catalog_key IS NULL AND category_id IS NULL), 0), COALESCE(SUM(qty <= 0), 0), "
        "COALESCE(SUM(short_code IS NULL), 0), COALESCE(SUM(shop_hidden = 1), 0) "
        "FROM products WHERE branch_id = ? AND is_active = 1 AND model_id IS NULL",
        u.BranchID);
    // Without a row every count is 0.
    auto at = [&row](int i) { return row ? (*row)[i].asInt() : int64_t{0}; };
    ok(w, 200,
       json::Map{{"total", at(0)},
                 {"ready", at(1)},
                 {"noCategory", at(2)},
                 {"noStock", at(3)},
                 {"noCode", at(4)},
                 {"hidden", at(5)}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void priceHistory(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    // Joining products on the branch makes a product of another branch give an empty list rather
    // than 404.
    auto rows = rowsAsMaps(r.ctx, p.db(),
                           "SELECT h.id, h.product_id, h.price_in, h.price_out, h.changed_by_user_id, h.changed_at, "
                           "h.comment, u.id AS joined_user_id, u.name AS joined_user_name "
                           "FROM product_price_history h JOIN products pr ON pr.id = h.product_id "
                           "LEFT JOIN users u ON u.id = h.changed_by_user_id "
                           "WHERE h.product_id = ? AND pr.branch_id = ? ORDER BY h.changed_at DESC, h.id ASC",
                           r.pathValue("id"), u.BranchID);
    json::Array out;
    for (auto& row : rows) {
      json::Map& m = *row.ifMap();
      json::Value uid = member(row, "joinedUserId"), uname = member(row, "joinedUserName");
      m.erase("joinedUserId");
      m.erase("joinedUserName");
      m.set("priceIn", num(member(row, "priceIn")));
      m.set("priceOut", num(member(row, "priceOut")));
      // user is an object only when the joined user exists; no user id, or no matching user, gives
      // null.
      m.set("user", uid.isNull() ? json::Value() : json::Value(json::Map{{"id", uid}, {"name", uname}}));
      out.push_back(std::move(row));
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void productChanges(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    const std::string id = r.pathValue("id");
    // Unlike price history, an unknown product or one of another branch gives 404.
    if (!p.db().queryRow(r.ctx, "SELECT id FROM products WHERE id = ? AND branch_id = ? LIMIT 1", id, u.BranchID))
      return bad(w, 404, "Товар не найден");
    // At most 500 changes, newest first.
    auto rows = rowsAsMaps(r.ctx, p.db(),
                           "SELECT c.id, c.created_at, c.field, c.old_value, c.new_value, u.name user_name "
                           "FROM product_changes c LEFT JOIN users u ON u.id = c.user_id"
                           " WHERE c.branch_id = ? AND c.product_id = ? ORDER BY c.created_at DESC, c.id ASC LIMIT 500",
                           u.BranchID, id);
    json::Array out;
    for (const auto& row : rows) {
      json::Value user = member(row, "userName");
      // An empty or non-string user name becomes null.
      if (!user.isString() || user.asString().empty()) user = nullptr;
      out.push_back(json::Map{{"id", member(row, "id")},
                              {"at", member(row, "createdAt")},
                              {"user", std::move(user)},
                              {"field", member(row, "field")},
                              {"oldValue", member(row, "oldValue")},
                              {"newValue", member(row, "newValue")}});
    }
    ok(w, 200, std::move(out));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void productBatches(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    auto rows = rowsAsMaps(r.ctx, p.db(),
                           "SELECT id, qty_received, qty_remaining, price_in, supply_id, received_at FROM product_batches"
                           " WHERE product_id = ? AND branch_id = ? ORDER BY received_at ASC, id ASC",
                           r.pathValue("id"), u.BranchID);
    // Only priceIn is converted to a number; the other columns go out as read.
    for (auto& row : rows) row.ifMap()->set("priceIn", num(member(row, "priceIn")));
    ok(w, 200, std::move(rows));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

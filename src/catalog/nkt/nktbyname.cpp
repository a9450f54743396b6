/*
 * Serves three name lookups against the national catalogue and the store's own products.
 * nktCatalogSearch passes the trimmed text, with the optional page and size, to nktSearchByName,
 * then keeps either every hit or only the ones rankByName keeps, and shapes each through
 * catalogRow. nktByName collects own active products that have an NTIN, ranked public hits and the
 * cloud's rows in that order, then keeps the first row per trimmed NTIN. nktSimilarRequests lists
 * own products with a request but no NTIN yet. A refused query, or a helper that returns none,
 * hands the request on through handOn instead of answering.
 */
#include "catalog/nkt/nktbyname.h"

#include <set>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/nkt/nktrank.h"
#include "catalog/nktdict/nktsuggest.h"
#include "catalog/product/productlist.h"
#include "catalog/nkt/nktvals.h"

namespace catalog {

namespace {

using nktvals::at;
using nktvals::orNull;
using nktvals::handOn;

// The own products' rows of a name query; the statement with its words.
std::pair<std::string, sqlitedb::Args> ownQuery(const std::string& head, const std::string& branch,
                                                const std::vector<std::string>& words,
                                                const std::optional<std::string>& excluded, const std::string& tail) {
  // The branch argument must come first because every head passed in ends with "branch_id = ? ...
  // AND ", before the word conditions; e.g. words {"milk","fat"} give "name LIKE ? AND name LIKE
  // ?" with arguments [branch, "%milk%", "%fat%"]. The head ends with "AND", so callers call this
  // only with a non-empty word list.
  auto [cond, args] = likeAll("name", words);
  sqlitedb::Args all{sqlitedb::Arg(branch)};
  all.insert(all.end(), args.begin(), args.end());
  std::string sql = head + cond;
  // The excluded id goes after the word arguments, matching the order of its "?" in the text.
  if (excluded) {
    sql += " AND id <> ?";
    all.push_back(sqlitedb::Arg(*excluded));
  }
  return {sql + tail, all};
}

}  // namespace

// Returns none only when expressQuery refuses the raw query; a missing "name" leaves it empty, and
// an empty productId excludes nothing.
std::optional<NameQuery> nameQuery(const net::Request& r) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return std::nullopt;
  NameQuery out;
  if (auto it = q->find("name"); it != q->end()) out.name = it->second;
  if (auto it = q->find("productId"); it != q->end() && !it->second.empty()) out.excluded = it->second;
  return out;
}

// Each word is wrapped in "%" on both sides, so a row matches only if every word appears somewhere
// in the column; an empty list gives an empty condition and no arguments.
std::pair<std::string, sqlitedb::Args> likeAll(const std::string& column, const std::vector<std::string>& words) {
  std::string sql;
  sqlitedb::Args args;
  for (const std::string& w : words) {
    if (!sql.empty()) sql += " AND ";
    sql += column + " LIKE ?";
    args.push_back(sqlitedb::Arg("%" + w + "%"));
  }
  return {sql, args};
}

// A hit without "name" in its map gets null; the category and card fields go through at and
// orNull.
json::Map catalogRow(const NktItem& it) {
  const json::Value* name = it.m.get("name");
  return json::Map{{"ntin", it.ntin},
                   {"name", name ? *name : json::Value()},
                   {"gtin", it.gtin},
                   {"category", orNull(at(it.category, "name"))},
                   {"categoryCode", orNull(at(it.category, "code"))},
                   {"tnved", orNull(at(it.card, "tnved"))},
                   {"country", orNull(at(it.card, "country"))},
                   {"brand", orNull(at(it.card, "brand"))},
                   {"manufacturer", orNull(at(it.card, "manufacturer"))},
                   {"measure", orNull(at(it.card, "measure"))}};
}

void nktCatalogSearch(Products& p, net::ResponseWriter& w, net::Request& r, const User&) {
  auto q = expressQuery(r.rawQuery);
  if (!q) return handOn(p, w, r);
  auto value = [&](const char* k) -> std::optional<std::string> {
    auto it = q->find(k);
    if (it == q->end()) return std::nullopt;
    return it->second;
  };
  // Strict stays on for anything but the exact text "false", including a missing parameter.
  const std::string text = jsTrim(value("q").value_or(""));
  const bool strict = value("strict").value_or("") != "false";
  // The length is measured with jsLength, not std::string::size, whose UTF-8 bytes would count
  // each Cyrillic letter twice.
  if (jsLength(text) < 2)
    return ok(w, 200, json::Map{{"items", json::Array{}}, {"total", 0}, {"hint", "нужно хотя бы 2 символа"}});
  const auto page = value("page"), size = value("size");
  // Page and size are handed on as JSON strings only when given; a missing one passes nullptr.
  const json::Value pv = page ? json::Value(*page) : json::Value(), sv = size ? json::Value(*size) : json::Value();
  NktSearch s = nktSearchByName(p, r.ctx, text, page ? &pv : nullptr, size ? &sv : nullptr);
  auto words = suggestWords(text);
  if (!words) return handOn(p, w, r);
  std::vector<NktItem> kept;
  // Strict mode keeps only what rankByName returns, in its order; otherwise the search's own order
  // and every hit stay.
  if (strict) {
    auto ranked = rankByName(s.items, *words);
    if (!ranked) return handOn(p, w, r);
    kept = std::move(*ranked);
  } else {
    kept = s.items;
  }
  json::Array rows;
  for (const NktItem& it : kept) {
    json::Map row = catalogRow(it);
    const json::Value* shortName = it.m.get("shortName");
    row.set("shortName", shortName ? *shortName : json::Value());
    row.set("article", orNull(at(it.card, "article")));
    const json::Value& images = at(it.raw, "images");
    // Only the first image is sent, and an empty array when there is none.
    row.set("images", images.isArray() && images.size() > 0 ? json::Array{images[0]} : json::Array{});
    rows.push_back(std::move(row));
  }
  // "shown" counts the rows after ranking, "received" the hits before it, and "total" is the
  // search's own total.
  const int64_t shown = int64_t(rows.size());
  ok(w, 200,
     json::Map{{"items", std::move(rows)},
               {"total", s.total},
               {"shown", shown},
               {"received", int64_t(s.items.size())},
               {"strict", strict}});
}

void nktByName(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto nq = nameQuery(r);
  if (!nq) return handOn(p, w, r);
  const std::string name = jsTrim(nq->name);
  // This route needs 3 characters, one more than catalog-search.
  if (jsLength(name) < 3) return ok(w, 200, json::Map{{"items", json::Array{}}, {"hint", "нужно хотя бы 3 символа"}});
  auto keys = nameKeywords(name);
  if (!keys) return handOn(p, w, r);

  std::vector<json::Value> rows;
  // With no keywords the own-products query is skipped, since ownQuery cannot build a condition
  // from an empty list.
  if (!keys->empty()) {
    auto [sql, args] = ownQuery(
        "SELECT id, name, ntin, gtin, barcode FROM products WHERE branch_id = ? AND is_active = 1 AND ntin IS NOT "
        "NULL AND ",
        u.BranchID, *keys, nq->excluded, " ORDER BY id LIMIT 8");
    try {
      for (const json::Value& row : mapsOf(p.db().queryv(r.ctx, sql, args))) {
        const json::Value& gtin = at(row, "gtin");
        rows.push_back(json::Map{{"ntin", at(row, "ntin")},
                                 {"name", at(row, "name")},
                                 {"gtin", truthy(gtin) ? gtin : orNull(at(row, "barcode"))},
                                 {"source", "own"},
                                 {"stores", 1},
                                 {"mine", true}});
      }
    } catch (const std::exception& e) {
      // A database failure ends the request here; the public and cloud lookups are not tried.
      return fail(p, w, e);
    }
  }

  // Twenty hits are fetched, but at most 8 ranked ones are kept below.
  const json::Value size(20.0);
  NktSearch s = nktSearchByName(p, r.ctx, name, nullptr, &size);
  auto words = suggestWords(name);
  if (!words) return handOn(p, w, r);
  auto ranked = rankByName(s.items, *words);
  if (!ranked) return handOn(p, w, r);
  for (size_t i = 0; i < ranked->size() && i < 8; ++i) {
    json::Map row = catalogRow((*ranked)[i]);
    row.set("source", "nkt");
    row.set("stores", 0);
    rows.push_back(std::move(row));
  }

  try {
    json::Value a = cloudGetParams(p, r.ctx, u.BranchID, "/api/catalog/by-name", {{"name", name}});
    const json::Value& items = at(at(a, "data"), "items");
    if (items.isArray())
      for (const json::Value& it : items.asArray()) {
        // One item that is not an object hands the whole request on, dropping the rows already
        // gathered.
        if (!it.isAnyObject()) return handOn(p, w, r);
        json::Value row = it;
        row["source"] = "cloud";
        rows.push_back(std::move(row));
      }
  } catch (const ErrUnsupported&) {
    // ErrUnsupported hands the request on; any other cloud failure is ignored, so the answer still
    // carries own and public rows.
    return handOn(p, w, r);
  } catch (const std::exception&) {
  }

  // Rows arrive own, then public, then cloud, so the first one for an NTIN wins; e.g. an own row
  // "123" and a public row " 123 " share the key "123", and the public one is dropped. At most 12
  // are kept, and rows whose NTIN is falsy or blank after trimming are skipped.
  json::Array merged;
  std::set<std::string> seen;
  for (json::Value& row : rows) {
    if (merged.size() >= 12) break;
    const json::Value& ntin = at(row, "ntin");
    if (!truthy(ntin)) continue;
    std::string key = jsTrim(jsAnyString(ntin));
    if (key.empty() || !seen.insert(key).second) continue;
    merged.push_back(std::move(row));
  }
  ok(w, 200, json::Map{{"items", std::move(merged)}});
}

// Unlike nktByName there is no minimum length: empty keywords simply give an empty list. The query
// returns the newest 5 by updated_at, with ties in ascending id order.
void nktSimilarRequests(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto nq = nameQuery(r);
  if (!nq) return handOn(p, w, r);
  auto keys = nameKeywords(nq->name);
  if (!keys) return handOn(p, w, r);
  if (keys->empty()) return ok(w, 200, json::Map{{"items", json::Array{}}});
  auto [sql, args] = ownQuery(
      "SELECT id, name, nkt_request_id, nkt_status, nkt_comment, updated_at FROM products WHERE branch_id = ? AND "
      "is_active = 1 AND nkt_request_id IS NOT NULL AND ntin IS NULL AND ",
      u.BranchID, *keys, nq->excluded, " ORDER BY updated_at DESC, id ASC LIMIT 5");
  try {
    ok(w, 200, json::Map{{"items", mapsOf(p.db().queryv(r.ctx, sql, args))}});
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

/*
 * Serves the local national dictionaries by route type. A request first passes the shared query
 * front, then reads `nkt_dict_items` when hasDict finds the dictionary there. Otherwise, or when a
 * listing without text comes back empty, it reads the installation's JSON data file, which is
 * parsed once per install folder and type and cached. Search and resolve share dictOfType,
 * nktQuery and fileOrAnswer; fileOrAnswer turns an unusable file into a fallback hand-off.
 * OwnsNktDict claims the same GET paths that routeNktDicts registers.
 */
#include "catalog/nktdict/nktdicts.h"

#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/nktdict/nktselect.h"
#include "catalog/nktdict/nktvalues.h"
#include "catalog/nktdict/nkttrees.h"
#include "catalog/product/productlist.h"
#include "net/router.h"

namespace catalog {

namespace {

// A route type and its name in the dict column; two route types may share one dictionary.
struct DictType {
  const char* type;
  const char* dict;
};
// "producer_country" reads the same "country" dictionary as "country", and "unit" reads
// "measure_unit"; any type not listed is answered with an empty list.
constexpr DictType kTypes[] = {
    {"oktru", "oktru"}, {"country", "country"}, {"producer_country", "country"}, {"unit", "measure_unit"},
    {"tnved", "tnved"},
};

// The data-file cache: (install folder, type) → items.
struct FileCache {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const std::vector<dictItem>>> files;
};
FileCache& dictFiles() {
  static FileCache c;
  return c;
}

json::Value textOrNull(const sqlitedb::Value& v) { return v.isNull() ? json::Value() : json::Value(v.asText()); }

json::Map itemOf(const sqlitedb::Row& row) {
  return json::Map{{"code", textOrNull(row[0])}, {"name", textOrNull(row[1])}, {"nameKk", textOrNull(row[2])}};
}

// A file value as text: absent or null "", a scalar its ECMAScript text.
std::string fileText(const json::Value* v) {
  if (!v || v->isNull()) return std::string();
  auto s = jsStr(*v);
  // An object or array value has no text form here, and it makes the whole file unsupported.
  if (!s) throw ErrUnsupported();
  return *s;
}

// The limit of a search: Number(limit), 50 for NaN or 0, within 1..200;
// nullopt when that is not a whole number.
std::optional<int64_t> searchLimit(const std::string& raw, double top) {
  // Example: with a top of 200, "999" gives 200 and "-4" gives 1. "2.5" is still 2.5 after the
  // clamp, so it yields nullopt, which the caller turns into a fallback.
  double n = jsNumberString(raw);
  if (std::isnan(n) || n == 0) n = 50;
  n = std::max(1.0, std::min(top, n));
  if (n != std::floor(n)) return std::nullopt;
  return static_cast<int64_t>(n);
}

}  // namespace

namespace {

// The type's data file; null when the request has been answered instead (a
// file that cannot be used goes to the fallback).
std::shared_ptr<const std::vector<dictItem>> fileOrAnswer(Products& p, net::ResponseWriter& w, net::Request& r,
                                                          const std::string& type) {
  // An unsupported file is handed to the fallback with the request untouched, and any other error
  // is answered as a failure; both return null, so the caller just stops.
  try {
    return dictFile(p, type);
  } catch (const ErrUnsupported&) {
    p.fallback(w, r);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
  return nullptr;
}

}  // namespace

std::string dictOfType(const std::string& type) {
  for (const auto& t : kTypes)
    if (type == t.type) return t.dict;
  return std::string();
}

std::optional<QueryValues> nktQuery(Products& p, net::ResponseWriter& w, net::Request& r) {
  auto q = expressQuery(r.rawQuery);
  if (!q) p.fallback(w, r);
  return q;
}

bool hasDict(Products& p, const platform::Context& ctx, const std::string& dict) {
  try {
    // Any one row is enough, retired ones included, so a dictionary holding only retired items
    // still counts as present.
    return p.db().queryRow(ctx, "SELECT 1 FROM nkt_dict_items WHERE dict = ? LIMIT 1", dict).has_value();
  } catch (const std::exception&) {
    // A cancelled request must not be mistaken for an absent dictionary, so its failure is passed
    // up.
    if (ctx.cancelled()) throw;
    return false;
  }
}

std::shared_ptr<const std::vector<dictItem>> dictFile(Products& p, const std::string& type) {
  auto& c = dictFiles();
  // The lock is held through the whole read and parse, so a first load holds up every other lookup
  // in the cache.
  std::lock_guard l(c.mu);
  auto key = std::make_pair(p.installPath, type);
  if (auto it = c.files.find(key); it != c.files.end()) return it->second;
  auto items = std::make_shared<std::vector<dictItem>>();
  std::ifstream in(p.installPath + "/server/src/data/nkt/" + type + ".json", std::ios::binary);
  // A file that cannot be opened is not an error; the empty list is cached below like a real one.
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = json::tryParse(ss.str());
    // This is thrown before the cache is written, so a bad file is read again on the next call.
    if (!v || !v->isArray()) throw ErrUnsupported();
    for (const auto& el : v->asArray()) {
      if (!el.isNull() && !el.isAnyObject()) throw ErrUnsupported();
      const json::Value* code = el.get("code");
      const json::Value* name = el.get("name");
      const json::Value* kk = el.get("nameKk");
      dictItem it;
      it.code = fileText(code);
      it.search = jsLower(it.code + " " + fileText(name) + " " + fileText(kk));
      // The answer form always has code and name (null when absent), and it has nameKk only when
      // the file does.
      it.pub.set("code", code ? *code : json::Value());
      it.pub.set("name", name ? *name : json::Value());
      if (kk) it.pub.set("nameKk", *kk);
      items->push_back(std::move(it));
    }
  }
  c.files[key] = items;
  return items;
}

void nktLocalDict(Products& p, net::ResponseWriter& w, net::Request& r, const User&) {
  auto q = nktQuery(p, w, r);
  if (!q) return;
  const std::string type = r.pathValue("type");
  const std::string dict = dictOfType(type);
  if (dict.empty()) return ok(w, 200, json::Array{});
  auto limit = searchLimit(qv(*q, "limit"), 200);
  // A limit that is not a whole number is left to the fallback rather than rounded.
  if (!limit) return p.fallback(w, r);
  const std::string text = jsTrim(qv(*q, "q"));
  try {
    if (hasDict(p, r.ctx, dict)) {
      if (!text.empty()) {
        std::set<std::string> taken;
        json::Array out;
        // Rows are added in order, and codes already taken are skipped. Once the limit is reached
        // every further row is skipped, so later passes add nothing.
        auto take = [&](const sqlitedb::Result& rows) {
          for (const auto& row : rows) {
            std::string code = row[0].asText();
            if (taken.count(code)) continue;
            if (static_cast<int64_t>(out.size()) >= *limit) continue;
            out.push_back(itemOf(row));
            taken.insert(code);
          }
        };
        take(p.db().query(r.ctx,
                          "SELECT code, name, name_kk FROM nkt_dict_items WHERE dict = ? AND retired_at IS NULL "
                          "AND code LIKE ? ORDER BY code ASC LIMIT ?",
                          dict, text + "%", *limit));
        // Text with a digit or hyphen looks like a code, and when the code pass found something
        // the name passes are skipped. Example: "01-" with code hits stops here, while "milk"
        // always goes on to the names.
        const bool codeLike = text.find_first_of("0123456789-") != std::string::npos;
        if (!(codeLike && !out.empty())) {
          // Widening passes: names starting with the text, then names containing it, then nameKk
          // containing it. Each runs only while the list is still short of the limit.
          const char* more[] = {
              "SELECT code, name, name_kk FROM nkt_dict_items WHERE dict = ? AND retired_at IS NULL AND name LIKE ? "
              "ORDER BY name ASC, id ASC LIMIT ?",
              "SELECT code, name, name_kk FROM nkt_dict_items WHERE dict = ? AND retired_at IS NULL AND name LIKE ? "
              "LIMIT ?",
              "SELECT code, name, name_kk FROM nkt_dict_items WHERE dict = ? AND retired_at IS NULL AND name_kk LIKE ? "
              "LIMIT ?",
          };
          for (int i = 0; i < 3 && static_cast<int64_t>(out.size()) < *limit; ++i)
            take(p.db().query(r.ctx, more[i], dict, i == 0 ? text + "%" : "%" + text + "%", *limit));
        }
        // With text and a present dictionary this answer is final even when empty; the file is not
        // consulted.
        return ok(w, 200, std::move(out));
      }
      auto rows = p.db().query(r.ctx,
                               "SELECT code, name, name_kk FROM nkt_dict_items WHERE dict = ? AND retired_at IS NULL "
                               "ORDER BY code ASC LIMIT ?",
                               dict, *limit);
      // Without text, an empty result, for example when every item is retired, falls through to
      // the file below.
      if (!rows.empty()) {
        json::Array out;
        for (const auto& row : rows) out.push_back(itemOf(row));
        return ok(w, 200, std::move(out));
      }
    }
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  auto items = fileOrAnswer(p, w, r, type);
  if (!items) return;
  const std::string lowered = jsLower(text);
  json::Array out;
  for (const auto& it : *items) {
    if (static_cast<int64_t>(out.size()) >= *limit) break;
    // Empty text takes the file's first items up to the limit. Otherwise the lower-cased query
    // must be a substring of the item's lower-cased search text.
    if (lowered.empty() || it.search.find(lowered) != std::string::npos) out.push_back(it.pub);
  }
  ok(w, 200, std::move(out));
}

void nktLocalResolve(Products& p, net::ResponseWriter& w, net::Request& r, const User&) {
  auto q = nktQuery(p, w, r);
  if (!q) return;
  const std::string type = r.pathValue("type");
  const std::string dict = dictOfType(type);
  const std::string code = qv(*q, "code");
  // A missing code or an unknown type answers null, not an error.
  if (dict.empty() || code.empty()) return ok(w, 200, json::Value());
  try {
    if (hasDict(p, r.ctx, dict)) {
      // Unlike the search, this finds retired items too and marks them with the retired flag.
      auto row = p.db().queryRow(
          r.ctx, "SELECT code, name, name_kk, retired_at FROM nkt_dict_items WHERE dict = ? AND code = ? LIMIT 1",
          dict, code);
      if (row) {
        json::Map out = itemOf(*row);
        out.set("retired", !(*row)[3].isNull());
        return ok(w, 200, std::move(out));
      }
    }
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  auto items = fileOrAnswer(p, w, r, type);
  if (!items) return;
  json::Value found;
  // There is no break, so when the file repeats a code the last item with it wins. File answers
  // carry no retired flag.
  for (const auto& it : *items)
    if (it.code == code) found = it.pub;
  ok(w, 200, std::move(found));
}

bool OwnsNktDict(const net::Request& r) {
  if (r.method != "GET") return false;
  if (oneOf(r.path, {"/api/nkt/oktru/tree", "/api/nkt/oktru/find", "/api/nkt/oktru/groups", "/api/nkt/oktru/selected",
                     "/api/nkt/tnved/tree", "/api/nkt/tnved/find", "/api/nkt/tnved/selected"}))
    return true;
  constexpr std::string_view prefix = "/api/nkt/local-dict/";
  if (!startsWith(r.path, prefix)) return false;
  auto parts = segments(std::string_view(r.path).substr(prefix.size()));
  // The type segment must be non-empty and free of percent escapes, and only "<type>" and
  // "<type>/resolve" are owned.
  if (parts[0].empty() || parts[0].find('%') != std::string_view::npos) return false;
  return parts.size() == 1 || (parts.size() == 2 && parts[1] == "resolve");
}

void routeNktDicts(Products& p) {
  p.mux->handle("GET /api/nkt/local-dict/{type}", auth(p, "products.view", nktLocalDict));
  p.mux->handle("GET /api/nkt/local-dict/{type}/resolve", auth(p, "products.view", nktLocalResolve));
  p.mux->handle("GET /api/nkt/oktru/tree", auth(p, "products.view", oktruTree));
  p.mux->handle("GET /api/nkt/oktru/find", auth(p, "products.view", oktruFind));
  p.mux->handle("GET /api/nkt/oktru/groups", auth(p, "products.view", oktruGroups));
  p.mux->handle("GET /api/nkt/oktru/selected",
                auth(p, "products.view", selectedList(p, std::string(kSelectedOktru), "oktru")));
  p.mux->handle("GET /api/nkt/tnved/tree", auth(p, "products.view", tnvedTree));
  p.mux->handle("GET /api/nkt/tnved/find", auth(p, "products.view", tnvedFind));
  p.mux->handle("GET /api/nkt/tnved/selected",
                auth(p, "products.view", selectedList(p, std::string(kSelectedTnved), "tnved")));
}

}  // namespace catalog

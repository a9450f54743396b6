/*
 * Serves the catalogue-settings write routes and the text dictionary reads. Each handler reads the
 * body and rebuilds a cleaned copy of it. Any shape it cannot rebuild throws HandOver, which sends
 * the request, with its raw body, to the legacy side before anything is written. Writes go to the
 * settings table through kUpsert, per branch and key. A dictionary read takes the stored row, else
 * the default settings, else an empty list. Every successful write calls changed for the user's
 * branch, except an add that finds the value already listed.
 */
#include "catalog/refdata/catalogconfig.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "mysqldb/ids.h"
#include "net/router.h"

namespace catalog {

namespace {

constexpr std::string_view kDictPrefix = "/api/products/dictionaries/";
// On a duplicate key only value and updated_at are changed, so the freshly made id is kept only
// when the insert adds a new row.
constexpr std::string_view kUpsert =
    "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3)) "
    "ON DUPLICATE KEY UPDATE value = VALUES(value), updated_at = UTC_TIMESTAMP(3)";

// Thrown while a body is read: the request goes to the legacy side before
// anything is written.
struct HandOver {};

const json::ParseOptions kLoose{json::Numbers::Double, json::Objects::Map, json::Utf8::Replace};

// Turns a failed conversion (nullopt) into HandOver. So any element of an unexpected type,
// anywhere in a body, moves the whole request to the legacy side.
std::string need(std::optional<std::string> s) {
  if (!s) throw HandOver{};
  return std::move(*s);
}

// A linear search over the six dictionary keys. The key must match exactly, including the "dict."
// prefix.
bool isDictKey(const std::string& key) {
  const auto& keys = dictStringKeys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The stored text of a key in the branch, read on q (the database or an
// open transaction); none for no row, NULL or the text null.
template <class Q>
std::optional<std::string> storedOn(Q& q, const platform::Context& ctx, const std::string& branch,
                                    const std::string& key) {
  auto row = q.queryRow(ctx, "SELECT value FROM settings WHERE branch_id = ? AND `key` = ? LIMIT 1", branch, key);
  if (!row || (*row)[0].isNull()) return std::nullopt;
  std::string text = (*row)[0].asText();
  // A stored JSON null, even padded, as in " null ", counts as no value, so the caller falls back
  // to the defaults.
  if (jsTrim(text) == "null") return std::nullopt;
  return text;
}

template <class Q>
json::Array dictListOn(Products& p, Q& q, const platform::Context& ctx, const std::string& branch,
                       const std::string& key) {
  // A stored value that does not parse, or is not an array, is passed over in favour of the
  // defaults; it is not read as an empty list.
  if (auto stored = storedOn(q, ctx, branch, key))
    if (auto v = json::tryParse(*stored, kLoose); v && v->isArray()) return v->asArray();
  // The defaults map holds JSON text under the same setting key and is parsed the same loose way.
  // No usable default gives [].
  auto defs = defaults(p, ctx);
  auto it = defs.find(key);
  if (it != defs.end())
    if (auto v = json::tryParse(it->second, kLoose); v && v->isArray()) return v->asArray();
  return {};
}

// A dictionary change read and written in one immediate transaction, so two
// changes at once both count. fn gets the current list and gives the new
// one (nullopt: nothing to write).
template <class F>
std::optional<json::Array> changeDict(Products& p, const platform::Context& ctx, const std::string& branch,
                                      const std::string& key, json::Array& current, F&& fn) {
  // current is filled before fn runs, so the caller still holds the list that was read when fn
  // returns nullopt and nothing is written.
  return inTx(p, ctx, [&](sqlitedb::Tx& tx) -> std::optional<json::Array> {
    current = dictListOn(p, tx, ctx, branch, key);
    std::optional<json::Array> next = fn(current);
    if (next)
      tx.exec(ctx, kUpsert, mysqldb::NewID(), branch, key, sqlitedb::RawJson{json::marshal(json::Value(*next))});
    return next;
  });
}

// Keeps trimmed, non-empty strings; for exact-text duplicates the first one wins. A non-array
// gives [], which clears the dictionary, and a non-string element throws HandOver. Example: [" a",
// "a", "", "b"] gives ["a", "b"].
json::Array cleanList(const json::Value& v) {
  json::Array out;
  if (!v.isArray()) return out;
  std::vector<std::string> seen;
  for (const auto& e : v.asArray()) {
    std::string s = jsTrim(need(jsStr(e)));
    if (s.empty() || std::find(seen.begin(), seen.end(), s) != seen.end()) continue;
    seen.push_back(s);
    out.push_back(s);
  }
  return out;
}

}  // namespace

// Route paths and body member names are these keys with the five-character "dict." prefix removed.
const std::vector<std::string>& dictStringKeys() {
  static const std::vector<std::string> k{"dict.brands",    "dict.sizes",     "dict.colors",
                                          "dict.seasons",   "dict.suppliers", "dict.countries"};
  return k;
}

const std::vector<std::string>& nktDefaultKeys() {
  static const std::vector<std::string> k{"nkt.default_country",      "nkt.default_producer_country",
                                          "nkt.default_unit",         "nkt.default_tnved",
                                          "nkt.default_manufacturer", "nkt.default_producer_bin",
                                          "nkt.default_quantity",     "nkt.default_package_qty"};
  return k;
}

// Examples: "/api/products/dictionaries/brands" gives "brands". ".../brands/x" gives "" because
// the rest holds a "/". The bare prefix also gives "".
std::string dictKeyFromPath(std::string_view path) {
  if (!startsWith(path, kDictPrefix)) return "";
  std::string_view rest = path.substr(kDictPrefix.size());
  if (rest.find('/') != std::string_view::npos) return "";
  return std::string(rest);
}

json::Array dictList(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& key) {
  return dictListOn(p, p.db(), ctx, branch, key);
}

bool OwnsCatalogConfig(const net::Request& r) {
  if (requestIn(r, {"PUT /api/products/card-layout", "PUT /api/products/dictionaries"})) return true;
  if (r.method != "POST" && r.method != "DELETE") return false;
  // A path outside the dictionaries gives "dict." and an unknown one gives "dict.<name>";
  // isDictKey rejects both.
  return isDictKey("dict." + dictKeyFromPath(r.path));
}

void routeCatalogConfig(Products& p) {
  p.mux->handle("PUT /api/products/dictionaries", auth(p, "products.edit", dictionariesSave));
  for (const auto& key : dictStringKeys()) {
    // substr(5) strips "dict.", so "dict.sizes" is served at "/api/products/dictionaries/sizes".
    const std::string path = std::string(kDictPrefix) + key.substr(5);
    p.mux->handle("POST " + path, auth(p, "products.edit", dictValueAdd));
    p.mux->handle("DELETE " + path, auth(p, "products.edit", dictValueRemove));
  }
  p.mux->handle("PUT /api/products/card-layout", auth(p, "products.edit", cardLayoutSave));
}

void dictionariesSave(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& body = b.obj;
  std::vector<std::pair<std::string, json::Value>> entries;
  try {
    for (const auto& key : dictStringKeys())
      if (const json::Value* v = body.get(key.substr(5))) entries.emplace_back(key, cleanList(*v));
    // Elements that are not objects, or that have a falsy code, are dropped. A falsy name falls
    // back to the code. An oktru_presets that is not an array is left untouched.
    if (const json::Value* v = body.get("oktru_presets"); v && v->isArray()) {
      json::Array presets;
      for (const auto& e : v->asArray()) {
        if (!e.isAnyObject() || !truthy(e["code"])) continue;
        std::string code = need(jsStr(e["code"]));
        json::Value first = truthy(e["name"]) ? e["name"] : e["code"];
        std::string name = need(jsStrOrFalsy(first));
        presets.push_back(json::Map{{"code", code}, {"name", name}});
      }
      entries.emplace_back("dict.oktru_presets", std::move(presets));
    }
    // An array here yields no fields, so every nkt default below is written with its fallback
    // value.
    if (const json::Value* v = body.get("nkt_defaults"); v && (v->isAnyObject() || v->isArray())) {
      static const std::pair<const char*, const char*> texts[] = {{"country", "KZ"},     {"producer_country", "KZ"},
                                                                  {"unit", "796"},       {"tnved", ""},
                                                                  {"manufacturer", ""}, {"producer_bin", ""}};
      const json::Value none;
      auto field = [&](const char* k) -> const json::Value& {
        const json::Value* f = v->isAnyObject() ? v->get(k) : nullptr;
        return f ? *f : none;
      };
      for (const auto& [k, def] : texts) {
        const json::Value& f = field(k);
        // A truthy field must convert to a string or the request hands over. A falsy one stores
        // the fallback from texts, e.g. unit "796".
        entries.emplace_back(std::string("nkt.default_") + k, truthy(f) ? json::Value(need(jsStr(f))) : json::Value(def));
      }
      JsNumOk q = jsPlus(field("quantity"));
      // A failed or zero conversion stores 1: quantity 0 is stored as 1, and 2.5 stays 2.5.
      entries.emplace_back("nkt.default_quantity", json::Value(!q.ok || q.value == 0 ? 1.0 : q.value));
      const json::Value& pq = field("package_qty");
      // A null or empty-text package_qty stores "". An array, an object or a failed numeric
      // conversion hands over instead.
      if (pq.isNull() || (pq.isString() && pq.asString().empty())) {
        entries.emplace_back("nkt.default_package_qty", json::Value(""));
      } else {
        if (pq.isArray() || pq.isAnyObject()) throw HandOver{};
        JsNumOk n = jsPlus(pq);
        if (!n.ok) throw HandOver{};
        entries.emplace_back("nkt.default_package_qty", json::Value(n.value));
      }
    }
  } catch (const HandOver&) {
    return toLegacy(p, w, r, b.raw);
  }
  try {
    // Every collected entry is upserted inside one inTx call. Any exception skips changed and the
    // response and answers through fail.
    inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
      for (const auto& [key, value] : entries)
        tx.exec(r.ctx, kUpsert, mysqldb::NewID(), u.BranchID, key, sqlitedb::RawJson{json::marshal(value)});
    });
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  changed(p, u.BranchID);
  json::Map data;
  for (const auto& [key, value] : entries)
    if (startsWith(key, "dict.")) data.set(key.substr(5), value);
  ok(w, 200, std::move(data), "Справочники сохранены");
}

void dictValueAdd(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  // The dictionary comes from the path, because one handler serves all six per-dictionary routes.
  const std::string key = "dict." + dictKeyFromPath(r.path);
  if (!isDictKey(key)) return bad(w, 400, "Неизвестный справочник");
  auto raw = jsStrOrFalsy(b.obj["value"]);
  // A value that jsStrOrFalsy cannot give as text goes to the legacy side unchanged.
  if (!raw) return toLegacy(p, w, r, b.raw);
  const std::string value = jsTrim(*raw);
  if (value.empty()) return bad(w, 400, "Укажите значение");
  // The duplicate check ignores case, so "Nike" is treated as already present when "nike" is
  // stored.
  const std::string lower = jsLower(value);
  json::Array current;
  std::optional<json::Array> next;
  try {
    next = changeDict(p, r.ctx, u.BranchID, key, current, [&](const json::Array& list) -> std::optional<json::Array> {
      for (const auto& item : list)
        if (jsLower(need(jsStr(item))) == lower) return std::nullopt;
      json::Array out = list;
      out.push_back(value);
      return out;
    });
  } catch (const HandOver&) {
    return toLegacy(p, w, r, b.raw);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // A duplicate writes nothing and skips changed. It answers with the list as read, with added
  // false.
  if (!next) return ok(w, 200, json::Map{{"list", std::move(current)}, {"added", false}}, "Уже есть в списке");
  changed(p, u.BranchID);
  ok(w, 200, json::Map{{"list", std::move(*next)}, {"added", true}}, "Добавлено в справочник");
}

void dictValueRemove(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const std::string key = "dict." + dictKeyFromPath(r.path);
  if (!isDictKey(key)) return bad(w, 400, "Неизвестный справочник");
  auto raw = jsStrOrFalsy(b.obj["value"]);
  if (!raw) return toLegacy(p, w, r, b.raw);
  // Items are dropped only on exact text equality with the trimmed value. The list is written back
  // and changed is called even when no item matched.
  const std::string value = jsTrim(*raw);
  json::Array current;
  std::optional<json::Array> next;
  try {
    next = changeDict(p, r.ctx, u.BranchID, key, current, [&](const json::Array& list) -> std::optional<json::Array> {
      json::Array out;
      for (const auto& item : list)
        if (need(jsStr(item)) != value) out.push_back(item);
      return out;
    });
  } catch (const HandOver&) {
    return toLegacy(p, w, r, b.raw);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  changed(p, u.BranchID);
  ok(w, 200, json::Map{{"list", std::move(*next)}}, "Удалено из справочника");
}

void cardLayoutSave(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& layout = b.obj["layout"];
  // The layout must be an object holding a sections array; otherwise the request gets a 400 here
  // and does not go to the legacy side.
  if (!layout.isAnyObject() || !layout["sections"].isArray()) return bad(w, 400, "Некорректная раскладка");
  json::Array sections;
  try {
    size_t i = 0;
    for (const auto& el : layout["sections"].asArray()) {
      if (!el.isAnyObject()) throw HandOver{};
      std::string id = need(jsStrOrFalsy(el["id"]));
      // An empty id falls back to the position: the third section becomes "s2".
      if (id.empty()) id = "s" + std::to_string(i);
      std::string title = need(jsStrOrFalsy(el["title"]));
      if (title.empty()) title = "Секция";
      // An empty title falls back to the default section title before the 60-length cut.
      title = jsSlice(title, 60);
      json::Array fields;
      if (el["fields"].isArray())
        for (const auto& f : el["fields"].asArray()) {
          // Fields that are not objects, or that have a falsy key, are dropped silently.
          if (!f.isAnyObject() || !truthy(f["key"])) continue;
          json::Object field;
          field.append("key", need(jsStr(f["key"])));
          const json::Value& width = f["width"];
          // Any width other than the exact text "full" is stored as "half".
          field.append("width", width.isString() && width.asString() == "full" ? "full" : "half");
          fields.push_back(std::move(field));
        }
      json::Object section;
      section.append("id", id);
      section.append("title", title);
      section.append("fields", std::move(fields));
      sections.push_back(std::move(section));
      ++i;
    }
  } catch (const HandOver&) {
    return toLegacy(p, w, r, b.raw);
  }
  json::Object stored;
  // sections is copied here rather than moved, because the response below sends it again.
  stored.append("sections", sections);
  try {
    // The whole layout is stored as one JSON value under "product.card_layout" for the user's
    // branch.
    upsertSettingJSON(p, r.ctx, u.BranchID, "product.card_layout", json::marshal(json::Value(std::move(stored))));
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  changed(p, u.BranchID);
  ok(w, 200, json::Map{{"sections", std::move(sections)}}, "Раскладка карточки сохранена");
}

}  // namespace catalog

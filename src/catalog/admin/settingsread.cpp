/*
 * Builds the settings object a branch sees and serves the loyalty tier and fixed expense lists.
 * settingsAll first loads the built-in defaults and the settings metadata, and passes the request
 * to p.fallback when either fails. It then layers the branch's stored rows over the defaults and
 * adds computed keys and branch-table columns. Next it blanks the secret keys and removes the
 * hidden ones, and last it blanks any sealed text left anywhere in the result. The metadata is
 * fetched from the bridge once per process and kept in a shared optional under a mutex.
 */
#include "catalog/admin/settingsread.h"

#include <mutex>
#include <optional>
#include <set>

#include "catalog/admin/secrets.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/rowmaps.h"
#include "catalog/core/settings.h"
#include "catalog/product/productlist.h"
#include "catalog/refdata/profiles.h"
#include "legacy/legacy.h"
#include "net/router.h"

namespace catalog {

namespace {

// metaVal is set only after a parse succeeds, so a failed fetch is tried again on the next call.
std::mutex metaMu;
std::optional<settingsMeta> metaVal;

// Loose parsing for stored values: numbers become doubles, objects become maps, and invalid UTF-8
// is replaced instead of refused.
const json::ParseOptions kLoose{json::Numbers::Double, json::Objects::Map, json::Utf8::Replace};

// Folds case for ASCII A-Z only; every other byte, non-ASCII letters included, must match exactly.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A null member gives an empty list and a null element gives an empty text; any other non-text
// element throws, so one bad element fails the whole metadata.
std::vector<std::string> textList(const json::Value& v, const char* name) {
  std::vector<std::string> out;
  if (v.isNull()) return out;
  if (!v.isArray()) throw std::runtime_error(std::string("settings-meta: ") + name + " не список");
  for (const auto& e : v.asArray()) {
    if (e.isNull()) {
      out.emplace_back();
      continue;
    }
    if (!e.isString()) throw std::runtime_error(std::string("settings-meta: ") + name + " не список текстов");
    out.push_back(e.asString());
  }
  return out;
}

// The members are matched by name as a struct decoder matches them: an exact
// name first, else one that differs only in letter case; the last of equal
// names decides.
settingsMeta parseMeta(const std::string& raw) {
  // Repeated keeps duplicate members in document order, which the lookup below walks.
  json::Value doc = json::parse(raw, {json::Numbers::Double, json::Objects::Repeated, json::Utf8::Replace});
  if (!doc.isAnyObject()) throw std::runtime_error("settings-meta: ответ не объект");
  // For members "secretkeys" and "secretKeys" the exact one wins wherever it sits; with only
  // "SECRETKEYS" and "SecretKeys" present, the later one wins.
  auto member = [&](std::string_view name) -> const json::Value* {
    const json::Value *exact = nullptr, *folded = nullptr;
    for (const auto& kv : doc.asObject()) {
      if (kv.K == name) exact = &kv.V;
      else if (sameName(kv.K, name)) folded = &kv.V;
    }
    return exact ? exact : folded;
  };
  settingsMeta m;
  if (const json::Value* v = member("secretKeys")) m.SecretKeys = textList(*v, "secretKeys");
  if (const json::Value* v = member("hiddenKeys")) m.HiddenKeys = textList(*v, "hiddenKeys");
  // A missing or null rekassaAllowed leaves it false.
  if (const json::Value* v = member("rekassaAllowed"); v && !v->isNull()) {
    if (!v->isBool()) throw std::runtime_error("settings-meta: rekassaAllowed не логическое");
    m.RekassaAllowed = v->asBool();
  }
  return m;
}

// The identity of a payment method by its "code": the JSON type and value of
// the member, or one shared identity for a missing code.
std::string codeIdentity(const json::Value& e) {
  // Marshalling keeps JSON types apart, so code 1 and code "1" are different methods; every
  // element without a code, and every non-object element, shares "missing".
  const json::Value* code = e.isAnyObject() ? e.get("code") : nullptr;
  if (!code) return "missing";
  try {
    return "code:" + json::marshal(*code);
  } catch (const std::exception&) {
    return "code:?";
  }
}

}  // namespace

settingsMeta meta(Products& p, const platform::Context& ctx) {
  // The lock is held across the bridge call, so callers arriving before the first fetch ends wait
  // for that one fetch.
  std::lock_guard l(metaMu);
  if (metaVal) return *metaVal;
  settingsMeta m = parseMeta(p.lg().BridgeGet(ctx, "settings-meta"));
  metaVal = m;
  return m;
}

void resetSettingsMetaCache() {
  std::lock_guard l(metaMu);
  metaVal.reset();
}

void decimalText(json::Value& row, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    json::Value* v = row.get(n);
    if (v && v->isNumber()) *v = decimalArg(v->asDouble());
  }
}

// Raw members, such as a JSON column read from the database, are parsed so that the texts inside
// them can be blanked; a raw text that does not parse stays raw and unchanged.
void blankSealed(json::Value& v) {
  if (const std::string* s = v.ifString()) {
    if (isSealed(*s)) v = std::string();
  } else if (json::Array* a = v.ifArray()) {
    for (auto& e : *a) blankSealed(e);
  } else if (json::Map* m = v.ifMap()) {
    for (auto& kv : *m) blankSealed(kv.V);
  } else if (json::Object* o = v.ifObject()) {
    for (auto& kv : *o) blankSealed(kv.V);
  } else if (v.isRaw()) {
    if (auto d = json::tryParse(v.text(), kLoose)) {
      v = std::move(*d);
      blankSealed(v);
    }
  }
}

// Matches the exact path, so "/api/settings/" is owned but "/api/settings/loyalty-tiers/" is not.
bool OwnsSettingsRead(const net::Request& r) {
  return r.method == "GET" && oneOf(r.path, {"/api/settings", "/api/settings/", "/api/settings/loyalty-tiers",
                                            "/api/settings/expenses-config"});
}

void routeSettingsRead(Products& p) {
  p.mux->handle("GET /api/settings", signedIn(p, settingsAll));
  p.mux->handle("GET /api/settings/{$}", signedIn(p, settingsAll));
  p.mux->handle("GET /api/settings/loyalty-tiers", auth(p, "settings.view", loyaltyTiers));
  p.mux->handle("GET /api/settings/expenses-config", auth(p, "settings.view", expensesConfig));
}

void settingsAll(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (!expressQuery(r.rawQuery)) return p.fallback(w, r);
  std::map<std::string, std::string> defs;
  settingsMeta m;
  try {
    // Defaults and metadata must both load; if either fails, the request goes to fallback instead
    // of a partial object being answered.
    defs = defaults(p, r.ctx);
    m = meta(p, r.ctx);
  } catch (const std::exception&) {
    return p.fallback(w, r);
  }
  auto parsedDefault = [&](const std::string& key) -> std::optional<json::Value> {
    auto it = defs.find(key);
    if (it == defs.end()) return std::nullopt;
    return json::tryParse(it->second, kLoose).value_or(json::Value());
  };

  json::Map out;
  json::Array branchRows;
  try {
    for (const auto& row : rowsAsMaps(r.ctx, p.db(), "SELECT `key`, value FROM settings WHERE branch_id = ?",
                                      u.BranchID)) {
      const json::Value& v = row["value"];
      json::Value val;
      // A stored value must be raw JSON or SQL null; null becomes a JSON null member, and a raw
      // text that does not parse also sends the request to fallback.
      if (v.isRaw()) {
        auto d = json::tryParse(v.text(), kLoose);
        if (!d) return p.fallback(w, r);
        val = std::move(*d);
      } else if (!v.isNull()) {
        return p.fallback(w, r);  // a stored text that is not JSON
      }
      out.set(textOf(row, "key"), std::move(val));
    }
    branchRows = rowsAsMaps(r.ctx, p.db(), "SELECT name, address, phone, bin FROM branches WHERE id = ? LIMIT 1",
                            u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }

  // Defaults fill only the keys the branch has not stored, and a default that does not parse
  // becomes null.
  for (const auto& [k, raw] : defs)
    if (!out.contains(k)) out.set(k, json::tryParse(raw, kLoose).value_or(json::Value()));

  // The effective industry profile is added when it resolves to a key; a failure to resolve it is
  // ignored and leaves the key out.
  try {
    std::string key = effectiveProfile(p, r.ctx, u.BranchID).Key;
    if (!key.empty()) out.set("store.industry_profile_effective", key);
  } catch (const std::exception&) {
  }

  // Stored methods keep their order and gain, at the end, each default whose code identity is
  // absent; e.g. stored cash and card with defaults cash, card and qr appends only qr. A null
  // element sends the request to fallback.
  if (json::Value* methods = out.get("payments.methods"); methods && methods->isArray()) {
    json::Array merged = methods->asArray();
    std::set<std::string> have;
    for (const auto& e : merged) {
      if (e.isNull()) return p.fallback(w, r);
      have.insert(codeIdentity(e));
    }
    if (auto d = parsedDefault("payments.methods"); d && d->isArray())
      for (const auto& e : d->asArray())
        if (!have.count(codeIdentity(e))) merged.push_back(e);
    *methods = std::move(merged);
  }

  // An empty stored station list is replaced by the default list, or removed when there is no
  // default; radio.presets carries the defaults whenever they exist.
  auto stations = parsedDefault("radio.stations");
  if (json::Value* st = out.get("radio.stations"); st && st->isArray() && st->asArray().empty()) {
    if (stations)
      *st = *stations;
    else
      out.erase("radio.stations");
  }
  if (stations) out.set("radio.presets", *stations);

  // Branch columns that truthy accepts overwrite the matching store.* settings; other columns
  // leave the stored setting as it is.
  if (!branchRows.empty()) {
    const json::Value& b = branchRows.front();
    for (const auto& [col, key] : {std::pair{"name", "store.name"}, std::pair{"address", "store.address"},
                                   std::pair{"phone", "store.phone"}, std::pair{"bin", "store.bin"}}) {
      const json::Value* v = b.get(col);
      if (v && truthy(*v)) out.set(key, *v);
    }
  }

  // A secret key is answered as the empty text, plus a "_set" flag from the value's truthiness;
  // keys the object lacks are still added, with _set false, and a list value sends the request to
  // fallback.
  for (const auto& k : m.SecretKeys) {
    const json::Value* v = out.get(k);
    if (v && v->isArray()) return p.fallback(w, r);
    bool set = v && truthy(*v);
    out.set(k, std::string());
    out.set(k + "_set", set);
  }
  // Hidden keys are removed after the secrets, so a key in both lists is left out while its _set
  // flag remains.
  for (const auto& k : m.HiddenKeys) out.erase(k);
  out.set("ofd.rekassa_allowed", m.RekassaAllowed);

  // A sealed text never leaves the server, wherever it sits in a value.
  json::Value data(std::move(out));
  blankSealed(data);
  ok(w, 200, std::move(data));
}

void loyaltyTiers(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (!expressQuery(r.rawQuery)) return p.fallback(w, r);
  try {
    auto rows = rowsAsMaps(r.ctx, p.db(),
                           "SELECT * FROM loyalty_tiers WHERE branch_id = ? ORDER BY amount_from ASC, id ASC",
                           u.BranchID);
    // amountFrom and discountPercent go out as decimal text, and the rows are ordered by threshold
    // and then by id.
    for (auto& row : rows) decimalText(row, {"amountFrom", "discountPercent"});
    ok(w, 200, std::move(rows));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void expensesConfig(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (!expressQuery(r.rawQuery)) return p.fallback(w, r);
  try {
    auto rows = rowsAsMaps(r.ctx, p.db(), "SELECT * FROM expenses_config WHERE branch_id = ? ORDER BY id", u.BranchID);
    for (auto& row : rows) decimalText(row, {"amount"});
    ok(w, 200, std::move(rows));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

/*
 * Turns OKTRU codes into catalogue keys through a JSON map file that is read once per install
 * folder and cached. The lookup shortens a code one dash segment at a time until it finds a key.
 * Those keys are written onto products in two ways: quietly for one product on the caller's
 * statement runner, or for every keyless active product of a branch through a route. The cache
 * lives in one process-wide slot whose mutex is held during the file read, so concurrent first
 * calls parse the file only once.
 */
#include "catalog/nktdict/oktrumap.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"

namespace catalog {

namespace {

// Cached maps keyed by install path, held as shared immutable maps, so a caller keeps a usable map
// after the slot's lock is released.
struct MapSlot {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const std::map<std::string, std::string>>> byInstall;
};
MapSlot& oktruSlot() {
  static MapSlot s;
  return s;
}

// A member whose name matches without regard to ASCII case; the last such
// member wins, as the decoder fills a field from each matching key.
const json::Value* memberNoCase(const json::Value& obj, std::string_view name) {
  const json::Value* found = nullptr;
  auto same = [name](std::string_view k) {
    if (k.size() != name.size()) return false;
    for (size_t i = 0; i < k.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i]))) return false;
    return true;
  };
  // A value that is not a map has no members, so every lookup on it returns null.
  if (const json::Map* m = obj.ifMap())
    for (const auto& kv : *m)
      if (same(kv.K)) found = &kv.V;
  return found;
}

}  // namespace

std::shared_ptr<const std::map<std::string, std::string>> oktruMap(Products& p) {
  auto& s = oktruSlot();
  std::lock_guard l(s.mu);
  if (auto it = s.byInstall.find(p.installPath); it != s.byInstall.end()) return it->second;
  auto out = std::make_shared<std::map<std::string, std::string>>();
  std::ifstream in(p.installPath + "/server/src/data/oktruCategoryMap.json", std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = json::tryParse(ss.str());
    std::map<std::string, std::string> m;
    // Any shape error leaves the cached map empty: a top level that is not an object, entries that
    // is neither an array nor null, an entry that is neither an object nor null, or an oktru or
    // key that is neither a string nor null.
    bool good = v && v->isMap();
    if (good) {
      const json::Value* entries = memberNoCase(*v, "entries");
      if (entries && entries->isArray()) {
        for (const auto& e : entries->asArray()) {
          if (e.isNull()) continue;
          if (!e.isMap()) {
            good = false;
            break;
          }
          const json::Value* o = memberNoCase(e, "oktru");
          const json::Value* k = memberNoCase(e, "key");
          if ((o && !o->isNull() && !o->isString()) || (k && !k->isNull() && !k->isString())) {
            good = false;
            break;
          }
          // A missing or null field becomes "", and a later entry with the same oktru overwrites
          // an earlier one.
          m[o && o->isString() ? o->asString() : std::string()] = k && k->isString() ? k->asString() : std::string();
        }
      } else if (entries && !entries->isNull()) {
        good = false;
      }
    }
    if (good) *out = std::move(m);
  }
  // The result is stored even when the file was missing or rejected, so the file is not read again
  // for this install path.
  s.byInstall[p.installPath] = out;
  return out;
}

std::string catalogKeyForOktru(Products& p, const json::Value& code) {
  if (!code.isString()) return std::string();
  std::string text = jsTrim(code.asString());
  auto m = oktruMap(p);
  // For "1234-5678-9" this tries "1234-5678-9", then "1234-5678", then "1234". An entry whose key
  // is "" is passed over and shortening continues.
  while (!text.empty()) {
    auto it = m->find(text);
    if (it != m->end() && !it->second.empty()) return it->second;
    size_t dash = text.rfind('-');
    if (dash == std::string::npos) break;
    text.resize(dash);
  }
  return std::string();
}

json::Value nktLeafCode(const json::Value& result) {
  const json::Value cat = member(result, "category");
  if (cat.isAnyObject() && truthy(member(cat, "code"))) return member(cat, "code");
  const json::Value anc = member(member(result, "raw"), "categoryAncestors");
  if (anc.isArray() && anc.size() > 0 && anc[anc.size() - 1].isAnyObject()) return member(anc[anc.size() - 1], "code");
  return json::Value();
}

void autoCatalogFromNkt(Products& p, const platform::Context& ctx, dbtx q, const std::string& productID,
                        const json::Value& oktru) {
  // Every exception, database errors included, is swallowed, so a failed lookup or update never
  // reaches the caller.
  try {
    const std::string key = catalogKeyForOktru(p, oktru);
    // Checking the key first avoids the product query when the code maps to nothing.
    if (key.empty() || productID.empty()) return;
    auto row = one(ctx, q, "SELECT catalog_key, model_id FROM products WHERE id = ? LIMIT 1", productID);
    // A product that already has a truthy key is left alone. The model update's "catalog_key IS
    // NULL" condition keeps a key the model already has.
    if (!row || truthy(member(*row, "catalogKey"))) return;
    q.exec(ctx, "UPDATE products SET catalog_key = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", key, productID);
    const json::Value model = member(*row, "modelId");
    if (truthy(model) && model.isString())
      q.exec(ctx, "UPDATE product_models SET catalog_key = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ? AND catalog_key IS NULL",
             key, model.asString());
  } catch (const std::exception&) {
  }
}

void catalogFromNkt(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  try {
    // Selects the active products of the user's branch that have no key but a non-empty OKTRU
    // code, in id order.
    auto rows = p.db().query(r.ctx,
                             "SELECT id, nkt_category_code FROM products WHERE branch_id = ? AND is_active = 1 "
                             "AND (catalog_key IS NULL OR catalog_key = '') AND nkt_category_code IS NOT NULL "
                             "AND nkt_category_code <> '' ORDER BY id",
                             u.BranchID);
    int64_t updated = 0, skipped = 0;
    for (const auto& row : rows) {
      // Codes with no mapping count as skipped. Each mapped row is updated by a separate
      // statement, so an exception partway leaves the rows already updated in place and is
      // answered through fail.
      const std::string key = catalogKeyForOktru(p, json::Value(row[1].asText()));
      if (key.empty()) {
        ++skipped;
        continue;
      }
      p.db().exec(r.ctx, "UPDATE products SET catalog_key = ?, updated_at = UTC_TIMESTAMP(3) WHERE id = ?", key,
                  row[0].asText());
      ++updated;
    }
    // With 3 updated and 1 skipped, the message gets both counts; the skipped part is added only
    // when it is above zero.
    std::string msg = "Категория проставлена: " + std::to_string(updated);
    if (skipped > 0) msg += ", без соответствия в таблице: " + std::to_string(skipped);
    ok(w, 200, json::Map{{"updated", updated}, {"skipped", skipped}}, msg);
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace catalog

/*
 * Handles a PUT of any number of settings for the caller's branch. orderedEntries splits the body
 * into key and raw-value pairs, with the help of skipValue. The handler then checks the pairs in
 * turn: phone-only keys, the reKassa gate, the fixed-choice values, the geo point, the VAT rate
 * and the OFD provider switch. Secret values are sealed before anything is stored. In one
 * transaction, keys sent as null are deleted and the rest are upserted. The handler then tells the
 * tills, audits, answers and emits "settings:changed", and may restart the wholesale notices in
 * the background. Bodies it cannot judge are handed to the legacy handler with their raw text.
 */
#include "catalog/admin/settingsupdate.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "catalog/admin/secrets.h"
#include "catalog/admin/settingsread.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/body.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Used only to judge values and stored texts: numbers come back as doubles and bad UTF-8 is
// replaced. What gets written is still the raw slice of the body.
const json::ParseOptions kLoose{json::Numbers::Double, json::Objects::Map, json::Utf8::Replace};

// The four characters JSON allows between tokens. A body made only of these counts as blank.
bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON value that starts at i of a text known to be valid.
size_t skipValue(std::string_view s, size_t i) {
  // A backslash skips the character after it, so an escaped quote does not end the string. An
  // unterminated string runs to the end of the text.
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return i + 1;
    }
    return s.size();
  }
  if (s[i] == '{' || s[i] == '[') {
    // Depth counts brackets of both kinds without pairing them, which is enough because the text
    // was already proved valid. For example, in {"a":[1]} the depth goes 1, 2, 1, 0 and the end is
    // just past the last brace.
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        // Strings inside the value are jumped over whole, so a brace in a text does not change the
        // depth. The -1 makes up for the loop's ++i.
        i = skipValue(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && !jsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// "0", or one to ten digits without a leading zero.
bool arrayIndexKey(std::string_view k) {
  // For example, "0" and "12" pass, while "007", "" and an 11-digit key fail. A body with any such
  // key goes to the legacy handler.
  if (k.empty() || k.size() > 10) return false;
  if (k[0] == '0') return k.size() == 1;
  return std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A caller with the mobile flag may send only these keys; any other key is refused with 403.
const char* const phoneSettingKeys[] = {"ofd.provider", "rekassa.number", "rekassa.password"};

// The outcome of the value rules: go on, answer, or hand the request over.
struct Verdict {
  // pass is the default, so a rule that finds nothing wrong returns {}. answer carries the HTTP
  // status and message sent back.
  enum Kind { pass, answer, legacy } kind = pass;
  int status = 0;
  std::string message;
  static Verdict say(int status, std::string m) { return {answer, status, std::move(m)}; }
  static Verdict toLegacy() { return {legacy, 0, {}}; }
};

// "offline.geo": null, or an object whose lat, lng and radius read as numbers
// in range. A text that reads as NaN is out of range.
bool geoOK(const json::Value& v) {
  if (v.isNull()) return true;
  if (!v.isAnyObject()) return false;
  // jsNumber may also read a text. A field that is missing or does not read as a number fails the
  // whole check.
  auto lat = jsNumber(v["lat"]), lng = jsNumber(v["lng"]), radius = jsNumber(v["radius"]);
  if (!lat || !lng || !radius) return false;
  auto within = [](double x, double lo, double hi) { return x >= lo && x <= hi; };  // false for NaN
  // The bounds are inclusive: a radius of 100 or 5000 passes, while 99.9 fails.
  if (!within(*lat, -90, 90) || !within(*lng, -180, 180) || !within(*radius, 100, 5000)) return false;
  // "except" may be missing, null or an array; its items are not checked.
  const json::Value* except = v.get("except");
  return !except || except->isNull() || except->isArray();
}

}  // namespace

std::optional<std::vector<settingEntry>> orderedEntries(std::string_view raw) {
  // This strict pass keeps number texts and allows repeated keys. It proves the text is valid
  // JSON, which skipValue relies on below.
  if (!json::tryParse(raw, {json::Numbers::Text, json::Objects::Repeated, json::Utf8::Replace})) return std::nullopt;
  size_t i = 0;
  auto ws = [&] {
    while (i < raw.size() && jsonSpace(raw[i])) ++i;
  };
  ws();
  if (i >= raw.size() || raw[i] != '{') return std::nullopt;
  ++i;
  std::vector<settingEntry> out;
  for (;;) {
    ws();
    if (i >= raw.size()) return std::nullopt;
    if (raw[i] == '}') return out;
    // Commas are just stepped over; their placement was already proved by the parse above.
    if (raw[i] == ',') {
      ++i;
      continue;
    }
    size_t kEnd = skipValue(raw, i);
    // The key token is parsed on its own so that escapes in it are decoded.
    auto key = json::tryParse(raw.substr(i, kEnd - i));
    if (!key || !key->isString()) return std::nullopt;
    i = kEnd;
    ws();
    if (i >= raw.size() || raw[i] != ':') return std::nullopt;
    ++i;
    ws();
    size_t vEnd = skipValue(raw, i);
    // The value stays as sent. For example, 1.50 is kept as "1.50" and is not rewritten as 1.5.
    std::string val(raw.substr(i, vEnd - i));
    i = vEnd;
    // For example, {"a":1,"b":2,"a":3} gives a=3 and then b=2. The search is linear, so the cost
    // grows with the square of the key count.
    auto same = std::find_if(out.begin(), out.end(), [&](const settingEntry& e) { return e.key == key->asString(); });
    if (same != out.end())
      same->val = std::move(val);
    else
      out.push_back({key->asString(), std::move(val)});
  }
}

WholesaleRestartFn& wholesaleNoticeRestartHook() {
  // A single hook shared by the whole process. It is empty until someone assigns it, and it is
  // copied into the background task at the end of settingsUpdate.
  static WholesaleRestartFn fn;
  return fn;
}

bool OwnsSettingsUpdate(const net::Request& r) { return r.method == "PUT" && oneSlash(r.path) == "/api/settings"; }

void routeSettingsUpdate(Products& p) {
  // Both patterns lead to the same handler and both need the "settings.edit" permission.
  p.mux->handle("PUT /api/settings", auth(p, "settings.edit", settingsUpdate));
  p.mux->handle("PUT /api/settings/{$}", auth(p, "settings.edit", settingsUpdate));
}

void settingsUpdate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // A body that cannot be read is passed on whole to the legacy handler.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  std::string_view raw;
  try {
    // The text is read under the request context; a throw is answered by fail.
    if (b.raw) raw = b.raw->text(r.ctx);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // A blank body gives no entries. It still runs to the end: no write, no bridge, and a 200 answer
  // with an empty "saved" list, audit and event included.
  bool blank = std::all_of(raw.begin(), raw.end(), jsonSpace);
  std::vector<settingEntry> entries;
  if (!blank) {
    auto whole = json::tryParse(raw, kLoose);
    // The loose parse answers 400 for anything that is not an object. A text that passes it but
    // that orderedEntries rejects goes to the legacy handler instead.
    if (!whole || !whole->isAnyObject()) return bad(w, 400, "Тело должно быть объектом key→value");
    auto e = orderedEntries(raw);
    if (!e) return toLegacy(p, w, r, b.raw);
    entries = std::move(*e);
  }
  for (const auto& e : entries)
    if (arrayIndexKey(e.key)) return toLegacy(p, w, r, b.raw);
  if (u.mobile) {
    for (const auto& e : entries)
      if (std::none_of(std::begin(phoneSettingKeys), std::end(phoneSettingKeys),
                       [&](const char* k) { return e.key == k; }))
        return bad(w, 403, "С телефона меняются только ключи reKassa");
  }

  settingsMeta m;
  try {
    // Loaded only after the cheap body checks. It supplies the reKassa gate and the hidden and
    // secret key lists.
    m = meta(p, r.ctx);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }

  // The pointers point into entries, which is never resized after this. They stay valid for the
  // writes and deletes lists below.
  auto find = [&](std::string_view k) -> settingEntry* {
    for (auto& e : entries)
      if (e.key == k) return &e;
    return nullptr;
  };
  // A value that does not parse is judged as null.
  auto value = [](const settingEntry& e) { return json::tryParse(e.val, kLoose).value_or(json::Value()); };

  if (!m.RekassaAllowed) {
    settingEntry* prov = find("ofd.provider");
    // Either choosing "rekassa" as the provider or sending any "rekassa." key is refused while
    // reKassa is not allowed.
    bool chosen = prov && value(*prov).isString() && value(*prov).asString() == "rekassa";
    bool keyed = std::any_of(entries.begin(), entries.end(), [](const settingEntry& e) { return startsWith(e.key, "rekassa."); });
    if (chosen || keyed)
      return bad(w, 403, "reKassa — идёт работа по интеграции, выбор появится позже. Пока используйте Webkassa.");
  }

  // A missing key passes. A present one must be exactly one of the allowed texts, so null is
  // refused and these keys cannot be deleted through this request.
  auto oneOfTexts = [&](const char* key, std::initializer_list<const char*> allowed, const char* message) -> Verdict {
    settingEntry* e = find(key);
    if (!e) return {};
    json::Value v = value(*e);
    for (const char* a : allowed)
      if (v.isString() && v.asString() == a) return {};
    return Verdict::say(400, message);
  };
  std::vector<Verdict> rules;
  rules.push_back(oneOfTexts("varad.unisex_kids", {"Девочки", "Мальчики"}, "Унисекс (дети) в Varad: Девочки или Мальчики"));
  rules.push_back(
      oneOfTexts("varad.unisex_adults", {"Женщины", "Мужчины"}, "Унисекс (взрослые) в Varad: Женщины или Мужчины"));
  rules.push_back(
      oneOfTexts("returns.refund_order", {"noncash_first", "cash_first"}, "Порядок возврата: noncash_first или cash_first"));
  // Rules are reported in the order they were pushed; only the first refusal is answered.
  for (const auto& v : rules) {
    if (v.kind == Verdict::answer) return bad(w, v.status, v.message);
  }
  if (settingEntry* e = find("offline.geo"); e && !geoOK(value(*e)))
    return bad(w, 400, "Точка магазина: широта, долгота и радиус 100–5000 м");
  if (settingEntry* e = find("webkassa.vat_rate")) {
    // A value that does not read as a number goes to the legacy handler.
    auto n = jsNumber(value(*e));
    if (!n) return toLegacy(p, w, r, b.raw);
    if (!(*n == 0 || *n == 5 || *n == 12 || *n == 16)) return bad(w, 400, "Ставка НДС должна быть 0, 5, 12 или 16");
    // The rate is stored as a JSON number even if it was sent as a text. -0 passes the check as 0
    // and is written as 0.
    e->val = json::marshal(json::Value(*n == 0 ? 0.0 : *n));
  }
  if (settingEntry* e = find("ofd.provider")) {
    json::Value v = value(*e);
    // Anything other than "rekassa" or "none" becomes "webkassa", null included, so this key is
    // never deleted through a null.
    std::string next = v.isString() && (v.asString() == "rekassa" || v.asString() == "none") ? v.asString() : "webkassa";
    e->val = json::marshal(json::Value(next));
    try {
      json::Value current;
      if (auto stored = settingValue(p, r.ctx, u.BranchID, "ofd.provider"))
        current = json::tryParse(*stored, kLoose).value_or(json::Value());
      // If the branch value is not truthy (no row, null, an empty text), the default value is
      // compared instead.
      if (!truthy(current)) {
        auto defs = defaults(p, r.ctx);
        auto it = defs.find("ofd.provider");
        current = it == defs.end() ? json::Value() : json::tryParse(it->second, kLoose).value_or(json::Value());
      }
      settingEntry* force = find("ofd.provider_force");
      bool forced = force && value(*force).isBool() && value(*force).asBool();
      // A change to a different provider is checked unless "ofd.provider_force" is true. The force
      // flag itself is never stored, because it is in the ignored set.
      if (!(current.isString() && current.asString() == next) && !forced) {
        auto shift = p.db().queryRow(r.ctx,
                                     "SELECT id FROM shifts WHERE branch_id = ? AND status = 'open' ORDER BY id LIMIT 1",
                                     u.BranchID);
        // Only the lowest-id open shift of the branch is looked at. A count query that returns no
        // row counts as 0.
        if (shift) {
          auto n = p.db().queryRow(r.ctx, "SELECT COUNT(*) FROM sales WHERE shift_id = ? AND is_fiscalized = 1",
                                   (*shift)[0].asText());
          int64_t count = n ? (*n)[0].asInt() : 0;
          if (count > 0)
            return bad(w, 409,
                       "В текущей смене уже " + std::to_string(count) +
                           " фискальных чек(ов) у прежнего оператора. Сначала закройте смену (Z-отчёт), потом меняйте "
                           "оператора — иначе сверка покажет расхождение, а итоги дня разойдутся по двум ОФД.");
        }
      }
    } catch (const std::exception& ex) {
      return fail(p, w, ex);
    }
  }

  // Ignored keys are neither written nor deleted. Besides the force flag these are the hidden keys
  // and the "<secret>_set" companions.
  std::set<std::string> ignored{"ofd.provider_force"};
  for (const auto& k : m.HiddenKeys) ignored.insert(k);
  for (const auto& k : m.SecretKeys) ignored.insert(k + "_set");
  for (const auto& k : m.SecretKeys) {
    settingEntry* e = find(k);
    // A secret key that is also hidden stays ignored.
    if (!e || ignored.count(k)) continue;
    json::Value v = value(*e);
    // A null or empty secret keeps the stored one: it is added to the ignored set instead of being
    // deleted.
    if (v.isNull() || (v.isString() && v.asString().empty())) {
      ignored.insert(k);
      continue;
    }
    if (!v.isString()) return toLegacy(p, w, r, b.raw);
    // Without a usable ENCRYPTION_KEY the secret is refused: it is never
    // stored in the clear.
    try {
      // The sealed text replaces the value as a JSON string. A failure to seal answers an error
      // before anything is written.
      e->val = json::marshal(json::Value(encryptSecret(p, v.asString())));
    } catch (const std::exception& ex) {
      return failErr(p, w, ex);
    }
  }

  std::vector<const settingEntry*> writes, deletes;
  for (const auto& e : entries) {
    if (ignored.count(e.key)) continue;
    (e.val == "null" ? deletes : writes).push_back(&e);
  }
  // The deletes and the upserts of one save land together or not at all.
  if (!writes.empty() || !deletes.empty()) {
    try {
      // Deletes run before upserts inside the same transaction. Each upsert gets a fresh id that
      // is used only when the key has no row yet.
      inTx(p, r.ctx, [&](sqlitedb::Tx& tx) {
        for (const settingEntry* e : deletes)
          tx.exec(r.ctx, "DELETE FROM settings WHERE branch_id = ? AND `key` = ?", u.BranchID, e->key);
        for (const settingEntry* e : writes)
          tx.exec(r.ctx,
                  "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, "
                  "UTC_TIMESTAMP(3)) ON DUPLICATE KEY UPDATE value = VALUES(value), updated_at = UTC_TIMESTAMP(3)",
                  mysqldb::NewID(), u.BranchID, e->key, sqlitedb::RawJson{e->val});
      });
    } catch (const std::exception& ex) {
      return failErr(p, w, ex);
    }
  }
  // The list holds written keys first and then deleted keys, not the order of the body.
  json::Array saved;
  for (const settingEntry* e : writes) saved.push_back(e->key);
  for (const settingEntry* e : deletes) saved.push_back(e->key);
  // The tills are told only when something was written. A failure to tell them is only logged; the
  // save stands.
  if (!writes.empty()) {
    try {
      p.lg().Bridge(r.ctx, "settings-applied", json::Map{{"branchId", u.BranchID}, {"keys", saved}});
    } catch (const std::exception& ex) {
      platform::logf("[НАСТРОЙКИ] применение ключей у кассы: {}", ex.what());
    }
  }
  audit(p, r.ctx, "settings.update", "", "", u, json::Value(json::Map{{"keys", saved}}));
  ok(w, 200, json::Map{{"saved", saved}}, "Настройки сохранены");
  emit(p, u.BranchID, "settings:changed", json::Map{});
  // The check looks for the key in the body, so it fires even if the key was ignored. The task
  // runs after the answer and has 30 seconds; its errors are only logged.
  if (find("wholesale.wa_auto")) {
    if (const WholesaleRestartFn& restart = wholesaleNoticeRestartHook()) {
      Products* pp = &p;
      std::string branch = u.BranchID;
      runInBackground(*p.Handler, [pp, branch, restart](const platform::Context& done) {
        try {
          restart(*pp, done.withTimeout(std::chrono::seconds(30)), branch);
        } catch (const std::exception& e) {
          platform::logf("[НАСТРОЙКИ] оптовые уведомления: {}", e.what());
        }
      });
    }
  }
}

}  // namespace catalog

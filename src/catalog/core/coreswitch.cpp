/*
 * Serves the owner-only GET and PUT of /api/core-modules, which read and write two settings rows:
 * the enabled module names and the journal retention per record kind. Every read goes through
 * lastSetting, which takes the most recently updated row for a key from any branch. enabledModules
 * and journalKeep then drop anything malformed, so coreModulesState, CoreConfig and both answers
 * see the same filtered view. A PUT validates the whole body before it writes anything. It then
 * saves each part that is present under the user's branch, writes an audit row holding the before
 * and after values, and answers with the state re-read from the database.
 */
#include "catalog/core/coreswitch.h"

#include <algorithm>

#include "catalog/auth/authsession.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "net/router.h"

namespace catalog {

namespace {

// The only journal kinds and retention values a PUT accepts and journalKeep keeps. Any other key
// or value rejects the whole PUT, but when it is read back from storage it is silently dropped.
// Both lists are also spelled out in the 400 message.
const std::vector<std::string> kKeepKinds = {"sale", "return", "shift", "receiving", "product"};
const std::vector<std::string> kKeepValues = {"success", "day", "month"};
// The cap on the length of the submitted module array. It is checked before the elements are
// inspected and before duplicates are removed.
constexpr size_t kMaxModules = 500;

bool among(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Joins items with ", ", so {"day","month"} becomes "day, month", for the validation message.
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// The last updated value of the key in any branch, decoded; null when there
// is no row or it does not decode.
json::Value lastSetting(Products& p, const platform::Context& ctx, const std::string& key) {
  // The newest updated_at wins, and ties go to the lowest id. There is no branch condition, so a
  // row saved by any branch can become the current value for everyone.
  auto row = one(ctx, p.db(), "SELECT value FROM settings WHERE `key` = ? ORDER BY updated_at DESC, id ASC LIMIT 1",
                 key);
  if (!row) return json::Value();
  const json::Value* v = row->get("value");
  // The column is passed through jsonField so that stored raw JSON text is parsed. A missing
  // column and unparseable text both give null.
  return v ? jsonField(*v) : json::Value();
}

json::Value namesJSON(const std::vector<std::string>& names) {
  json::Array a;
  for (const auto& n : names) a.push_back(n);
  return a;
}

json::Value keepJSON(const std::map<std::string, std::string>& keep) {
  json::Map m;
  for (const auto& [k, v] : keep) m[k] = v;
  return m;
}

json::Value stateJSON(const std::vector<std::string>& modules, const std::map<std::string, std::string>& keep) {
  return json::Map{{"journalKeep", keepJSON(keep)}, {"modules", namesJSON(modules)}};
}

// The route registration wraps this handler in ownerOnly, and the user argument is not read here.
// Any exception while reading the state is answered through fail.
void coreModulesGet(Products& p, net::ResponseWriter& w, net::Request& r, const User&) {
  try {
    ok(w, 200, coreModulesState(p, r.ctx));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

void coreModulesPut(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // A body that readBody does not accept is passed on, with its raw text, to toLegacy instead of
  // being rejected here.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value* mods = b.obj.get("modules");
  const json::Value* keep = b.obj.get("journalKeep");
  // At least one of the two keys must be present. Either key alone makes a partial update that
  // leaves the other setting untouched.
  if (!mods && !keep) return bad(w, 400, "Ожидается список модулей");

  std::vector<std::string> after;
  if (mods) {
    // A value that is not an array, or has more than 500 entries, is rejected before any element
    // is checked.
    if (!mods->isArray() || mods->asArray().size() > kMaxModules) return bad(w, 400, "Ожидается список модулей");
    for (const auto& e : mods->asArray()) {
      // One invalid name rejects the whole list. Repeats are dropped and first-seen order is kept,
      // so ["ab","ab","cd"] is stored as ["ab","cd"].
      if (!e.isString() || !coreModuleName(e.asString())) return bad(w, 400, "Ожидается список модулей");
      if (!among(after, e.asString())) after.push_back(e.asString());
    }
  }
  std::map<std::string, std::string> keepSet;
  if (keep) {
    // isAnyObject admits both object representations of the json library, which is why the members
    // come from either asMap or asObject below.
    bool valid = keep->isAnyObject();
    if (valid) {
      const json::Object::Members& members = keep->isMap() ? keep->asMap().members() : keep->asObject().members();
      for (const auto& kv : members) {
        // The first unknown kind, non-string value or unknown value fails the whole object. For
        // example, {"sale":"year"} gets a 400 that lists the allowed kinds and values.
        if (!among(kKeepKinds, kv.K) || !kv.V.isString() || !among(kKeepValues, kv.V.asString())) {
          valid = false;
          break;
        }
        // If a kind repeats within the object, the later value overwrites the earlier one.
        keepSet[kv.K] = kv.V.asString();
      }
    }
    if (!valid)
      return bad(w, 400,
                 "Срок хранения журнала: разделы " + joined(kKeepKinds) + ", значения " + joined(kKeepValues));
  }

  // The address is read once, so both audit rows carry the same address.
  std::string address = clientIP(r);
  try {
    if (mods) {
      // The before list is the filtered list read just before saving, so the audit records the
      // previous effective value rather than the raw stored row.
      auto before = enabledModules(p, r.ctx);
      saveSettingValue(p, r.ctx, u.BranchID, "core.modules", namesJSON(after));
      auditRow(p, r.ctx, u.BranchID, u.ID, "core.modules", "", "",
               json::Value(json::Map{{"after", namesJSON(after)}, {"before", namesJSON(before)}}), address);
    }
    if (keep) {
      auto before = journalKeep(p, r.ctx);
      // Merges the request into the stored map, so kinds not sent keep their value. Stored
      // {"sale":"day"} plus a request of {"return":"month"} saves both entries.
      auto next = before;
      for (const auto& [k, v] : keepSet) next[k] = v;
      saveSettingValue(p, r.ctx, u.BranchID, "core.journal_keep", keepJSON(next));
      auditRow(p, r.ctx, u.BranchID, u.ID, "core.journal_keep", "", "",
               json::Value(json::Map{{"after", keepJSON(next)}, {"before", keepJSON(before)}}), address);
    }
    // The answer is re-read after the writes, so it shows the filtered stored state rather than
    // echoing the request. It is also read before the reload runs.
    json::Value state = coreModulesState(p, r.ctx);
    // ReloadModules is optional; without it the settings are only stored. When it is set, it gets
    // its own background context capped at ten seconds instead of the request's context.
    if (p.ReloadModules) {
      // The switches follow at once; a failed reload is retried in the
      // background and the answer does not wait for it.
      if (!p.ReloadModules(platform::Context::background().withTimeout(std::chrono::seconds(10)))) reloadRetry(p);
    }
    ok(w, 200, std::move(state));
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

}  // namespace

bool coreModuleName(const std::string& s) {
  if (s.size() < 2 || s.size() > 31) return false;
  // For example, "a" is too short, "1ab" and "-ab" fail on the first character, and "Ab" fails
  // because of the capital letter.
  if (s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::vector<std::string> enabledModules(Products& p, const platform::Context& ctx) {
  std::vector<std::string> out;
  json::Value v = lastSetting(p, ctx, "core.modules");
  // A missing or non-list setting gives an empty list. Elements that are not strings or not valid
  // names are skipped one by one, and repeats are kept.
  if (!v.isArray()) return out;
  for (const auto& e : v.asArray())
    if (e.isString() && coreModuleName(e.asString())) out.push_back(e.asString());
  return out;
}

std::map<std::string, std::string> journalKeep(Products& p, const platform::Context& ctx) {
  std::map<std::string, std::string> out;
  json::Value v = lastSetting(p, ctx, "core.journal_keep");
  if (!v.isAnyObject()) return out;
  // Iterates the known kinds rather than the stored keys, so unknown stored keys never reach the
  // result. A kind with a bad value is simply absent.
  for (const auto& kind : kKeepKinds) {
    const json::Value* m = v.get(kind);
    if (m && m->isString() && among(kKeepValues, m->asString())) out[kind] = m->asString();
  }
  return out;
}

json::Value coreModulesState(Products& p, const platform::Context& ctx) {
  // The two settings are read with separate queries.
  auto modules = enabledModules(p, ctx);
  return stateJSON(modules, journalKeep(p, ctx));
}

legacy::CoreConfig CoreConfig(Products& p, const platform::Context& ctx) {
  legacy::CoreConfig c;
  c.Modules = enabledModules(p, ctx);
  c.JournalKeep = journalKeep(p, ctx);
  return c;
}

bool OwnsCoreSwitch(const net::Request& r) {
  // Only GET and PUT are claimed, and only when the path, after oneSlash, equals the bare route.
  return (r.method == "GET" || r.method == "PUT") && oneSlash(r.path) == "/api/core-modules";
}

void routeCoreSwitch(Products& p) {
  // Each method is registered under both the bare path and the "{$}" pattern, and every handler is
  // wrapped in ownerOnly.
  for (const char* path : {"/api/core-modules", "/api/core-modules/{$}"}) {
    p.mux->handle(std::string("GET ") + path, ownerOnly(p, coreModulesGet));
    p.mux->handle(std::string("PUT ") + path, ownerOnly(p, coreModulesPut));
  }
}

}  // namespace catalog

/*
 * Sends the store's keys to the connected cloud, stores the bank terminals' tokens sealed in the
 * branch setting "terminals.varad_tokens", and serves the get and set token operation.
 * terminalToken reads through varadTokensAll, which accepts a plain object, an array or the sealed
 * text and rewrites the first two forms sealed; writes go through varadTokensWrite. branchLock
 * gives each branch its own mutex so that the read-change-write of concurrent sets does not drop a
 * token.
 */
#include "catalog/fiscal/fiscalsecrets.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "catalog/admin/secrets.h"
#include "catalog/cloud/cloudcfg.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "catalog/ofd/ofdexchange.h"
#include "catalog/ofd/ofdhelpers.h"
#include "catalog/ofd/ofdjs.h"
#include "catalog/ofd/ofdstate.h"
#include "legacy/legacy.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Lowercases ASCII letters only; every other byte, including UTF-8, is kept as it is.
std::string lower(std::string s) {
  for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// http://localhost or http://127.0.0.1, then ":", "/" or the end.
bool cloudLoopback(const std::string& url) {
  const std::string u = lower(url);
  for (const char* host : {"http://localhost", "http://127.0.0.1"}) {
    const std::string h = host;
    if (u.rfind(h, 0) == 0 && (u.size() == h.size() || u[h.size()] == ':' || u[h.size()] == '/')) return true;
  }
  return false;
}

// The map is guarded by mu. Entries are created on first use and never erased, so the returned
// reference stays valid for the life of the process.
std::mutex& branchLock(const std::string& branch) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard l(mu);
  auto& m = locks[branch];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

const char* const kTokens = "terminals.varad_tokens";

}  // namespace

void pushSecrets(Products& p, const platform::Context& ctx, const std::string& branch) {
  // An empty branch means the first branch; with no branch at all nothing is sent.
  const std::string b = branch.empty() ? firstBranch(p, ctx) : branch;
  if (b.empty()) return;
  const CloudCfg link = cloudConfig(p, ctx, b);
  if (!link.configured) return;
  const json::Map m = settingJSONMap(p, ctx, b,
                                     {"cloud.share_keys", "nkt.api_token", "webkassa.login", "webkassa.password",
                                      "webkassa.cashbox", "webkassa.url", "ofd.provider"});
  const json::Value share = m.get("cloud.share_keys") ? *m.get("cloud.share_keys") : json::Value();
  // Sharing is off only for the boolean false or the text "false", and a missing setting allows
  // it. When sharing is off the token, the password and the encryption key all go out as null.
  const bool allowed = !(share == json::Value(false) || share == json::Value("false"));
  const std::string nkt = allowed ? secretSetting(p, m, "nkt.api_token") : std::string();
  const std::string password = allowed ? secretSetting(p, m, "webkassa.password") : std::string();
  const std::string login = strSetting(m, "webkassa.login");
  // An empty provider counts as webkassa. Credentials are sent only for webkassa with both a login
  // and a password.
  const std::string provider = strSetting(m, "ofd.provider").empty() ? "webkassa" : strSetting(m, "ofd.provider");
  json::Value creds;
  if (allowed && provider == "webkassa" && !login.empty() && !password.empty())
    creds = json::Map{{"provider", "webkassa"},
                      {"login", login},
                      {"password", password},
                      {"cashbox", strSetting(m, "webkassa.cashbox")},
                      {"url", strSetting(m, "webkassa.url")}};
  // The refusal is logged and returns without throwing, so callers do not see it as a failure.
  if (lower(link.url).rfind("https:", 0) != 0 && !cloudLoopback(link.url)) {
    platform::logLine("[CLOUD] ключи магазина НЕ отправлены: адрес облака не https (Настройки → Облако)");
    return;
  }
  const std::string key = p.env("ENCRYPTION_KEY");
  const json::Value body = json::Map{{"nktToken", nkt.empty() ? json::Value() : json::Value(nkt)},
                                     {"ofdCreds", creds},
                                     {"encryptionKey", allowed && !key.empty() ? json::Value(key) : json::Value()}};
  try {
    axDo(ctx, "POST", link.url + "/api/sync/secrets", &body, {{"x-store-key", link.storeKey}},
         std::chrono::seconds(10));
  } catch (const OfdAxErr& e) {
    // An HTTP answer with a status becomes a runtime_error naming that status; with status 0 the
    // original error is rethrown unchanged.
    if (e.status != 0) throw std::runtime_error("облако ответило " + std::to_string(e.status));
    throw;
  }
  // The log shows only whether each key was sent, never its value.
  auto yes = [](const json::Value& v) { return v.isNull() ? "нет" : "да"; };
  platform::logf("[CLOUD] ключи магазина обновлены в облаке: nktToken={}, ofdCreds={}, encryptionKey={}",
                 yes(body["nktToken"]), yes(body["ofdCreds"]), yes(body["encryptionKey"]));
}

void varadTokensWrite(Products& p, const platform::Context& ctx, const std::string& branch, const json::Object& o) {
  // The whole object is marshalled and encrypted, then stored as a JSON string.
  const std::string sealed = encryptSecret(p, json::marshal(json::Value(o)));
  upsertSettingJSON(p, ctx, branch, kTokens, json::marshal(json::Value(sealed)));
}

json::Object varadTokensAll(Products& p, const platform::Context& ctx, const std::string& branch) {
  auto raw = settingRaw(p, ctx, branch, kTokens);
  // A missing setting or a stored "null" reads as no tokens.
  if (!raw || *raw == "null") return {};
  const json::ParseOptions ordered{json::Numbers::Double, json::Objects::Ordered, json::Utf8::Replace};
  auto v = json::tryParse(*raw, ordered);
  if (!v) return {};
  // A plain object is sealed in place, and it is returned even when sealing fails.
  if (v->isObject()) {
    try {
      varadTokensWrite(p, ctx, branch, v->asObject());
    } catch (const std::exception&) {
    }
    return v->asObject();
  }
  // An array is sealed as it is but yields no tokens.
  if (v->isArray()) {
    try {
      upsertSettingJSON(p, ctx, branch, kTokens, json::marshal(json::Value(encryptSecret(p, json::marshal(*v)))));
    } catch (const std::exception&) {
    }
    return {};
  }
  // Any other value is taken as sealed text; text that does not decrypt or does not hold an object
  // gives no tokens.
  auto opened = decryptSecret(p, jsAnyString(*v));
  if (!opened || opened->empty()) return {};
  auto o = json::tryParse(*opened, ordered);
  if (!o || !o->isObject()) return {};
  return o->asObject();
}

json::Value terminalToken(Products& p, const platform::Context& ctx, const json::Value& args) {
  auto branch = strArgOf(args, "branchId");
  if (!branch) throw bad400("Нет филиала");
  const json::Value* tid = args.get("terminalId");
  // The key follows JavaScript property naming: a missing terminalId gives "undefined", null gives
  // "null", and 7 gives "7".
  const std::string key = tid ? (tid->isNull() ? "null" : jsAnyString(*tid)) : "undefined";
  const json::Value action = args["action"];
  if (action == json::Value("get")) {
    json::Object o;
    try {
      o = varadTokensAll(p, ctx, *branch);
    } catch (const std::exception& e) {
      throw fail500(e);
    }
    const json::Value* t = o.get(key);
    // A falsy stored token is answered as null.
    return json::Map{{"token", t && truthy(*t) ? *t : json::Value()}};
  }
  if (action == json::Value("set")) {
    // Two terminals saved at once must both keep their tokens.
    std::lock_guard l(branchLock(*branch));
    try {
      json::Object o = varadTokensAll(p, ctx, *branch);
      // A "token" member, even null, is stored under the key; without one the key is removed.
      if (const json::Value* tok = args.get("token")) o.jsSet(key, *tok);
      else o.erase(key);
      varadTokensWrite(p, ctx, *branch, o);
    } catch (const std::exception& e) {
      throw fail500(e);
    }
    return json::Map{{"saved", true}};
  }
  throw bad400("Нет действия");
}

std::pair<double, bool> jsParseIntAny(const json::Value& v) {
  auto n = jsParseInt10(jsAnyString(v));
  // Text that does not parse, or parses to NaN, gives (NaN, false).
  if (!n || std::isnan(*n)) return {std::nan(""), false};
  return {*n, true};
}

}  // namespace catalog

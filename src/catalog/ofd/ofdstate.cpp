/*
 * Holds the process-wide fiscal operator state: the Webkassa and reKassa clients, the chosen
 * provider, the branch they were built for and a text snapshot of each client's settings.
 * ofdEnsure reads the branch's settings, compares them with the snapshots and rebuilds only the
 * client whose settings changed, through applyWebkassa or applyRekassa, which merge settings with
 * the environment and may fetch a program key from the cloud. The accessors call ofdInit first, so
 * the first use loads the state, and ofdApplied forces a rebuild after settings change. Locks go
 * applyMu before mu, and a client is swapped under mu, so holders of the old pointer keep it.
 */
#include "catalog/ofd/ofdstate.h"

#include <cmath>
#include <mutex>

#include "catalog/admin/secrets.h"
#include "catalog/cloud/cloudcfg.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "catalog/ofd/ofdexchange.h"
#include "platform/log.h"

namespace catalog {

namespace {

// Each key here feeds the Webkassa snapshot; a change to any of them rebuilds that client.
const std::vector<std::string> kWkKeys = {"webkassa.url", "webkassa.login", "webkassa.password", "webkassa.cashbox",
                                          "webkassa.api_key"};
// "ofd.provider" sits in the reKassa list, so a provider change re-runs applyRekassa, which is
// where the provider is chosen.
const std::vector<std::string> kRkKeys = {"ofd.provider",     "rekassa.url",     "rekassa.number",
                                          "rekassa.password", "rekassa.api_key", "rekassa.pin"};

struct State {
  std::mutex applyMu;  // held for a whole ensure; taken before mu
  std::mutex mu;       // the fields below
  bool loaded = false;
  std::string provider;
  std::shared_ptr<Webkassa> wk;
  std::shared_ptr<Rekassa> rk;
  std::string branch;
  std::string wkSnap, rkSnap;
  // The state's own service over the same store, for the tasks the clients
  // start after the request that built them has ended ("ofd.info").
  std::shared_ptr<Products> own;
};

State& st() {
  static State s;
  return s;
}

// One "key=value" line per key in list order; a missing key and an empty value give the same
// "key=" line, so switching between them rebuilds nothing.
std::string snapshot(const std::vector<std::string>& keys, const std::map<std::string, std::string>& raw) {
  std::string out;
  for (const auto& k : keys) {
    out += k;
    out += "=";
    if (auto it = raw.find(k); it != raw.end()) out += it->second;
    out += "\n";
  }
  return out;
}

std::string orEnv(const std::string& v, const std::string& env) { return v.empty() ? env : v; }

// The branch to work on: the given one, else the first.
std::string branchOr(Products& p, const platform::Context& ctx, const std::string& branch) {
  return branch.empty() ? firstBranch(p, ctx) : branch;
}

// The state's own service, made on first need over p's store.
std::shared_ptr<Products> ownService(Products& p) {
  State& s = st();
  std::lock_guard l(s.mu);
  if (!s.own) {
    // Built once under mu over the same database and legacy handler, with an empty network
    // handler; it lives until resetOfdState.
    s.own = NewProducts(p.db(), p.Handler->legacy, net::Handler(), p.installPath);
    s.own->NodeEnv = p.NodeEnv;
  }
  return s.own;
}

}  // namespace

std::string strSetting(const json::Map& m, const std::string& key) {
  const json::Value* v = m.get(key);
  // Null, false, 0 and "" all read as no setting.
  if (!v || !truthy(*v)) return std::string();
  return jsAnyString(*v);
}

std::string secretSetting(const Products& p, const json::Map& m, const std::string& key) {
  const json::Value* v = m.get(key);
  if (!v || !truthy(*v)) return std::string();
  // A non-text value is stringified without decryption; a text that fails to decrypt reads as "".
  if (!v->isString()) return jsAnyString(*v);
  return decryptSecret(p, v->asString()).value_or(std::string());
}

json::Value ofdSettingOr(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& key,
                         const json::Value& def, bool nullIsDefault) {
  auto raw = settingRaw(p, ctx, branch, key);
  // A missing setting, or a stored "null" when nullIsDefault is set, gives def; a stored text that
  // does not parse gives null, not def.
  if (!raw || (nullIsDefault && *raw == "null")) return def;
  return json::tryParse(*raw, {json::Numbers::Double, json::Objects::Map, json::Utf8::Replace}).value_or(json::Value());
}

WkConfig wkEnv(const Products& p) {
  return WkConfig{p.env("WEBKASSA_URL"), p.env("WEBKASSA_LOGIN"), p.env("WEBKASSA_PASSWORD"),
                  p.env("WEBKASSA_CASHBOX_UNIQUE_NUMBER"), p.env("WEBKASSA_API_KEY")};
}

RkConfig rkEnv(const Products& p, std::function<void(const json::Value&)> onFdo) {
  return RkConfig{p.env("REKASSA_URL"),      p.env("REKASSA_API_KEY"), p.env("REKASSA_NUMBER"),
                  p.env("REKASSA_PASSWORD"), p.env("REKASSA_PIN"),     std::move(onFdo)};
}

void resetOfdState() {
  State& s = st();
  // Both locks in their fixed order; afterwards the next ofdEnsure starts again from
  // environment-only clients.
  std::lock_guard a(s.applyMu);
  std::lock_guard l(s.mu);
  s.loaded = false;
  s.provider.clear();
  s.wk.reset();
  s.rk.reset();
  s.branch.clear();
  s.wkSnap.clear();
  s.rkSnap.clear();
  s.own.reset();
}

std::pair<std::string, std::string> platformKey(Products& p, const platform::Context& ctx, const std::string& branch,
                                                const std::string& prefix, const std::string& keyMember,
                                                const std::string& urlMember) {
  const std::pair<std::string, std::string> none;
  // Every failure ends in an empty pair, so the caller keeps whatever key it already had.
  try {
    const std::string b = branchOr(p, ctx, branch);
    if (b.empty()) return none;
    const CloudCfg link = cloudConfig(p, ctx, b);
    if (!link.configured || link.url.empty() || link.storeKey.empty()) return none;
    json::Value answer;
    try {
      answer = axDo(ctx, "GET", link.url + "/api/agent/platform-config", nullptr, {{"x-store-key", link.storeKey}},
                    std::chrono::milliseconds(10000));
    } catch (const OfdAxErr& e) {
      // Status 0 (no answer, or an unusable URL) ends here; an error status still has its data
      // searched for the key.
      if (e.status == 0) return none;
      answer = e.data;  // an error status may still carry the key
    }
    const json::Value data = answer["data"];
    const json::Value* key = data.get(keyMember);
    if (!key || !key->isString() || key->asString().empty()) return none;
    std::string sealed;
    try {
      // The key is sealed before anything is stored; without a working encryption key it is
      // neither saved nor returned.
      sealed = encryptSecret(p, key->asString());
    } catch (const std::exception&) {
      return none;  // no usable ENCRYPTION_KEY: neither stored nor used
    }
    try {
      // A failed save is ignored: the fetched key is still returned for this build.
      saveSettingValue(p, ctx, b, prefix + ".api_key", json::Value(sealed));
    } catch (const std::exception&) {
    }
    std::string url;
    if (!urlMember.empty()) {
      const json::Value* u = data.get(urlMember);
      if (u && u->isString() && !u->asString().empty()) {
        url = u->asString();
        try {
          saveSettingValue(p, ctx, b, prefix + ".url", json::Value(url));
        } catch (const std::exception&) {
        }
      }
    }
    std::string upper = prefix;
    // The prefix is upper-cased for the log tag, "rekassa" becoming "REKASSA".
    for (char& c : upper) c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    platform::logf("[{}] ключ программы получен из облака", upper);
    return {key->asString(), url};
  } catch (const std::exception&) {
    return none;
  }
}

void applyWebkassa(Products& p, const platform::Context& ctx, const std::string& branch) {
  json::Map m;
  std::string b;
  try {
    b = branchOr(p, ctx, branch);
    if (b.empty()) return;
    m = settingJSONMap(p, ctx, b, kWkKeys);
  } catch (const std::exception& e) {
    platform::logf("[WEBKASSA] applyWebkassaConfig: {}", e.what());
    return;
  }
  WkConfig c{strSetting(m, "webkassa.url"), strSetting(m, "webkassa.login"), secretSetting(p, m, "webkassa.password"),
             strSetting(m, "webkassa.cashbox"), secretSetting(p, m, "webkassa.api_key")};
  // Decided before the environment fills gaps, so the log names the settings only when login and
  // cashbox both came from them.
  const bool fromSettings = !c.Login.empty() && !c.Cashbox.empty();
  const WkConfig env = wkEnv(p);
  // The cloud is asked only when neither the settings nor the environment hold a key.
  if (c.APIKey.empty() && env.APIKey.empty()) {
    auto [key, url] = platformKey(p, ctx, branch, "webkassa", "webkassaApiKey", "");
    if (!key.empty()) c.APIKey = key;
  }
  // Each field falls back to the environment on its own, so a branch can set the login while the
  // password comes from the environment.
  c.URL = orEnv(c.URL, env.URL);
  c.Login = orEnv(c.Login, env.Login);
  c.Password = orEnv(c.Password, env.Password);
  c.Cashbox = orEnv(c.Cashbox, env.Cashbox);
  c.APIKey = orEnv(c.APIKey, env.APIKey);
  auto wk = std::make_shared<Webkassa>(c);
  {
    std::lock_guard l(st().mu);
    st().wk = wk;
  }
  platform::logf("[WEBKASSA] конфиг применён (источник: {}, mock={})", fromSettings ? "настройки" : ".env",
                 wk->mock ? "true" : "false");
}

void applyRekassa(Products& p, const platform::Context& ctx, const std::string& branch) {
  json::Map m;
  try {
    const std::string b = branchOr(p, ctx, branch);
    if (b.empty()) return;
    m = settingJSONMap(p, ctx, b, kRkKeys);
  } catch (const std::exception& e) {
    platform::logf("[REKASSA] applyRekassaConfig: {}", e.what());
    return;
  }
  const RkConfig env = rkEnv(p, nullptr);
  std::string url = strSetting(m, "rekassa.url");
  std::string key = secretSetting(p, m, "rekassa.api_key");
  const std::string number = strSetting(m, "rekassa.number");
  // The cloud is asked only when the register number is set in the settings and neither source
  // holds a key; its URL is taken only when the settings have none, and the environment URL still
  // fills the gap after that.
  if (key.empty() && env.APIKey.empty() && !number.empty()) {
    auto [cloudKey, cloudURL] = platformKey(p, ctx, branch, "rekassa", "rekassaApiKey", "rekassaUrl");
    if (!cloudKey.empty()) {
      key = cloudKey;
      if (url.empty()) url = cloudURL;
    }
  }
  std::shared_ptr<Products> own = ownService(p);
  const std::string fdoBranch = branch;
  // The callback holds the state's own service by shared pointer and the branch as given; an empty
  // branch is resolved when the record is saved.
  RkConfig c{orEnv(url, env.URL),
             orEnv(key, env.APIKey),
             orEnv(number, env.Number),
             orEnv(secretSetting(p, m, "rekassa.password"), env.Password),
             orEnv(secretSetting(p, m, "rekassa.pin"), env.PIN),
             [own, fdoBranch](const json::Value& fdo) { saveFdo(*own, fdoBranch, fdo); }};
  auto rk = std::make_shared<Rekassa>(std::move(c));
  const json::Value* stored = m.get("ofd.provider");
  const json::Value chosen = stored && truthy(*stored) ? *stored : json::Value("webkassa");
  // Only "rekassa" and "none" are kept; any other stored value, such as "foo", selects "webkassa",
  // while the log below still prints the stored value.
  const std::string provider =
      chosen == json::Value("rekassa") || chosen == json::Value("none") ? chosen.asString() : "webkassa";
  {
    std::lock_guard l(st().mu);
    st().rk = rk;
    st().provider = provider;
  }
  platform::logf("[REKASSA] конфиг применён (провайдер ОФД: {}, mock={})", jsAnyString(chosen),
                 rk->mock ? "true" : "false");
}

void ofdEnsure(Products& p, const platform::Context& ctx) {
  State& s = st();
  // Held for the whole call, so concurrent ensures run one after another; mu is taken only around
  // reads and writes of the fields.
  std::lock_guard apply(s.applyMu);
  std::string branch;
  bool loaded;
  {
    std::lock_guard l(s.mu);
    // The first call, before any client exists, builds both from the environment, so the accessors
    // have clients even when no settings can be read.
    if (!s.loaded && !s.wk) {
      s.provider = "webkassa";
      s.wk = std::make_shared<Webkassa>(wkEnv(p));
      s.rk = std::make_shared<Rekassa>(rkEnv(p, nullptr));
    }
    branch = s.branch;
    loaded = s.loaded;
  }
  // Each early return leaves loaded false, so the next ofdInit tries again.
  if (!p.Handler || !p.db().valid()) return;
  std::string wkSnap, rkSnap;
  try {
    if (branch.empty()) branch = firstBranch(p, ctx);
    if (branch.empty()) return;
    std::vector<std::string> keys = kWkKeys;
    keys.insert(keys.end(), kRkKeys.begin(), kRkKeys.end());
    const auto raw = settingsRaw(p, ctx, branch, keys);
    wkSnap = snapshot(kWkKeys, raw);
    rkSnap = snapshot(kRkKeys, raw);
  } catch (const std::exception&) {
    return;
  }
  bool applyWk, applyRk;
  {
    std::lock_guard l(s.mu);
    // Before the first load both clients are applied whatever the snapshots say.
    applyWk = !loaded || wkSnap != s.wkSnap;
    applyRk = !loaded || rkSnap != s.rkSnap;
  }
  if (applyWk) applyWebkassa(p, ctx, branch);
  if (applyRk) applyRekassa(p, ctx, branch);
  std::lock_guard l(s.mu);
  // The snapshots are recorded even when an apply only logged a failure, so the same settings are
  // not applied again until they change or ofdApplied clears a snapshot.
  s.wkSnap = wkSnap;
  s.rkSnap = rkSnap;
  s.branch = branch;
  s.loaded = true;
}

void ofdApplied(Products& p, const platform::Context& ctx, const std::string& branch, bool webkassa, bool rekassa) {
  {
    std::lock_guard a(st().applyMu);
    std::lock_guard l(st().mu);
    // A cleared snapshot never equals a fresh one, which always holds the key names, so the
    // following ofdEnsure rebuilds the named clients for this branch.
    st().branch = branch;
    if (webkassa) st().wkSnap.clear();
    if (rekassa) st().rkSnap.clear();
  }
  // The locks are released first: ofdEnsure takes applyMu itself, and std::mutex is not recursive.
  ofdEnsure(p, ctx);
}

void ofdInit(Products& p, const platform::Context& ctx) {
  bool loaded;
  {
    std::lock_guard l(st().mu);
    loaded = st().loaded;
  }
  // loaded is read without applyMu, so two threads may both enter ofdEnsure; the second waits for
  // the first, finds loaded set and equal snapshots, and rebuilds nothing unless the settings
  // changed in between.
  if (!loaded) ofdEnsure(p, ctx);
}

std::string ofdProv(Products& p, const platform::Context& ctx) {
  ofdInit(p, ctx);
  std::lock_guard l(st().mu);
  return st().provider;
}

std::shared_ptr<OfdAdapter> ofdActive(Products& p, const platform::Context& ctx) {
  ofdInit(p, ctx);
  std::lock_guard l(st().mu);
  // Only "rekassa" selects the reKassa client; "none" and "webkassa" both get the Webkassa one.
  if (st().provider == "rekassa") return st().rk;
  return st().wk;
}

OfdClients ofdClients(Products& p, const platform::Context& ctx) {
  ofdInit(p, ctx);
  std::lock_guard l(st().mu);
  // Copies of the shared pointers, taken together under mu so the provider, clients and branch
  // belong to one state.
  return OfdClients{st().provider, st().wk, st().rk, st().branch};
}

void saveFdoNow(Products& p, const platform::Context& ctx, const std::string& branch, const json::Value& fdo) {
  std::string site = truthy(fdo["url"]) ? jsAnyString(fdo["url"]) : std::string();
  for (const char* scheme : {"http://", "https://"})
    if (site.rfind(scheme, 0) == 0) {
      site = site.substr(std::string_view(scheme).size());
      break;
    }
  if (auto slash = site.find('/'); slash != std::string::npos) site.erase(slash);
  const json::Value name = truthy(fdo["nameRu"]) ? fdo["nameRu"] : json::Value();
  // Without a truthy nameRu nothing is stored.
  if (name.isNull()) return;
  const std::string b = branchOr(p, ctx, branch);
  if (b.empty()) return;
  const json::Value record = json::Map{{"name", name}, {"site", site.empty() ? json::Value() : json::Value(site)}};
  const std::string text = json::marshal(record);
  // The stored record is re-marshalled before the comparison, so one that differs only in spacing
  // or key order is not written again.
  if (auto stored = settingRaw(p, ctx, b, "ofd.info")) {
    if (auto old = json::tryParse(*stored, {json::Numbers::Double, json::Objects::Map, json::Utf8::Replace}))
      if (json::marshal(*old) == text) return;
  }
  upsertSettingJSON(p, ctx, b, "ofd.info", text);
  platform::logf("[REKASSA] оператор ФД для чека: {} ({})", jsAnyString(name), site.empty() ? "null" : site);
}

void saveFdo(Products& p, const std::string& branch, const json::Value& fdo) {
  Products* pp = &p;
  // The task keeps only a pointer to p, so p has to outlive it; the reKassa callback passes the
  // state's own service. Each save runs under its own 10-second limit.
  runInBackground(*p.Handler, [pp, branch, fdo](const platform::Context& done) {
    try {
      saveFdoNow(*pp, done.withTimeout(std::chrono::seconds(10)), branch, fdo);
    } catch (const std::exception&) {
      // Silent: only a successful write is logged.
    }
  });
}

}  // namespace catalog

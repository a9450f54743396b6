// Registration of the store with the cloud by a key from the back office,
// the restore credentials file, and the link's status view.
#include <sys/stat.h>

#include <filesystem>

#include "catalog/admin/secrets.h"
#include "catalog/cloud/ax.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "cloud/native.h"
#include "mysqldb/ids.h"
#include "platform/files.h"
#include "platform/log.h"

namespace cloud {

namespace {

// Registers a branch's store with the cloud using an enrollment key. registerStore posts the key,
// seals the returned API key, and keeps the url, the sealed key and the store id as branch
// settings. It then writes a restore file holding the plain key and announces the link with a
// heartbeat and pushed secrets. startBootstrap runs the first sync in the background, and status
// assembles a view of the link, the app version, the update target, the cloud pause and the
// counters. kRegisterCall limits the registration request to 45 seconds.
constexpr auto kRegisterCall = std::chrono::seconds(45);

// Removes every trailing slash, so "base//" becomes "base" and appended paths such as "/api/..."
// start with a single slash.
std::string noTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Appends v to out. Objects and maps print one member per line, arrays one element per line, each
// indented two spaces per depth. Empty containers print as {} or [], and scalars go through
// stringify. For example, {"a":[1]} at depth 0 prints as "{", then "  \"a\": [", then "    1",
// then "  ]", then "}".
void indentTo(std::string& out, const json::Value& v, int depth) {
  auto pad = [&](int d) { out.append(size_t(d) * 2, ' '); };
  auto members = [&](auto const& list) {
    if (list.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& kv : list) {
      if (!first) out += ",\n";
      first = false;
      pad(depth + 1);
      // Keys go through stringify, so they are quoted and escaped the same way as string values.
      out += json::stringify(json::Value(kv.K));
      out += ": ";
      indentTo(out, kv.V, depth + 1);
    }
    out += "\n";
    pad(depth);
    out += "}";
  };
  if (const json::Object* o = v.ifObject()) return members(o->members());
  if (const json::Map* m = v.ifMap()) return members(m->members());
  if (const json::Array* a = v.ifArray()) {
    if (a->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < a->size(); i++) {
      if (i) out += ",\n";
      pad(depth + 1);
      indentTo(out, (*a)[i], depth + 1);
    }
    out += "\n";
    pad(depth);
    out += "]";
    return;
  }
  out += json::stringify(v);
}

}  // namespace

std::string writeIndented(const json::Value& v) {
  std::string out;
  indentTo(out, v, 0);
  return out;
}

// Writes cloud-connect.json in DataDir with the url, the plain store key, the store id and the
// save time. Every failure is only logged, so registration never fails because of this file.
void CloudNative::saveConnectFile(const std::string& url, const std::string& storeKey, const json::Value& storeId) {
  std::string path = (std::filesystem::path(cfg_.DataDir) / "cloud-connect.json").string();
  try {
    if (auto ec = platform::makePrivateDirs(cfg_.DataDir)) throw std::runtime_error(ec.message());
    ::chmod(cfg_.DataDir.c_str(), 0700);
    json::Object o;
    o.append("cloudUrl", url);
    o.append("storeKey", storeKey);
    o.append("storeId", storeId);
    o.append("savedAt", mysqldb::JSTime(now()));
    if (auto ec = platform::writePrivateFile(path, writeIndented(json::Value(std::move(o)))))
      throw std::runtime_error(ec.message());
    platform::logf("[CLOUD] реквизиты восстановления сохранены: {}", path);
  } catch (const std::exception& e) {
    platform::logf("[CLOUD] не удалось сохранить реквизиты восстановления: {}", e.what());
  }
}

// Both steps are best effort: heartbeat errors are dropped and secret-push errors are only logged,
// so a registration already stored still succeeds.
void CloudNative::announceConnected(const platform::Context& ctx, const std::string& branch) {
  try {
    heartbeat(ctx, branch, false);
  } catch (const std::exception&) {
    // its answer is not used
  }
  try {
    pushSecrets(ctx, branch);
  } catch (const std::exception& e) {
    platform::logf("[CLOUD] ключи в облако: {}", e.what());
  }
}

// Does nothing without a bootstrap slot. Otherwise the first sync runs in the background under a
// fresh context, and any failure is only logged.
void CloudNative::startBootstrap(const std::string& branch) {
  if (!slots_.bootstrap) return;
  background([this, branch](const platform::Context&) {
    try {
      slots_.bootstrap(platform::Context::background(), branch);
    } catch (const std::exception& e) {
      platform::logf("[SYNC] первый обмен после подключения: {}", e.what());
    }
  });
}

// The order is fixed: resolve branch, url, key and name; post the registration; store the settings
// and the restore file; then announce.
json::Value CloudNative::registerStore(const platform::Context& ctx, const std::string& branch, const json::Value& url,
                                       const json::Value& enrollKey, const json::Value& name) {
  // An empty branch falls back to the default branch. If there is none, the call fails before any
  // network request.
  std::string br = branch.empty() ? catalog::defaultBranch(*p_, ctx) : branch;
  if (br.empty()) throw std::runtime_error("Филиал не найден");
  // The url argument wins when truthy. Otherwise the CLOUD_API_URL environment value is used.
  std::string base = noTrailingSlash(catalog::truthy(url) ? catalog::jsAnyString(url) : env("CLOUD_API_URL"));
  if (base.empty()) throw std::runtime_error("Не задан адрес облака (url)");
  if (!catalog::truthy(enrollKey)) throw std::runtime_error("Не задан ключ регистрации (enrollKey)");
  std::string storeName = catalog::truthy(name) ? catalog::jsAnyString(name) : std::string();
  // Without a name, the branch's name from the database is used. A query error or a non-text value
  // falls back to a fixed default name.
  if (storeName.empty()) {
    try {
      auto row = p_->db().queryRow(ctx, "SELECT name FROM branches WHERE id = ?", br);
      if (row && row->size() && (*row)[0].isText()) storeName = (*row)[0].asText();
    } catch (const std::exception&) {
      storeName.clear();
    }
    if (storeName.empty()) storeName = "Магазин";
  }
  json::Object meta;
  meta.append("branchId", br);
  meta.append("platform", "windows");
  meta.append("lite", env("ZENK_LITE") == "1");
  json::Object req;
  req.append("enrollKey", enrollKey);
  req.append("name", storeName);
  req.append("meta", std::move(meta));
  json::Value body = std::move(req);
  net::Headers h;
  h.set("Content-Type", "application/json");
  catalog::FetchResult r = catalog::fetchJSON(ctx, "POST", base + "/api/agent/register", h, &body, kRegisterCall);
  const json::Value& a = r.obj;
  // A non-2xx status or a falsy success flag counts as failure. The cloud's message is preferred;
  // without one, the error names the status, so a 500 with no message gives an error ending in
  // "500".
  if (r.status < 200 || r.status > 299 || !catalog::truthy(a["success"])) {
    if (catalog::truthy(a["message"])) {
      const json::Value& m = a["message"];
      throw std::runtime_error(m.isAnyObject() ? std::string("[object Object]") : catalog::jsAnyString(m));
    }
    throw std::runtime_error("Облако ответило " + std::to_string(r.status));
  }
  const json::Value& data = a["data"];
  // The plain key goes only into the restore file and the sealed form only into settings.
  std::string plain = catalog::jsOrEmpty(data["apiKey"]);
  std::string sealed = catalog::encryptSecret(*p_, plain);
  // The store is connected only when all three settings are kept: a write
  // that fails is the registration's error.
  writeKey(ctx, br, "cloud.api_url", base);
  writeKey(ctx, br, "cloud.store_key", sealed);
  writeKey(ctx, br, "cloud.store_id", data["storeId"]);
  saveConnectFile(base, plain, data["storeId"]);
  platform::logf("[CLOUD] магазин зарегистрирован в облаке: {} ({})", catalog::jsAnyString(data["storeId"]),
                 catalog::jsAnyString(data["tenant"]));
  // Runs after the settings and the file are in place. Its failures do not undo the registration.
  announceConnected(ctx, br);
  // agentKey is null unless the cloud returned a truthy one.
  return json::Map{{"storeId", data["storeId"]},
                   {"tenant", data["tenant"]},
                   {"agentKey", catalog::truthy(data["agentKey"]) ? data["agentKey"] : json::Value()}};
}

// Reports the link state for a branch. url and storeId are null when not configured or not set.
json::Value CloudNative::status(const platform::Context& ctx, const std::string& branch) {
  auto [c, br] = config(ctx, branch);
  auto [version, build] = appVersionInfo();
  Counters k = counters();
  const json::Value& target = c.targetRelease;
  // An update is offered only when the target release has a non-empty string version that verNewer
  // finds newer than the running version.
  bool update = catalog::truthy(target) && target.isAnyObject() && target["version"].isString() &&
                !target["version"].asString().empty() && verNewer(target["version"].asString(), version);
  // cloudPausedUntil is filled only while the breaker is open, and is null otherwise.
  json::Value paused = BreakerOpen() ? breakerState()["pausedUntil"] : json::Value();
  return json::Map{{"configured", c.configured},
                   {"url", c.configured ? json::Value(c.url) : json::Value()},
                   {"storeId", catalog::truthy(c.storeID) ? c.storeID : json::Value()},
                   {"lastHeartbeatAt", catalog::truthy(c.hbAt) ? c.hbAt : json::Value()},
                   {"appVersion", version},
                   {"buildId", build},
                   {"target", target},
                   {"updateAvailable", update},
                   {"cloudPausedUntil", paused},
                   {"supportUnread", k.supportUnread},
                   {"b2bUnseen", k.b2bUnseen},
                   {"wholesaleRequests", k.wholesaleReq},
                   {"wholesaleJoin", k.wholesaleJoin},
                   {"wholesaleShortages", k.wholesaleShort},
                   {"wholesaleOrders", k.wholesaleOrders},
                   {"wholesalePaid", k.wholesalePaid},
                   {"wholesalerRole", k.wholesalerRole}};
}

}  // namespace cloud

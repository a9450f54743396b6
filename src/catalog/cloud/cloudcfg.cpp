/*
 * Reads a branch's cloud settings and the program's version. cloudConfig fetches the five cloud
 * keys in one map and builds a CloudCfg: address from the setting or the environment, key opened
 * from its sealed form. cloudTarget uses that config when the branch is fully configured and
 * otherwise falls back to the service's own address and key. appVersion prefers the build version
 * and otherwise reads the install's package file once per process.
 */
#include "catalog/cloud/cloudcfg.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "catalog/admin/secrets.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"

namespace catalog {

CloudCfg cloudConfig(Products& p, const platform::Context& ctx, const std::string& branch) {
  json::Map m = settingJSONMap(p, ctx, branch,
                               {"cloud.api_url", "cloud.store_key", "cloud.store_id", "cloud.target_release",
                                "cloud.last_heartbeat_at"});
  // Gives a copy of the setting, or a null value when the key is missing from the map.
  auto val = [&](const char* k) {
    const json::Value* v = m.get(k);
    return v ? *v : json::Value();
  };
  CloudCfg c;
  json::Value id = val("cloud.store_id"), hb = val("cloud.last_heartbeat_at");
  c.storeID = truthy(id) ? id : json::Value();
  c.hbAt = truthy(hb) ? hb : json::Value();
  c.targetRelease = val("cloud.target_release");

  json::Value u = val("cloud.api_url");
  // A non-empty text is used as stored. A truthy non-text value, such as the number 5, is
  // rejected. An absent or falsy value falls back to the environment.
  if (u.isString() && !u.asString().empty()) {
    c.url = u.asString();
  } else if (truthy(u)) {
    throw ErrUnsupported();
  } else {
    c.url = p.env("CLOUD_API_URL");
  }

  json::Value k = val("cloud.store_key");
  if (truthy(k)) {
    if (!k.isString()) throw ErrUnsupported();
    // When the sealed key cannot be opened, storeKey stays empty, so configured below comes out
    // false.
    if (auto plain = decryptSecret(p, k.asString())) {
      c.storeKey = *plain;
    } else {
      c.storeKeyBroken = true;
    }
  }
  c.configured = !c.url.empty() && !c.storeKey.empty();
  return c;
}

std::optional<CloudTarget> cloudTarget(Products& p, const platform::Context& ctx, const std::string& branch) {
  const std::string br = branch.empty() ? defaultBranch(p, ctx) : branch;
  if (!br.empty()) {
    // Any error while reading settings counts as not connected, and the environment fallback is
    // tried.
    try {
      CloudCfg c = cloudConfig(p, ctx, br);
      if (c.configured) return CloudTarget{c.url, "x-store-key", c.storeKey};
    } catch (const std::exception&) {
    }
  }
  const std::string url = p.env("CLOUD_API_URL");
  if (!url.empty()) return CloudTarget{url, "x-api-key", p.env("CLOUD_API_KEY")};
  return std::nullopt;
}

namespace {
std::mutex verMu;
std::string buildVersion;
}  // namespace

void setBuildVersion(std::string v) {
  std::lock_guard l(verMu);
  buildVersion = std::move(v);
}

std::string appVersion(const Products& p) {
  {
    std::lock_guard l(verMu);
    // A build version containing "dev", such as "1.2.0-dev", falls through to the file.
    if (!buildVersion.empty() && buildVersion.find("dev") == std::string::npos) return buildVersion;
  }
  // The file is tried only once per process. If it is missing or has no version, fromFile stays
  // empty and every later call gives "0.0.0".
  static std::once_flag once;
  static std::string fromFile;
  std::string install = p.installPath;
  std::call_once(once, [&] {
    std::ifstream f(install + "/server/package.json", std::ios::binary);
    if (!f) return;
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto v = json::tryParse(text);
    if (v && v->isMap() && (*v)["version"].isString()) fromFile = (*v)["version"].asString();
  });
  return fromFile.empty() ? "0.0.0" : fromFile;
}

}  // namespace catalog

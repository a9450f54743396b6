#pragma once
// The cloud identity of a branch, read from its settings, and the program's
// version as the cloud sees it.
#include <optional>
#include <string>

#include "json/json.h"
#include "platform/context.h"

namespace catalog {

class Products;

// The cloud settings of one branch.
struct CloudCfg {
  bool configured = false;  // url and storeKey both non-empty
  std::string url;          // the cloud base address, exactly as stored or configured
  std::string storeKey;     // the store's key, opened (in the clear: never log it)
  json::Value storeID;      // the store's id in the cloud, or null
  json::Value targetRelease;  // as stored (null when absent)
  json::Value hbAt;           // the last accepted heartbeat's time, or null
  bool storeKeyBroken = false;  // a key is stored but cannot be opened
};

// Reads "cloud.api_url", "cloud.store_key" (sealed at rest), "cloud.store_id",
// "cloud.target_release" and "cloud.last_heartbeat_at" of the branch in one
// query. The address falls back to CLOUD_API_URL of the service's lookup
// when the setting is absent or falsy; a truthy address or key that is not
// a text throws ErrUnsupported; database errors propagate.
CloudCfg cloudConfig(Products& p, const platform::Context& ctx, const std::string& branch);

// Where a call to the cloud goes for a branch ("" : the default branch), the
// breaker aside: the store's address with "x-store-key" and its key when
// the store is connected, else CLOUD_API_URL with "x-api-key" and
// CLOUD_API_KEY when that is set, else none. Unreadable settings count as
// not connected.
struct CloudTarget {
  std::string url;
  std::string hdr;
  std::string key;
};
std::optional<CloudTarget> cloudTarget(Products& p, const platform::Context& ctx, const std::string& branch);

// The build's version, set once at start by the gateway.
void setBuildVersion(std::string v);

// The program's version: the build version when set (and without "dev"), else
// "version" of server/package.json under the install path (read once),
// else "0.0.0".
std::string appVersion(const Products& p);

}  // namespace catalog

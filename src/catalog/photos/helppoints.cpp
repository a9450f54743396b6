// Printer drivers and help points: two lists the cloud keeps for the shop,
// answered from stored copies when the cloud cannot be asked.
#include "catalog/cloud/ax.h"
#include "catalog/cloud/cloudcfg.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/settings.h"
#include "catalog/photos/localextras.h"
#include "mysqldb/ids.h"
#include "net/body.h"
#include "net/client.h"

namespace catalog {

namespace {

// Timeout of the drivers fetch; past it the stored list is answered instead.
constexpr std::chrono::seconds kDriversTimeout{8};
// Timeout of forwarding a help point edit to the cloud.
constexpr std::chrono::seconds kHelpPointTimeout{20};
// Age after which a read of help points fetches the cloud content again, measured from the "at"
// stamp that contentCache writes.
constexpr auto kPointsLife = std::chrono::hours(6);

// Member lookup that yields null for any value that is not an object, so callers can chain it on
// parse results of any shape.
const json::Value* ptrIn(const json::Value& v, std::string_view key) {
  return v.isAnyObject() ? v.get(key) : nullptr;
}

}  // namespace

// Answers the cloud's printer driver list and saves each good answer as printers.drivers_cache, so
// a later call without the cloud gets the last list, or an empty array when none was ever saved.
void printDrivers(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  json::Value stored = json::Array{};
  try {
    auto v = settingAny(p, r.ctx, u.BranchID, "printers.drivers_cache");
    if (v && v->isArray()) stored = *v;
  } catch (const std::exception&) {
    // The stored list is only a stand-in.
  }
  CloudCfg cfg;
  try {
    // ErrUnsupported hands the request to p.fallback; any other failure to read the configuration
    // answers the stored list.
    cfg = cloudConfig(p, r.ctx, u.BranchID);
  } catch (const ErrUnsupported&) {
    return p.fallback(w, r);
  } catch (const std::exception&) {
    return ok(w, 200, stored, "OK");
  }
  if (!cfg.configured) return ok(w, 200, stored, "OK");
  try {
    net::Headers h;
    h.set("x-store-key", cfg.storeKey);
    FetchResult res = fetchJSON(r.ctx, "GET", cfg.url + "/api/agent/printer-drivers", h, nullptr, kDriversTimeout);
    const json::Value* success = ptrIn(res.obj, "success");
    const json::Value* data = ptrIn(res.obj, "data");
    // A good answer needs a 2xx status, a truthy success and an array data; anything else falls
    // through to the stored list.
    if (res.status >= 200 && res.status <= 299 && success && truthy(*success) && data && data->isArray()) {
      try {
        // A failed save still answers the fresh list.
        saveSettingValue(p, r.ctx, u.BranchID, "printers.drivers_cache", *data);
      } catch (const std::exception&) {
      }
      return ok(w, 200, *data, "OK");
    }
  } catch (const std::exception&) {
    // Unreachable, or no answer in time: the stored list.
  }
  ok(w, 200, stored, "OK");
}

void helpPointsGet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  std::optional<json::Value> cache;
  try {
    cache = settingAny(p, r.ctx, u.BranchID, "onboarding.cloud_content");
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // With no stored content at all, the cloud is always asked.
  bool fetch = !cache;
  if (!fetch) {
    const json::Value* at = ptrIn(*cache, "at");
    mysqldb::Time t;
    // A missing or unparsable "at" stamp counts as stale.
    if (!at || !mysqldb::ParseGoTime(jsAnyString(*at), t)) {
      fetch = true;
    } else if (extrasNow() - t > kPointsLife) {
      fetch = true;
    } else {
      std::string refresh;
      bool seen = false;
      // Only the first refresh parameter counts, e.g. ?refresh=0&refresh=1 gives "0" and no fetch.
      for (const auto& [k, v] : net::parseQuery(r.rawQuery))
        if (k == "refresh" && !seen) {
          refresh = v;
          seen = true;
        }
      // A fresh cache is fetched again only on refresh=1 from an owner or an elevated user.
      fetch = refresh == "1" && (u.Role == "owner" || u.Elevated);
    }
  }
  if (fetch) {
    CloudContent fetched = fetchCloudContent(p, r.ctx, u.BranchID);
    // When the cloud is not reached, the old cache, if any, stays and is answered.
    if (fetched.reached) {
      json::Map fresh = contentCache(fetched);
      try {
        saveSettingValue(p, r.ctx, u.BranchID, "onboarding.cloud_content", json::Value(fresh));
      } catch (const std::exception&) {
      }
      cache = json::Value(std::move(fresh));
    }
  }
  const json::Value* points = cache ? ptrIn(*cache, "points") : nullptr;
  // No cache or no points array answers an empty array.
  ok(w, 200, points && points->isArray() ? *points : json::Value(json::Array{}), "");
}

void helpPointsPost(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (u.Role != "owner" && !u.Elevated) return bad(w, 403, "Разметка помощи — только владельцу");
  CloudCfg cfg;
  try {
    cfg = cloudConfig(p, r.ctx, u.BranchID);
  } catch (const std::exception&) {
    cfg.configured = false;
  }
  if (!cfg.configured) return bad(w, 409, "Касса не подключена к облаку — точки помощи хранятся там");
  bool readFailed = false;
  // The body is spooled up to kHelpPointMax; a read error or a larger body is refused before the
  // cloud is contacted.
  auto body = net::spoolBody(r.body.get(), kHelpPointMax, &readFailed);
  if (readFailed || body->size() > kHelpPointMax) return bad(w, 400, "Слишком большой запрос");
  net::ClientResponse res;
  try {
    net::ClientRequest req("POST", cfg.url + "/api/agent/help-point");
    req.ctx = r.ctx;
    req.timeout = kHelpPointTimeout;
    req.headers.set("x-store-key", cfg.storeKey);
    req.headers.set("Content-Type", "application/json");
    req.body = body->copy();
    res = cloudHttp().send(req);
  } catch (const net::ClientError& e) {
    // A bad cloud URL goes to fail as a configuration error; every other transport error is a 502.
    if (e.cause() == net::ClientError::Cause::badUrl) return fail(p, w, e);
    return bad(w, 502, "Облако не ответило — проверьте интернет");
  } catch (const std::exception&) {
    return bad(w, 502, "Облако не ответило — проверьте интернет");
  }
  auto answer = json::tryParse(res.body);
  const json::Value* success = answer ? ptrIn(*answer, "success") : nullptr;
  // Only a boolean true success is accepted; a truthy non-boolean counts as a refusal.
  if (success && success->isBool() && success->asBool()) {
    const json::Value* dataV = ptrIn(*answer, "data");
    json::Value data = dataV ? *dataV : json::Value();
    // The saved points replace only the points member of the stored content, keeping its other
    // members and its "at" stamp; a stored value that is not a map gives a map with points alone.
    json::Value cache = json::Map{};
    try {
      auto stored = settingAny(p, r.ctx, u.BranchID, "onboarding.cloud_content");
      if (stored && stored->isMap()) cache = *stored;
    } catch (const std::exception&) {
    }
    cache["points"] = data;
    try {
      saveSettingValue(p, r.ctx, u.BranchID, "onboarding.cloud_content", cache);
    } catch (const std::exception&) {
    }
    return ok(w, 200, data, "");
  }
  const json::Value* msg = answer ? ptrIn(*answer, "message") : nullptr;
  std::string message = msg && msg->isString() ? msg->asString() : std::string();
  if (message.empty()) message = "Облако не приняло правку";
  // An HTTP error status from the cloud is passed on; a refusal under a non-error status becomes
  // 502.
  bad(w, res.status >= 400 ? res.status : 502, message);
}

}  // namespace catalog

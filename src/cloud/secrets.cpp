// Credentials across the store–cloud boundary: the push of the store's keys
// to the cloud (so a store restored onto a clean install can be reconnected
// and its sealed settings read again), and device tokens for offline tills.
#include <cctype>

#include "catalog/admin/secrets.h"
#include "catalog/cloud/ax.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "catalog/shifts/devicelist.h"
#include "cloud/native.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace cloud {

namespace {

std::string lower(std::string s) {
  // The unsigned char cast keeps tolower defined for bytes above 0x7F.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// https (any case), or plain http to localhost or 127.0.0.1 only.
bool secureCloudURL(const std::string& url) {
  std::string u = lower(url);
  if (u.rfind("https://", 0) == 0) return true;
  for (const char* host : {"http://localhost", "http://127.0.0.1"}) {
    std::string h = host;
    if (u.rfind(h, 0) == 0 && (u.size() == h.size() || u[h.size()] == ':' || u[h.size()] == '/')) return true;
  }
  return false;
}

json::Value CloudNative::pushSecrets(const platform::Context& ctx, const std::string& branch) {
  auto [c, br] = config(ctx, branch);
  // Answers {"configured": false} before any setting is read.
  if (!c.configured) return json::Map{{"configured", false}};
  json::Map s = catalog::settingJSONMap(*p_, ctx, br,
                                        {"cloud.share_keys", "nkt.api_token", "webkassa.login", "webkassa.password",
                                         "webkassa.cashbox", "webkassa.url", "ofd.provider"});
  auto val = [&](const char* k) {
    const json::Value* v = s.get(k);
    return v ? *v : json::Value();
  };
  auto secret = [&](const char* k) -> std::string {
    json::Value v = val(k);
    // Non-empty strings are stored sealed and are decrypted here; a failed decryption gives an
    // empty string, and other values go through jsOrEmpty.
    if (v.isString() && !v.asString().empty()) return catalog::decryptSecret(*p_, v.asString()).value_or("");
    return catalog::jsOrEmpty(v);
  };
  json::Value share = val("cloud.share_keys");
  // Sharing is on unless the setting is false or "false", so a missing setting counts as on.
  bool on = !(share == json::Value(false) || share == json::Value("false"));
  std::string token, password;
  if (on) {
    token = secret("nkt.api_token");
    password = secret("webkassa.password");
  }
  std::string login = catalog::jsOrEmpty(val("webkassa.login"));
  // An unset or falsy provider counts as webkassa.
  json::Value provider = catalog::truthy(val("ofd.provider")) ? val("ofd.provider") : json::Value("webkassa");
  json::Value creds;
  // Till credentials are built only with sharing on, the webkassa provider, and both login and
  // password present; otherwise ofdCreds goes out as null.
  if (on && provider == json::Value("webkassa") && !login.empty() && !password.empty()) {
    json::Object o;
    o.append("provider", "webkassa");
    o.append("login", login);
    o.append("password", password);
    o.append("cashbox", catalog::jsOrEmpty(val("webkassa.cashbox")));
    o.append("url", catalog::jsOrEmpty(val("webkassa.url")));
    creds = std::move(o);
  }
  // The URL check comes before anything leaves the store, so no key is sent over plain http to a
  // remote host.
  if (!secureCloudURL(c.url)) {
    platform::logLine("[CLOUD] ключи магазина НЕ отправлены: адрес облака не https (Настройки → Облако)");
    return json::Map{{"pushed", false}, {"reason", "insecure_url"}};
  }
  std::string key = on ? env("ENCRYPTION_KEY") : std::string();
  json::Object sent;
  // Absent values are sent as explicit nulls rather than left out, so every push states all three
  // fields.
  sent.append("nktToken", on && !token.empty() ? json::Value(token) : json::Value());
  sent.append("ofdCreds", creds);
  sent.append("encryptionKey", key.empty() ? json::Value() : json::Value(key));
  json::Value body = std::move(sent);
  net::Headers h;
  h.set("Content-Type", "application/json");
  h.set("x-store-key", c.storeKey);
  catalog::FetchResult r = catalog::fetchJSON(ctx, "POST", c.url + "/api/sync/secrets", h, &body,
                                              std::chrono::seconds(10));
  // Any non-2xx status throws, so the caller sees the failure instead of a pushed:false answer.
  if (r.status < 200 || r.status > 299) throw std::runtime_error("облако ответило " + std::to_string(r.status));
  bool sentToken = !body["nktToken"].isNull(), sentCreds = !creds.isNull(), sentKey = !key.empty();
  auto yes = [](bool b) { return b ? "да" : "нет"; };
  platform::logf("[CLOUD] ключи магазина обновлены в облаке: nktToken={}, ofdCreds={}, encryptionKey={}",
                 yes(sentToken), yes(sentCreds), yes(sentKey));
  return json::Map{{"pushed", true}, {"nktToken", sentToken}, {"ofdCreds", sentCreds}, {"encryptionKey", sentKey}};
}

json::Value CloudNative::deviceToken(const platform::Context& ctx, const std::string& branch,
                                     const std::string& deviceId, const std::string& deviceName,
                                     const std::string& userId) {
  std::string id = catalog::jsSlice(deviceId, 64);
  // An id that is empty after jsSlice cuts it to 64 answers null. So does an unconfigured cloud,
  // or one without a url or store id.
  if (id.empty()) return nullptr;
  auto [c, br] = config(ctx, branch);
  if (!c.configured || c.url.empty() || !catalog::truthy(c.storeID)) return nullptr;
  auto answer = [&, url = c.url, storeID = c.storeID](const std::string& token) {
    return json::Value(json::Map{{"deviceToken", token}, {"storeId", storeID}, {"url", url}});
  };
  std::string token, kept;
  // Through the one writer of the list: its read, the token and the write
  // are one immediate transaction, so a till registering meanwhile is kept.
  catalog::editDeviceList(*p_, ctx, br, [&](json::Array& items) {
    json::Value* found = nullptr;
    // The first entry whose string id equals the cut id is taken; entries that are not objects are
    // passed over.
    for (auto& e : items)
      if (e.isAnyObject() && std::as_const(e)["id"].isString() && std::as_const(e)["id"].asString() == id) {
        found = &e;
        break;
      }
    const json::Value none;
    // A missing entry reads as a null value, so the lookups below need no separate branch for it.
    const json::Value& seen = found ? std::as_const(*found) : none;
    // A stored token is handed back only to the user it was issued to: a
    // device id alone (any seller may name one) does not open it.
    const json::Value* to = seen.isAnyObject() ? seen.get("issuedTo") : nullptr;
    // With an empty userId no stored token is ever reused, so each such call issues a fresh token.
    bool sameUser = to && to->isString() && !userId.empty() && to->asString() == userId;
    if (sameUser && seen["tokenEnc"].isString() && !seen["tokenEnc"].asString().empty()) {
      auto plain = catalog::decryptSecret(*p_, seen["tokenEnc"].asString());
      if (plain && !plain->empty()) {
        kept = *plain;
        // The callback returns false after reusing a kept token, and true after the list is
        // changed below.
        return false;
      }
    }
    // 24 random bytes become 48 hex digits after "dt_", giving a 51-character token; only its
    // sealed form is stored.
    std::string bytes = platform::randomBytes(24);
    static const char* const hex = "0123456789abcdef";
    token = "dt_";
    for (unsigned char b : bytes) {
      token += hex[b >> 4];
      token += hex[b & 15];
    }
    std::string sealed = catalog::encryptSecret(*p_, token);
    // The name is the given one, else the stored truthy name, else the id itself.
    json::Value name = !deviceName.empty()                    ? json::Value(deviceName)
                       : catalog::truthy(seen["name"]) ? seen["name"]
                                                            : json::Value(id);
    // Other fields of an existing entry are kept and only these five are overwritten; an unknown
    // device is appended.
    json::Map entry = seen.isMap() ? seen.asMap() : json::Map{};
    entry.set("id", id);
    entry.set("name", name);
    entry.set("lastSeenAt", mysqldb::JSTime(now()));
    entry.set("tokenEnc", sealed);
    entry.set("issuedTo", userId);
    if (found) {
      *found = std::move(entry);
    } else {
      items.push_back(std::move(entry));
    }
    return true;
  });
  // A reused token is answered at once with no heartbeat. A new one starts a heartbeat for the
  // branch on a separate task with a 120-second budget. That heartbeat is not awaited, and its
  // failure is only logged.
  if (!kept.empty()) return answer(kept);
  if (slots_.heartbeat) {
    background([this, br](const platform::Context&) {
      try {
        slots_.heartbeat(platform::Context::background().withTimeout(std::chrono::seconds(120)), br, false);
      } catch (const std::exception& e) {
        platform::logf("[CLOUD] heartbeat после новой метки устройства: {}", e.what());
      }
    });
  }
  return answer(token);
}

std::string CloudNative::bridgeDeviceToken(const platform::Context& ctx, const std::string& body) {
  auto v = json::tryParse(body);
  // A body that does not parse or is not a map becomes an empty map, and so fails the branch check
  // with 400.
  json::Value b = v && v->isMap() ? std::move(*v) : json::Value(json::Map{});
  const json::Value& br = b["branchId"];
  // This 400 is thrown outside the try below, so it reaches the caller instead of turning into
  // "null".
  if (!br.isString() || br.asString().empty()) throw legacy::BridgeError(400, "Нет филиала");
  try {
    return json::marshal(
        deviceToken(ctx, br.asString(), catalog::jsOrEmpty(b["deviceId"]), catalog::jsOrEmpty(b["deviceName"]),
                    catalog::jsOrEmpty(b["userId"])));
  } catch (const std::exception& e) {
    platform::logf("[КОЛОНКА] метка устройства не выдана: {}", e.what());
    // Any std::exception from issuing the token is logged and answered as the text "null".
    return "null";
  }
}

}  // namespace cloud

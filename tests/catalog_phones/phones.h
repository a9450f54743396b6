#pragma once
// The staff-device tests' shop: the sign-in store and gateway of the
// catalog_auth tests, a service of our own over the same store file for
// the in-process "phone-link" operation with a local HTTPS address, and the
// fake cloud.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "authstate/authstate.h"
#include "catalog/admin/secrets.h"
#include "catalog/auth/nativephone.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "catalog_auth/harness.h"
#include "fakes/fake_bridge.h"
#include "fakes/fake_cloud.h"
#include "legacy/legacy.h"
#include "net/router.h"

namespace phonetest {

using authtest::Answer;
using authtest::Staff;

inline const char* const kKeyText = "test-encryption-key-of-the-phone-shop-0123";
inline const char* const kStoreKey = "sk_phone_store_key_1";
// The till's local HTTPS address as the phones reach it.
inline const char* const kBase = "https://10-0-0-5.z1.zenk.test:3443";

inline std::string body(const json::Map& m) { return json::marshal(json::Value(m)); }

class Shop {
 public:
  Shop() {
    setenv("ENCRYPTION_KEY", kKeyText, 1);
    unsetenv("ZENK_DEMO");
    unsetenv("CLOUD_API_URL");
    merch = st.add("merch1", "merch-pass", "merchandiser", "Товаровед Вера");
    srv = std::make_unique<authtest::Served>(st);
    lg = std::make_unique<legacy::Client>("off", st.data);
    p = catalog::NewProducts(st.db, lg.get(), [](net::ResponseWriter& w, net::Request& r) { net::notFound(w, r); },
                             st.install);
    p->NodeEnv = [](const std::string& k) {
      const char* v = getenv(k.c_str());
      return std::string(v ? v : "");
    };
    deps.Codes = &srv->g->codes();
    deps.IsLocalBase = [](const std::string& b) { return b == kBase; };
  }

  // The gateway's "phone-link" answered in process with the local address
  // known (the test server has no certificate of its own).
  void localHttps() {
    bridge = std::make_unique<fakes::FakeBridge>(srv->g->legacyClient());
    bridge->on("phone-link", [this](const json::Value& b) {
      return catalog::NativePhoneLink(*p, platform::Context::background(), json::marshal(b), deps);
    });
  }

  void setting(const std::string& key, const json::Value& v) {
    catalog::saveSettingValue(*p, platform::Context::background(), st.branch, key, v);
  }
  // Connects the branch to the fake cloud (store id optional).
  void connect(const json::Value& storeID = json::Value()) {
    setting("cloud.api_url", cloud.url());
    setting("cloud.store_key", catalog::EncryptSecretWith(kKeyText, kStoreKey));
    if (!storeID.isNull()) setting("cloud.store_id", storeID);
  }

  std::string op(const json::Map& m) {
    return catalog::NativePhoneLink(*p, platform::Context::background(), body(m), deps);
  }
  json::Value opv(const json::Map& m) { return json::parse(op(m)); }

  Answer call(const std::string& method, const std::string& path, const std::string& b = "",
              const std::string& token = "", net::Headers h = {}) {
    return srv->call(method, path, b, token, std::move(h));
  }
  std::string access(const Staff& s) { return srv->access(s); }
  int64_t count(const std::string& sql, const std::string& arg = "") { return st.count(sql, arg); }

  authtest::Store st;
  Staff merch;
  fakes::FakeCloud cloud;
  std::unique_ptr<authtest::Served> srv;
  std::unique_ptr<legacy::Client> lg;
  std::shared_ptr<catalog::Products> p;
  catalog::PhoneLinkDeps deps;
  std::unique_ptr<fakes::FakeBridge> bridge;
};

// The code of a link's url ("...#c=CODE" or ".../m/CODE").
inline std::string codeOf(const std::string& url) {
  size_t at = url.find("#c=");
  if (at != std::string::npos) {
    std::string c = url.substr(at + 3);
    return c.substr(0, c.find('&'));
  }
  return url.substr(url.rfind('/') + 1);
}

}  // namespace phonetest

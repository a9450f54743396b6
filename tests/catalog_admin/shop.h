#pragma once
// The store-administration tests' shop: the sign-in tests' fresh store
// (owner, manager, cashier) behind the real offline gateway, their access
// tokens, and a recorder standing in for the fiscal side's "settings-applied".
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog_auth/harness.h"
#include "json/json.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "nodestatic/nodestatic.h"

namespace admintest {

using authtest::Answer;
using authtest::Staff;

inline const char* const kEncryptionKey = "test-encryption-key-of-the-shop-0123456789";

// The answer of a request the native handler handed over unchanged: offline,
// the back end refuses it as an operation the core does not support.
inline bool handedOver(const Answer& a) { return a.status == 400 && a.v["code"] == json::Value("core_unsupported"); }

// A table's expected status for a request handed over unchanged.
inline constexpr int kHandedOver = 0;
inline void expectStatus(const Answer& a, int want, const std::string& what) {
  if (want == kHandedOver) {
    EXPECT_TRUE(handedOver(a)) << what << ": " << a.body;
  } else {
    EXPECT_EQ(a.status, want) << what << ": " << a.body;
  }
}

class Shop {
 public:
  Shop() {
    setenv("ENCRYPTION_KEY", kEncryptionKey, 1);
    s = std::make_unique<authtest::Served>(st);
    s->g->legacyClient().HandleBridge(
        "settings-applied", [this](const platform::Context&, const std::string&, const std::string& body) {
          std::lock_guard l(mu);
          applied.push_back(json::parse(body));
          return std::string("{}");
        });
    // The gateway's built-in "settings-meta"; a stand-in of the same answer
    // while the gateway does not serve it in process.
    try {
      s->g->legacyClient().BridgeGet(platform::Context::background(), "settings-meta");
    } catch (const std::exception&) {
      s->g->legacyClient().HandleBridge("settings-meta", [](const platform::Context&, const std::string&,
                                                            const std::string&) {
        json::Value t = json::parse(*nodestatic::Get("settings-meta"));
        return json::marshal(json::Map{{"secretKeys", t["secretKeys"]}, {"hiddenKeys", t["hiddenKeys"]},
                                       {"rekassaAllowed", true}});
      });
    }
    owner = s->access(st.owner);
    manager = s->access(st.manager);
    cashier = s->access(st.cashier);
  }
  ~Shop() { unsetenv("ENCRYPTION_KEY"); }

  Answer call(const std::string& method, const std::string& path, const std::string& token,
              const std::string& body = "") {
    return s->call(method, path, body, token);
  }
  Answer put(const std::string& path, const json::Value& body, const std::string& token) {
    return call("PUT", path, token, json::marshal(body));
  }

  // The stored JSON text of a setting of the shop's branch; "" when none.
  std::string setting(const std::string& key) {
    auto row = st.db.queryRow(platform::Context::background(),
                              "SELECT value FROM settings WHERE branch_id = ? AND `key` = ?", st.branch, key);
    return row ? (*row)[0].asText() : std::string();
  }
  bool hasSetting(const std::string& key) {
    return st.count("SELECT COUNT(*) FROM settings WHERE `key` = '" + key + "'") > 0;
  }

  // Gives an account the key through a user_permissions override.
  void grant(const Staff& who, const std::string& key) {
    st.db.exec(platform::Context::background(),
               "INSERT INTO user_permissions (id, user_id, permission_key, is_allowed) VALUES (?, ?, ?, 1)",
               mysqldb::NewID(), who.id, key);
  }

  // Whether a refresh token still draws a new pair.
  bool refreshes(const std::string& refreshToken) {
    return s->call("POST", "/api/auth/refresh", json::marshal(json::Map{{"refreshToken", refreshToken}})).status == 200;
  }

  std::vector<json::Value> appliedCalls() {
    std::lock_guard l(mu);
    return applied;
  }

  authtest::Store st;
  std::unique_ptr<authtest::Served> s;
  std::string owner, manager, cashier;

 private:
  std::mutex mu;
  std::vector<json::Value> applied;
};

}  // namespace admintest

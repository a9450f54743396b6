#pragma once
// The cloud-served screens' shop: the real gateway on a loopback port with
// its staff (admintest::Shop), connected to the fake cloud.
#include <gtest/gtest.h>

#include <string>

#include "catalog/admin/secrets.h"
#include "catalog_admin/shop.h"
#include "fakes/fake_cloud.h"
#include "mysqldb/ids.h"

namespace screentest {

inline const char* const kStoreKey = "sk_screens_store_key";

inline net::Headers header(const std::string& name, const std::string& value) {
  net::Headers h;
  h.set(name, value);
  return h;
}

class Shop : public admintest::Shop {
 public:
  explicit Shop(bool connected = true) {
    if (connected) connect(cloud.url());
  }
  void setRaw(const std::string& key, const std::string& raw) {
    auto ctx = platform::Context::background();
    st.db.exec(ctx, "DELETE FROM settings WHERE branch_id = ? AND `key` = ?", st.branch, key);
    st.db.exec(ctx, "INSERT INTO settings (id, branch_id, `key`, value) VALUES (?, ?, ?, ?)", mysqldb::NewID(),
               st.branch, key, raw);
  }
  void connect(const std::string& url) {
    setRaw("cloud.api_url", json::marshal(json::Value(url)));
    setRaw("cloud.store_key", json::marshal(json::Value(catalog::EncryptSecretWith(admintest::kEncryptionKey, kStoreKey))));
  }
  // A request with extra headers.
  authtest::Answer with(const std::string& method, const std::string& path, const std::string& token,
                        const std::string& body, net::Headers h) {
    return s->call(method, path, body, token, std::move(h));
  }
  // The cashier's session raised by the owner's badge: the X-Elevation token.
  std::string elevation() {
    auto a = call("POST", "/api/auth/elevate", cashier, R"({"code":"OWNER777"})");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.v["data"]["token"].asString();
  }
  // Gives the cashier every permission key the routes here check.
  void cashierHoldsAll() {
    for (const char* k : {"settings.view", "settings.edit", "pos.sell", "products.view", "products.edit",
                          "stock.arrival"})
      grant(st.cashier, k);
  }

  fakes::FakeCloud cloud;
};

}  // namespace screentest

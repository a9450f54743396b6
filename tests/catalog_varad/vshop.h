#pragma once
// The marketplace order tests' shop: the sales tests' store behind the real
// offline gateway (open shift, staff, scripted bridges), connected to the
// fake cloud with the marketplace behind it, two marketplace products with
// FIFO batches, and the real order pull of the gateway's cloud agent.
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <string>

#include "catalog/admin/secrets.h"
#include "catalog_sales/shop.h"
#include "cloud/native.h"
#include "cloud/sync.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_varad.h"
#include "mysqldb/ids.h"

namespace vartest {

using saletest::Answer;
using saletest::bg;

inline const char* const kKey = "test-encryption-key-of-the-varad-shop-01234";
inline const char* const kStoreKey = "sk_varad_store_key";
inline const char* const kA = "pvarada";  // "SKU-A": 5 on hand, price_in 130, a batch of 2 at 100
inline const char* const kB = "pvaradb";  // "SKU-B": 4 on hand, price_in 50, a batch of 4 at 40

struct KeyEnv {
  KeyEnv() {
    setenv("ENCRYPTION_KEY", kKey, 1);
  }
};

class Shop : KeyEnv, public saletest::Shop {
 public:
  Shop() {
    setenv("TZ", "<+05>-5", 1);
    tzset();
    addProduct(kA, st.branch, {{"name", "Чай"}, {"barcode", "SKU-A"}, {"price_in", 130}, {"price_out", 1000}, {"qty", 5}});
    addProduct(kB, st.branch, {{"name", "Кофе"}, {"barcode", "SKU-B"}, {"price_in", 50}, {"price_out", 500}, {"qty", 4}});
    zktest::insert(st.db, "product_batches", {{"id", "bva1"}, {"branch_id", st.branch}, {"product_id", kA},
                                              {"qty_received", 2}, {"qty_remaining", 2}, {"price_in", 100},
                                              {"received_at", "2024-01-01 00:00:00.000"}});
    zktest::insert(st.db, "product_batches", {{"id", "bvb1"}, {"branch_id", st.branch}, {"product_id", kB},
                                              {"qty_received", 4}, {"qty_remaining", 4}, {"price_in", 40},
                                              {"received_at", "2024-01-01 00:00:00.000"}});
    connect(cloud.url());
  }
  ~Shop() { unsetenv("ENCRYPTION_KEY"); }

  void connect(const std::string& url) {
    setting("cloud.api_url", json::marshal(json::Value(url)));
    setting("cloud.store_key", json::marshal(json::Value(catalog::EncryptSecretWith(kKey, kStoreKey))));
  }

  // The built-in category tree in the shop's install folder.
  void withCategoryTree() {
    std::filesystem::create_directories(st.install + "/server/src/data");
    std::filesystem::copy_file(std::string(ZK_SOURCE_DIR) + "/server/src/data/categoryTree.json",
                               st.install + "/server/src/data/categoryTree.json",
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The gateway's order pull for the shop's branch, once.
  json::Value pull() { return cloud::pullVaradOrders(*s->g->cloudAgent(), bg(), st.branch); }

  // A stored order written straight into the store; its id.
  std::string stored(const std::string& code, const std::string& local, const json::Value& payload,
                     const std::string& reservations = "", const std::string& state = "VARAD_DELIVERY",
                     const std::string& varadStatus = "APPROVED_BY_BANK", double total = 0) {
    const std::string id = mysqldb::NewID();
    st.db.exec(bg(),
               "INSERT INTO channel_orders (id, branch_id, channel, external_order_id, varad_state, varad_status, "
               "local_status, payload, reservations, total_price, created_at, updated_at) VALUES (?, ?, 'varad', ?, ?, "
               "?, ?, ?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
               id, st.branch, code, state, varadStatus, local, json::marshal(payload),
               reservations.empty() ? sqlitedb::Arg() : sqlitedb::Arg(reservations), total);
    varad.order(code);
    return id;
  }

  std::string idOf(const std::string& code) {
    return value("SELECT id FROM channel_orders WHERE external_order_id = ?", code).asText();
  }
  std::string col(const std::string& c, const std::string& code) {
    auto v = value("SELECT " + c + " FROM channel_orders WHERE external_order_id = ?", code);
    return v.isNull() ? "NULL" : v.asText();
  }
  json::Value payload(const std::string& code) { return json::parse(col("payload", code)); }
  int64_t qty(const std::string& product) { return count("SELECT qty FROM products WHERE id = ?", product); }

  Answer act(const std::string& code, const std::string& action, const std::string& body = "",
             const std::string& token = "") {
    return call("POST", "/api/integrations/varad/orders/" + idOf(code) + "/" + action, token.empty() ? owner : token,
                body);
  }

  fakes::FakeCloud cloud;
  fakes::FakeVarad varad{cloud};
};

// One order line.
inline json::Value line(const std::string& sku, const json::Value& qty, double basePrice, const json::Value& category = "") {
  json::Map m{{"sku", sku}, {"quantity", qty}, {"basePrice", basePrice}, {"name", "Товар " + sku}};
  if (qty.isNumber()) m.set("totalPrice", basePrice * qty.asDouble());
  if (!category.isString() || !category.asString().empty()) m.set("category", category);
  return json::Value(std::move(m));
}

}  // namespace vartest

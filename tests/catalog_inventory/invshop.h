#pragma once
// The stock-count tests' shop: the returns tests' store (the sales fixture
// with completed sales written straight into the store) with what a count
// meets on the shelf: an apparel model with its general code, extra codes
// of a product, batches received out of expiry order, and helpers that
// stamp sales, receipts and returns after a count's start. Reports reuse it.
#include <string>
#include <thread>
#include <vector>

#include "catalog_returns/retshop.h"
#include "mysqldb/ids.h"

namespace invtest {

using rettest::handedOver;
using rettest::hoursAgo;
using saletest::Answer;
using saletest::bg;
using zktest::insert;

inline const char* const kModel = "mjacket0000000000001";  // general code "2000000000015", sizes
inline const char* const kModelCode = "2000000000015";
inline const char* const kTea = "ptea";      // barcode "4870001000012", extra code "TEA-OLD", qty 8, price_in 100
inline const char* const kTeaCode = "4870001000012";
inline const char* const kSugar = "psugar";  // batches out of expiry order: bs1 (old, expires late) and bs2 (new, expires soon)

class InvShop : public rettest::RetShop {
 public:
  using rettest::RetShop::count;
  InvShop() {
    const std::string b = st.branch;
    addProduct(kTea, b, {{"name", "Чай"}, {"barcode", kTeaCode}, {"price_in", 100}, {"price_out", 180}, {"qty", 8}});
    insert(st.db, "product_barcodes", {{"id", "pbtea1"}, {"product_id", kTea}, {"barcode", "TEA-OLD"}});
    insert(st.db, "product_batches", {{"id", "bt1"}, {"branch_id", b}, {"product_id", kTea}, {"qty_received", 8},
                                      {"qty_remaining", 8}, {"price_in", 100}, {"received_at", hoursAgo(48)}});
    addProduct(kSugar, b, {{"name", "Сахар"}, {"barcode", "4870002000019"}, {"price_in", 50}, {"price_out", 90}, {"qty", 10}});
    insert(st.db, "product_batches", {{"id", "bs1"}, {"branch_id", b}, {"product_id", kSugar}, {"qty_received", 5},
                                      {"qty_remaining", 5}, {"price_in", 40}, {"received_at", hoursAgo(72)},
                                      {"expires_at", "2099-06-01 00:00:00.000"}});
    insert(st.db, "product_batches", {{"id", "bs2"}, {"branch_id", b}, {"product_id", kSugar}, {"qty_received", 5},
                                      {"qty_remaining", 5}, {"price_in", 60}, {"received_at", hoursAgo(24)},
                                      {"expires_at", "2098-01-01 00:00:00.000"}});
    // The cashier counts by a right of their own.
    insert(st.db, "user_permissions", {{"id", "upcash1"}, {"user_id", st.cashier.id}, {"permission_key", "stock.inventory"},
                                       {"is_allowed", true}});
    insert(st.db, "product_models", {{"id", kModel}, {"branch_id", b}, {"name", "Куртка"}, {"barcode", kModelCode},
                                     {"axes", "[]"}, {"updated_at", "2024-01-01 00:00:00.000"}});
  }

  // A receipt of units into a product's batches, stamped at `at` (qty moves too).
  std::string received(const std::string& product, int qty, double priceIn, const std::string& at) {
    const std::string id = mysqldb::NewID();
    insert(st.db, "product_batches", {{"id", id}, {"branch_id", st.branch}, {"product_id", product}, {"qty_received", qty},
                                      {"qty_remaining", qty}, {"price_in", priceIn}, {"received_at", at}});
    st.db.exec(bg(), "UPDATE products SET qty = qty + ? WHERE id = ?", qty, product);
    return id;
  }
  // A completed cash sale of units stamped at `at`; the stock and the
  // oldest batch go down with it.
  std::string soldAt(const std::string& product, int qty, const std::string& at) {
    std::string id = sold({{product, qty, 100.0 * qty, 50.0 * qty}}, {{"cash", 100.0 * qty, ""}}, at);
    st.db.exec(bg(), "UPDATE products SET qty = qty - ? WHERE id = ?", qty, product);
    return id;
  }

  std::string start(const json::Map& body = {}, const std::string& token = "") {
    Answer a = call("POST", "/api/inventory", token.empty() ? owner : token, json::marshal(json::Value(body)));
    EXPECT_EQ(a.status, 201) << a.body;
    return a.v["data"]["id"].asString();
  }
  Answer count(const std::string& inv, const json::Map& body, const std::string& token = "", net::Headers h = {}) {
    return call("POST", "/api/inventory/" + inv + "/count", token.empty() ? owner : token,
                json::marshal(json::Value(body)), std::move(h));
  }
  Answer confirm(const std::string& inv, const json::Map& body = {}, const std::string& token = "") {
    return call("POST", "/api/inventory/" + inv + "/confirm", token.empty() ? owner : token,
                json::marshal(json::Value(body)));
  }
  Answer revert(const std::string& inv, const json::Map& body = {}, const std::string& token = "") {
    return call("POST", "/api/inventory/" + inv + "/revert", token.empty() ? owner : token,
                json::marshal(json::Value(body)));
  }
  int64_t remaining(const std::string& batch) { return count("SELECT qty_remaining FROM product_batches WHERE id = ?", batch); }
  int64_t qtyOf(const std::string& product) { return count("SELECT qty FROM products WHERE id = ?", product); }
  // A phone signed in with a one-time code for the count: its token.
  std::string phone(const std::string& inv, const std::string& user, const std::string& role, bool blind = false,
                    const std::string& agent = "PhoneBrowser/1.0") {
    json::Value payload = json::Map{{"inventoryId", inv}, {"role", role}, {"blind", blind}};
    std::string code = s->g->codes().Issue(user, st.branch, payload)["code"].asString();
    net::Headers h;
    h.set("User-Agent", agent);
    Answer a = s->call("POST", "/api/auth/mobile-code", json::marshal(json::Value(json::Map{{"code", code}})), "", h);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.v["data"]["accessToken"].asString();
  }
};

}  // namespace invtest

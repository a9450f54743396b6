#pragma once
// The client tests' shop: the sales tests' store behind the real offline
// gateway, without the seeded loyalty tiers, with helpers that write cards,
// sales and returns straight into the store.
#include <chrono>
#include <string>
#include <vector>

#include "catalog/auth/perms.h"
#include "catalog_sales/shop.h"
#include "mysqldb/ids.h"
#include "sqlitedb/rewrite.h"

namespace clienttest {

using saletest::Answer;
using saletest::bg;
using zktest::insert;

inline std::string at(std::chrono::system_clock::time_point t) {
  return sqlitedb::formatDateTime(std::chrono::time_point_cast<sqlitedb::Time::duration>(t));
}
inline std::string hoursAgo(double h) {
  return at(std::chrono::system_clock::now() - std::chrono::milliseconds(static_cast<long long>(h * 3600 * 1000)));
}

class ClientShop : public saletest::Shop {
 public:
  ClientShop() { st.db.exec(bg(), "DELETE FROM loyalty_tiers"); }

  void tier(double from, double discount) {
    insert(st.db, "loyalty_tiers",
           {{"id", mysqldb::NewID()}, {"branch_id", st.branch}, {"amount_from", from}, {"discount_percent", discount}});
  }
  // A card written straight into the store; its id.
  std::string card(const std::string& phone, const std::string& name, bool partner = false, double spent = 0,
                   bool active = true) {
    const std::string id = mysqldb::NewID();
    insert(st.db, "clients",
           {{"id", id}, {"branch_id", st.branch}, {"phone", phone}, {"name", name}, {"is_partner", partner},
            {"total_spent", spent}, {"is_active", active}, {"updated_at", hoursAgo(1)}});
    return id;
  }
  // A sale of the client with one line; its id.
  std::string sale(const std::string& client, double total, const std::string& status = "completed",
                   const std::string& when = "", double costIn = 0, int qty = 1, const std::string& product = saletest::kWater) {
    const std::string id = mysqldb::NewID();
    const std::string t = when.empty() ? hoursAgo(1) : when;
    insert(st.db, "sales",
           {{"id", id}, {"branch_id", st.branch}, {"shift_id", saletest::kShift}, {"user_id", st.owner.id},
            {"client_id", client}, {"receipt_no", "A-" + std::to_string(++seq)}, {"status", status},
            {"total_gross", total}, {"total_net", total}, {"created_at", t}, {"completed_at", t}});
    insert(st.db, "sale_items",
           {{"id", id + "l1"}, {"sale_id", id}, {"product_id", product}, {"qty", qty}, {"price_out_base", total / qty},
            {"price_out_actual", total / qty}, {"total", total}, {"cost_in", costIn}});
    return id;
  }
  // A return of qty units of the sale's line for the amount; its id.
  std::string giveBack(const std::string& sale, int qty, double amount, const std::string& when = "") {
    const std::string id = mysqldb::NewID();
    insert(st.db, "returns",
           {{"id", id}, {"sale_id", sale}, {"branch_id", st.branch}, {"user_id", st.owner.id},
            {"total_return", amount}, {"created_at", when.empty() ? hoursAgo(0.5) : when}});
    insert(st.db, "return_items",
           {{"id", id + "i"}, {"return_id", id}, {"sale_item_id", sale + "l1"},
            {"product_id", value("SELECT product_id FROM sale_items WHERE id = ?", sale + "l1").asText()}, {"qty", qty},
            {"price", amount / qty},
            {"total", amount}});
    return id;
  }
  // Gives (or takes) one permission of the cashier's account.
  void grantCashier(const std::string& key, bool on) {
    insert(st.db, "user_permissions",
           {{"id", mysqldb::NewID()}, {"user_id", st.cashier.id}, {"permission_key", key}, {"is_allowed", on}});
    catalog::resetPermsCache();
  }
  Answer post(const std::string& path, const json::Value& body, const std::string& token = "") {
    return call("POST", path, token.empty() ? owner : token, json::marshal(body));
  }
  Answer get(const std::string& path, const std::string& token = "") {
    return call("GET", path, token.empty() ? owner : token);
  }
  int seq = 0;
};

}  // namespace clienttest

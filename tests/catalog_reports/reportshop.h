#pragma once
// The report tests' shop: the client tests' store with completed sales,
// payments and returns written straight into it at given local times.
#include <string>

#include "catalog/reports/reportrange.h"
#include "catalog_clients/clientshop.h"
#include "mysqldb/ids.h"

namespace reporttest {

using clienttest::Answer;
using clienttest::bg;
using zktest::insert;

inline std::string stored(catalog::RTime t) { return clienttest::at(t); }

class ReportShop : public clienttest::ClientShop {
 public:
  // A completed sale at a local time with one line and, when method is not
  // empty, one payment of the whole amount; its id.
  std::string sold(catalog::RTime when, double total, const std::string& method = "cash", int qty = 1,
                   const std::string& product = saletest::kWater, const std::string& user = "",
                   sqlitedb::Arg costIn = sqlitedb::Arg()) {
    const std::string id = mysqldb::NewID();
    insert(st.db, "sales",
           {{"id", id}, {"branch_id", st.branch}, {"shift_id", saletest::kShift},
            {"user_id", user.empty() ? st.owner.id : user}, {"receipt_no", "R-" + std::to_string(++seq)},
            {"status", "completed"}, {"total_gross", total}, {"total_net", total}, {"is_fiscalized", true},
            {"created_at", stored(when)}, {"completed_at", stored(when)}});
    insert(st.db, "sale_items",
           {{"id", id + "l1"}, {"sale_id", id}, {"product_id", product}, {"qty", qty}, {"price_out_base", total / qty},
            {"price_out_actual", total / qty}, {"total", total}, {"cost_in", costIn}});
    if (!method.empty())
      insert(st.db, "sale_payments",
             {{"id", id + "p1"}, {"sale_id", id}, {"payment_type", method == "varad_shop" ? "transfer" : method},
              {"method_code", method}, {"amount", total}});
    return id;
  }
  std::string returned(const std::string& sale, int qty, double amount, catalog::RTime when) {
    return giveBack(sale, qty, amount, stored(when));
  }
};

inline catalog::RTime day(int y, int m, int d, int h = 12) { return catalog::localAt(y, m, d, h); }

}  // namespace reporttest

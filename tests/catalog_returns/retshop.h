#pragma once
// The returns and debts tests' shop: the sales tests' fresh store behind the
// real offline gateway, with completed sales written straight into the
// store (cash; cash and card with a stored terminal answer; fiscalised with
// a check number; a marketplace sale whose stock was never taken).
#include <chrono>
#include <set>
#include <string>

#include "catalog_sales/shop.h"
#include "gateway/modules.h"
#include "mysqldb/ids.h"
#include "sqlitedb/rewrite.h"

namespace rettest {

using saletest::Answer;
using saletest::bg;
using saletest::kShift;
using saletest::kWater;
using zktest::insert;

// A time as the store writes it, some hours before now.
inline std::string hoursAgo(double h) {
  auto t = std::chrono::system_clock::now() - std::chrono::milliseconds(static_cast<long long>(h * 3600 * 1000));
  return sqlitedb::formatDateTime(std::chrono::time_point_cast<sqlitedb::Time::duration>(t));
}

// "core_unsupported": the request went to the fallback unchanged.
inline bool handedOver(const Answer& a) { return a.v["code"].isString() && a.v["code"].asString() == "core_unsupported"; }

struct Line {
  std::string product;
  int qty;
  double total;
  double costIn;
};
struct Pay {
  std::string type;
  double amount;
  std::string terminalResponse;  // "" for none
  std::string methodCode = "";
  std::string methodName = "";
};

class RetShop : public saletest::Shop {
 public:
  RetShop() { setting("limits.return_days", "14"); }

  // A completed sale of the lines paid by the payments; its id. Line ids are
  // the sale id followed by "l" and the line's number, payment ids by "p".
  std::string sold(const std::vector<Line>& lines, const std::vector<Pay>& pays, const std::string& at = "",
                   const std::string& status = "completed") {
    const std::string id = mysqldb::NewID();
    double total = 0;
    for (const auto& l : lines) total += l.total;
    const std::string when = at.empty() ? hoursAgo(1) : at;
    const std::string no = "A-" + std::to_string(++seq_);
    insert(st.db, "sales",
           {{"id", id}, {"branch_id", st.branch}, {"shift_id", kShift}, {"user_id", st.owner.id}, {"receipt_no", no},
            {"status", status}, {"total_gross", total}, {"total_net", total}, {"created_at", when},
            {"completed_at", when}});
    int n = 0;
    for (const auto& l : lines)
      insert(st.db, "sale_items",
             {{"id", id + "l" + std::to_string(++n)}, {"sale_id", id}, {"product_id", l.product}, {"qty", l.qty},
              {"price_out_base", l.total / l.qty}, {"price_out_actual", l.total / l.qty}, {"total", l.total},
              {"cost_in", l.costIn}});
    n = 0;
    for (const auto& p : pays) {
      const std::string pid = id + "p" + std::to_string(++n);
      st.db.exec(bg(),
                 "INSERT INTO sale_payments (id, sale_id, payment_type, method_code, method_name, amount, "
                 "terminal_response) VALUES (?, ?, ?, ?, ?, ?, ?)",
                 pid, id, p.type, p.methodCode.empty() ? p.type : p.methodCode,
                 p.methodName.empty() ? sqlitedb::Arg() : sqlitedb::Arg(p.methodName), p.amount,
                 p.terminalResponse.empty() ? sqlitedb::Arg() : sqlitedb::Arg(sqlitedb::RawJson{p.terminalResponse}));
    }
    return id;
  }
  // Terminal operations go through the bridge (scripted with `bridge`)
  // instead of running in this process: every module but "terminal-device".
  void terminalsByBridge() {
    std::set<std::string> names;
    for (const auto& m : gateway::knownModules())
      if (std::string(m.name) != "terminal-device") names.insert(m.name);
    s->g->apply(names, "test");
  }
  std::string receiptNo(const std::string& sale) { return value("SELECT receipt_no FROM sales WHERE id = ?", sale).asText(); }
  int64_t qtyOf(const std::string& product) { return count("SELECT qty FROM products WHERE id = ?", product); }

  Answer ret(const json::Value& body, const std::string& token = "") {
    return call("POST", "/api/returns", token.empty() ? owner : token, json::marshal(body));
  }
  // A return of the sale's first line (qty 0: all of it).
  Answer retLine(const std::string& sale, int qty = 0, json::Map extra = {}) {
    json::Map item{{"saleItemId", sale + "l1"}};
    if (qty) item.set("qty", qty);
    json::Map body{{"saleId", sale}, {"items", json::Array{item}}};
    for (const auto& kv : extra) body.set(kv.K, kv.V);
    return ret(body);
  }

 private:
  int seq_ = 0;
};

}  // namespace rettest

#pragma once
// The day-journal tests' shop: the fiscal tests' store (fresh store, staff,
// the open shift with two tills, products, the Webkassa fake as the
// branch's operator) with the zone pinned to UTC+5, the service served on a
// loopback port with the recording WhatsApp sender and a fallback that
// answers 299 (a request handed over unchanged), and helpers that write
// receipts, payments, returns, shifts and cash-book rows straight into the
// store at given times.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog/core/products.h"
#include "catalog/dayclose/daysummary.h"
#include "catalog/reports/reportrange.h"
#include "fakes/fake_wa.h"
#include "fiscal/store.h"
#include "gateway/served.h"
#include "mysqldb/ids.h"
#include "net/server.h"
#include "sqlitedb/rewrite.h"

namespace daytest {

using gwtest::Answer;
using saletest::bg;
using zktest::insert;
using Clock = std::chrono::system_clock;

inline constexpr int kHandedOver = 299;

// A local wall time of the shop (UTC+5) as stored ("YYYY-MM-DD HH:MM:SS.mmm" UTC).
inline std::string local(int y, int mo, int d, int h = 12, int mi = 0, int s = 0, int ms = 0) {
  return sqlitedb::formatDateTime(
      std::chrono::time_point_cast<sqlitedb::Time::duration>(catalog::localAt(y, mo, d, h, mi, s, ms)));
}

class DayShop : public fiscaltest::Store {
 public:
  explicit DayShop(bool operatorOn = true) : fiscaltest::Store(operatorOn) {
    setenv("TZ", "<+05>-5", 1);
    tzset();
    catalog::forgetSupplierCashMethods();
    wa = std::make_shared<fakes::FakeWa>();
    svc->WA = [w = wa] { return w; };
    svc->Auth = catalog::AuthSecrets{authtest::kAccess, authtest::kRefresh};
    svc->fallback = [](net::ResponseWriter& w, net::Request&) { w.writeHeader(kHandedOver); };
    srv = std::make_unique<net::Server>(catalog::asHandler(svc));
    srv->listen("127.0.0.1:0");
    th = std::thread([this] { srv->serve(); });
    base = "http://127.0.0.1:" + std::to_string(srv->port());
    owner = shop->owner;
    cashier = shop->cashier;
    manager = shop->manager;
  }
  ~DayShop() {
    srv->shutdown(std::chrono::seconds(2));
    th.join();
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "") {
    return gwtest::ask(base, "", method, path, body, token.empty() ? owner : token);
  }
  Answer get(const std::string& path, const std::string& token = "") { return call("GET", path, "", token); }

  // A completed receipt at a stored time: one payment per (type, amount,
  // method code, method name, terminal answer); its id.
  struct Pay {
    Pay(std::string t, double a, std::string c = "", std::string n = "", std::string term = "", bool pre = false)
        : type(std::move(t)), amount(a), code(std::move(c)), name(std::move(n)), terminal(std::move(term)), prepay(pre) {}
    std::string type;
    double amount;
    std::string code, name, terminal;  // terminal: raw JSON or ""
    bool prepay;
  };
  std::string sale(const std::string& at, double total, const std::vector<Pay>& pays, const std::string& shift = saletest::kShift,
                   const std::string& status = "completed", const std::string& user = "") {
    const std::string id = mysqldb::NewID();
    insert(db(), "sales",
           {{"id", id}, {"branch_id", branch()}, {"shift_id", shift}, {"user_id", user.empty() ? shop->st.owner.id : user},
            {"receipt_no", "R-" + std::to_string(++seq)}, {"status", status}, {"total_gross", total},
            {"total_net", total}, {"created_at", at}, {"completed_at", at}});
    insert(db(), "sale_items",
           {{"id", id + "l1"}, {"sale_id", id}, {"product_id", saletest::kWater}, {"qty", 1}, {"price_out_base", total},
            {"price_out_actual", total}, {"total", total}});
    int n = 0;
    for (const auto& p : pays)
      insert(db(), "sale_payments",
             {{"id", id + "p" + std::to_string(++n)}, {"sale_id", id}, {"payment_type", p.type},
              {"method_code", p.code.empty() ? sqlitedb::Arg() : sqlitedb::Arg(p.code)},
              {"method_name", p.name.empty() ? sqlitedb::Arg() : sqlitedb::Arg(p.name)}, {"amount", p.amount},
              {"terminal_response", p.terminal.empty() ? sqlitedb::Arg() : sqlitedb::Arg(sqlitedb::RawJson{p.terminal})},
              {"is_prepayment", p.prepay}, {"created_at", at}});
    return id;
  }
  // A return of the sale's line at a stored time with one refund payment.
  std::string giveBack(const std::string& sale, double amount, const std::string& at, const std::string& type = "cash") {
    const std::string id = mysqldb::NewID();
    insert(db(), "returns",
           {{"id", id}, {"sale_id", sale}, {"branch_id", branch()}, {"user_id", shop->st.owner.id},
            {"total_return", amount}, {"created_at", at}});
    insert(db(), "return_items",
           {{"id", id + "i"}, {"return_id", id}, {"sale_item_id", sale + "l1"}, {"product_id", saletest::kWater},
            {"qty", 1}, {"price", amount}, {"total", amount}});
    insert(db(), "return_payments",
           {{"id", id + "p"}, {"return_id", id}, {"payment_type", type}, {"amount", amount}, {"created_at", at}});
    return id;
  }
  void cashBook(const std::string& type, const std::string& direction, double amount, const std::string& at,
                const std::string& shift = saletest::kShift, const std::string& comment = "") {
    insert(db(), "cash_book",
           {{"id", mysqldb::NewID()}, {"branch_id", branch()}, {"shift_id", shift.empty() ? sqlitedb::Arg() : sqlitedb::Arg(shift)},
            {"user_id", shop->st.owner.id}, {"type", type}, {"direction", direction}, {"amount", amount},
            {"comment", comment.empty() ? sqlitedb::Arg() : sqlitedb::Arg(comment)}, {"created_at", at}});
  }
  // Moves the shop's open shift's opening to a stored time.
  void shiftOpenedAt(const std::string& at) {
    db().exec(bg(), "UPDATE shifts SET opened_at = ? WHERE id = ?", at, saletest::kShift);
  }
  void setting(const std::string& key, const std::string& raw) { shop->setting(key, raw); }
  std::string settingText(const std::string& key) {
    auto r = db().queryRow(bg(), "SELECT value FROM settings WHERE branch_id = ? AND `key` = ?", branch(), key);
    return r ? (*r)[0].asText() : std::string();
  }

  std::shared_ptr<fakes::FakeWa> wa;
  std::unique_ptr<net::Server> srv;
  std::thread th;
  std::string base, owner, cashier, manager;
  int seq = 0;
};

}  // namespace daytest

#pragma once
// The fiscal tests' store: the sales tests' shop (fresh store, staff, open
// shift, tills, products) behind the real offline gateway, with the Webkassa
// fake as the branch's operator (through the environment's fallbacks), a
// service value over the same store for direct calls, and a recorder of the
// realtime events the process sends.
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "catalog/fiscal/fiscalqueue.h"
#include "catalog/fiscal/fiscalshift.h"
#include "catalog/ofd/ofdstate.h"
#include "catalog/ofd/printform.h"
#include "catalog_sales/shop.h"
#include "fakes/fake_webkassa.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"

namespace fiscaltest {

using saletest::bg;

struct Event {
  std::string room, event;
  json::Value payload;
};

class Events : public legacy::Emitter {
 public:
  void Emit(const std::string& room, const std::string& event, const json::Value& payload) override {
    std::lock_guard l(mu);
    got.push_back({room, event, payload});
  }
  std::vector<Event> of(const std::string& event) {
    std::lock_guard l(mu);
    std::vector<Event> out;
    for (const auto& e : got)
      if (e.event == event) out.push_back(e);
    return out;
  }
  std::mutex mu;
  std::vector<Event> got;
};

inline void resetFiscal() {
  catalog::resetOfdState();
  catalog::resetPrintFormCache();
  catalog::resetQueueState();
  catalog::resetAutoCloseState();
}

class Store {
 public:
  // operatorOn: Webkassa configured with the fake; else the mock client.
  explicit Store(bool operatorOn = true) {
    resetFiscal();
    for (const char* k : {"WEBKASSA_URL", "WEBKASSA_LOGIN", "WEBKASSA_PASSWORD", "WEBKASSA_CASHBOX_UNIQUE_NUMBER"})
      unsetenv(k);
    if (operatorOn) {
      setenv("WEBKASSA_URL", wk.url().c_str(), 1);
      setenv("WEBKASSA_LOGIN", wk.login.c_str(), 1);
      setenv("WEBKASSA_PASSWORD", wk.password.c_str(), 1);
      setenv("WEBKASSA_CASHBOX_UNIQUE_NUMBER", wk.cashbox.c_str(), 1);
    }
    shop = std::make_unique<saletest::Shop>();
    setenv("TZ", "<+06>-6", 1);
    tzset();
    events = std::make_shared<Events>();
    lg().setEmitter(events);
    svc = catalog::NewProducts(db(), &lg(), net::Handler(), shop->st.install);
    svc->NodeEnv = [](const std::string& k) {
      const char* v = getenv(k.c_str());
      return std::string(v ? v : "");
    };
    // The operator state follows this branch (the store has a second one).
    catalog::ofdApplied(p(), bg(), branch(), true, true);
  }
  ~Store() {
    for (const char* k : {"WEBKASSA_URL", "WEBKASSA_LOGIN", "WEBKASSA_PASSWORD", "WEBKASSA_CASHBOX_UNIQUE_NUMBER"})
      unsetenv(k);
    resetFiscal();
  }

  legacy::Client& lg() { return shop->s->g->legacyClient(); }
  const sqlitedb::DB& db() { return shop->st.db; }
  const std::string& branch() { return shop->st.branch; }
  catalog::Products& p() { return *svc; }

  // A completed sale of the open shift written directly: lines of
  // (product, qty, price, total), one payment per (type, amount).
  struct Line {
    std::string product;
    int qty;
    double price, total;
    std::string status = "active";
  };
  std::string sale(const std::vector<Line>& lines, const std::vector<std::pair<std::string, double>>& pays,
                   const std::string& completedAt = "", const std::string& receipt = "") {
    const std::string id = mysqldb::NewID();
    double total = 0;
    for (const auto& l : lines) total += l.total;
    const std::string at = completedAt.empty() ? mysqldb::DBTime(std::chrono::system_clock::now()) : completedAt;
    zktest::insert(db(), "sales",
                   {{"id", id},
                    {"branch_id", branch()},
                    {"shift_id", saletest::kShift},
                    {"user_id", shop->st.owner.id},
                    {"receipt_no", receipt.empty() ? "R-" + id.substr(id.size() - 6) : receipt},
                    {"status", "completed"},
                    {"total_gross", total},
                    {"total_net", total},
                    {"completed_at", at},
                    {"created_at", at}});
    for (const auto& l : lines)
      zktest::insert(db(), "sale_items",
                     {{"id", mysqldb::NewID()},
                      {"sale_id", id},
                      {"product_id", l.product},
                      {"qty", l.qty},
                      {"price_out_base", l.price},
                      {"price_out_actual", l.price},
                      {"total", l.total},
                      {"status", l.status}});
    for (const auto& [type, amount] : pays)
      zktest::insert(db(), "sale_payments",
                     {{"id", mysqldb::NewID()}, {"sale_id", id}, {"payment_type", type}, {"amount", amount}});
    return id;
  }

  // One value of the store (no argument when arg is empty); null when no row.
  sqlitedb::Value value(const std::string& sql, const std::string& arg = "") {
    auto r = arg.empty() ? db().queryRow(bg(), sql) : db().queryRow(bg(), sql, arg);
    return r ? (*r)[0] : sqlitedb::Value();
  }
  int64_t count(const std::string& sql, const std::string& arg = "") { return value(sql, arg).asInt(); }

  // The answer's data of an in-process bridge call (throws its failure).
  json::Value bridge(const std::string& op, const json::Value& body) {
    return json::parse(lg().BridgePostLong(bg(), op, body));
  }

  fakes::FakeWebkassa wk;
  std::unique_ptr<saletest::Shop> shop;
  std::shared_ptr<Events> events;
  std::shared_ptr<catalog::Products> svc;
};

}  // namespace fiscaltest

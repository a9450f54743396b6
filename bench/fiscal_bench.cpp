// The fiscal service's own costs on a copy of the product-read store
// (100 000 products, a year of sales; bench/fiscal.sh makes it):
//   1. the store's part of fiscalising a 20-line sale: loading it with its
//      lines, products and payments, building the document, writing the
//      accepted answer and reading the row back (no operator exchange);
//   2. a drain of 50 queued sales against a local operator stand-in that
//      answers every receipt after 20 ms;
//   3. the detailed reconciliation of a day of 3 000 sales.
//
//   fiscal_bench <store copy> [rounds]
#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib.h"
#include "catalog/core/answers.h"
#include "catalog/core/dbtx.h"
#include "catalog/core/products.h"
#include "catalog/fiscal/fiscaldoc.h"
#include "catalog/fiscal/fiscalqueue.h"
#include "catalog/fiscal/wkreconcile.h"
#include "catalog/ofd/ofdstate.h"
#include "json/json.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/http.h"
#include "net/server.h"
#include "sqlitedb/db.h"

namespace {

using bench::Clock;
using bench::ms;
platform::Context bg() { return platform::Context::background(); }

void report(const char* what, const std::vector<double>& v) {
  std::printf("%-58s n=%zu  p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", what, v.size(), bench::percentile(v, 0.5),
              bench::percentile(v, 0.99), bench::percentile(v, 1));
}

// An operator stand-in: sign-in, and receipts answered after 20 ms.
net::Handler fakeOperator() {
  return [](net::ResponseWriter& w, net::Request& r) {
    std::string body;
    if (r.path == "/api/v4/Authorize") {
      body = R"({"Data":{"Token":"t"},"Errors":[]})";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      static std::atomic<long> n{1000};
      body = R"({"Data":{"CheckNumber":")" + std::to_string(++n) + R"(","DateTime":"01.01.2030 10:00:00",)"
             R"("OfflineMode":false,"ShiftNumber":5,"Cashbox":{"RegistrationNumber":"1"}},"Errors":[]})";
    }
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(body);
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fiscal_bench <store copy> [rounds]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  sqlitedb::DB db = sqlitedb::Open(argv[1]);
  legacy::Client lg("off", "/tmp");
  auto p = catalog::NewProducts(db, &lg, net::Handler(), "");
  p->NodeEnv = [](const std::string& k) {
    const char* v = std::getenv(k.c_str());
    return std::string(v ? v : "");
  };
  const auto ctx = bg();
  const bench::StoreIds ids = bench::storeIds(db);
  const std::string branch = ids.branch, owner = ids.owner;
  std::vector<std::string> products;
  for (const auto& r : db.query(ctx, "SELECT id FROM products WHERE branch_id = ? ORDER BY id LIMIT 20", branch))
    products.push_back(r[0].asText());
  const std::string shift = mysqldb::NewID();
  db.exec(ctx, "INSERT INTO shifts (id, branch_id, user_id, status) VALUES (?, ?, ?, 'open')", shift, branch, owner);
  auto makeSale = [&](int lines, const std::string& completedAt) {
    const std::string id = mysqldb::NewID();
    db.exec(ctx,
            "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status, total_net, completed_at) VALUES "
            "(?, ?, ?, ?, ?, 'completed', ?, ?)",
            id, branch, shift, owner, "B-" + id.substr(17), 100.0 * lines, completedAt);
    for (int i = 0; i < lines; i++)
      db.exec(ctx,
              "INSERT INTO sale_items (id, sale_id, product_id, qty, price_out_base, price_out_actual, total) VALUES "
              "(?, ?, ?, 1, 100, 100, 100)",
              mysqldb::NewID(), id, products[size_t(i) % products.size()]);
    db.exec(ctx, "INSERT INTO sale_payments (id, sale_id, payment_type, amount) VALUES (?, ?, 'cash', ?)",
            mysqldb::NewID(), id, 100.0 * lines);
    return id;
  };
  const std::string now = mysqldb::DBTime(std::chrono::system_clock::now());

  // 1. The store's part of one fiscalisation.
  std::vector<double> own;
  const json::Value accepted = json::Map{{"success", true}, {"checkNumber", "1"}, {"dateTime", "d"},
                                         {"regNumber", "r"}, {"ticketUrl", "u"}, {"raw", json::Map{{"ShiftNumber", 5}}}};
  for (int i = 0; i < rounds; i++) {
    const std::string id = makeSale(20, now);
    const auto t0 = Clock::now();
    auto s = catalog::loadFiscalSale(*p, ctx, id, branch);
    catalog::FiscalDoc d = catalog::saleDoc(*p, ctx, *s, branch);
    catalog::SetList sets = catalog::saleFiscalSets(accepted);
    sets.args.push_back(id);
    db.execv(ctx, "UPDATE sales SET " + sets.sql + " WHERE id = ?", sets.args);
    catalog::noteOfdShift(*p, ctx, json::Value(shift), accepted);
    auto row = catalog::one(ctx, db, "SELECT * FROM sales WHERE id = ? LIMIT 1", id);
    own.push_back(ms(Clock::now() - t0));
    if (d.Items.size() != 20 || !row) return 1;
  }
  report("fiscalize, store's part (20 lines)", own);

  // 2. A drain of 50 queued sales, the operator answering in 20 ms.
  auto op = std::make_unique<bench::Loopback>(fakeOperator());
  setenv("WEBKASSA_URL", op->base().c_str(), 1);
  setenv("WEBKASSA_LOGIN", "l", 1);
  setenv("WEBKASSA_PASSWORD", "p", 1);
  setenv("WEBKASSA_CASHBOX_UNIQUE_NUMBER", "c", 1);
  catalog::resetOfdState();
  catalog::ofdApplied(*p, ctx, branch, true, true);
  std::vector<double> drains;
  for (int r = 0; r < 5; r++) {
    for (int i = 0; i < 50; i++)
      catalog::outboxFiscal(*p, ctx, catalog::dbtx(db), branch, "webkassa_fiscalize", makeSale(2, now), json::Map{});
    const auto t0 = Clock::now();
    json::Value res(catalog::processQueue(*p, ctx, branch, false));
    drains.push_back(ms(Clock::now() - t0));
    if (res["fiscalized"].asInt() != 50) {
      std::fprintf(stderr, "drain: %s\n", json::marshal(res).c_str());
      return 1;
    }
  }
  report("drain of 50 sales (operator 20 ms each)", drains);
  op.reset();

  // 3. The detailed reconciliation of a day of 3 000 sales.
  {
    auto tx = db.begin(ctx);
    for (int i = 0; i < 3000; i++) {
      const std::string id = mysqldb::NewID();
      tx.exec(ctx,
              "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status, total_net, completed_at, "
              "webkassa_check_no) VALUES (?, ?, ?, ?, ?, 'completed', 500, ?, ?)",
              id, branch, shift, owner, "D-" + std::to_string(i), now, i % 3 ? sqlitedb::Arg("7") : sqlitedb::Arg());
      tx.exec(ctx, "INSERT INTO sale_payments (id, sale_id, payment_type, amount) VALUES (?, ?, ?, 500)",
              mysqldb::NewID(), id, i % 2 ? "cash" : "halyk");
    }
    tx.commit();
  }
  catalog::User u;
  u.BranchID = branch;
  std::vector<double> rec;
  for (int i = 0; i < std::max(20, rounds / 10); i++) {
    net::Request req;
    net::ResponseRecorder w;
    const auto t0 = Clock::now();
    catalog::wkReconcileDetailed(*p, w, req, u);
    rec.push_back(ms(Clock::now() - t0));
    if (w.code != 200) return 1;
  }
  report("reconcile-detailed, a day of 3000+ sales", rec);
  return 0;
}

// Approving a 300-line supply (half of the lines new cards) on a store of
// 100 000 products: the time of approveSupply, best of a few runs.
//
//   build with -DZK_BENCH=ON, then: build/bench/supply_bench [products] [runs]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "catalog/core/products.h"
#include "catalog/supplies/supplyapprove.h"
#include "catalog/supplies/supplieswrite.h"
#include "json/json.h"
#include "sqlitedb/db.h"
#include "sqlitedb/seed.h"

int main(int argc, char** argv) {
  const int products = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  auto ctx = platform::Context::background();
  std::string dir = std::filesystem::temp_directory_path() / ("zk-supply-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto db = sqlitedb::Open(dir + "/store.db");
  sqlitedb::Seed(ctx, db, 4);
  const std::string branch = (*db.queryRow(ctx, "SELECT id FROM branches LIMIT 1"))[0].asText();
  const std::string owner = (*db.queryRow(ctx, "SELECT id FROM users WHERE login = 'owner'"))[0].asText();
  db.exec(ctx, "INSERT INTO distributors (id, branch_id, name, updated_at) VALUES ('benchdist', ?, 'Поставщик', UTC_TIMESTAMP(3))",
          branch);
  {
    auto tx = db.begin(ctx);
    for (int i = 0; i < products; ++i)
      tx.exec(ctx,
              "INSERT INTO products (id, branch_id, name, barcode, price_in, price_out, qty, updated_at) "
              "VALUES (?, ?, ?, ?, 100, 150, 10, UTC_TIMESTAMP(3))",
              "pbench" + std::to_string(i), branch, "Товар " + std::to_string(i), std::to_string(2000000000 + i));
    tx.commit();
  }
  // The money of the approval is the goods arrivals' (not measured here).
  catalog::supplyMoney().payToSupplier = [](const platform::Context&, sqlitedb::Tx&, const std::string&,
                                            const std::string&, const std::string&, double, const std::string&,
                                            const std::string&) {};
  auto p = catalog::NewProducts(db, nullptr, nullptr, dir);
  double best = 1e9;
  for (int run = 0; run < runs; ++run) {
    json::Array lines;
    for (int i = 0; i < 300; ++i) {
      json::Map l{{"qty", 3.0}, {"priceIn", 120.0}, {"priceOut", 180.0}};
      if (i % 2 == 0) {
        l.set("name", "Товар " + std::to_string(i * 97 + run));
        l.set("barcode", std::to_string(2000000000 + i * 97 + run));
      } else {
        l.set("name", "Новинка " + std::to_string(run) + "-" + std::to_string(i));
        l.set("barcode", "77" + std::to_string(run) + std::to_string(100000 + i));
      }
      lines.push_back(std::move(l));
    }
    catalog::SupplyHead head;
    head.distributorID = "benchdist";
    std::string id = catalog::createSupply(*p, ctx, branch, lines, head);
    auto t0 = std::chrono::steady_clock::now();
    auto res = catalog::approveSupply(*p, ctx, branch, owner, id);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("run %d: created %lld, updated %lld, batches %lld in %.1f ms\n", run, static_cast<long long>(res.created),
                static_cast<long long>(res.updated), static_cast<long long>(res.batches), ms);
    best = std::min(best, ms);
  }
  std::printf("approve 300 lines (half new) on %d products: best %.1f ms\n", products, best);
  p.reset();
  db.close();
  std::filesystem::remove_all(dir);
  return 0;
}

// The product import of a 20 000-row spreadsheet into a store of 100 000
// products, over real HTTP on a loopback port against the gateway of this
// process: the time of the preview and of the apply, and, while the apply
// runs, how long a small write of another till waits for the store's write
// lock (the longest wait is an upper bound of the longest chunk).
// Half of the rows update existing products (by barcode), half are new.
//
//   build with -DZK_BENCH=ON, then: build/bench/import_bench [products] [rows]
#include <algorithm>
#include <atomic>
#include <vector>

#include "bench/inproc.h"
#include "catalog/core/xlsxwrite.h"

int main(int argc, char** argv) {
  const int products = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 20000;
  benchgw::Served s("import", products);
  std::filesystem::create_directories(s.dir + "/server/src/data");
  std::filesystem::copy_file(std::string(ZK_SOURCE_DIR) + "/server/src/data/categoryTree.json",
                             s.dir + "/server/src/data/categoryTree.json");
  catalog::xlBook book;
  auto& sheet = book.addSheet("Товары");
  sheet.addRow({"Наименование *", "Штрихкод", "Цена закупки", "Цена продажи *", "Остаток"});
  for (int i = 0; i < rows; ++i) {
    const bool existing = i % 2 == 0;
    const int n = existing ? i * 3 % products : products + i;
    sheet.addRow({(existing ? "Товар " : "Новинка ") + std::to_string(n), benchgw::code(n), 90 + i % 50,
                  160 + i % 70, i % 20});
  }
  const std::string file = book.bytes();
  const std::string body = "--ImpB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"products.xlsx\"\r\n"
                           "Content-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\r\n\r\n" +
                           file + "\r\n--ImpB--\r\n";
  const std::string type = "multipart/form-data; boundary=ImpB";

  auto t0 = std::chrono::steady_clock::now();
  benchgw::Reply pre = s.call("POST", "/api/products/import?preview=true", body, type);
  const double previewMs = benchgw::msSince(t0);
  std::printf("preview of %d rows (%zu bytes) on %d products: %d in %.0f ms (toCreate %s, toUpdate %s)\n", rows,
              file.size(), products, pre.status, previewMs, json::marshal(pre.v["data"]["toCreate"]).c_str(),
              json::marshal(pre.v["data"]["toUpdate"]).c_str());

  // A small write of another till, again and again while the apply runs.
  std::atomic<bool> done{false};
  std::vector<double> waits;
  std::thread other([&] {
    auto ctx = platform::Context::background();
    while (!done) {
      auto w0 = std::chrono::steady_clock::now();
      auto tx = s.db.begin(ctx);
      tx.exec(ctx, "UPDATE products SET qty_unverified = qty_unverified WHERE id = 'pbench1'");
      tx.commit();
      waits.push_back(benchgw::msSince(w0));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  t0 = std::chrono::steady_clock::now();
  benchgw::Reply app = s.call("POST", "/api/products/import", body, type);
  const double applyMs = benchgw::msSince(t0);
  done = true;
  other.join();
  std::sort(waits.begin(), waits.end());
  std::printf("apply: %d in %.0f ms (%s)\n", app.status, applyMs, json::marshal(app.v["message"]).c_str());
  if (!waits.empty())
    std::printf("another till's write during the apply (%zu writes): p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                waits.size(), waits[waits.size() / 2], waits[std::min(waits.size() - 1, waits.size() * 99 / 100)],
                waits.back());
  return 0;
}

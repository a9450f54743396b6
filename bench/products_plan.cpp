// The list's page query over a store of the product-read benchmark
// (bench/products.sh): for each search text, the query plan of the page
// (ids and total in one pass) and its time, run in-process through the
// store database layer without HTTP.
//
//   products_plan <store file> <branch id> [runs] [search text]...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "catalog/product/productfilter.h"
#include "platform/context.h"
#include "sqlitedb/db.h"
#include "sqlitedb/searchindex.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: products_plan <store file> <branch id> [runs] [search text]...\n");
    return 2;
  }
  const auto ctx = platform::Context::background();
  auto db = sqlitedb::OpenRO(argv[1]);
  const std::string branch = argv[2];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
  std::vector<std::string> searches;
  for (int i = 4; i < argc; ++i) searches.emplace_back(argv[i]);
  if (searches.empty()) searches = {"молоко", "молоко домик", "4870000012"};
  // Each text without the search index and with it, interleaved.
  const bool indexed = sqlitedb::hasProductSearch(ctx, db);
  for (const auto& s : searches) {
    for (const bool useIndex : {false, true}) {
      if (useIndex && !indexed) continue;
      const catalog::Filter f = catalog::buildFilter({{"search", s}}, branch, 3, useIndex);
      const std::string page = "SELECT id, COUNT(*) OVER () FROM products WHERE " + f.where.text +
                               " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?";
      sqlitedb::Args args = f.where.args;
      args.emplace_back(50);
      args.emplace_back(0);
      std::printf("== search \"%s\" %s the index\n", s.c_str(), useIndex ? "with" : "without");
      for (const auto& r : db.queryv(ctx, "EXPLAIN QUERY PLAN " + page, args))
        std::printf("  plan: %s\n", r[3].asText().c_str());
      std::vector<double> ms;
      long long total = 0;
      for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto rows = db.queryv(ctx, page, args);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        total = rows.empty() ? 0 : rows[0][1].asInt();
      }
      std::sort(ms.begin(), ms.end());
      std::printf("  total %lld; page query over %d runs: min %.1f ms, median %.1f ms, max %.1f ms\n", total, runs,
                  ms.front(), ms[ms.size() / 2], ms.back());
    }
  }
  return 0;
}

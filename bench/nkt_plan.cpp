// The own-products query of "GET /api/nkt/by-name" over a store of the
// product-read benchmark (bench/nkt.sh): its plan and its time as the
// LIKE conditions alone would run it, and as the route runs it (the store's
// trigram index giving the candidates, "+branch_id" so that they drive the
// plan), in-process through the store database layer without HTTP.
//
//   nkt_plan <store file> <branch id> [runs] [key word]...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "catalog/nkt/nktbyname.h"
#include "platform/context.h"
#include "sqlitedb/db.h"
#include "sqlitedb/searchindex.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: nkt_plan <store file> <branch id> [runs] [key word]...\n");
    return 2;
  }
  const auto ctx = platform::Context::background();
  auto db = sqlitedb::OpenRO(argv[1]);
  const std::string branch = argv[2];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
  std::vector<std::string> words;
  for (int i = 4; i < argc; ++i) words.emplace_back(argv[i]);
  if (words.empty()) words = {"молоко", "свежий", "домашний"};
  const bool indexed = sqlitedb::hasProductSearch(ctx, db);
  for (const bool useIndex : {false, true}) {
    if (useIndex && !indexed) continue;
    auto [cond, args] = catalog::likeAll("name", words);
    std::string sql = std::string("SELECT id, name, ntin, gtin, barcode FROM products WHERE ") +
                      (useIndex ? "+branch_id" : "branch_id") + " = ? AND is_active = 1 AND ntin IS NOT NULL AND " + cond;
    args.insert(args.begin(), sqlitedb::Arg(branch));
    if (useIndex) {
      std::vector<std::string> patterns, match;
      for (const auto& w : words) patterns.push_back("%" + w + "%");
      sql += " AND id" + sqlitedb::productSearchCond("", {patterns}, match);
      args.emplace_back(match[0]);
    }
    sql += " ORDER BY id LIMIT 8";
    std::printf("== own products %s the index\n", useIndex ? "with" : "without");
    for (const auto& r : db.queryv(ctx, "EXPLAIN QUERY PLAN " + sql, args)) std::printf("  plan: %s\n", r[3].asText().c_str());
    std::vector<double> ms;
    size_t found = 0;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      found = db.queryv(ctx, sql, args).size();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("  rows %zu; over %d runs: min %.1f ms, median %.1f ms, max %.1f ms\n", found, runs, ms.front(),
                ms[ms.size() / 2], ms.back());
  }
  return 0;
}

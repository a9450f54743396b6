// The cloud heartbeat on a generated store (bench/heartbeat.sh): the
// agent's heartbeat of the store's branch against a stand-in cloud on
// loopback that accepts at once, so the time is the store's own work (the
// body, its blocks, the counters, the answer's settings) plus one loopback
// exchange. The first heartbeat measures the heavy figures (database size,
// sales, dictionaries, uploads) and is reported on its own; the rounds
// after it run with those figures cached, as the five-minute pulse does.
//
//   heartbeat_bench <store copy> [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/lib.h"
#include "catalog/admin/secrets.h"
#include "cloud/agent.h"
#include "cloud/native.h"
#include "json/json.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/http.h"
#include "net/server.h"
#include "platform/context.h"
#include "sqlitedb/db.h"

namespace {

const char* const kKey = "heartbeat-bench-encryption-key-0123456789";

void setting(const sqlitedb::DB& db, const std::string& branch, const std::string& key, const json::Value& v) {
  auto ctx = platform::Context::background();
  db.exec(ctx, "DELETE FROM settings WHERE branch_id = ? AND `key` = ?", branch, key);
  db.exec(ctx, "INSERT INTO settings (id, branch_id, `key`, value) VALUES (?, ?, ?, ?)", mysqldb::NewID(), branch, key,
          json::marshal(v));
}


}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: heartbeat_bench <store copy> [rounds]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 300;
  auto ctx = platform::Context::background();
  bench::TempDir scratch("hb-bench");
  const std::string dir = scratch.path();

  // The stand-in cloud: every heartbeat is accepted with an empty answer.
  bench::Loopback cloud([](net::ResponseWriter& w, net::Request& r) {
    r.readBody();
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(R"({"success":true,"data":{}})");
  });

  int code = 0;
  {
    sqlitedb::DB db = sqlitedb::Open(argv[1]);
    const std::string branch = bench::storeIds(db).branch;
    setting(db, branch, "cloud.api_url", "http://127.0.0.1:" + std::to_string(cloud.port()));
    setting(db, branch, "cloud.store_key", catalog::EncryptSecretWith(kKey, "sk_bench_store"));
    auto products = db.queryRow(ctx, "SELECT COUNT(*) FROM products");
    auto sales = db.queryRow(ctx, "SELECT COUNT(*) FROM sales");

    legacy::Client lg("off", dir);
    cloud::Config c;
    c.InstallPath = dir;
    c.DataDir = dir;
    std::map<std::string, std::string> env{{"ENCRYPTION_KEY", kKey}};
    c.Env = [env](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    auto agent = cloud::NewAgent(db, &lg, c);

    auto t0 = bench::Clock::now();
    json::Value first = agent->heartbeat(ctx, branch, true);
    const double firstMs = bench::msSince(t0);
    if (!first["online"].asBool()) {
      std::fprintf(stderr, "heartbeat not accepted: %s\n", json::marshal(first).c_str());
      code = 1;
    }
    std::vector<double> times;
    for (int i = 0; i < rounds && code == 0; ++i) {
      auto t = bench::Clock::now();
      json::Value v = agent->heartbeat(ctx, branch, true);
      times.push_back(bench::msSince(t));
      if (!v["online"].asBool()) code = 1;
    }
    if (!times.empty()) {
      auto at = [&](double q) { return bench::percentile(times, q); };
      fmt::print("store: {} products, {} sales\n", products ? (*products)[0].asInt() : 0,
                 sales ? (*sales)[0].asInt() : 0);
      fmt::print("first heartbeat (heavy figures measured): {:.1f} ms\n", firstMs);
      fmt::print("{} heartbeats (heavy figures cached): p50 {:.2f} ms, p90 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n",
                 times.size(), at(0.5), at(0.9), at(0.99), at(1));
    }
    cloud::CloseAgent(*agent);
  }
  return code;
}

// Scans into a 300-line scan-receiving session while four devices scan at
// once, over real HTTP on a loopback port against the gateway of this
// process (offline, a store of 100 000 products): latency percentiles of
// the scans. Nine scans in ten raise a line already in the session, one
// in ten is a product not yet scanned (looked up, then a new line).
//
//   build with -DZK_BENCH=ON, then:
//   build/bench/session_bench [products] [scans per device] [devices] [one new product in N scans]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "gateway/gateway.h"
#include "json/json.h"
#include "net/client.h"
#include "net/server.h"
#include "sqlitedb/db.h"
#include "sqlitedb/seed.h"

namespace {

struct Reply {
  int status = 0;
  json::Value v;
};

Reply call(const net::HttpClient& c, const std::string& base, const std::string& method, const std::string& path,
           const std::string& body, const std::string& token) {
  net::ClientRequest r(method, base + path);
  r.headers.set("Content-Type", "application/json");
  if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
  r.body = body;
  auto resp = c.send(r);
  Reply out{resp.status, {}};
  if (auto v = json::tryParse(resp.body)) out.v = std::move(*v);
  return out;
}

std::string code(int i) { return std::to_string(2000000000 + i); }

}  // namespace

int main(int argc, char** argv) {
  const int products = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int scans = argc > 2 ? std::atoi(argv[2]) : 500;
  const int devicesN = argc > 3 ? std::atoi(argv[3]) : 4;
  const int newEvery = argc > 4 ? std::atoi(argv[4]) : 10;  // one scan in this many is a new product; 0: none
  auto ctx = platform::Context::background();
  const std::string dir = std::filesystem::temp_directory_path() / ("zk-session-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir + "/data");
  setenv("INITIAL_OWNER_PASSWORD", "4321", 1);
  setenv("JWT_ACCESS_SECRET", "session-bench-access", 1);
  setenv("JWT_REFRESH_SECRET", "session-bench-refresh", 1);
  setenv("BCRYPT_ROUNDS", "4", 1);
  {
    auto db = sqlitedb::Open(dir + "/store.db");
    sqlitedb::Seed(ctx, db, 4);
    const std::string branch = (*db.queryRow(ctx, "SELECT id FROM branches LIMIT 1"))[0].asText();
    auto tx = db.begin(ctx);
    for (int i = 0; i < products; ++i)
      tx.exec(ctx,
              "INSERT INTO products (id, branch_id, name, barcode, price_in, price_out, qty, updated_at) "
              "VALUES (?, ?, ?, ?, 100, 150, 10, UTC_TIMESTAMP(3))",
              "pbench" + std::to_string(i), branch, "Товар " + std::to_string(i), code(i));
    tx.commit();
    db.close();
  }
  setenv("DATABASE_URL", ("sqlite:" + dir + "/store.db").c_str(), 1);
  gateway::Config cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Legacy = "off";
  cfg.DataDir = dir + "/data";
  cfg.InstallPath = dir;
  auto g = gateway::Gateway::New(cfg);
  net::Server srv(g->handler());
  srv.listen("127.0.0.1:0");
  std::thread th([&] { srv.serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(20);
  net::HttpClient client(o);

  Reply login = call(client, base, "POST", "/api/auth/login", R"({"login":"owner","password":"4321"})", "");
  const std::string token = login.v["data"]["accessToken"].asString();
  if (token.empty()) {
    std::fprintf(stderr, "sign-in failed: %d\n", login.status);
    return 1;
  }
  call(client, base, "POST", "/api/receiving/session", "{}", token);
  for (int i = 0; i < 300; ++i)
    call(client, base, "POST", "/api/receiving/session/scan", json::marshal(json::Map{{"code", code(i)}}), token);

  {
    // The floor of one signed-in request on this machine.
    std::vector<double> base0;
    for (int k = 0; k < 100; ++k) {
      auto t0 = std::chrono::steady_clock::now();
      call(client, base, "GET", "/api/auth/me", "", token);
      base0.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(base0.begin(), base0.end());
    std::printf("GET /api/auth/me: p50 %.2f ms, p99 %.2f ms\n", base0[50], base0[99]);
  }
  std::vector<std::vector<double>> ms(devicesN);
  std::atomic<int> failed{0}, next{300};
  std::vector<std::thread> devices;
  for (int d = 0; d < devicesN; ++d)
    devices.emplace_back([&, d] {
      std::mt19937 rng(d + 1);
      net::HttpClient c(o);
      for (int k = 0; k < scans; ++k) {
        const int i = newEvery > 0 && rng() % newEvery == 0 ? next++ : static_cast<int>(rng() % 300);
        auto t0 = std::chrono::steady_clock::now();
        Reply r = call(c, base, "POST", "/api/receiving/session/scan", json::marshal(json::Map{{"code", code(i)}}), token);
        ms[d].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (r.status != 200) ++failed;
      }
    });
  for (auto& t : devices) t.join();
  std::vector<double> all;
  for (auto& v : ms) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double q) { return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
  Reply s = call(client, base, "GET", "/api/receiving/session", "", token);
  std::printf("%zu scans by %d devices into a session of %zu lines (%d products): p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, "
              "max %.2f ms, failed %d\n",
              all.size(), devicesN, s.v["data"]["items"].asArray().size(), products, pct(0.5), pct(0.9), pct(0.99), all.back(),
              failed.load());
  srv.shutdown(std::chrono::seconds(2));
  th.join();
  g->closeDone();
  g->runClosers();
  std::filesystem::remove_all(dir);
  return 0;
}

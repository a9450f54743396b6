// Scans into a 300-line scan-receiving session while four devices scan at
// once, over real HTTP on a loopback port against the gateway of this
// process (offline, a store of 100 000 products): latency percentiles of
// the scans. Nine scans in ten raise a line already in the session, one
// in ten is a product not yet scanned (looked up, then a new line).
//
//   build with -DZK_BENCH=ON, then:
//   build/bench/session_bench [products] [scans per device] [devices] [one new product in N scans]
#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "bench/inproc.h"

int main(int argc, char** argv) {
  const int products = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int scans = argc > 2 ? std::atoi(argv[2]) : 500;
  const int devicesN = argc > 3 ? std::atoi(argv[3]) : 4;
  const int newEvery = argc > 4 ? std::atoi(argv[4]) : 10;  // one scan in this many is a new product; 0: none
  benchgw::Served s("session", products);
  auto scanBody = [](int i) { return json::marshal(json::Map{{"code", benchgw::code(i)}}); };
  s.call("POST", "/api/receiving/session", "{}");
  for (int i = 0; i < 300; ++i) s.call("POST", "/api/receiving/session/scan", scanBody(i));
  {
    // The floor of one signed-in request on this machine.
    std::vector<double> base0;
    for (int k = 0; k < 100; ++k) {
      auto t0 = std::chrono::steady_clock::now();
      s.call("GET", "/api/auth/me");
      base0.push_back(benchgw::msSince(t0));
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
      for (int k = 0; k < scans; ++k) {
        const int i = newEvery > 0 && rng() % newEvery == 0 ? next++ : static_cast<int>(rng() % 300);
        auto t0 = std::chrono::steady_clock::now();
        benchgw::Reply r = s.call("POST", "/api/receiving/session/scan", scanBody(i));
        ms[d].push_back(benchgw::msSince(t0));
        if (r.status != 200) ++failed;
      }
    });
  for (auto& t : devices) t.join();
  std::vector<double> all;
  for (auto& v : ms) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double q) { return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
  benchgw::Reply got = s.call("GET", "/api/receiving/session");
  std::printf("%zu scans by %d devices into a session of %zu lines (%d products): p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, "
              "max %.2f ms, failed %d\n",
              all.size(), devicesN, got.v["data"]["items"].asArray().size(), products, pct(0.5), pct(0.9), pct(0.99),
              all.back(), failed.load());
  return 0;
}

// One ops call changing one line of a 500-line receiving draft while four
// clients edit it at once, over real HTTP on a loopback port: latency
// percentiles of the calls.
//
//   build with -DZK_BENCH=ON, then: build/bench/receiving_bench [calls per client]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "json/json.h"
#include "net/client.h"
#include "net/server.h"
#include "receiving/handler.h"

namespace {

class Quiet : public receiving::Legacy {
 public:
  legacy::User Me(const platform::Context&, const net::Request&) override {
    legacy::User u;
    u.ID = "u1";
    u.Name = "Бенч";
    u.BranchID = "b1";
    u.Role = "owner";
    return u;
  }
  legacy::ActResult Act(const platform::Context&, const net::Request&, const std::string&, const std::string&,
                        const std::optional<json::Value>&, const std::string&) override {
    return {500, "{}"};
  }
  void Emit(const platform::Context&, const std::string&, const std::string&, const json::Value&) override {}
};

std::string opsBody(const std::vector<json::Value>& ops) {
  json::Array a(ops.begin(), ops.end());
  return json::marshal(json::Map{{"clientId", "bench"}, {"ops", std::move(a)}});
}

json::Value lineOp(int i, int v) {
  return json::Map{{"op", "line"},
                   {"key", "k" + std::to_string(i)},
                   {"data", json::Map{{"name", "Товар " + std::to_string(i)}, {"barcode", std::to_string(4600000 + i)},
                                      {"qty", v}, {"priceIn", 100 + i}, {"priceOut", 150 + i}, {"kind", "existing"},
                                      {"productId", "p" + std::to_string(i)}}}};
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string dir = std::filesystem::temp_directory_path() / ("zk-rcv-bench-" + std::to_string(::getpid()));
  auto store = std::shared_ptr<receiving::Store>(receiving::Store::Open(dir));
  auto h = receiving::NewHandler(store, std::make_shared<Quiet>());
  net::Server srv([&](net::ResponseWriter& w, net::Request& r) { h->serve(w, r); });
  srv.listen("127.0.0.1:0");
  std::thread th([&] { srv.serve(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/api/receiving/draft/ops";

  auto post = [&](net::HttpClient& c, const std::string& body) {
    net::ClientRequest r("POST", url);
    r.headers.set("Content-Type", "application/json");
    r.body = body;
    return c.send(r).status;
  };
  {
    net::HttpClient c(net::ClientOptions{});
    std::vector<json::Value> ops;
    for (int i = 0; i < 500; ++i) ops.push_back(lineOp(i, 1));
    if (post(c, opsBody(ops)) != 200) return 1;
  }
  std::vector<std::vector<double>> lat(4);
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      net::HttpClient c(net::ClientOptions{});
      std::mt19937 rng(t);
      for (int n = 0; n < calls; ++n) {
        auto t0 = std::chrono::steady_clock::now();
        post(c, opsBody({lineOp(static_cast<int>(rng() % 500), n + 2)}));
        lat[t].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  for (auto& c : clients) c.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[static_cast<size_t>(p * (all.size() - 1))]; };
  std::printf("ops calls: %zu (4 clients), p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", all.size(), pct(0.5), pct(0.99),
              all.back());
  srv.shutdown(std::chrono::seconds(2));
  th.join();
  h->wait(std::chrono::seconds(5));
  h.reset();
  store.reset();
  std::filesystem::remove_all(dir);
  return 0;
}

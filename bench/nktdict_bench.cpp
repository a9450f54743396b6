// The national dictionary reads over a generated dictionary of 91 000 OKTRU
// categories (four levels) and 13 000 TNVED codes (ten digits, 97 chapters),
// served by the real offline gateway on a loopback port and signed in as the
// owner: the OKTRU find, the TNVED find by name and by code, the local
// dictionary search of OKTRU, and the TNVED tree root and one chapter. Each
// route is asked `rounds` times in turn (one connection, as one back-office
// screen), with the search texts varied; p50, p99 and max are printed.
//
//   nktdict_bench [rounds] [store file]   (a store file given is made once and kept)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "catalog/core/ecma.h"
#include "gateway/gateway.h"
#include "json/json.h"
#include "mysqldb/ids.h"
#include "net/client.h"
#include "net/server.h"
#include "platform/context.h"
#include "sqlitedb/db.h"
#include "sqlitedb/seed.h"

namespace {

const char* const kNouns[] = {"обувь",  "одежда",  "игрушки", "посуда",  "мебель",   "ткани",  "бумага",
                              "косметика", "инструменты", "продукты", "напитки", "часы", "сумки", "книги",
                              "светильники", "ковры", "перчатки", "шапки", "носки", "ремни"};
const char* const kAdj[] = {"мужские", "женские", "детские", "кожаные",  "текстильные", "спортивные", "зимние",
                            "летние",  "домашние", "пластиковые", "стеклянные", "металлические", "деревянные",
                            "шерстяные", "хлопковые"};

std::string enc(const std::string& s) { return catalog::jsEncodeURIComponent(s); }

void generate(sqlitedb::DB& db) {
  auto ctx = platform::Context::background();
  auto tx = db.begin(ctx);
  auto put = [&](const std::string& dict, const std::string& code, const std::string& name, bool child) {
    tx.exec(ctx,
            "INSERT INTO nkt_dict_items (id, dict, code, name, has_child, updated_at) VALUES (?, ?, ?, ?, ?, "
            "UTC_TIMESTAMP(3))",
            mysqldb::NewID(), dict, code, name, child);
  };
  // OKTRU: 20 top categories × 10 × 15 groups, up to 30 leaves each until 91 000 items.
  int n = 0;
  for (int a = 0; a < 20; ++a) {
    const std::string ca = std::to_string(100 + a);
    put("oktru", ca, kNouns[a], true), ++n;
    for (int b = 0; b < 10; ++b) {
      const std::string cb = ca + "-" + std::to_string(100 + b);
      put("oktru", cb, std::string(kNouns[a]) + " " + kAdj[b], true), ++n;
      for (int c = 0; c < 15; ++c) {
        const std::string cc = cb + "-" + std::to_string(100 + c);
        put("oktru", cc, std::string(kNouns[a]) + " " + kAdj[b] + " " + kAdj[c], true), ++n;
        for (int d = 0; d < 30 && n < 91000; ++d) {
          put("oktru", cc + "-" + std::to_string(1000 + d),
              fmt::format("{} {} {} модель {}", kNouns[(a + d) % 20], kAdj[c], kAdj[(b + d) % 15], d), false);
          ++n;
        }
      }
    }
  }
  // TNVED: 13 000 ten-digit codes over 97 chapters.
  for (int i = 0; i < 13000; ++i) {
    const int chapter = 1 + i % 97;
    const std::string code = fmt::format("{:02d}{:02d}{:02d}{:04d}", chapter, (i / 97) % 100, i / 9700 + (i % 7) * 10, i % 10000);
    put("tnved", code, fmt::format("{} {} прочие {}", kNouns[i % 20], kAdj[(i / 20) % 15], i % 13), false);
  }
  tx.commit();
  std::printf("generated %d OKTRU items and 13000 TNVED codes\n", n);
}

struct Timing {
  std::string name;
  std::vector<double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  setenv("JWT_ACCESS_SECRET", "bench-access", 1);
  setenv("JWT_REFRESH_SECRET", "bench-refresh", 1);
  setenv("BCRYPT_ROUNDS", "4", 1);
  setenv("INITIAL_OWNER_PASSWORD", "4321", 1);
  const auto dir = std::filesystem::temp_directory_path() / ("nktdict-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "install");
  const std::string file = argc > 2 ? std::string(argv[2]) : (dir / "data" / "store.db").string();
  if (!std::filesystem::exists(file)) {
    auto db = sqlitedb::Open(file);
    sqlitedb::Seed(platform::Context::background(), db, 4);
    generate(db);
    db.close();
  }
  setenv("DATABASE_URL", ("sqlite:" + file).c_str(), 1);
  gateway::Config cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Legacy = "off";
  cfg.DataDir = (dir / "data").string();
  cfg.InstallPath = (dir / "install").string();
  auto g = gateway::Gateway::New(cfg);
  net::Server srv(g->handler());
  srv.listen("127.0.0.1:0");
  std::thread th([&] { srv.serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  net::HttpClient client(o);
  auto send = [&](const std::string& method, const std::string& path, const std::string& body, const std::string& token) {
    net::ClientRequest r;
    r.method = method;
    r.url = base + path;
    if (!body.empty()) r.headers.set("Content-Type", "application/json");
    if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
    r.body = body;
    return client.send(r);
  };
  auto login = send("POST", "/api/auth/login", R"({"login":"owner","password":"4321"})", "");
  const std::string token = json::parse(login.body)["data"]["accessToken"].asString();

  std::vector<Timing> all;
  auto run = [&](const std::string& name, auto pathOf) {
    Timing t{name, {}};
    for (int i = 0; i < rounds; ++i) {
      const std::string path = pathOf(i);
      auto start = std::chrono::steady_clock::now();
      auto resp = send("GET", path, "", token);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (resp.status != 200) std::fprintf(stderr, "%s: %d %s\n", path.c_str(), resp.status, resp.body.c_str());
      t.ms.push_back(ms);
    }
    std::sort(t.ms.begin(), t.ms.end());
    auto at = [&](double q) { return t.ms[std::min(t.ms.size() - 1, static_cast<size_t>(q * t.ms.size()))]; };
    std::printf("%-52s p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms\n", name.c_str(), at(0.5), at(0.99), t.ms.back());
  };
  auto word = [](int i) { return enc(std::string(kAdj[i % 15]).substr(0, 8)); };
  run("GET /api/nkt/oktru/find?q=<word>", [&](int i) { return "/api/nkt/oktru/find?q=" + word(i); });
  run("GET /api/nkt/tnved/find?q=<word>", [&](int i) { return "/api/nkt/tnved/find?q=" + word(i); });
  run("GET /api/nkt/tnved/find?q=<digits>", [&](int i) { return fmt::format("/api/nkt/tnved/find?q={:02d}{:02d}", 1 + i % 97, i % 50); });
  run("GET /api/nkt/local-dict/oktru?q=<word>", [&](int i) { return "/api/nkt/local-dict/oktru?q=" + word(i); });
  run("GET /api/nkt/local-dict/oktru?q=<code>", [&](int i) { return fmt::format("/api/nkt/local-dict/oktru?q={}-10", 100 + i % 20); });
  run("GET /api/nkt/tnved/tree (root)", [&](int) { return std::string("/api/nkt/tnved/tree"); });
  run("GET /api/nkt/tnved/tree?parent=<chapter>", [&](int i) { return fmt::format("/api/nkt/tnved/tree?parent={:02d}", 1 + i % 97); });
  run("GET /api/nkt/oktru/tree?parent=<group>", [&](int i) { return fmt::format("/api/nkt/oktru/tree?parent={}-10{}-10{}", 100 + i % 20, i % 10, i % 10); });

  srv.shutdown(std::chrono::seconds(2));
  th.join();
  g->closeDone();
  g->runClosers();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

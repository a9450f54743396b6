#pragma once
// The gateway of a bench process served on a loopback port, offline, over a
// fresh store of generated products (barcode 2000000000 + i), with the
// owner signed in: the set-up of the benchmarks that drive whole routes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "gateway/gateway.h"
#include "json/json.h"
#include "net/client.h"
#include "net/server.h"
#include "sqlitedb/db.h"
#include "sqlitedb/seed.h"

namespace benchgw {

struct Reply {
  int status = 0;
  json::Value v;
};

inline std::string code(int i) { return std::to_string(2000000000 + i); }

inline double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

class Served {
 public:
  explicit Served(const std::string& tag, int products) {
    auto ctx = platform::Context::background();
    dir = std::filesystem::temp_directory_path() / ("zk-" + tag + "-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir + "/data");
    setenv("INITIAL_OWNER_PASSWORD", "4321", 1);
    setenv("JWT_ACCESS_SECRET", "bench-access", 1);
    setenv("JWT_REFRESH_SECRET", "bench-refresh", 1);
    setenv("BCRYPT_ROUNDS", "4", 1);
    {
      db = sqlitedb::Open(dir + "/store.db");
      sqlitedb::Seed(ctx, db, 4);
      branch = (*db.queryRow(ctx, "SELECT id FROM branches LIMIT 1"))[0].asText();
      auto tx = db.begin(ctx);
      for (int i = 0; i < products; ++i)
        tx.exec(ctx,
                "INSERT INTO products (id, branch_id, name, barcode, price_in, price_out, qty, updated_at) "
                "VALUES (?, ?, ?, ?, 100, 150, 10, UTC_TIMESTAMP(3))",
                "pbench" + std::to_string(i), branch, "Товар " + std::to_string(i), code(i));
      tx.commit();
    }
    setenv("DATABASE_URL", ("sqlite:" + dir + "/store.db").c_str(), 1);
    gateway::Config cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.Legacy = "off";
    cfg.DataDir = dir + "/data";
    cfg.InstallPath = dir;
    g = gateway::Gateway::New(cfg);
    srv = std::make_unique<net::Server>(g->handler());
    srv->listen("127.0.0.1:0");
    th = std::thread([this] { srv->serve(); });
    base = "http://127.0.0.1:" + std::to_string(srv->port());
    Reply login = call("POST", "/api/auth/login", R"({"login":"owner","password":"4321"})");
    token = login.v["data"]["accessToken"].asString();
    if (token.empty()) {
      std::fprintf(stderr, "sign-in failed: %d\n", login.status);
      std::exit(1);
    }
  }
  ~Served() {
    srv->shutdown(std::chrono::seconds(2));
    th.join();
    g->closeDone();
    g->runClosers();
    db.close();
    std::filesystem::remove_all(dir);
  }

  // One request with the owner's token (none for the sign-in).
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& type = "application/json") const {
    static const net::HttpClient c([] {
      net::ClientOptions o;
      o.timeout = std::chrono::seconds(120);
      return o;
    }());
    net::ClientRequest r(method, base + path);
    r.headers.set("Content-Type", type);
    if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
    r.body = body;
    auto resp = c.send(r);
    Reply out{resp.status, {}};
    if (auto v = json::tryParse(resp.body)) out.v = std::move(*v);
    return out;
  }

  std::string dir, branch, base, token;
  sqlitedb::DB db;
  std::unique_ptr<gateway::Gateway> g;
  std::unique_ptr<net::Server> srv;
  std::thread th;
};

}  // namespace benchgw

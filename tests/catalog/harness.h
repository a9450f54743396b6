#pragma once
// Shared pieces of the catalog tests: a real store database in a temporary
// folder, a catalog service over it served by the real HTTP server on a
// loopback port, and test users resolved through the legacy client's native
// user resolution.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "catalog/core/products.h"
#include "fakes/binary.h"
#include "legacy/legacy.h"
#include "net/client.h"
#include "net/http.h"
#include "net/server.h"
#include "platform/context.h"
#include "sqlitedb/db.h"
#include "sqlitedb/seed.h"

namespace cattest {

inline platform::Context bg() { return platform::Context::background(); }

// Users by their bearer token: "owner", "cashier" (pos.sell only),
// "viewer" (products.view), "editor" (products.edit), "nokey" (no keys), "phone-price" (a phone on the
// price screen holding every key), "elevated" (a cashier with an owner
// elevation), "busy" (the resolution refuses with 429); no token: refused.
inline legacy::User testUser(const net::Request& r) {
  std::string a = r.headers.get("Authorization");
  if (a.rfind("Bearer ", 0) != 0) throw legacy::AuthError("");
  std::string t = a.substr(7);
  legacy::User u;
  u.ID = "u-" + t;
  u.Name = t;
  u.Login = t;
  u.BranchID = "b1";
  if (t == "owner") {
    u.Role = "owner";
  } else if (t == "cashier") {
    u.Role = "cashier";
    u.Permissions = {"pos.sell"};
  } else if (t == "viewer") {
    u.Role = "manager";
    u.Permissions = {"products.view"};
  } else if (t == "editor") {
    u.Role = "manager";
    u.Permissions = {"products.edit"};
  } else if (t == "capital") {
    u.Role = "manager";
    u.Permissions = {"products.View"};
  } else if (t == "nokey") {
    u.Role = "cashier";
  } else if (t == "phone-price") {
    u.Role = "manager";
    u.Permissions = {"products.view", "pos.sell", "returns.create"};
    u.mobile = legacy::mobileFor("s1", "/m/price");
  } else if (t == "elevated") {
    u.Role = "cashier";
    u.Elevated = true;
  } else if (t == "busy") {
    throw legacy::AuthError("Слишком много запросов", 429);
  } else if (t == "expired") {
    throw legacy::AuthError("Токен истёк");
  } else {
    throw legacy::AuthError("Недействительный токен");
  }
  return u;
}

// A store with its first data and a legacy client: "off" with the test
// resolver installed, or the address of a (fake) legacy server.
struct Store {
  explicit Store(const std::string& legacyBase = "off") {
    dir = fakes::tempDir("zk-catalog");
    db = sqlitedb::Open(dir + "/store.db");
    sqlitedb::Seed(bg(), db, 4);
    lg = std::make_unique<legacy::Client>(legacyBase, dir + "/data");
    if (legacyBase == "off")
      lg->UseAuth([](const platform::Context&, const net::Request& r) { return testUser(r); });
  }
  ~Store() {
    db.close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  sqlitedb::DB db;
  std::unique_ptr<legacy::Client> lg;
};

// A fallback that records what reached it and answers 299 "fallback".
struct Fallback {
  std::mutex mu;
  int calls = 0;
  std::string method, target, body, marker;
  net::Handler handler() {
    return [this](net::ResponseWriter& w, net::Request& r) {
      std::string b = r.readBody();
      {
        std::lock_guard l(mu);
        ++calls;
        method = r.method;
        target = r.target;
        body = b;
        marker = r.headers.get("X-Core-Fallback");
      }
      w.header().set("Content-Type", "text/plain");
      w.writeHeader(299);
      w.write("fallback");
    };
  }
};

// An HTTP handler on a loopback port.
class Served {
 public:
  explicit Served(net::Handler h) {
    srv = std::make_unique<net::Server>(std::move(h));
    srv->listen("127.0.0.1:0");
    th = std::thread([this] { srv->serve(); });
    base = "http://127.0.0.1:" + std::to_string(srv->port());
  }
  ~Served() {
    srv->shutdown(std::chrono::seconds(2));
    th.join();
  }
  net::ClientResponse call(const std::string& method, const std::string& path, const std::string& token = "",
                           const std::string& body = "", const std::string& contentType = "") {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(10);
    o.followRedirects = false;
    net::HttpClient c(o);
    net::ClientRequest r(method, base + path);
    if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
    if (!contentType.empty()) r.headers.set("Content-Type", contentType);
    r.body = body;
    return c.send(r);
  }
  std::unique_ptr<net::Server> srv;
  std::thread th;
  std::string base;
};

inline net::Request req(const std::string& method, const std::string& target) {
  return net::makeRequest(method, target);
}

}  // namespace cattest

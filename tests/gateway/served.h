#pragma once
// The gateway of this process served on a loopback port, for tests that
// drive it over real HTTP (usually against a fake legacy server).
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fakes/binary.h"
#include "gateway/gateway.h"
#include "json/json.h"
#include "net/client.h"
#include "net/server.h"
#include "platform/worker.h"
#include "sqlitedb/db.h"

namespace gwtest {

// An answer as the tests read it: status, body (and its JSON, null when it
// is none), headers.
struct Answer {
  int status = 0;
  std::string body;
  json::Value v;
  net::Headers headers;
  const json::Value& json() const { return v; }
  std::string message() const { return v["message"].asString(); }
};

// One request to a server at base ("http://host:port") leaving from the
// local address `from` ("": the system's choice; 127.0.0.N stand for the
// shop's devices), with a JSON body and a bearer token when given; no
// redirect is followed.
inline Answer ask(const std::string& base, const std::string& from, const std::string& method,
                  const std::string& path, const std::string& body = "", const std::string& token = "",
                  net::Headers extra = {}) {
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(20);
  o.followRedirects = false;
  o.localAddress = from;
  net::HttpClient c(o);
  net::ClientRequest r;
  r.method = method;
  r.url = base + path;
  r.headers = std::move(extra);
  if (!body.empty()) r.headers.set("Content-Type", "application/json");
  if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
  r.body = body;
  auto resp = c.send(r);
  Answer a;
  a.status = resp.status;
  a.body = resp.body;
  a.headers = resp.headers;
  if (auto v = json::tryParse(resp.body)) a.v = std::move(*v);
  return a;
}

// A clock that stands still: a wait on it lasts until its context is
// cancelled. The fiscal minute worker of an in-process gateway waits on it,
// so no tick runs in the middle of a test unless the test brings a clock.
class StillClock : public platform::Clock {
 public:
  time_point now() override { return t_; }
  bool wait(const platform::Context& ctx, std::chrono::milliseconds) override {
    while (!ctx.waitFor(std::chrono::hours(1))) {
    }
    return true;
  }

 private:
  time_point t_ = std::chrono::system_clock::now();
};

// The gateway built by New from the configuration, on 127.0.0.1:<free port>.
class Served {
 public:
  explicit Served(gateway::Config cfg) {
    if (!cfg.FiscalClock) cfg.FiscalClock = std::make_shared<StillClock>();
    g = gateway::Gateway::New(cfg);
    srv = std::make_unique<net::Server>(g->handler());
    srv->listen("127.0.0.1:0");
    th = std::thread([this] { srv->serve(); });
    base = "http://127.0.0.1:" + std::to_string(srv->port());
  }
  ~Served() {
    srv->shutdown(std::chrono::seconds(2));
    th.join();
    g->closeDone();
    if (runClosers) g->runClosers();
  }
  // The raw answer, headers as given and the body as it is.
  net::ClientResponse call(const std::string& method, const std::string& path, net::Headers h = {},
                           std::string body = "") {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(10);
    o.followRedirects = false;
    net::HttpClient c(o);
    net::ClientRequest r;
    r.method = method;
    r.url = base + path;
    r.headers = h;
    r.body = body;
    return c.send(r);
  }
  // A JSON request from `from`, read as an Answer.
  Answer ask(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "", net::Headers h = {}) {
    return gwtest::ask(base, from, method, path, body, token, std::move(h));
  }

  std::unique_ptr<gateway::Gateway> g;
  std::unique_ptr<net::Server> srv;
  std::thread th;
  std::string base;
  // The local address requests of ask() leave from.
  std::string from;
  // Whether the end also runs the gateway's closers (store, journal, TLS).
  bool runClosers = false;
};

inline gateway::Config cfgWith(const std::string& legacy) {
  gateway::Config c;
  c.Listen = "127.0.0.1:0";
  c.Legacy = legacy;
  c.DataDir = fakes::tempDir("gw-data");
  c.InstallPath = fakes::tempDir("gw-install");
  return c;
}

// A store made as init-sqlite makes it (serving never creates one), named
// by the data folder's core-db.txt.
inline void storeIn(const gateway::Config& cfg) {
  std::string file = cfg.DataDir + "/store.db";
  sqlitedb::Open(file).close();
  std::ofstream(cfg.DataDir + "/core-db.txt") << "sqlite:" << file;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

}  // namespace gwtest

#pragma once
// The set-up the in-process benchmarks share: times and percentiles, a
// scratch folder, the generated store's branch and owner, a handler served
// on a loopback port, the gateway of this process over a store copy signed
// in as its owner, and JSON requests to it.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/gateway.h"
#include "json/json.h"
#include "legacy/legacy.h"
#include "net/client.h"
#include "net/server.h"
#include "sqlitedb/db.h"

namespace bench {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d);
double msSince(Clock::time_point t);

// The value at rank p·(n−1), rounded to the nearest (0 for no values).
double percentile(std::vector<double> v, double p);

// A scratch folder under the temporary folder, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& name);
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The generated store's first branch and its owner.
struct StoreIds {
  std::string branch, owner;
};
StoreIds storeIds(const sqlitedb::DB& db);

// An access token of the owner for the branch, signed with the secret.
std::string ownerToken(const std::string& secret, const StoreIds& ids);

// A handler served on a loopback port of its own on a thread of its own,
// until the object ends.
class Loopback {
 public:
  explicit Loopback(net::Handler h);
  ~Loopback();
  int port() const { return srv_.port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  net::Server srv_;
  std::thread serving_;
};

// JSON over HTTP with a bearer token.
struct Http {
  std::string base, token;
  net::HttpClient client{[] {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(120);
    return o;
  }()};
  std::pair<int, json::Value> send(const std::string& method, const std::string& path, const json::Value& body);
  // The answer of a call that must answer `want` (else a runtime_error).
  json::Value call(const std::string& method, const std::string& path, const json::Value& body, int want);
};

// The gateway of this process offline over a store copy (its folders in a
// scratch folder), served on a loopback port, with the store's ids and an
// owner token; the fiscal provider answers "none" until the bench installs
// other bridge answers.
class Gateway {
 public:
  explicit Gateway(const std::string& file);
  ~Gateway();
  sqlitedb::DB& db() { return *g_->db(); }
  legacy::Client& legacy() { return g_->legacyClient(); }
  const std::string& base() const { return base_; }

  StoreIds ids;
  std::string token;

 private:
  TempDir dir_;
  std::unique_ptr<gateway::Gateway> g_;
  std::unique_ptr<Loopback> srv_;
  std::string base_;
};

// A bridge answer that is the same text whatever is asked.
legacy::BridgeFunc answer(std::string text);

}  // namespace bench

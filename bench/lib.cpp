#include "bench/lib.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "catalog/auth/jwt.h"
#include "platform/context.h"

namespace bench {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double msSince(Clock::time_point t) { return ms(Clock::now() - t); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

TempDir::TempDir(const std::string& name)
    : path_((std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string()) {
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

StoreIds storeIds(const sqlitedb::DB& db) {
  const auto ctx = platform::Context::background();
  StoreIds s;
  s.branch = db.queryRow(ctx, "SELECT id FROM branches ORDER BY id LIMIT 1")->values().at(0).asText();
  s.owner = db.queryRow(ctx, "SELECT id FROM users WHERE role = 'owner' LIMIT 1")->values().at(0).asText();
  return s;
}

std::string ownerToken(const std::string& secret, const StoreIds& ids) {
  catalog::jwtClaims claims;
  claims.Sub = ids.owner;
  claims.BranchID = ids.branch;
  claims.Role = "owner";
  return catalog::jwtSign(secret, std::chrono::hours(12), claims);
}

Loopback::Loopback(net::Handler h) : srv_(std::move(h)) {
  srv_.listen("127.0.0.1:0");
  serving_ = std::thread([this] { srv_.serve(); });
}

Loopback::~Loopback() {
  srv_.shutdown(std::chrono::seconds(2));
  serving_.join();
}

std::pair<int, json::Value> Http::send(const std::string& method, const std::string& path, const json::Value& body) {
  net::ClientRequest r(method, base + path);
  r.headers.set("Authorization", "Bearer " + token);
  r.headers.set("Content-Type", "application/json");
  r.body = json::marshal(body);
  auto a = client.send(r);
  auto v = json::tryParse(a.body);
  return {a.status, v ? *v : json::Value(a.body)};
}

json::Value Http::call(const std::string& method, const std::string& path, const json::Value& body, int want) {
  auto [status, v] = send(method, path, body);
  if (status != want)
    throw std::runtime_error(method + " " + path + " → " + std::to_string(status) + " " + json::marshal(v));
  return v;
}

legacy::BridgeFunc answer(std::string text) {
  return [text](const platform::Context&, const std::string&, const std::string&) { return text; };
}

Gateway::Gateway(const std::string& file) : dir_("bench-gateway") {
  const std::string secret = "bench-gateway-secret";
  setenv("DATABASE_URL", ("sqlite:" + file).c_str(), 1);
  setenv("JWT_ACCESS_SECRET", secret.c_str(), 1);
  gateway::Config cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Legacy = "off";
  cfg.DataDir = dir_.path();
  cfg.InstallPath = dir_.path();
  g_ = gateway::Gateway::New(cfg);
  srv_ = std::make_unique<Loopback>(g_->handler());
  base_ = srv_->base();
  legacy().HandleBridge("ofd-provider", answer(R"({"provider":"none"})"));
  ids = storeIds(db());
  token = ownerToken(secret, ids);
}

Gateway::~Gateway() {
  srv_.reset();
  g_->closeDone();
  g_->runClosers();
}

}  // namespace bench

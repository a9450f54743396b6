#pragma once
// What the receiving handler asks of the legacy client, played by the test:
// users by bearer token, the system routes it calls as that user (the
// arrival route with its idempotency by key, the supply routes) recorded
// and scripted, and the realtime events it sends.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog/harness.h"
#include "fakes/binary.h"
#include "gateway/served.h"
#include "json/json.h"
#include "net/server.h"
#include "receiving/handler.h"

namespace rcvtest {

struct Call {
  std::string method, path, body, idemKey;
};

class StandIn : public receiving::Legacy {
 public:
  legacy::User Me(const platform::Context&, const net::Request& in) override {
    std::string a = in.headers.get("Authorization");
    if (a.rfind("Bearer ", 0) != 0) throw legacy::AuthError("");
    std::string t = a.substr(7);
    legacy::User u;
    u.ID = "u-" + t;
    u.Name = t == "blank" ? "  " : t;
    u.Login = "login-" + t;
    u.BranchID = t == "other" ? "b2" : "b1";
    u.Role = "manager";
    u.Permissions = {"stock.arrival"};
    if (t == "quick") u.Permissions = {"stock.quick_arrival"};
    if (t == "none") u.Permissions = {};
    if (t == "phone") {
      auto m = std::make_shared<legacy::Mobile>();
      m->Session = "s1";
      m->API = {"/api/receiving"};
      u.mobile = m;
    }
    if (t == "down") throw std::runtime_error("connection refused");
    return u;
  }

  legacy::ActResult Act(const platform::Context&, const net::Request&, const std::string& method,
                        const std::string& path, const std::optional<json::Value>& body,
                        const std::string& idemKey) override {
    std::unique_lock l(mu);
    calls.push_back(Call{method, path, body ? json::marshal(*body) : "", idemKey});
    if (unreachable) throw std::runtime_error("старый сервер не отвечает: connection refused");
    if (method == "POST" && path == "/api/stock/arrivals") return arrival(l, *body, idemKey);
    const std::string pre = "/api/supplies/";
    if (path.rfind(pre, 0) == 0) {
      std::string rest = path.substr(pre.size());
      std::string id = rest.substr(0, rest.find('/'));
      if (!supplies.count(id)) return {404, R"({"message":"Поставка не найдена","success":false})" "\n"};
      json::Value& s = supplies[id];
      if (method == "GET") return {200, json::marshalLine(json::Map{{"success", true}, {"data", s}})};
      if (method == "PUT") {
        if ((*body)["items"].asArray().empty())
          return {400, R"({"message":"Нужна хотя бы одна позиция с количеством > 0","success":false})" "\n"};
        s["items"] = (*body)["items"];
        return {200, R"({"success":true})" "\n"};
      }
      if (path.ends_with("/approve")) {
        if (failApprove) return {500, R"({"message":"База кассы не ответила","success":false})" "\n"};
        s["status"] = "approved";
        return {200, R"({"data":{"batches":1,"created":0,"updated":1},"message":"Проведено: новых 0, обновлено 1, партий 1","success":true})" "\n"};
      }
    }
    return {404, "{}"};
  }

  void Emit(const platform::Context&, const std::string& room, const std::string& event,
            const json::Value& payload) override {
    std::lock_guard l(mu);
    events.push_back(room + " " + event + " " + json::marshal(payload));
    cv.notify_all();
  }

  // The arrival route: one arrival per idempotency key, the first answer
  // replayed for the key; a supplier "missing" is refused.
  legacy::ActResult arrival(std::unique_lock<std::mutex>& l, const json::Value& body, const std::string& key) {
    if (auto it = byKey.find(key); it != byKey.end()) return it->second;
    if (body["supplierId"].asString() == "missing")
      return {404, R"({"message":"Поставщик не найден","success":false})" "\n"};
    // Some time inside the route, so a second posting really overlaps.
    l.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    l.lock();
    std::string id = "arr" + std::to_string(++arrivals);
    legacy::ActResult r{201, json::marshalLine(json::Map{{"success", true}, {"data", json::Map{{"id", id}}}})};
    byKey[key] = r;
    return r;
  }

  std::vector<Call> callsTo(const std::string& what) {
    std::lock_guard l(mu);
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.method + " " + c.path == what) out.push_back(c);
    return out;
  }
  bool gotEvent(const std::string& prefix) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] {
      for (const auto& e : events)
        if (e.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::vector<std::string> events;
  std::map<std::string, legacy::ActResult> byKey;
  std::map<std::string, json::Value> supplies;
  int arrivals = 0;
  bool unreachable = false;
  bool failApprove = false;
};

// The handler over a store in a temporary folder, on a loopback port.
struct Served {
  Served() : dir(fakes::tempDir("zk-rcv-api")), store(receiving::Store::Open(dir)), lg(std::make_shared<StandIn>()) {
    h = receiving::NewHandler(store, lg);
    http = std::make_unique<cattest::Served>([this](net::ResponseWriter& w, net::Request& r) { h->serve(w, r); });
  }
  ~Served() {
    http.reset();
    h->wait(std::chrono::seconds(5));
    h.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
  gwtest::Answer ask(const std::string& method, const std::string& path, const std::string& token,
                     const std::string& body = "") {
    return gwtest::ask(http->base, "", method, path, body, token);
  }
  gwtest::Answer ops(const std::string& token, const json::Value& ops, const std::string& query = "") {
    return ask("POST", "/api/receiving/draft/ops" + query, token,
               json::marshal(json::Map{{"clientId", "dev-" + token}, {"ops", ops}}));
  }
  gwtest::Answer post(const std::string& token, const std::string& docId, std::int64_t version,
                      const std::string& query = "") {
    return ask("POST", "/api/receiving/draft/post" + query, token,
               json::marshal(json::Map{{"docId", docId}, {"version", version}, {"clientId", "dev-" + token}}));
  }

  std::string dir;
  std::shared_ptr<receiving::Store> store;
  std::shared_ptr<StandIn> lg;
  std::shared_ptr<receiving::Handler> h;
  std::unique_ptr<cattest::Served> http;
};

inline json::Value lineOp(const std::string& key, json::Value data, std::int64_t version = 0) {
  json::Map m{{"op", "line"}, {"key", key}, {"data", std::move(data)}};
  if (version) m.set("version", version);
  return m;
}
inline json::Value headerOp(json::Value data) { return json::Map{{"op", "header"}, {"data", std::move(data)}}; }

}  // namespace rcvtest

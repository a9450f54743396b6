#pragma once
// The national-catalogue tests' shop: a fresh store behind the real offline
// gateway on a loopback port, whose built-in catalogue addresses point at a
// fake national catalogue, with a fake cloud connected to the branch and the
// error reports caught on the bridge.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "catalog/core/products.h"
#include "catalog/nkt/nktclient.h"
#include "catalog/nkt/nktsearch.h"
#include "catalog_auth/harness.h"
#include "fakes/fake_bridge.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_nkt.h"
#include "gateway/served.h"
#include "gateway/gateway.h"
#include "json/json.h"
#include "mysqldb/ids.h"
#include "sqlitedb/helpers.h"

namespace nkttest {

using authtest::Answer;
using zktest::Col;

inline platform::Context bg() { return platform::Context::background(); }

inline const char* const kKey = "store-key-1";

// The offline gateway over a store with a configuration of the test's own.
class Served : public gwtest::Served {
 public:
  explicit Served(gateway::Config c) : gwtest::Served(std::move(c)) { runClosers = true; }
  Answer call(const std::string& method, const std::string& path, const std::string& body, const std::string& token) {
    return ask(method, path, body, token);
  }
  std::string access(const authtest::Staff& st) {
    Answer a = call("POST", "/api/auth/login", json::marshal(json::Map{{"login", st.login}, {"password", st.password}}), "");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.v["data"]["accessToken"].asString();
  }
};

class Shop {
 public:
  // keyed: the branch has its own catalogue key (else it is a mock
  // connection); cloud: the branch is connected to the fake cloud.
  explicit Shop(bool keyed = true, bool cloud = true) {
    setenv("TZ", "UTC", 1);
    tzset();
    for (const char* v : {"NKT_API_URL", "NKT_API_TOKEN", "NKT_SEARCH_URL", "NKT_XTIN_EXPIRE_DAYS", "CLOUD_API_URL",
                          "CLOUD_API_KEY", "NODE_ENV", "BRANCH_ID"})
      unsetenv(v);
    catalog::resetNktOutage();
    catalog::setNktOutageClock(nullptr);
    setenv("DATABASE_URL", ("sqlite:" + st.file).c_str(), 1);
    gateway::Config c;
    c.Listen = "127.0.0.1:0";
    c.Legacy = "off";
    c.DataDir = st.data;
    c.InstallPath = st.install;
    c.NktPortal = nkt.portal();
    c.NktSearch = nkt.search();
    s = std::make_unique<Served>(c);
    reports = std::make_unique<fakes::FakeBridge>(s->g->legacyClient());
    reports->reply("error-report", "{}");
    owner = s->access(st.owner);
    cashier = s->access(st.cashier);
    if (keyed) {
      nkt.acceptKey(kKey);
      setSetting("nkt.api_token", json::marshal(json::Value(kKey)));
    }
    if (cloud) {
      setSetting("cloud.api_url", json::marshal(json::Value(this->cloud.url())));
      setSetting("cloud.store_key", R"("cloud-key")");
    }
  }
  ~Shop() {
    // The gateway first: its background reports still reach the bridge fake.
    s.reset();
    reports.reset();
    catalog::setNktOutageClock(nullptr);
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "") {
    return s->call(method, path, body, token.empty() ? owner : token);
  }
  Answer get(const std::string& path) { return call("GET", path); }
  Answer post(const std::string& path, const json::Value& body) { return call("POST", path, json::marshal(body)); }

  // A service of its own over the shop's store (the offline back end's
  // stand-in answers 299), with the fakes' addresses.
  std::shared_ptr<catalog::Products> service() {
    auto p = catalog::NewProducts(
        st.db, &s->g->legacyClient(), [](net::ResponseWriter& w, net::Request&) { w.writeHeader(299); }, st.install);
    p->NodeEnv = [](const std::string& k) {
      const char* v = getenv(k.c_str());
      return std::string(v ? v : "");
    };
    catalog::setNktHosts(*p, {nkt.portal(), nkt.search()});
    return p;
  }

  std::string product(const std::string& tag, std::initializer_list<Col> cols, const std::string& branch = "") {
    std::string id = "cp" + tag + std::string(20 - tag.size(), '0');
    std::string names = "id, branch_id, updated_at", marks = "?, ?, UTC_TIMESTAMP(3)";
    sqlitedb::Args args{sqlitedb::Arg(id), sqlitedb::Arg(branch.empty() ? st.branch : branch)};
    for (const auto& [name, value] : cols) {
      names += std::string(", ") + name;
      marks += ", ?";
      args.push_back(value);
    }
    st.db.execv(bg(), "INSERT INTO products (" + names + ") VALUES (" + marks + ")", args);
    return id;
  }
  std::string one(const std::string& sql, sqlitedb::Arg a = sqlitedb::Arg()) {
    auto r = a.isNull() ? st.db.queryRow(bg(), sql) : st.db.queryRow(bg(), sql, a);
    return r && !(*r)[0].isNull() ? (*r)[0].asText() : std::string();
  }
  void setSetting(const std::string& key, const std::string& raw) {
    st.db.exec(bg(),
               "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3)) "
               "ON DUPLICATE KEY UPDATE value = VALUES(value)",
               mysqldb::NewID(), st.branch, key, sqlitedb::RawJson{raw});
  }
  void dropSetting(const std::string& key) {
    st.db.exec(bg(), "DELETE FROM settings WHERE branch_id = ? AND `key` = ?", st.branch, key);
  }
  std::string otherBranch() {
    std::string id = "cbzz" + std::string(21, '0');
    zktest::insert(st.db, "branches", {{"id", id}, {"name", "Второй"}, {"updated_at", "2024-01-01 00:00:00.000"}});
    return id;
  }
  // The catalogue's error reports filed so far (the front door's own
  // reports of 5xx answers, which name no branch or code, left out),
  // waiting up to 5 s for at least n.
  std::vector<json::Value> reportsAtLeast(size_t n) {
    std::vector<json::Value> mine;
    for (int i = 0; i < 500; ++i) {
      mine.clear();
      for (const json::Value& b : reports->bodies("error-report"))
        if (b.get("branchId") || b.get("code")) mine.push_back(b);
      if (mine.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return mine;
  }
  // Whether the request went to the offline back end instead of a native
  // handler: it refuses what it does not serve.
  static bool handedOver(const Answer& a) {
    return a.v["code"] == json::Value("core_unsupported") ||
           (a.status == 404 && a.v["message"] == json::Value("Запись не найдена")) || a.status == 501;
  }

  fakes::FakeNkt nkt;
  fakes::FakeCloud cloud;
  authtest::Store st;
  std::unique_ptr<Served> s;
  std::unique_ptr<fakes::FakeBridge> reports;
  std::string owner, cashier;
};

}  // namespace nkttest

// The real zenk-core binary, started twice on one data folder: a sign-out
// outlives the restart of the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "fakes/binary.h"
#include "fakes/fake_server.h"
#include "json/json.h"
#include "net/client.h"

using fakes::CoreProcess;

namespace {

struct Core {
  std::string addr;
  std::unique_ptr<CoreProcess> p;
};

std::map<std::string, std::string> envFor(const std::string& data, const std::string& install,
                                          const std::string& addr) {
  return {{"CORE_LISTEN", addr},
          {"CORE_DATA_DIR", data},
          {"CORE_INSTALL_PATH", install},
          {"DATABASE_URL", "sqlite:" + data + "/store.db"},
          {"JWT_ACCESS_SECRET", "restart-access"},
          {"JWT_REFRESH_SECRET", "restart-refresh"},
          {"BCRYPT_ROUNDS", "4"},
          {"INITIAL_OWNER_PASSWORD", "2468"},
          {"TZ", "UTC"}};
}

net::ClientResponse call(const std::string& addr, const std::string& method, const std::string& path,
                         const std::string& body = "", const std::string& token = "") {
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(20);
  net::HttpClient c(o);
  net::ClientRequest r;
  r.method = method;
  r.url = "http://" + addr + path;
  if (!body.empty()) r.headers.set("Content-Type", "application/json");
  if (!token.empty()) r.headers.set("Authorization", "Bearer " + token);
  r.body = body;
  return c.send(r);
}

bool waitUp(CoreProcess& p, const std::string& addr) {
  if (!p.waitLog("слушает")) return false;
  for (int i = 0; i < 100; ++i) {
    try {
      call(addr, "GET", "/api/health");
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return false;
}

std::string messageOf(const net::ClientResponse& r) {
  auto v = json::tryParse(r.body);
  return v ? (*v)["message"].asString() : std::string();
}

}  // namespace

TEST(CatalogAuthRestart, SignOutSurvivesARestartOfTheBinary) {
  std::string data = fakes::tempDir("auth-restart");
  std::string install = fakes::tempDir("auth-restart-install");
  std::string addr = "127.0.0.1:" + std::to_string(fakes::freePort());
  auto env = envFor(data, install, addr);
  {
    CoreProcess init({"init-sqlite", data + "/store.db"}, env);
    ASSERT_EQ(init.wait(std::chrono::seconds(60)), 0) << init.log();
  }

  std::string access;
  {
    CoreProcess p({}, env);
    ASSERT_TRUE(waitUp(p, addr)) << p.log();
    auto login = call(addr, "POST", "/api/auth/login", R"({"login":"owner","password":"2468"})");
    ASSERT_EQ(login.status, 200) << login.body;
    access = json::parse(login.body)["data"]["accessToken"].asString();
    ASSERT_EQ(call(addr, "GET", "/api/auth/me", "", access).status, 200);
    // A till browses products natively once signed in.
    auto list = call(addr, "GET", "/api/products", "", access);
    EXPECT_EQ(list.status, 200) << list.body;
    ASSERT_EQ(call(addr, "POST", "/api/auth/logout", "{}", access).status, 200);
    auto me = call(addr, "GET", "/api/auth/me", "", access);
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(messageOf(me), "Сессия завершена — войдите заново");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.log();
    // No token is written to the log.
    EXPECT_EQ(p.log().find(access), std::string::npos);
  }

  CoreProcess again({}, env);
  ASSERT_TRUE(waitUp(again, addr)) << again.log();
  auto me = call(addr, "GET", "/api/auth/me", "", access);
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(messageOf(me), "Сессия завершена — войдите заново");
  again.signal(SIGTERM);
  again.wait();
}

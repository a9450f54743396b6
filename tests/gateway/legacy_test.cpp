#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "fakes/binary.h"
#include "fakes/fake_server.h"
#include "gateway/gateway.h"
#include "legacy/legacy.h"
#include "nodestatic/nodestatic.h"

using fakes::FakeServer;
using fakes::Reply;

namespace {

platform::Context ctx() { return platform::Context::background().withTimeout(std::chrono::seconds(10)); }

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(LegacyClient, BridgePostCarriesTheTokenAndReadsTheEnvelope) {
  unsetenv("CORE_NATIVE");
  FakeServer fake;
  std::string dir = fakes::tempDir("bridge");
  fake.on("POST /api/internal/locale-sort", Reply::json(200, R"({"success":true,"message":"OK","data":{"r":[2,1]}})"));
  legacy::Client c(fake.url(), dir);
  EXPECT_EQ(c.BridgePost(ctx(), "locale-sort", json::Object{{"list", json::Array{"b", "a"}}}), R"({"r":[2,1]})");
  auto reqs = fake.requests("POST /api/internal/locale-sort");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"list":["b","a"]})");
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/json");
  std::string token = reqs[0].headers.get("X-Core-Bridge");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(readFile(dir + "/core-bridge.token"), token);
  struct stat st {};
  ASSERT_EQ(stat((dir + "/core-bridge.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LegacyClient, TokenFileRules) {
  std::string dir = fakes::tempDir("tok");
  {
    std::ofstream(dir + "/core-bridge.token") << std::string(31, 'a');
    legacy::Client c("http://127.0.0.1:1", dir);
    std::string t = c.bridgeToken();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(readFile(dir + "/core-bridge.token"), t);
  }
  {
    std::ofstream(dir + "/core-bridge.token") << std::string(40, 'b') << "\n";
    legacy::Client c("http://127.0.0.1:1", dir);
    EXPECT_EQ(c.bridgeToken(), std::string(40, 'b'));
  }
}

TEST(LegacyClient, BridgeAnswersAndFailures) {
  unsetenv("CORE_NATIVE");
  FakeServer fake;
  fake.on("POST /api/internal/nocontent", Reply{204, "", {}, {}});
  fake.on("POST /api/internal/refused", Reply::json(200, R"({"success":false,"message":"Нет филиала"})"));
  fake.on("GET /api/internal/getter", Reply::json(200, R"({"data":[1,2]})"));
  fake.on("POST /api/internal/huge", Reply::json(200, R"({"success":true,"data":")" + std::string(1 << 20, 'x') + "\"}"));
  legacy::Client c(fake.url(), fakes::tempDir("br"));
  EXPECT_NO_THROW(c.Bridge(ctx(), "nocontent", json::Object{}));
  try {
    c.BridgePost(ctx(), "nocontent", json::Object{});
    FAIL();
  } catch (const legacy::LegacyError& e) {
    EXPECT_STREQ(e.what(), "мост к старому серверу: nocontent → 204 ");
  }
  try {
    c.BridgePost(ctx(), "refused", json::Object{});
    FAIL();
  } catch (const legacy::LegacyError& e) {
    EXPECT_STREQ(e.what(), "мост к старому серверу: refused → 200 Нет филиала");
  }
  EXPECT_THROW(c.BridgePost(ctx(), "huge", json::Object{}), legacy::LegacyError);
  EXPECT_EQ(c.BridgeGet(ctx(), "getter"), "[1,2]");
  try {
    c.Bridge(ctx(), "missing", json::Object{});
    FAIL();
  } catch (const legacy::LegacyError& e) {
    EXPECT_STREQ(e.what(), "мост к старому серверу: /api/internal/missing → 404");
  }
}

TEST(LegacyClient, OfflineServesRegisteredOperationsOnly) {
  unsetenv("CORE_NATIVE");
  legacy::Client c("off", fakes::tempDir("off"));
  std::string seenPath, seenBody;
  c.HandleBridge("image-save", [&](const platform::Context&, const std::string& path, const std::string& body) {
    seenPath = path;
    seenBody = body;
    return std::string(R"({"ok":true})");
  });
  // A value that already is raw JSON reaches the function unchanged.
  EXPECT_EQ(c.BridgePost(ctx(), "image-save?subdir=products", json::Value::raw("{ \"a\" : 1 }")), R"({"ok":true})");
  EXPECT_EQ(seenPath, "image-save?subdir=products");
  EXPECT_EQ(seenBody, "{ \"a\" : 1 }");
  try {
    c.BridgePost(ctx(), "nobody?x=1", json::Object{});
    FAIL();
  } catch (const legacy::NotPorted& e) {
    EXPECT_STREQ(e.what(), "мост nobody?x=1: без старой кассы не перенесено");
  }
  EXPECT_THROW(c.Me(ctx(), net::makeRequest("GET", "/")), legacy::NotPorted);
  EXPECT_THROW(c.CoreModules(ctx()), legacy::NotPorted);
  EXPECT_THROW(c.Act(ctx(), net::makeRequest("GET", "/"), "GET", "/api/x", std::nullopt, ""), legacy::NotPorted);
}

TEST(LegacyClient, ForcedNamesMoveOperationsInProcess) {
  FakeServer fake;
  fake.on("POST /api/internal/a", Reply::json(200, R"({"success":true,"data":"remote"})"));
  fake.on("POST /api/internal/b", Reply::json(200, R"({"success":true,"data":"remote"})"));
  auto local = [](const platform::Context&, const std::string&, const std::string&) { return std::string("\"local\""); };
  struct Case {
    const char* native;
    const char* a;
    const char* b;
  } cases[] = {{"", "\"remote\"", "\"remote\""}, {"a", "\"local\"", "\"remote\""}, {" * ", "\"local\"", "\"local\""}};
  for (const auto& cs : cases) {
    setenv("CORE_NATIVE", cs.native, 1);
    legacy::Client c(fake.url(), fakes::tempDir("f"));
    c.HandleBridge("a", local);
    c.HandleBridge("b", local);
    EXPECT_EQ(c.BridgePost(ctx(), "a", json::Object{}), cs.a) << cs.native;
    EXPECT_EQ(c.BridgePost(ctx(), "b", json::Object{}), cs.b) << cs.native;
  }
}

TEST(LegacyClient, MeOverHttp) {
  unsetenv("CORE_NATIVE");
  FakeServer fake;
  legacy::Client c(fake.url(), fakes::tempDir("me"));
  auto in = net::makeRequest("GET", "/api/products");
  in.remoteAddr = "192.168.1.7:5000";
  in.headers.set("Authorization", "Bearer abc");
  in.headers.add("X-Forwarded-For", "10.0.0.1");

  fake.on("GET /api/auth/me", Reply::json(200, R"({"success":true,"data":{"id":"u1","name":"Ана","login":"ana",)"
                                               R"("branchId":"b1","role":"cashier","permissions":["pos.sell"]}})"));
  legacy::User u = c.Me(ctx(), in);
  EXPECT_EQ(u.ID, "u1");
  EXPECT_EQ(u.Permissions, std::vector<std::string>{"pos.sell"});
  auto sent = fake.requests("GET /api/auth/me").back();
  EXPECT_EQ(sent.headers.get("X-Forwarded-For"), "10.0.0.1, 192.168.1.7");
  EXPECT_EQ(sent.headers.get("Authorization"), "Bearer abc");
  EXPECT_FALSE(sent.headers.has("Cookie"));

  struct Case {
    int status;
    std::string body;
    int wantStatus;
    std::string wantMessage;
  } cases[] = {
      {401, "not json", 401, "Требуется авторизация"},
      {403, R"({"message":"Нет доступа"})", 401, "Нет доступа"},
      {429, R"({"message":"Подождите"})", 429, "Подождите"},
  };
  for (const auto& cs : cases) {
    fake.on("GET /api/auth/me", Reply::json(cs.status, cs.body));
    try {
      c.Me(ctx(), in);
      FAIL() << cs.status;
    } catch (const legacy::AuthError& e) {
      EXPECT_EQ(legacy::AuthStatus(e), cs.wantStatus);
      EXPECT_EQ(legacy::AuthMessage(e), cs.wantMessage);
    }
  }
  fake.on("GET /api/auth/me", Reply::json(200, R"({"success":true,"data":{"id":""}})"));
  try {
    c.Me(ctx(), in);
    FAIL();
  } catch (const legacy::AuthError&) {
    FAIL() << "not an authentication failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "старый сервер: /api/auth/me — ответ не разобран");
  }
  fake.stop();
  try {
    c.Me(ctx(), in);
    FAIL();
  } catch (const legacy::LegacyError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("старый сервер не отвечает: ", 0), 0u);
  }
}

TEST(LegacyClient, CoreModulesAndEmitOverHttp) {
  unsetenv("CORE_NATIVE");
  FakeServer fake;
  fake.on("GET /api/internal/core-config",
          Reply::json(200, R"({"data":{"modules":["sale-edit"],"journalKeep":{"sale":"30d"}}})"));
  fake.on("POST /api/internal/emit", Reply{202, "", {}, {}});
  legacy::Client c(fake.url(), fakes::tempDir("cm"));
  auto cc = c.CoreModules(ctx());
  EXPECT_EQ(cc.Modules, std::vector<std::string>{"sale-edit"});
  EXPECT_EQ(cc.JournalKeep.at("sale"), "30d");
  EXPECT_FALSE(fake.requests("GET /api/internal/core-config")[0].headers.get("X-Core-Bridge").empty());
  c.Emit(ctx(), "branch:b1", "sale:changed", json::Object{{"id", "s1"}});
  EXPECT_EQ(fake.requests("POST /api/internal/emit")[0].body,
            R"({"event":"sale:changed","payload":{"id":"s1"},"room":"branch:b1"})");
}

TEST(LegacyClient, ActInProcessRecordsTheAnswer) {
  legacy::Client c("off", fakes::tempDir("act"));
  std::string gotKey, gotBody, gotAuth;
  c.UseSelf([&](net::ResponseWriter& w, net::Request& r) {
    gotKey = r.headers.get("Idempotency-Key");
    gotAuth = r.headers.get("Authorization");
    gotBody = r.readBody();
    if (r.path == "/silent") return;  // never writes a status
    w.writeHeader(201);
    w.write("done");
  });
  auto in = net::makeRequest("POST", "/x");
  in.headers.set("Authorization", "Bearer t");
  auto res = c.Act(ctx(), in, "POST", "/api/product-attributes?all=true", json::Object{{"a", 1}}, "key-12345");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "done");
  EXPECT_EQ(gotKey, "key-12345");
  EXPECT_EQ(gotAuth, "Bearer t");
  EXPECT_EQ(gotBody, R"({"a":1})");
  EXPECT_EQ(c.Act(ctx(), in, "GET", "/silent", std::nullopt, "").status, 200);
}

TEST(Gateway, BuiltInTablesAreServedInProcess) {
  unsetenv("DATABASE_URL");
  gateway::Config c;
  c.Legacy = "off";
  c.DataDir = fakes::tempDir("tables");
  c.InstallPath = c.DataDir;
  auto g = gateway::Gateway::New(c);
  for (const char* name :
       {"permission-keys", "default-settings", "supplier-cash-methods", "varad-commission-table", "onboarding-data"}) {
    std::string got = g->legacyClient().BridgePost(ctx(), name, json::Object{});
    EXPECT_EQ(got, std::string(*nodestatic::Get(name))) << name;
  }
}

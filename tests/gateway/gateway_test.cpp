// The gateway in this process, served on a loopback port, against a fake
// legacy server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "fakes/binary.h"
#include "fakes/fake_server.h"
#include "gateway/served.h"
#include "gateway/appicon.h"
#include "gateway/gateway.h"
#include "gateway/internal.h"
#include "gateway/wabridge.h"
#include "json/json.h"
#include "net/client.h"
#include "net/server.h"

using fakes::FakeServer;
using fakes::Reply;
using gwtest::Served;
using gwtest::cfgWith;
using gwtest::eventually;

TEST(Gateway, ProxyForwardsToTheLegacyServer) {
  unsetenv("DATABASE_URL");
  FakeServer legacy;
  legacy.on("GET /api/sales", [](const fakes::Recorded&) {
    Reply r = Reply::json(200, R"({"success":true,"data":[]})");
    r.headers.set("X-App-Version", "2.0.1");
    return r;
  });
  Served s(cfgWith(legacy.url() + "/"));
  net::Headers h;
  h.set("X-Forwarded-For", "6.6.6.6");
  auto a = s.call("GET", "/api/sales?page=2", h);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("X-Served-By"), "legacy");
  EXPECT_EQ(a.headers.values("X-App-Version").size(), 0u + (a.headers.get("X-App-Version").empty() ? 0 : 1));
  EXPECT_NE(a.headers.get("X-App-Version"), "2.0.1");  // the value known before the request
  auto sent = legacy.requests("GET /api/sales").at(0);
  EXPECT_EQ(sent.query, "page=2");
  EXPECT_EQ(sent.headers.get("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(sent.headers.get("X-Forwarded-Proto"), "http");
  EXPECT_EQ(sent.host, s.base.substr(7));
  // The version seen in the answer is sent from now on.
  EXPECT_EQ(s.call("GET", "/api/sales").headers.get("X-App-Version"), "2.0.1");

  legacy.stop();
  auto down = s.call("POST", "/api/sales", {}, "{}");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body,
            "{\"code\":\"legacy_unavailable\",\"message\":\"Касса перезапускается — подождите несколько секунд\","
            "\"success\":false}\n");
}

TEST(Gateway, HealthWithALegacyServer) {
  unsetenv("DATABASE_URL");
  FakeServer legacy;
  legacy.on("GET /api/health",
            Reply::json(500, R"({"version":"3.1.0","features":["x"],"schemaOk":true,"pid":77,"other":1})"));
  Served s(cfgWith(legacy.url()));
  auto a = s.call("GET", "/api/health");
  EXPECT_EQ(a.status, 200);
  auto v = json::parse(a.body);
  EXPECT_EQ(v["version"].asString(), "3.1.0");
  EXPECT_EQ(v["legacyPid"].asInt(), 77);
  EXPECT_TRUE(v["schemaOk"].asBool());
  EXPECT_TRUE(v["core"]["legacy"].asBool());
  EXPECT_EQ(v["core"]["mode"].asString(), "on");
  EXPECT_TRUE(v["other"].isNull());
  EXPECT_EQ(v["core"]["modules"].size(), 112u);

  legacy.stop();
  auto b = s.call("GET", "/api/health");
  EXPECT_EQ(b.status, 503);
  auto w = json::parse(b.body);
  EXPECT_EQ(w["message"].asString(), "старый сервер не отвечает");
  EXPECT_FALSE(w["schemaOk"].asBool(true));
}

TEST(Gateway, ServerFailuresAreReportedThroughTheBridge) {
  unsetenv("DATABASE_URL");
  unsetenv("CORE_NATIVE");
  FakeServer legacy;
  legacy.on("POST /api/internal/error-report", Reply::json(200, R"({"success":true,"data":null})"));
  legacy.on("POST /api/sales/12345/items", Reply::json(500, R"({"success":false,"message":"База кассы не ответила: x"})"));
  legacy.on("GET /api/x/1/2", Reply{500, "", {}, {}});
  legacy.on("GET /api/busy", Reply::json(503, R"({"message":"не готово"})"));
  Served s(cfgWith(legacy.url()));
  s.call("POST", "/api/sales/12345/items", {}, "{}");
  s.call("GET", "/api/x/1/2");
  s.call("GET", "/api/busy");
  ASSERT_TRUE(eventually([&] { return legacy.requests("POST /api/internal/error-report").size() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto reps = legacy.requests("POST /api/internal/error-report");
  ASSERT_EQ(reps.size(), 2u);
  std::set<std::string> bodies{reps[0].body, reps[1].body};
  EXPECT_TRUE(bodies.count(R"({"message":"База кассы не ответила: x","method":"POST","route":"/sales/:id/items","status":500})"));
  EXPECT_TRUE(bodies.count(R"({"message":"Ответ 500 без текста","method":"GET","route":"/x/:id/:id","status":500})"));
}

TEST(Gateway, PanicGuardAnswersJson) {
  unsetenv("DATABASE_URL");
  Served s(cfgWith("off"));
  s.g->handle("GET /api/boom", [](net::ResponseWriter&, net::Request&) { throw std::runtime_error("сломалось"); });
  auto a = s.call("GET", "/api/boom");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"message\":\"Внутренняя ошибка сервера\",\"success\":false}\n");
}

TEST(Gateway, MutatingApiCallsOutliveTheirClient) {
  unsetenv("DATABASE_URL");
  Served s(cfgWith("off"));
  std::atomic<bool> postCancelled{true}, getCancelled{false};
  std::atomic<int> finished{0};
  auto slow = [&](std::atomic<bool>& flag) {
    return [&](net::ResponseWriter& w, net::Request& r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      flag = r.ctx.cancelled();
      finished++;
      w.write("done");
    };
  };
  s.g->handle("DELETE /api/slow", slow(postCancelled));
  s.g->handle("GET /api/slow", slow(getCancelled));
  for (const char* m : {"DELETE", "GET"}) {
    net::ClientOptions o;
    o.timeout = std::chrono::milliseconds(150);
    net::HttpClient c(o);
    net::ClientRequest r;
    r.method = m;
    r.url = s.base + "/api/slow";
    EXPECT_THROW(c.send(r), net::ClientError);
  }
  ASSERT_TRUE(eventually([&] { return finished == 2; }));
  EXPECT_FALSE(postCancelled);
  EXPECT_TRUE(getCancelled);
}

TEST(Gateway, SwitchesFromConfigurationAndSettings) {
  unsetenv("DATABASE_URL");
  unsetenv("CORE_NATIVE");
  FakeServer legacy;
  legacy.on("GET /api/internal/core-config",
            Reply::json(200, R"({"data":{"modules":["terminal-device","sale-edit","nobody"],"journalKeep":{}}})"));
  {
    Served s(cfgWith(legacy.url()));
    EXPECT_FALSE(s.g->moduleOn("terminal-device"));
    EXPECT_TRUE(s.g->ReloadFromSettings(platform::Context::background()));
    EXPECT_TRUE(s.g->moduleOn("terminal-device"));
    EXPECT_FALSE(s.g->moduleOn("sale-edit"));  // no handler without a database
    EXPECT_FALSE(s.g->moduleOn("nobody"));
    EXPECT_EQ(s.g->Modules()[24].Source, "settings");
    legacy.on("GET /api/internal/core-config", Reply::json(200, R"({"data":{"modules":[]}})"));
    EXPECT_TRUE(s.g->ReloadFromSettings(platform::Context::background()));
    EXPECT_FALSE(s.g->moduleOn("terminal-device"));
    legacy.on("GET /api/internal/core-config", Reply{500, "", {}, {}});
    EXPECT_FALSE(s.g->ReloadFromSettings(platform::Context::background()));
  }
  {
    // Pinned by configuration: the settings never change a switch.
    auto cfg = cfgWith(legacy.url());
    cfg.Modules = std::set<std::string>{"terminal-device"};
    legacy.on("GET /api/internal/core-config", Reply::json(200, R"({"data":{"modules":[]}})"));
    Served s(cfg);
    EXPECT_TRUE(s.g->moduleOn("terminal-device"));
    EXPECT_TRUE(s.g->ReloadFromSettings(platform::Context::background()));
    EXPECT_TRUE(s.g->moduleOn("terminal-device"));
    EXPECT_EQ(s.g->Modules()[24].Source, "env");
  }
}

TEST(Gateway, ProxiedCoreModulesPutReloadsTheSwitches) {
  unsetenv("DATABASE_URL");
  unsetenv("CORE_NATIVE");
  FakeServer legacy;
  legacy.on("PUT /api/core-modules", Reply::json(200, R"({"success":true})"));
  legacy.on("GET /api/internal/core-config", Reply::json(200, R"({"data":{"modules":["terminal-device"]}})"));
  Served s(cfgWith(legacy.url()));
  EXPECT_FALSE(s.g->moduleOn("terminal-device"));
  EXPECT_EQ(s.call("PUT", "/api/core-modules", {}, "{}").status, 200);
  EXPECT_TRUE(s.g->moduleOn("terminal-device"));
}

TEST(Gateway, FailRouteReplacesIdSegments) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/products/987/barcodes", "/products/:id/barcodes"},
      {"/x/123/456", "/x/:id/:id"},
      {"/sales/abcdefghij0123456789abcde", "/sales/:id"},
      {"/sales/Abcdefghij0123456789abcde", "/sales/Abcdefghij0123456789abcde"},
      {"/sales/12a/items", "/sales/12a/items"},
      {"/sales/short", "/sales/short"},
      {"/1", "/:id"},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway::failRoute(c.in), c.want) << c.in;
}

TEST(Gateway, ShadowDifferences) {
  struct Case {
    int s1;
    const char* a;
    int s2;
    const char* b;
    const char* want;
  } cases[] = {
      {200, R"({"a":1,"b":[1,2]})", 200, R"({"b":[1,2.0],"a":1.0})", ""},
      {200, R"({"data":{"items":[{},{},{"x":1,"y":2}]}})", 200, R"({"data":{"items":[{},{},{"x":1}]}})",
       "поле data.items[2].y: есть только в одном ответе"},
      {200, R"("text")", 200, R"({"a":1})", "поле (весь ответ): разные значения"},
      {200, R"({"a":1})", 200, R"("text")", "поле (весь ответ): разный тип"},
      {200, "{}", 404, "{}", "код ответа 200 ≠ 404"},
      {200, "not json", 200, "not json", ""},
      {200, "not json", 200, "other", "ответ не JSON и отличается"},
      {200, "[1,2]", 200, "[1]", "поле (весь ответ): разная длина списка"},
      {200, R"({"a":[true]})", 200, R"({"a":[false]})", "поле a[0]: разные значения"},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway::respDiff(c.s1, c.a, c.s2, c.b), c.want) << c.a << " / " << c.b;
}

namespace {

class FakeRunner : public platform::Runner {
 public:
  platform::RunResult run(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds) override {
    calls.push_back(program);
    for (const auto& a : args) calls.push_back(a);
    return {0, "", ""};
  }
  std::vector<std::string> calls;
};

class FakeWa : public wastore::Sender {
 public:
  void SendToGroup(const platform::Context&, const std::string&, const std::vector<std::string>&) override {
    throw wastore::ErrNotConnected();
  }
  std::string SendToPhone(const platform::Context&, const std::string& phone, const std::string&,
                          std::string* normalised) override {
    *normalised = "7" + phone;
    if (phone == "1") throw wastore::ErrNoWhatsApp();
    throw wastore::ErrNotConnected();
  }
  void SendToSelf(const platform::Context&, const std::vector<std::string>&) override {
    throw wastore::ErrNotConnected();
  }
};

std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(Gateway, DesktopIconRefresh) {
  std::string install = fakes::tempDir("icon");
  std::string desk = fakes::tempDir("desk");
  std::filesystem::create_directories(install + "/client/dist");
  std::ofstream(install + "/client/dist/app.ico", std::ios::binary) << "ICON1";
  std::ofstream(desk + "/ZENK POS.lnk") << "lnk";
  FakeRunner runner;
  gateway::syncAppIcon(install, desk, &runner);
  EXPECT_EQ(readAll(install + "/app.ico"), "ICON1");
  ASSERT_EQ(runner.calls.size(), 4u);
  EXPECT_EQ(runner.calls[0], "powershell");
  EXPECT_EQ(runner.calls[3], gateway::shortcutScript(desk + "/ZENK POS.lnk", install + "/app.ico"));
  // Identical icon: nothing is written or run.
  runner.calls.clear();
  gateway::syncAppIcon(install, desk, &runner);
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(gateway::shortcutScript("C:\\Users\\O'Neil\\a.lnk", "C:\\x.ico"),
            "$l=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\\Users\\O''Neil\\a.lnk'); "
            "$l.IconLocation='C:\\x.ico,0'; $l.Save()");
}

TEST(Gateway, WhatsAppSenderMapsTheServiceErrors) {
  gateway::WaBridge b(std::make_shared<FakeWa>());
  auto ctx = platform::Context::background();
  EXPECT_THROW(b.SendToGroup(ctx, "g", {"x"}), catalog::ErrWaOffline);
  EXPECT_THROW(b.SendToSelf(ctx, {"x"}), catalog::ErrWaOffline);
  std::string norm;
  EXPECT_THROW(b.SendToPhone(ctx, "2", "x", &norm), catalog::ErrWaOffline);
  EXPECT_EQ(norm, "72");
  EXPECT_THROW(b.SendToPhone(ctx, "1", "x", &norm), catalog::ErrWaNoAccount);
  EXPECT_EQ(norm, "71");
  try {
    b.SendToSelf(ctx, {});
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "WhatsApp кассы не подключён");
  }
}

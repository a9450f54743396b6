// The cloud-agent routes through the real gateway: guards, bodies, the op
// results and failures, the audit rows, the restart's open-sale refusal and
// the push token's size limits.

#include "catalog_admin/shop.h"
#include "cloud/native.h"
#include "fakes/binary.h"
#include "fakes/fake_cloud.h"
#include "catalog/admin/secrets.h"
#include "catalog/core/errors.h"
#include "catalog/core/settings.h"
#include "gateway/gateway.h"

namespace {

using admintest::Shop;

cloud::Slots& slots(Shop& s) { return s.s->g->cloudAgent()->slots(); }

// The agent's status route answers the owner with and without a trailing slash, while GET
// heartbeat and PUT restart are not the agent's and fall to the offline back end's 404. The two
// 403 texts differ: the manager is refused by the role guard on restart, the cashier by the
// permission guard on status, and a call with no token gets 401.
TEST(CloudRoutes, OwnedPathsAndGuards) {
  Shop s;
  // The stub echoes the branch it is given, so data.branch equal to the store's branch shows that
  // the route passes the signed-in store's branch into the op.
  slots(s).opStatus = [](const platform::Context&, const std::string& br, const json::Value&) {
    return json::Value(json::Map{{"branch", br}});
  };
  for (const char* path : {"/api/integrations/cloud/status", "/api/integrations/cloud/status/"}) {
    auto a = s.call("GET", path, s.owner);
    EXPECT_EQ(a.status, 200) << path << a.body;
    EXPECT_EQ(a.v["message"], json::Value("OK"));
    EXPECT_EQ(a.v["data"]["branch"], json::Value(s.st.branch));
  }
  // Not the agent's: the offline back end answers.
  for (auto [m, path] : {std::pair{"GET", "/api/integrations/cloud/heartbeat"}, {"PUT", "/api/integrations/cloud/restart"}}) {
    auto a = s.call(m, path, s.owner);
    EXPECT_EQ(a.status, 404) << m << " " << path;
    EXPECT_EQ(a.message(), std::string("Маршрут ") + path + " не найден");
  }

  auto a = s.call("POST", "/api/integrations/cloud/restart", s.manager, "{}");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.message(), "Нет доступа для вашей роли");
  a = s.call("GET", "/api/integrations/cloud/status", s.cashier);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.message(), "Недостаточно прав для этой операции");
  EXPECT_EQ(s.call("GET", "/api/integrations/cloud/status", "").status, 401);
}

// The manager is granted settings.edit so that the heartbeat route lets it through. The cases then
// show how the op's result picks the message: a map with configured false, or a non-map value such
// as "x", reads as not configured, and the online flag chooses between the two connected texts.
TEST(CloudRoutes, MessagesByResult) {
  Shop s;
  s.grant(s.st.manager, "settings.edit");
  struct Case {
    json::Value result;
    std::string message;
  } cases[] = {
      {json::Map{{"configured", false}}, "Облако не настроено"},
      {json::Value("x"), "Облако не настроено"},
      {json::Map{{"configured", true}, {"online", true}}, "Связь с облаком есть"},
      {json::Map{{"configured", true}, {"online", false}}, "Облако недоступно (магазин работает автономно)"},
  };
  for (const auto& c : cases) {
    json::Value r = c.result;
    // The lambda captures its own copy r of the case's result, and it checks that the route always
    // asks for a forced heartbeat.
    slots(s).heartbeat = [r](const platform::Context&, const std::string&, bool force) {
      EXPECT_TRUE(force);
      return r;
    };
    auto a = s.call("POST", "/api/integrations/cloud/heartbeat", s.manager, "{}");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.message(), c.message);
  }
  // The register stub echoes url and name from the request body. The body sends no name, so
  // data.name comes back null and the message shows undefined in its brackets.
  slots(s).opRegister = [](const platform::Context&, const std::string&, const json::Value& b) {
    return json::Value(json::Map{{"url", b["url"]}, {"name", b["name"]}});
  };
  auto a = s.call("POST", "/api/integrations/cloud/register", s.owner, R"({"url":"https://c.example"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Магазин подключён к облаку (undefined)");
  EXPECT_TRUE(a.v["data"]["name"].isNull());
}

// Three auto-update calls are made: an empty body, enabled 0 and enabled false. Only the literal
// false turns updates off. The empty body and the numeric 0 both reach the op as on=true and each
// writes an enable audit row, which gives the counts of 2 enables and 1 disable checked below.
TEST(CloudRoutes, AutoUpdateAndAudits) {
  Shop s;
  json::Value seen;
  slots(s).opAutoUpdateSet = [&](const platform::Context&, const std::string&, const json::Value& b) {
    seen = b["on"];
    return json::Value(json::Map{{"enabled", b["on"]}});
  };
  auto a = s.call("POST", "/api/integrations/cloud/auto-update", s.owner, "");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(seen, json::Value(true));
  EXPECT_EQ(a.message(), "Автообновления включены — программа будет обновляться сама");
  s.call("POST", "/api/integrations/cloud/auto-update", s.owner, R"({"enabled":0})");
  EXPECT_EQ(seen, json::Value(true));
  a = s.call("POST", "/api/integrations/cloud/auto-update", s.owner, R"({"enabled":false})");
  EXPECT_EQ(seen, json::Value(false));
  EXPECT_EQ(a.message(), "Автообновления выключены");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'auto_update.enable'"), 2);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'auto_update.disable'"), 1);

  // A failed op writes no audit row; status 0 reads as 500.
  slots(s).opUpdateNow = [](const platform::Context&, const std::string&, const json::Value&) -> json::Value {
    throw catalog::HttpError(0, "нет агента обновлений");
  };
  a = s.call("POST", "/api/integrations/cloud/update-now", s.owner, "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.message(), "нет агента обновлений");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'update.run_now'"), 0);
  // An op whose slot is empty.
  slots(s).opAutoUpdateStatus = nullptr;
  a = s.call("GET", "/api/integrations/cloud/auto-update", s.owner);
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(a.message(), "Без старой кассы пока недоступно: auto-update-status");
  // A body that is not JSON goes to the fallback unchanged.
  auto bad = s.s->call("POST", "/api/integrations/cloud/snapshot-now", "not json", s.owner);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.message(), "Некорректный JSON в теле запроса");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'backup.run_now'"), 0);
}

TEST(CloudRoutes, RestartRefusedWhileASaleIsOpen) {
  Shop s;
  auto ctx = platform::Context::background();
  s.st.db.exec(ctx, "INSERT INTO shifts (id, branch_id, user_id, status) VALUES ('sh1', ?, ?, 'open')", s.st.branch,
               s.st.owner.id);
  s.st.db.exec(ctx,
               "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status, created_at) "
               "VALUES ('open1', ?, 'sh1', ?, 'R-1', 'open', ?)",
               s.st.branch, s.st.owner.id, std::chrono::system_clock::now() - std::chrono::minutes(10));
  auto a = s.call("POST", "/api/integrations/cloud/restart", s.owner, "{}");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "За кассой обслуживают покупателя (открытых чеков: 1) — перезапуск возможен после закрытия чека");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'service.restart'"), 0);
}

// A cashier may register a push token. The expected statuses show that only string tokens of 20 to
// 4096 characters are accepted: 19 and 4097 characters fail, as do a number and null. The store is
// not yet connected to the cloud here, and the accepted tokens come back with registered false.
TEST(CloudRoutes, PushTokenSizesAndPhonePass) {
  Shop s;
  struct Case {
    json::Value token;
    int status;
  } cases[] = {{std::string(19, 't'), 400}, {std::string(20, 't'), 200}, {std::string(4096, 't'), 200},
               {std::string(4097, 't'), 400}, {json::Value(12345678901234567890.0), 400}, {json::Value(), 400}};
  for (const auto& c : cases) {
    auto a = s.call("POST", "/api/integrations/cloud/push-token", s.cashier,
                    json::marshal(json::Map{{"token", c.token}, {"platform", "android"}}));
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(a.message(), "Нужен токен уведомлений телефона");
    } else {
      EXPECT_EQ(a.v["data"]["registered"], json::Value(false));
    }
  }
  // Before any cloud settings exist, phone-pass is refused with 400 and writes no
  // tunnel.phone_pass audit row.
  auto a = s.call("POST", "/api/integrations/cloud/phone-pass", s.owner, "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "Касса не подключена к облаку ZENK — телефон работает только по Wi-Fi магазина");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'tunnel.phone_pass'"), 0);

  fakes::FakeCloud cloud;
  // The store is connected by saving the fake cloud's URL and a store key encrypted with the test
  // key through the agent's own settings store.
  catalog::saveSettingValue(s.s->g->cloudAgent()->products(), platform::Context::background(), s.st.branch,
                            "cloud.api_url", cloud.url());
  catalog::saveSettingValue(s.s->g->cloudAgent()->products(), platform::Context::background(), s.st.branch,
                            "cloud.store_key", catalog::EncryptSecretWith(admintest::kEncryptionKey, "sk-1"));
  cloud.ok("POST /api/store/phone-pass", R"({"url":"https://t.example/s","pass":"p"})");
  // Once connected, the cloud's phone-pass answer is passed back in data, and exactly one audit
  // row is written.
  a = s.call("POST", "/api/integrations/cloud/phone-pass", s.owner, "{}");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Телефон подключён и через интернет");
  EXPECT_EQ(a.v["data"]["pass"], json::Value("p"));
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'tunnel.phone_pass'"), 1);
}

TEST(CloudRoutes, ClientErrorRouteWithoutSignIn) {
  Shop s;
  // No token is given here; the client-error route still answers 200 with success true.
  auto a = s.s->call("POST", "/api/client-error", R"({"message":"boom"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["success"], json::Value(true));
}

// The real binary: the owner's restart answers at once and the process
// ends with status 0 about three seconds later.
TEST(CloudRestart, TheBinaryExitsCleanly) {
  // A real store process is started, and the test waits until it serves and logs that the core
  // handles the cloud exchange. It then signs in as the owner to get a bearer token for the
  // restart request.
  fakes::ServingCore c = fakes::startServingStore();
  ASSERT_TRUE(fakes::waitServing(c)) << c.p->log();
  ASSERT_TRUE(c.p->waitLog("[ОБЛАКО] обмен с облаком ведёт ядро")) << c.p->log();
  net::HttpClient http;
  auto login = http.post("http://" + c.addr + "/api/auth/login", "application/json", R"({"login":"owner","password":"2468"})");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string token = json::parse(login.body)["data"]["accessToken"].asString();
  net::ClientRequest r("POST", "http://" + c.addr + "/api/integrations/cloud/restart");
  r.headers.set("Authorization", "Bearer " + token);
  r.headers.set("Content-Type", "application/json");
  r.body = "{}";
  auto t0 = std::chrono::steady_clock::now();
  // t0 is taken just before the restart request, so the elapsed time below measures from the
  // request to the process's exit.
  auto a = http.send(r);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::parse(a.body)["data"], json::parse(R"({"restarting":true})"));
  // The process must end on its own with exit status 0 within a 20-second wait.
  EXPECT_EQ(c.p->wait(std::chrono::seconds(20)), 0) << c.p->log();
  // The lower bound of 2.5 s checks that the exit is delayed after the reply instead of ending the
  // process at once.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_NE(c.p->log().find("[SERVICE] перезапуск по команде из облака"), std::string::npos);
}

}  // namespace

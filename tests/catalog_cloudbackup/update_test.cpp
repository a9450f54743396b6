// The update agent control against the fake agent's command runner: the
// status, switching on and off, the update started now with its progress
// record; the update window on the injected clock, the progress route, the
// console code page and the run id.
#include <gtest/gtest.h>

#include <filesystem>

#include "catalog/cloudbackup/updateagent.h"
#include "catalog/core/errors.h"
#include "catalog_cloudbackup/backupshop.h"
#include "cloud/update.h"
#include "fakes/fake_update_agent.h"
#include "legacy/legacy.h"
#include "nodestatic/nodestatic.h"

namespace {

using backuptest::BackupShop;
using json::Value;
namespace fs = std::filesystem;

struct UpdateShop : BackupShop {
  UpdateShop() : agentFake(st.data), saved(catalog::execRun) {
    catalog::execRun = [this](const platform::Context&, const std::string& program,
                              const std::vector<std::string>& args) {
      auto a = agentFake.run(program, args);
      return catalog::ExecOut{a.out, a.err, a.failure};
    };
    lg->HandleBridge("default-settings", [](const platform::Context&, const std::string&, const std::string&) {
      return std::string(*nodestatic::Get("default-settings"));
    });
  }
  ~UpdateShop() { catalog::execRun = saved; }
  void install() {
    fs::create_directories(st.install + "/scripts");
    backuptest::writeAll(script(), "# agent");
  }
  std::string script() { return st.install + "/scripts/store-agent-native.ps1"; }
  Value progress() {
    net::ResponseRecorder w;
    auto r = net::makeRequest("GET", "/api/update-progress");
    cloud::UpdateProgress(*agent, w, r);
    return json::parse(w.body, {json::Numbers::IntOrDouble, json::Objects::Ordered})["progress"];
  }
  Value status() {
    net::ResponseRecorder w;
    auto r = net::makeRequest("GET", "/api/update-status");
    cloud::UpdateStatus(*agent, w, r);
    EXPECT_EQ(w.code, 200);
    return json::parse(w.body);
  }
  fakes::FakeUpdateAgent agentFake;
  catalog::ExecRunner saved;
};

void expectError(const std::function<void()>& f, int status, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error: " << message;
  } catch (const catalog::HttpError& e) {
    EXPECT_EQ(e.status, status);
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(UpdateAgent, WithoutTheScript) {
  UpdateShop s;
  Value st = cloud::autoUpdateStatus(*s.agent, s.ctx);
  EXPECT_EQ(st, Value(json::Map{{"supported", false},
                                {"reason", "Файлы обновлений доступны только в установленной программе"},
                                {"enabled", false},
                                {"configured", false},
                                {"log", json::Array{}}}));
  expectError([&] { cloud::autoUpdateEnable(*s.agent, s.ctx, s.st.branch); }, 500,
              "Файлы обновлений доступны только в установленной программе");
  expectError([&] { cloud::updateNow(*s.agent, s.ctx, s.st.branch); }, 500,
              "Обновление доступно только в установленной программе");
}

TEST(UpdateAgent, EnableDisableAndStatus) {
  UpdateShop s;
  s.install();
  s.cloud.ok("POST /api/agent/self-agent-key", R"({"agentKey":"agk-777"})");
  std::string log;
  for (int i = 1; i <= 20; i++) log += "строка " + std::to_string(i) + (i % 2 ? "\r\n\n" : "\n");
  backuptest::writeAll(s.st.data + "/agent.log", log);
  Value st = cloud::autoUpdateEnable(*s.agent, s.ctx, s.st.branch);
  EXPECT_EQ(st["supported"], Value(true));
  EXPECT_TRUE(st["reason"].isNull());
  EXPECT_EQ(st["enabled"], Value(true));
  EXPECT_EQ(st["configured"], Value(true));
  ASSERT_EQ(st["log"].asArray().size(), 12u);
  EXPECT_EQ(st["log"][0], Value("строка 9"));
  EXPECT_EQ(st["log"][11], Value("строка 20"));
  const auto key = s.cloud.requests("POST /api/agent/self-agent-key");
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(key[0].headers.get("x-store-key"), cloudtest::kStoreKey);
  EXPECT_EQ(key[0].body, "");
  const auto calls = s.agentFake.calls();
  using L = std::vector<std::string>;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (L{"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", s.script(), "-Setup",
                         "-Url", s.cloud.url(), "-Key", "agk-777"}));
  EXPECT_EQ(calls[1], (L{"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", s.script(),
                         "-InstallTask"}));
  EXPECT_EQ(calls[2], (L{"schtasks.exe", "/Query", "/TN", "ZENK-POS-AutoUpdate"}));

  st = cloud::autoUpdateDisable(*s.agent, s.ctx);
  EXPECT_EQ(st["enabled"], Value(false));
  EXPECT_EQ(s.agentFake.calls()[3], (L{"schtasks.exe", "/Delete", "/TN", "ZENK-POS-AutoUpdate", "/F"}));
  // A task that is already gone ("Не удается найти", in the console's code page) counts as deleted.
  EXPECT_EQ(cloud::autoUpdateDisable(*s.agent, s.ctx)["enabled"], Value(false));
  s.agentFake.failWith("delete", "ОШИБКА: Отказано в доступе.\r\n");
  s.agentFake.setTask(true);
  expectError([&] { cloud::autoUpdateDisable(*s.agent, s.ctx); }, 500,
              "Не удалось снять задание: ОШИБКА: Отказано в доступе.\r\n");
}

TEST(UpdateAgent, RefusalsOfTheAgentAndTheCloud) {
  UpdateShop s;
  s.install();
  // The cloud gives no key.
  s.cloud.fail("POST /api/agent/self-agent-key", 403, "Агент не разрешён");
  expectError([&] { cloud::autoUpdateEnable(*s.agent, s.ctx, s.st.branch); }, 500, "Агент не разрешён");
  s.cloud.raw("POST /api/agent/self-agent-key", 200, R"({"success":true,"data":{"agentKey":""}})");
  expectError([&] { cloud::autoUpdateEnable(*s.agent, s.ctx, s.st.branch); }, 500, "Облако не выдало ключ обновлений");
  s.cloud.ok("POST /api/agent/self-agent-key", R"({"agentKey":"k2"})");
  struct Case {
    std::string kind, err;
    int status;
    std::string message;
  } cases[] = {
      {"setup", "bad url", 500, "Не удалось сохранить настройку обновлений: bad url"},
      {"task", "Access is denied.", 400,
       "Включить обновления может только программа, установленная в магазине: ей нужны права на этом компьютере. Если "
       "программа сейчас запущена вручную — закройте её и запустите установленную версию, тогда переключатель "
       "заработает."},
      {"task", "ОШИБКА: Отказано в доступе.", 400,
       "Включить обновления может только программа, установленная в магазине: ей нужны права на этом компьютере. Если "
       "программа сейчас запущена вручную — закройте её и запустите установленную версию, тогда переключатель "
       "заработает."},
      {"task", "schedule broken", 500, "Не удалось создать задание обновлений: schedule broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    s.agentFake.clearFailures();
    s.agentFake.failWith(c.kind, c.err);
    expectError([&] { cloud::autoUpdateEnable(*s.agent, s.ctx, s.st.branch); }, c.status, c.message);
  }
  // A store that is not connected.
  s.db().exec(s.ctx, "DELETE FROM settings WHERE `key` LIKE 'cloud.%'");
  expectError([&] { cloud::autoUpdateEnable(*s.agent, s.ctx, s.st.branch); }, 500, "Сначала подключите магазин к облаку");
}

TEST(UpdateAgent, UpdateNowStartsTheAgentAndWritesProgress) {
  UpdateShop s;
  s.install();
  s.cloud.ok("POST /api/agent/self-agent-key", R"({"agentKey":"k3"})");
  Value r = cloud::updateNow(*s.agent, s.ctx, s.st.branch);
  ASSERT_EQ(r["started"], Value(true));
  EXPECT_EQ(r["via"], Value("process"));
  const std::string runId = r["runId"].asString();
  EXPECT_EQ(runId.size(), 15u);
  EXPECT_EQ(runId[8], '-');
  const auto calls = s.agentFake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][6], "-Setup");
  const std::vector<std::string> start{
      "powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
      "$r=Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{CommandLine='powershell.exe "
      "-NoProfile -ExecutionPolicy Bypass -File \"" + s.script() + "\" -Force -RunId \"" + runId +
          "\"'}; if($r.ReturnValue -ne 0){ throw \"не удалось запустить процесс обновления (код $($r.ReturnValue))\" "
          "}; Write-Output \"pid=$($r.ProcessId)\""};
  EXPECT_EQ(calls[1], start);
  EXPECT_EQ(backuptest::readAll(s.st.data + "/update-progress.json"),
            "{\"runId\":\"" + runId + "\",\"at\":\"" + mysqldb::JSTime(s.clock.now()) +
                "\",\"stage\":\"prepare\",\"percent\":1,\"message\":\"запуск обновления\",\"state\":\"running\"}");

  // A refused key is tolerated once the agent was configured.
  s.cloud.fail("POST /api/agent/self-agent-key", 500, "сбой");
  EXPECT_EQ(cloud::updateNow(*s.agent, s.ctx, s.st.branch)["started"], Value(true));
  fs::remove(s.st.data + "/store-agent.json");
  expectError([&] { cloud::updateNow(*s.agent, s.ctx, s.st.branch); }, 500, "сбой");

  // A start that fails: the progress says so; access errors get their own text.
  s.cloud.ok("POST /api/agent/self-agent-key", R"({"agentKey":"k3"})");
  s.agentFake.failWith("start", "UnauthorizedAccess: нет прав");
  expectError([&] { cloud::updateNow(*s.agent, s.ctx, s.st.branch); }, 400,
              "Недостаточно прав, чтобы запустить обновление. В установленной программе кнопка работает сразу "
              "(программа запущена как служба Windows).");
  Value p = json::parse(backuptest::readAll(s.st.data + "/update-progress.json"));
  EXPECT_EQ(p["state"], Value("failed"));
  EXPECT_EQ(p["message"], Value("не удалось запустить обновление: UnauthorizedAccess: нет прав"));
  s.agentFake.failWith("start", "Win32_Process недоступен");
  expectError([&] { cloud::updateNow(*s.agent, s.ctx, s.st.branch); }, 400,
              "Не удалось запустить обновление: Win32_Process недоступен");
}

TEST(UpdateAgent, WindowOnTheClock) {
  UpdateShop s;
  const auto day = std::chrono::sys_days(std::chrono::year(2026) / 3 / 2);
  auto at = [&](int h, int m) {
    s.clock.set(day + std::chrono::hours(h) + std::chrono::minutes(m));
    return s.status();
  };
  const std::string window = "03:00\u201306:00";
  Value v = at(2, 59);
  EXPECT_EQ(v, Value(json::Map{{"success", true},
                               {"allowed", false},
                               {"reason", "сейчас рабочее время, обновления ставятся в " + window},
                               {"window", window}}));
  EXPECT_EQ(at(3, 0)["allowed"], Value(true));
  EXPECT_EQ(at(3, 0)["reason"], Value("можно обновляться"));
  EXPECT_EQ(at(5, 59)["allowed"], Value(true));
  EXPECT_EQ(at(6, 0)["allowed"], Value(false));
  // Across midnight.
  s.setting("update.window_from", "22:00");
  s.setting("update.window_to", "6:00");
  EXPECT_EQ(at(23, 30)["allowed"], Value(true));
  EXPECT_EQ(at(5, 0)["allowed"], Value(true));
  EXPECT_EQ(at(12, 0)["allowed"], Value(false));
  EXPECT_EQ(at(12, 0)["window"], Value("22:00\u20136:00"));
  // Windows that hold nothing back.
  for (const Value& to : {Value("22:00"), Value("24:00"), Value("3:0"), Value(600)}) {
    s.setting("update.window_to", to);
    EXPECT_EQ(at(12, 0)["allowed"], Value(true)) << json::marshal(to);
  }
  s.setting("update.window_to", "06:00");
  s.setting("update.only_in_window", false);
  EXPECT_EQ(at(12, 0)["allowed"], Value(true));
  s.setting("update.only_in_window", true);
  // An open receipt 29 minutes old holds it back whatever the window; 31 minutes does not.
  s.clock.set(day + std::chrono::hours(23));
  const std::string id = s.sale("open", s.clock.now() - std::chrono::minutes(29));
  v = s.status();
  EXPECT_EQ(v["allowed"], Value(false));
  EXPECT_EQ(v["reason"], Value("на кассе идёт продажа (открытых чеков: 1) — обновление отложено"));
  s.db().exec(s.ctx, "UPDATE sales SET created_at = ? WHERE id = ?", s.clock.now() - std::chrono::minutes(31), id);
  EXPECT_EQ(s.status()["allowed"], Value(true));
}

TEST(UpdateAgent, ProgressRouteAge) {
  UpdateShop s;
  EXPECT_TRUE(s.progress().isNull());
  cloud::writeProgress(*s.agent, "run-1", json::Object{{"stage", "download"}, {"percent", 40}});
  s.clock.set(cloudtest::t0() + std::chrono::minutes(59));
  Value p = s.progress();
  EXPECT_EQ(json::marshal(p).substr(0, 45), R"({"runId":"run-1","at":"2026-03-02T09:00:00.00)");
  EXPECT_EQ(p["percent"], Value(40));
  s.clock.set(cloudtest::t0() + std::chrono::minutes(61));
  EXPECT_TRUE(s.progress().isNull());
  // The agent's own file with a byte-order mark.
  s.clock.set(cloudtest::t0());
  backuptest::writeAll(s.st.data + "/update-progress.json",
                       "\xEF\xBB\xBF{\"runId\":\"a\",\"at\":\"2026-03-02T08:30:00.000Z\",\"state\":\"done\"}");
  EXPECT_EQ(s.progress()["state"], Value("done"));
  backuptest::writeAll(s.st.data + "/update-progress.json", "{\"runId\":\"a\",\"at\":12}");
  EXPECT_TRUE(s.progress().isNull());
  backuptest::writeAll(s.st.data + "/update-progress.json", "[1]");
  EXPECT_TRUE(s.progress().isNull());
}

TEST(UpdateAgent, CodePageTimesAndRunIds) {
  EXPECT_EQ(catalog::decodeCP866("\x8f\xe0\xa8\xa2\xa5\xe2 ok"), "Привет ok");
  EXPECT_EQ(catalog::decodeCP866("\xf0\xf1\xfc\xff\xb0"), "Ёё№\u00a0\u2591");
  struct Case {
    Value v;
    std::optional<int> want;
  } cases[] = {{Value("03:00"), 180}, {Value(" 9:05 "), 545}, {Value("23:59"), 1439}, {Value("24:00"), std::nullopt},
               {Value("3:0"), std::nullopt}, {Value("003:00"), std::nullopt}, {Value("12:60"), std::nullopt},
               {Value(300), std::nullopt}, {Value(), std::nullopt}, {Value(""), std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(catalog::toMinutes(c.v), c.want) << json::marshal(c.v);
  const auto now = cloudtest::t0();
  const std::string id = catalog::newRunID(now);
  EXPECT_EQ(id.size(), 15u);
  EXPECT_EQ(id.substr(0, 8), "mm8y7c00");
  for (char c : id.substr(9)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << id;
  EXPECT_NE(catalog::newRunID(now), id);
  EXPECT_EQ(catalog::tailLines("a\r\n\r\nb\n\nc", 2), (std::vector<std::string>{"b", "c"}));
}

}  // namespace

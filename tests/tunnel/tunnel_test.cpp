// The tunnel against the fake cloud end and a fake local API.
#include <gtest/gtest.h>

#include <atomic>

#include "fakes/binary.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_server.h"
#include "platform/crypto.h"
#include "tunnel/tunnel.h"

using namespace std::chrono;

namespace {

struct Rig {
  fakes::FakeCloud cloud;
  fakes::FakeServer local;
  std::atomic<int64_t> clockOffset{0};  // seconds added to the steady clock
  std::atomic<int> tokenCalls{0};
  std::string owner = "owner-token";
  std::mutex wakeMu;
  std::vector<std::string> wakes;
  std::unique_ptr<tunnel::Tunnel> t;

  explicit Rig(std::string base = "", std::string key = "store-key-1") {
    cloud.acceptTunnel("store-key-1");
    local.otherwise(fakes::Reply::json(200, "{\"ok\":true}"));
    tunnel::Config c;
    c.Local = local.url();
    if (base.empty()) base = cloud.url();
    c.Cloud = [base, key](const platform::Context&) { return std::make_pair(base, key); };
    c.OwnerToken = [this](const platform::Context&) {
      ++tokenCalls;
      return owner;
    };
    c.OnWake = [this](const std::string& reason) {
      std::lock_guard l(wakeMu);
      wakes.push_back(reason);
    };
    c.IdemKeyFits = [](const std::string& k) { return k.size() >= 8 && k.size() <= 64 && k.find(' ') == std::string::npos; };
    c.Now = [this] { return steady_clock::now() + seconds(clockOffset.load()); };
    c.Backoff = [](int) { return milliseconds(50); };
    t = tunnel::Tunnel::Start(c);
  }
  ~Rig() { t->Stop(); }
};

std::string frame(const std::string& id, const std::string& method, const std::string& path,
                  const std::string& extra = "") {
  return "{" + (id.empty() ? std::string() : "\"id\":" + id + ",") + "\"method\":\"" + method + "\",\"path\":\"" +
         path + "\"" + extra + "}";
}

std::string bodyOf(const json::Value& answer) {
  return platform::base64Decode(answer["bodyB64"].asString()).value_or("?");
}

}  // namespace

TEST(TunnelDial, OnlyTlsOrTheTillItself) {
  struct {
    const char *base, *url;
  } cases[] = {
      {"https://cloud.example.kz", "wss://cloud.example.kz/api/agent/tunnel"},
      {"HTTPS://cloud.example.kz/", "wss://cloud.example.kz/api/agent/tunnel"},
      {"https://cloud.example.kz:8443/base", "wss://cloud.example.kz:8443/base/api/agent/tunnel"},
      {"http://127.0.0.1:9000", "ws://127.0.0.1:9000/api/agent/tunnel"},
      {"http://localhost", "ws://localhost/api/agent/tunnel"},
      {"http://[::1]:9000", "ws://[::1]:9000/api/agent/tunnel"},
      {"http://cloud.example.kz", ""},
      {"http://127.0.0.2:9000", ""},
      {"http://localhost.evil.kz", ""},
      {"http://127.0.0.1@evil.kz", ""},
      {"ftp://cloud.example.kz", ""},
      {"cloud.example.kz", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel::dialAddress(c.base), c.url) << c.base;
}

TEST(TunnelDial, BackoffGrowsAndStaysInItsWindow) {
  for (int r = 0; r <= 8; ++r) {
    auto d = std::min<milliseconds>(seconds(120), milliseconds(5000) * (1 << std::min(r, 6)));
    for (int i = 0; i < 50; ++i) {
      auto w = tunnel::backoff(r);
      EXPECT_GE(w, d / 2) << r;
      EXPECT_LT(w, d) << r;
    }
  }
}

TEST(TunnelDial, APlainBaseElsewhereIsNeverDialled) {
  testing::internal::CaptureStderr();
  {
    Rig rig("http://cloud.example.kz");
    std::this_thread::sleep_for(milliseconds(300));  // several attempts at the test's back-off
  }
  std::string log = testing::internal::GetCapturedStderr();
  const std::string line = "[TUNNEL] адрес облака не https — туннель к облаку не поднят";
  size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged once";
}

TEST(Tunnel, ForwardsFramesWithTheOwnerTokenAndAnswersById) {
  Rig rig;
  ASSERT_TRUE(rig.cloud.waitTunnel());
  auto up = rig.cloud.requests("GET /api/agent/tunnel");
  ASSERT_FALSE(up.empty());
  EXPECT_EQ(up[0].headers.get("X-Store-Key"), "store-key-1");

  rig.local.on("GET /api/clients", fakes::Reply::json(200, "{\"data\":[1]}"));
  ASSERT_TRUE(rig.cloud.sendFrame(frame("7", "GET", "/api/clients?q=1")));
  ASSERT_TRUE(rig.cloud.sendFrame(
      frame("\"s\"", "POST", "/api/clients",
            ",\"body\":\"{}\",\"headers\":{\"authorization\":\"Bearer ZC.cabinet\",\"x-idempotency-key\":\"key-12345\","
            "\"x-other\":\"no\",\"content-type\":\"application/json\"}")));
  ASSERT_TRUE(rig.cloud.sendFrame(frame("", "PUT", "/api/clients/1", ",\"body\":\"x\",\"headers\":{\"authorization\":\"Bearer eyJ.staff\"}")));
  auto a = rig.cloud.tunnelAnswers(3);
  ASSERT_EQ(a.size(), 3u);
  std::map<std::string, json::Value> byId;
  for (const auto& x : a) {
    const json::Value* id = x.get("id");
    byId[id ? json::marshal(*id) : "none"] = x;
  }
  ASSERT_EQ(byId.count("7"), 1u);
  EXPECT_EQ(json::marshal(byId["7"]["status"]), "200");
  EXPECT_EQ(bodyOf(byId["7"]), "{\"data\":[1]}");
  EXPECT_EQ(byId["7"]["ct"].asString(), "application/json; charset=utf-8");
  ASSERT_EQ(byId.count("none"), 1u);  // no "id" in, none out
  EXPECT_EQ(byId["none"].get("id"), nullptr);

  auto got = rig.local.requests("GET /api/clients");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/clients?q=1");
  EXPECT_EQ(got[0].headers.get("Authorization"), "Bearer owner-token");
  EXPECT_EQ(got[0].headers.get("X-Zenk-Tunnel"), "1");
  EXPECT_EQ(got[0].headers.get("Content-Type"), "");
  auto post = rig.local.requests("POST /api/clients");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].headers.get("Authorization"), "Bearer owner-token");  // the cabinet's token replaced
  EXPECT_EQ(post[0].headers.get("X-Idempotency-Key"), "key-12345");
  EXPECT_EQ(post[0].headers.get("Idempotency-Key"), "key-12345");
  EXPECT_EQ(post[0].headers.get("X-Other"), "");
  EXPECT_EQ(post[0].headers.get("Content-Type"), "application/json");
  auto put = rig.local.requests("PUT /api/clients/1");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].headers.get("Authorization"), "Bearer eyJ.staff");  // other bearers pass
  EXPECT_EQ(put[0].headers.get("Content-Type"), "text/plain;charset=UTF-8");
  EXPECT_EQ(put[0].body, "x");
  EXPECT_EQ(rig.tokenCalls.load(), 1);  // cached
}

TEST(Tunnel, GuardRefusalsAndBadFrames) {
  Rig rig;
  ASSERT_TRUE(rig.cloud.waitTunnel());
  rig.cloud.sendFrame("not json");
  rig.cloud.sendFrame("[1,2]");
  rig.cloud.sendFrame("{\"id\":1,\"method\":5}");
  rig.cloud.sendFrame(frame("1", "POST", "/api/sales", ",\"body\":\"{}\""));
  rig.cloud.sendFrame(frame("2", "GET", "/api/setup/export-lite?pin=123456789012"));
  rig.cloud.sendFrame(frame("3", "POST", "/api/products/import", ",\"bodyB64\":\"!!notbase64\""));
  rig.cloud.sendFrame(frame("4", "POST", "/api/products", ",\"bodyB64\":\"" + platform::base64Encode("raw") + "\""));
  rig.cloud.sendFrame(frame("5", "POST", "/api/products/import", ",\"bodyB64\":\"" + platform::base64Encode("raw") + "\""));
  auto a = rig.cloud.tunnelAnswers(5);
  ASSERT_EQ(a.size(), 5u);
  std::map<std::string, json::Value> byId;
  for (const auto& x : a) byId[json::marshal(x["id"])] = x;
  EXPECT_EQ(json::marshal(byId["1"]["status"]), "403");
  EXPECT_EQ(bodyOf(byId["1"]),
            "{\"success\":false,\"message\":\"Эта операция доступна только в магазине (касса, деньги, печать)\"}");
  EXPECT_EQ(byId["1"]["ct"].asString(), "application/json");
  EXPECT_EQ(json::marshal(byId["2"]["status"]), "403");
  EXPECT_EQ(json::marshal(byId["3"]["status"]), "400");
  EXPECT_EQ(bodyOf(byId["3"]), "{\"success\":false,\"message\":\"Файл повреждён в пути — повторите отправку\"}");
  EXPECT_EQ(json::marshal(byId["4"]["status"]), "403");
  EXPECT_EQ(json::marshal(byId["5"]["status"]), "200");
  auto up = rig.local.requests("POST /api/products/import");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].body, "raw");
  EXPECT_TRUE(rig.local.requests("POST /api/sales").empty());
  EXPECT_TRUE(rig.local.requests("GET /api/setup/export-lite").empty());
}

TEST(Tunnel, RateLimitAndWakes) {
  Rig rig;
  ASSERT_TRUE(rig.cloud.waitTunnel());
  for (int i = 0; i < 700; ++i) rig.cloud.sendFrame("{\"type\":\"wake\"}");
  rig.cloud.sendFrame("{\"type\":\"wake\",\"reason\":\"price\"}");
  for (int i = 1; i <= 601; ++i) rig.cloud.sendFrame(frame(std::to_string(i), "GET", "/api/x"));
  auto a = rig.cloud.tunnelAnswers(601, seconds(60));
  ASSERT_EQ(a.size(), 601u);
  int limited = 0;
  for (const auto& x : a)
    if (json::marshal(x["status"]) == "429") {
      ++limited;
      EXPECT_EQ(json::marshal(x["id"]), "601");
      EXPECT_EQ(bodyOf(x), "{\"success\":false,\"message\":\"Слишком много запросов к магазину — подождите минуту\"}");
    }
  EXPECT_EQ(limited, 1);
  // A minute later a new window begins.
  rig.clockOffset = 60;
  rig.cloud.sendFrame(frame("602", "GET", "/api/x"));
  a = rig.cloud.tunnelAnswers(602);
  ASSERT_EQ(a.size(), 602u);
  EXPECT_EQ(json::marshal(a.back()["status"]), "200");
  for (int i = 0; i < 250; ++i) {
    {
      std::lock_guard l(rig.wakeMu);
      if (rig.wakes.size() >= 701) break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::lock_guard l(rig.wakeMu);
  ASSERT_EQ(rig.wakes.size(), 701u);
  EXPECT_EQ(std::count(rig.wakes.begin(), rig.wakes.end(), "распоряжение из кабинета"), 700);
}

TEST(Tunnel, AnswerSizeCap) {
  Rig rig;
  ASSERT_TRUE(rig.cloud.waitTunnel());
  rig.local.on("GET /exact", fakes::Reply::json(200, std::string(tunnel::kRespCap, 'a')));
  rig.local.on("GET /over", fakes::Reply::json(200, std::string(tunnel::kRespCap + 1, 'a')));
  rig.cloud.sendFrame(frame("1", "GET", "/exact"));
  rig.cloud.sendFrame(frame("2", "GET", "/over"));
  auto a = rig.cloud.tunnelAnswers(2, seconds(30));
  ASSERT_EQ(a.size(), 2u);
  std::map<std::string, json::Value> byId;
  for (const auto& x : a) byId[json::marshal(x["id"])] = x;
  EXPECT_EQ(json::marshal(byId["1"]["status"]), "200");
  EXPECT_EQ(bodyOf(byId["1"]).size(), tunnel::kRespCap);
  EXPECT_EQ(json::marshal(byId["2"]["status"]), "502");
  EXPECT_EQ(bodyOf(byId["2"]), "{\"success\":false,\"message\":\"Ответ слишком большой для удалённого доступа\"}");
}

TEST(Tunnel, ReconnectsAndSaysConnectedOnce) {
  testing::internal::CaptureStderr();
  {
    Rig rig;
    ASSERT_TRUE(rig.cloud.waitTunnel(1));
    rig.cloud.dropTunnel();
    ASSERT_TRUE(rig.cloud.waitTunnel(2));
    rig.cloud.dropTunnel();
    ASSERT_TRUE(rig.cloud.waitTunnel(3));
    rig.cloud.sendFrame(frame("1", "GET", "/api/x"));
    EXPECT_EQ(rig.cloud.tunnelAnswers(1).size(), 1u);
  }
  std::string log = testing::internal::GetCapturedStderr();
  const std::string line = "[TUNNEL] подключён к облаку — удалённый доступ к магазину активен";
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("[TUNNEL] связь с облаком потеряна — переподключаюсь"), std::string::npos);
  EXPECT_NE(log.find("[TUNNEL] воркер запущен (переподключение при обрыве с нарастающей паузой 5–120 с)"),
            std::string::npos);
}

TEST(Tunnel, AWrongStoreKeyNeverConnects) {
  Rig rig("", "other-key");
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(rig.cloud.tunnelLinks(), 0);
  EXPECT_FALSE(rig.cloud.requests("GET /api/agent/tunnel").empty());
}

TEST(Tunnel, AnHttpsBaseIsDialledOverTls) {
  std::string dir = fakes::tempDir("tunnel-tls");
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                    "subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fakes::FakeCloud cloud(dir + "/cert.pem", dir + "/key.pem");
  cloud.acceptTunnel("store-key-1");
  ASSERT_EQ(cloud.url().rfind("https://127.0.0.1:", 0), 0u);
  fakes::FakeServer local;
  local.otherwise(fakes::Reply::json(200, "{}"));
  tunnel::Config c;
  c.Local = local.url();
  std::string base = cloud.url();
  c.Cloud = [base](const platform::Context&) { return std::make_pair(base, std::string("store-key-1")); };
  c.OwnerToken = [](const platform::Context&) { return std::string(); };
  c.Backoff = [](int) { return milliseconds(50); };
  c.CaFile = dir + "/cert.pem";
  auto t = tunnel::Tunnel::Start(c);
  ASSERT_TRUE(cloud.waitTunnel());
  EXPECT_EQ(cloud.requests("GET /api/agent/tunnel")[0].headers.get("X-Store-Key"), "store-key-1");
  cloud.sendFrame(frame("1", "GET", "/api/x"));
  ASSERT_EQ(cloud.tunnelAnswers(1).size(), 1u);
  // No owner: the request goes without Authorization.
  EXPECT_EQ(local.requests("GET /api/x")[0].headers.get("Authorization"), "");
  t->Stop();
}

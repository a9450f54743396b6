// The realtime channel against a real Socket.IO client: the npm package
// socket.io-client run by Node (tests/realtime/js), connecting to the real
// binary with a token the server signed at sign-in.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "fakes/binary.h"
#include "gateway/served.h"
#include "json/json.h"

namespace {

namespace fs = std::filesystem;
using fakes::CoreProcess;

const std::string kJs = std::string(ZK_SOURCE_DIR) + "/tests/realtime/js";

// The client's packages come from the lockfile through scripts/setup; a
// checkout set up before they existed gets them here, once.
bool clientInstalled() {
  if (fs::exists(kJs + "/node_modules/socket.io-client/package.json")) return true;
  CoreProcess npm(CoreProcess::Program{"npm"}, {"ci", "--no-audit", "--no-fund", "--prefix", kJs}, {});
  npm.wait(std::chrono::minutes(3));
  return fs::exists(kJs + "/node_modules/socket.io-client/package.json");
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits until the client's output holds the record `times` times.
bool seen(CoreProcess& client, const std::string& record, size_t times = 1,
          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (count(client.out(), record) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(SocketIOClient, ConnectsReceivesBranchEventsIsRefusedAForgedTokenAndReconnectsAfterARestart) {
  ASSERT_TRUE(clientInstalled()) << "npm ci in " << kJs << " failed";
  auto core = fakes::startServingStore();
  ASSERT_TRUE(fakes::waitServing(core)) << core.p->log();
  const std::string base = "http://" + core.addr;
  auto login = gwtest::ask(base, "", "POST", "/api/auth/login", R"({"login":"owner","password":"2468"})");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string token = login.json()["data"]["accessToken"].asString();
  ASSERT_FALSE(token.empty());

  CoreProcess client(CoreProcess::Program{"node"}, {kJs + "/client.js"},
                     {{"CORE_URL", "http://" + core.addr}, {"GOOD_TOKEN", token}, {"BAD_TOKEN", "forged"},
                      {"LIFE_MS", "120000"}});
  auto why = [&] { return "client:\n" + client.out() + client.log() + "\ncore:\n" + core.p->log(); };
  ASSERT_TRUE(seen(client, R"({"who":"good","event":"connect","transport")")) << why();
  ASSERT_TRUE(seen(client, R"({"who":"refused","event":"connect_error","message":"unauthorized"})")) << why();
  ASSERT_TRUE(seen(client, R"({"who":"good","event":"upgrade","transport":"websocket"})")) << why();

  // A native route's change reaches the branch room of the signed-in owner.
  auto addStation = [&](const std::string& id) {
    return gwtest::ask(base, "", "POST", "/api/settings/list/radio.stations/add",
                       R"({"item":{"id":")" + id + R"(","name":"Радио","url":"http://radio.test/)" + id + "\"}}",
                       token);
  };
  auto added = addStation("one");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string event = R"({"who":"good","event":"message","name":"settings:changed","args":[{}]})";
  ASSERT_TRUE(seen(client, event)) << why();

  // The server goes away and comes back on the same address and store: the
  // client's own reconnect joins the room again.
  core.p->signal(SIGTERM);
  EXPECT_EQ(core.p->wait(), 0);
  ASSERT_TRUE(seen(client, R"({"who":"good","event":"disconnect")")) << why();
  fakes::startAgain(core);
  ASSERT_TRUE(fakes::waitServing(core)) << core.p->log();
  ASSERT_TRUE(seen(client, R"({"who":"good","event":"connect","transport")", 2)) << why();
  added = addStation("two");
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_TRUE(seen(client, event, 2)) << why();
  // The refused client never got in.
  EXPECT_EQ(count(client.out(), R"({"who":"refused","event":"connect","transport")"), 0u) << why();
}

}  // namespace

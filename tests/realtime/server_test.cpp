// The realtime channel at the packet level, through the offline gateway on a
// loopback port, with a small Engine.IO client of our own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "catalog/auth/jwt.h"
#include "gateway/served.h"
#include "json/json.h"
#include "legacy/legacy.h"
#include "net/client.h"
#include "net/websocket.h"
#include "realtime/server.h"

namespace {

namespace fs = std::filesystem;
// This secret is written into the install's .env and also signs token(), so those tokens verify
// while "forged" does not.
const std::string kSecret = "rt-secret";

// Each test boots one offline gateway and talks Engine.IO polling to it through /socket.io/.
struct Channel {
  std::unique_ptr<gwtest::Served> s;
  Channel() {
    // These are cleared so the test's own environment cannot supply them, and the secret comes
    // from the .env file written below.
    unsetenv("DATABASE_URL");
    unsetenv("JWT_ACCESS_SECRET");
    auto cfg = gwtest::cfgWith("off");
    fs::create_directories(fs::path(cfg.InstallPath) / "server");
    // The .env file is written before Served is constructed from cfg.
    std::ofstream(fs::path(cfg.InstallPath) / "server" / ".env") << "JWT_ACCESS_SECRET=" << kSecret << "\n";
    s = std::make_unique<gwtest::Served>(cfg);
  }
  net::ClientResponse req(const std::string& method, const std::string& query, const std::string& body = "") {
    return s->call(method, "/socket.io/?" + query, {}, body);
  }
  // Opens a polling session; its id.
  std::string open() {
    auto r = req("GET", "EIO=4&transport=polling");
    EXPECT_EQ(r.status, 200);
    // The handshake answer is packet type '0' followed by JSON, so the first character is dropped
    // before parsing.
    auto v = json::parse(r.body.substr(1));
    return v.get("sid")->asString();
  }
  net::ClientResponse get(const std::string& sid) { return req("GET", "EIO=4&transport=polling&sid=" + sid); }
  net::ClientResponse post(const std::string& sid, const std::string& body) {
    return req("POST", "EIO=4&transport=polling&sid=" + sid, body);
  }
  // Room "" reaches every connected socket, as ConnectJoinsTheBranchRoomAndEventsReachIt shows
  // with settings:changed reaching both branches.
  void emit(const std::string& room, const std::string& event, json::Value payload) {
    s->g->legacyClient().Emit(platform::Context::background(), room, event, payload);
  }
};

// The token is for user u1 on the given branch and is valid for one hour. Connecting with it joins
// room "branch:" plus that branch.
std::string token(const std::string& branch) {
  catalog::jwtClaims c;
  c.Sub = "u1";
  c.BranchID = branch;
  return catalog::jwtSign(kSecret, std::chrono::hours(1), c);
}

TEST(Realtime, HandshakeAndProtocolErrors) {
  Channel ch;
  auto r = ch.req("GET", "EIO=4&transport=polling");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=UTF-8");
  ASSERT_EQ(r.body[0], '0');
  auto v = json::parse(r.body.substr(1));
  std::string sid = v.get("sid")->asString();
  EXPECT_EQ(sid.size(), 20u);
  // The whole handshake is compared as text. pingInterval 25000 and pingTimeout 20000 are the
  // times the heartbeat test moves through, and maxPayload 1000000 is the limit that
  // PayloadLimitAndQueueOverflow probes.
  EXPECT_EQ(r.body, "0{\"sid\":\"" + sid +
                        "\",\"upgrades\":[\"websocket\"],\"pingInterval\":25000,\"pingTimeout\":20000,\"maxPayload\":1000000}");
  // Each refusal is a 400 whose JSON body carries an Engine.IO code. A missing EIO counts as an
  // unsupported version, and an unknown sid is refused on websocket as on polling. A POST without
  // a sid is a bad handshake, and PUT on a live session is a bad request.
  struct Case {
    const char* method;
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "EIO=3&transport=polling", 400, R"({"code":5,"message":"Unsupported protocol version"})"},
      {"GET", "transport=polling", 400, R"({"code":5,"message":"Unsupported protocol version"})"},
      {"GET", "EIO=4&transport=flash", 400, R"({"code":0,"message":"Transport unknown"})"},
      {"GET", "EIO=4&transport=polling&sid=nope", 400, R"({"code":1,"message":"Session ID unknown"})"},
      {"GET", "EIO=4&transport=websocket&sid=nope", 400, R"({"code":1,"message":"Session ID unknown"})"},
      {"POST", "EIO=4&transport=polling", 400, R"({"code":2,"message":"Bad handshake method"})"},
      {"PUT", "EIO=4&transport=polling&sid=" + sid, 400, R"({"code":3,"message":"Bad request"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = ch.req(c.method, c.query);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  }
  // Only the exact /socket.io/ path is served; a longer path falls through to 404.
  EXPECT_EQ(ch.s->call("GET", "/socket.io/x?EIO=4&transport=polling").status, 404);
}

TEST(Realtime, ConnectJoinsTheBranchRoomAndEventsReachIt) {
  Channel ch;
  // a and b carry valid tokens for branches A and B, bad carries a forged token, and c asks for
  // the /admin namespace.
  std::string a = ch.open(), b = ch.open(), c = ch.open(), bad = ch.open();
  EXPECT_EQ(ch.post(a, "40{\"token\":\"" + token("A") + "\"}").body, "ok");
  EXPECT_EQ(ch.post(b, "40{\"token\":\"" + token("B") + "\"}").body, "ok");
  // Every POST answers "ok" whatever its content. A refusal arrives later on that session's next
  // poll as a 44 CONNECT_ERROR packet.
  EXPECT_EQ(ch.post(bad, "40{\"token\":\"forged\"}").body, "ok");
  EXPECT_EQ(ch.post(c, "40/admin,{}").body, "ok");
  auto ca = ch.get(a).body;
  ASSERT_EQ(ca.rfind("40{\"sid\":\"", 0), 0u);
  EXPECT_EQ(ca.find(a), std::string::npos);  // the socket id, not the session id
  // Reading b's CONNECT reply here leaves only events for b's later poll.
  ch.get(b);
  EXPECT_EQ(ch.get(bad).body, "44{\"message\":\"unauthorized\"}");
  EXPECT_EQ(ch.get(c).body, "44/admin,{\"message\":\"Invalid namespace\"}");

  ch.emit("branch:A", "sale:completed", json::Map{{"id", "s1"}});
  ch.emit("", "settings:changed", json::Map{});
  // Both packets come back in one poll, in emit order, joined by the 0x1e record separator. The
  // branch:A event reaches only a.
  EXPECT_EQ(ch.get(a).body, "42[\"sale:completed\",{\"id\":\"s1\"}]\x1e" "42[\"settings:changed\",{}]");
  EXPECT_EQ(ch.get(b).body, "42[\"settings:changed\",{}]");
}

TEST(Realtime, PayloadLimitAndQueueOverflow) {
  Channel ch;
  std::string sid = ch.open();
  ch.post(sid, "40{\"token\":\"" + token("A") + "\"}");
  ch.get(sid);
  EXPECT_EQ(ch.post(sid, "6" + std::string(999999, 'x')).status, 200);
  auto big = ch.post(sid, "6" + std::string(1000000, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "");
  // A second waiting poll is refused while the first waits.
  std::thread waiting([&] { EXPECT_EQ(ch.get(sid).body.substr(0, 2), "42"); });
  // The sleep gives the thread's poll time to be waiting before the second poll is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ch.get(sid).body, R"({"code":3,"message":"Bad request"})");
  // This event ends the waiting poll with a 42 packet, so the thread's check can pass and join
  // returns.
  ch.emit("branch:A", "e", 1);
  waiting.join();
  // 256 waiting packets are the most; the next event ends the session.
  for (int i = 0; i < 256; ++i) ch.emit("branch:A", "e", i);
  EXPECT_EQ(ch.s->g->realtimeServer()->sessionCount(), 1u);
  ch.emit("branch:A", "e", 256);
  EXPECT_EQ(ch.s->g->realtimeServer()->sessionCount(), 0u);
  EXPECT_EQ(ch.get(sid).body, R"({"code":1,"message":"Session ID unknown"})");
}

TEST(Realtime, UpgradeToWebSocketWithProbes) {
  Channel ch;
  std::string sid = ch.open();
  ch.post(sid, "40{\"token\":\"" + token("A") + "\"}");
  ch.get(sid);
  // base starts with "http", so substr(4) keeps "://host:port", and prefixing "ws" gives the
  // websocket URL for the same server.
  std::string wsURL = "ws" + ch.s->base.substr(4) + "/socket.io/?EIO=4&transport=websocket&sid=" + sid;
  std::string during;
  // This poll is waiting while the upgrade starts, so the test can see how the server releases it.
  std::thread waiting([&] { during = ch.get(sid).body; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto ws = net::dialWebSocket(wsURL, {});
  ws->writeText("2probe");
  auto m = ws->readMessage();
  ASSERT_TRUE(m);
  // The probe ping "2probe" is answered with the pong "3probe" over the websocket.
  EXPECT_EQ(m->data, "3probe");
  waiting.join();
  // The waiting poll is released with a noop packet "6".
  EXPECT_EQ(during, "6");
  // The "5" UPGRADE packet completes the switch. The loop then waits up to 50 × 20 ms = 1 s for
  // polling on the session to start answering 400.
  ws->writeText("5");
  for (int i = 0; i < 50 && ch.get(sid).status != 400; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ch.get(sid).body, R"({"code":3,"message":"Bad request"})");
  EXPECT_EQ(ch.post(sid, "3").body, R"({"code":3,"message":"Bad request"})");
  ch.emit("branch:A", "product:changed", json::Map{{"id", "p1"}});
  m = ws->readMessage();
  ASSERT_TRUE(m);
  // After the upgrade, events arrive over the websocket.
  EXPECT_EQ(m->data, "42[\"product:changed\",{\"id\":\"p1\"}]");
  // A second upgrade of the same session is refused.
  EXPECT_THROW(net::dialWebSocket(wsURL, {}), net::WebSocketError);
  // The "1" CLOSE packet ends the session, and the loop waits up to 1 s for the count to drop.
  ws->writeText("1");
  for (int i = 0; i < 50 && ch.s->g->realtimeServer()->sessionCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ch.s->g->realtimeServer()->sessionCount(), 0u);
}

TEST(Realtime, SessionOpenedOnAWebSocket) {
  Channel ch;
  // Opening without a sid on a websocket starts a new session whose handshake offers no upgrades.
  auto ws = net::dialWebSocket("ws" + ch.s->base.substr(4) + "/socket.io/?EIO=4&transport=websocket", {});
  auto m = ws->readMessage();
  ASSERT_TRUE(m);
  EXPECT_NE(m->data.find("\"upgrades\":[]"), std::string::npos);
  ws->writeText("40{\"token\":\"" + token("B") + "\"}");
  m = ws->readMessage();
  ASSERT_TRUE(m);
  // The CONNECT reply starts with 40 and carries the socket's own sid.
  EXPECT_EQ(m->data.rfind("40{\"sid\":", 0), 0u);
  ch.emit("branch:B", "x", true);
  m = ws->readMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "42[\"x\",true]");
}

// The heartbeat on a clock the test moves: no waiting for 25, 45 or 20 s.
TEST(Realtime, PingTimeoutAndConnectTimerOnTheServersClock) {
  Channel ch;
  auto rt = ch.s->g->realtimeServer();
  std::mutex mu;
  auto t0 = std::chrono::steady_clock::now();
  auto t = t0;
  // The server reads time through this lambda, and mu guards t because the test thread writes it.
  rt->setClock([&] {
    std::lock_guard<std::mutex> l(mu);
    return t;
  });
  // at() sets the clock to t0 plus since and runs one heartbeat pass on the calling thread, so
  // each step is decided before the next line.
  auto at = [&](std::chrono::milliseconds since) {
    {
      std::lock_guard<std::mutex> l(mu);
      t = t0 + since;
    }
    rt->heartbeatOnce();
  };
  using ms = std::chrono::milliseconds;
  // a: connected, answers pings; b: connected, never answers; c: answers
  // pings but never sends its CONNECT.
  std::string a = ch.open(), b = ch.open(), c = ch.open();
  for (const auto& sid : {a, b}) {
    EXPECT_EQ(ch.post(sid, "40{\"token\":\"" + token("A") + "\"}").body, "ok");
    EXPECT_EQ(ch.get(sid).body.substr(0, 2), "40");
  }
  at(ms(24999));
  EXPECT_EQ(rt->sessionCount(), 3u);
  at(ms(25000));  // the ping interval
  // Every session is pinged at 25 s, including c, which never sent its CONNECT.
  for (const auto& sid : {a, b, c}) EXPECT_EQ(ch.get(sid).body, "2") << sid;
  EXPECT_EQ(ch.post(a, "3").body, "ok");
  EXPECT_EQ(ch.post(c, "3").body, "ok");
  // At 44,999 ms b's pong wait is 19,999 ms, under the 20 s timeout, and c's connect wait is under
  // 45 s, so all three live.
  at(ms(44999));
  EXPECT_EQ(rt->sessionCount(), 3u);
  // At 45 s b's pong is 20 s late and c's CONNECT 45 s: both end.
  at(ms(45000));
  EXPECT_EQ(rt->sessionCount(), 1u);
  for (const auto& sid : {b, c}) EXPECT_EQ(ch.get(sid).body, R"({"code":1,"message":"Session ID unknown"})") << sid;
  // a is pinged again 25 s after its pong and lives on while it answers.
  at(ms(50000));
  // a's pong came at 25 s, so its next ping is due at 25 + 25 = 50 s.
  EXPECT_EQ(ch.get(a).body, "2");
  EXPECT_EQ(ch.post(a, "3").body, "ok");
  // At 74,999 ms a is 24,999 ms past its pong at 50 s, so it is not yet pinged and its session
  // stays.
  at(ms(74999));
  EXPECT_EQ(rt->sessionCount(), 1u);
  ch.emit("branch:A", "e", 1);
  EXPECT_EQ(ch.get(a).body, "42[\"e\",1]");
}

TEST(Realtime, TheSessionPastTheLimitIsRefusedUntilOneCloses) {
  Channel ch;
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(10);
  // Sending every open over one connection means the limit is reached without opening kMaxSessions
  // separate sockets.
  net::HttpClient client(o);  // one keep-alive connection for all the opens
  auto openOne = [&] {
    net::ClientRequest r;
    r.url = ch.s->base + "/socket.io/?EIO=4&transport=polling";
    return client.send(r);
  };
  std::string first;
  // This opens exactly kMaxSessions sessions and keeps the first sid so one can be closed later.
  for (size_t i = 0; i < realtime::kMaxSessions; ++i) {
    auto r = openOne();
    ASSERT_EQ(r.status, 200) << i;
    if (i == 0) first = json::parse(r.body.substr(1)).get("sid")->asString();
  }
  EXPECT_EQ(ch.s->g->realtimeServer()->sessionCount(), realtime::kMaxSessions);
  auto over = openOne();
  // One open past the limit answers 503 with code 3.
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.body, R"({"code":3,"message":"Server full"})");
  // The "1" CLOSE packet frees a slot at once, so the next open succeeds.
  EXPECT_EQ(ch.post(first, "1").body, "ok");  // one screen leaves
  EXPECT_EQ(openOne().status, 200);
}

}  // namespace

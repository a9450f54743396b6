#include "net/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "net/certs.h"
#include "net/client.h"
#include "net/testutil.h"

namespace {

using namespace std::chrono_literals;
using nettest::Latch;
using nettest::RawConn;
using nettest::RunningServer;

// An echo endpoint: text comes back with "echo:", binary as is; records how
// the client closed.
struct EchoServer {
  std::atomic<int> closeCode{0};
  std::string closeReason;
  std::string cookie;
  std::string error;
  Latch closed;
  net::WebSocketOptions opts;

  net::Handler handler() {
    return [this](net::ResponseWriter& w, net::Request& r) {
      cookie = r.headers.get("Cookie");
      w.header().set("Set-Cookie", "ws=1");
      std::unique_ptr<net::WebSocket> ws;
      try {
        ws = net::acceptWebSocket(w, r, opts);
      } catch (const net::WebSocketError& e) {
        error = e.what();
        closed.open();
        return;
      }
      try {
        while (auto m = ws->readMessage()) {
          if (m->binary) {
            ws->writeBinary(m->data);
          } else if (m->data == "burst") {
            for (int i = 0; i < 20; ++i) ws->writeText("n" + std::to_string(i));
          } else {
            ws->writeText("echo:" + m->data);
          }
        }
        closeCode = ws->closeCode();
        closeReason = ws->closeReason();
      } catch (const net::WebSocketError& e) {
        error = e.what();
      }
      closed.open();
    };
  }
};

std::string wsUrl(const RunningServer& s, const std::string& path) {
  return "ws://127.0.0.1:" + std::to_string(s.port()) + path;
}

TEST(NetWebSocket, EchoPingAndClose) {
  EchoServer echo;
  echo.opts.subprotocols = {"v2", "v1"};
  RunningServer s(echo.handler());
  net::Headers h;
  h.set("Cookie", "sid=7");
  net::WebSocketDialOptions dopts;
  dopts.subprotocols = {"v1", "v2"};
  auto ws = net::dialWebSocket(wsUrl(s, "/socket?x=1"), h, platform::Context::background(), dopts);
  EXPECT_EQ(ws->subprotocol(), "v2");

  ws->writeText("hello");
  auto m = ws->readMessage();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, "echo:hello");

  std::string bin("\x00\x01\xFF\x02", 4);
  ws->writeBinary(bin);
  auto b = ws->readMessage();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->binary);
  EXPECT_EQ(b->data, bin);

  std::string big(100000, 'z');  // a 64-bit length
  ws->writeText(big);
  EXPECT_EQ(ws->readMessage()->data, "echo:" + big);
  std::string mid(300, 'm');  // a 16-bit length
  ws->writeText(mid);
  EXPECT_EQ(ws->readMessage()->data, "echo:" + mid);

  std::string pongs;
  ws->onPong = [&](std::string_view p) { pongs += p; };
  ws->ping("are you there");
  ws->writeText("after ping");
  EXPECT_EQ(ws->readMessage()->data, "echo:after ping");
  EXPECT_EQ(pongs, "are you there");

  ws->close(net::wsNormal, "bye");
  EXPECT_FALSE(ws->readMessage());  // the server's answering close
  EXPECT_EQ(ws->closeCode(), 1000);
  ASSERT_TRUE(echo.closed.wait());
  EXPECT_EQ(echo.closeCode, 1000);
  EXPECT_EQ(echo.closeReason, "bye");
  EXPECT_EQ(echo.cookie, "sid=7");
  EXPECT_THROW(ws->writeText("late"), net::WebSocketError);
}

TEST(NetWebSocket, ReadLimitClosesWith1009) {
  EchoServer echo;
  echo.opts.maxMessage = 1000;
  RunningServer s(echo.handler());
  auto ws = net::dialWebSocket(wsUrl(s, "/"), {});
  ws->writeText(std::string(999, 'a'));
  EXPECT_EQ(ws->readMessage()->data.size(), 1004u);
  ws->writeText(std::string(2000, 'a'));
  EXPECT_FALSE(ws->readMessage());
  EXPECT_EQ(ws->closeCode(), 1009);
  ASSERT_TRUE(echo.closed.wait());
  EXPECT_NE(echo.error.find("read limit"), std::string::npos);
}

TEST(NetWebSocket, FramesSentWithTheHandshakeAreRead) {
  EchoServer echo;
  RunningServer s(echo.handler());
  RawConn c(s.port());
  std::string frame = std::string("\x81\x82\x00\x00\x00\x00hi", 8);  // masked (zero key) text "hi"
  c.send("GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
         frame);
  EXPECT_EQ(c.readLine(), "HTTP/1.1 101 Switching Protocols");
  std::map<std::string, std::string> head;
  for (std::string l; !(l = c.readLine()).empty();) head[l.substr(0, l.find(':'))] = l.substr(l.find(':') + 2);
  EXPECT_EQ(head["Sec-WebSocket-Accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(head["Set-Cookie"], "ws=1");
  EXPECT_EQ(c.readExactly(9), std::string("\x81\x07") + "echo:hi");
  // An unmasked frame from a client is a protocol error: close 1002.
  c.send(std::string("\x81\x02hi", 4));
  EXPECT_EQ(c.readExactly(4), std::string("\x88\x02\x03\xEA", 4));
  EXPECT_TRUE(c.waitClosed());
  // The handler's thread outlives the server's shutdown: let it finish with
  // the echo state before the test ends.
  EXPECT_TRUE(echo.closed.wait());
}

TEST(NetWebSocket, RefusedHandshakes) {
  EchoServer echo;
  RunningServer s(echo.handler());
  net::HttpClient http;
  auto plain = http.get(s.url("/ws"));
  EXPECT_EQ(plain.status, 400);

  net::Headers evil;
  evil.set("Origin", "http://evil.example");
  try {
    net::dialWebSocket(wsUrl(s, "/ws"), evil);
    FAIL() << "foreign origin accepted";
  } catch (const net::WebSocketError& e) {
    EXPECT_EQ(e.status(), 403);
  }
  net::Headers same;
  same.set("Origin", "http://127.0.0.1:" + std::to_string(s.port()));
  EXPECT_NO_THROW(net::dialWebSocket(wsUrl(s, "/ws"), same)->close());

  RunningServer notWs([](net::ResponseWriter& w, net::Request&) { w.write("plain page"); });
  try {
    net::dialWebSocket(wsUrl(notWs, "/"), {});
    FAIL() << "no upgrade";
  } catch (const net::WebSocketError& e) {
    EXPECT_EQ(e.status(), 200);
    EXPECT_EQ(std::string(e.what()), "websocket: bad handshake");
  }
}

TEST(NetWebSocket, DialHonoursTheContext) {
  Latch release;
  RunningServer s([&](net::ResponseWriter& w, net::Request&) {
    release.wait(5000ms);
    w.write("never mind");
  });
  auto t0 = std::chrono::steady_clock::now();
  try {
    net::dialWebSocket(wsUrl(s, "/"), {}, platform::Context::background().withTimeout(200ms));
    FAIL() << "dialled";
  } catch (const net::WebSocketError& e) {
    EXPECT_EQ(std::string(e.what()), "websocket: dial: context deadline exceeded");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms);
  auto ctx = platform::Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  EXPECT_THROW(net::dialWebSocket(wsUrl(s, "/"), {}, ctx), net::WebSocketError);
  canceller.join();
  release.open();

  int port;
  {
    RunningServer gone([](net::ResponseWriter&, net::Request&) {});
    port = gone.port();
  }
  try {
    net::dialWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/", {});
    FAIL() << "connected";
  } catch (const net::WebSocketError& e) {
    EXPECT_EQ(std::string(e.what()),
              "websocket: dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  }
}

TEST(NetWebSocket, SecureDial) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("net-wss-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  nettest::makeCertificate(cert, key);
  EchoServer echo;
  net::Server srv(echo.handler());
  srv.listenTLS("127.0.0.1:0", cert, key);
  std::thread th([&] { srv.serve(); });
  std::string url = "wss://127.0.0.1:" + std::to_string(srv.port()) + "/ws";
  net::WebSocketDialOptions o;
  o.caFile = cert;
  {
    auto ws = net::dialWebSocket(url, {}, platform::Context::background(), o);
    ws->writeText("secure");
    EXPECT_EQ(ws->readMessage()->data, "echo:secure");
    // Frames that arrive together are all read, while another thread writes.
    ws->writeText("burst");
    std::atomic<bool> done{false};
    std::thread writer([&] {
      while (!done) {
        ws->ping();
        std::this_thread::sleep_for(1ms);
      }
    });
    Latch read20;
    std::thread guard([&] {
      if (!read20.wait(10s)) ws->closeNow();
    });
    int got = 0;
    while (got < 20) {
      auto m = ws->readMessage();
      if (!m) break;
      EXPECT_EQ(m->data, "n" + std::to_string(got));
      ++got;
    }
    read20.open();
    done = true;
    writer.join();
    guard.join();
    EXPECT_EQ(got, 20);
    ws->close();
    EXPECT_FALSE(ws->readMessage());
  }
  EXPECT_THROW(net::dialWebSocket(url, {}), net::WebSocketError);  // not trusted
  srv.shutdown(1000ms);
  th.join();
  fs::remove_all(dir);
}

}  // namespace

#include "net/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "net/client.h"
#include "net/testutil.h"

namespace {

using namespace std::chrono_literals;
using nettest::Latch;
using nettest::RawConn;
using nettest::RunningServer;

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

TEST(NetServer, KeepAliveCarriesTwoRequestsOnOneConnection) {
  std::mutex mu;
  std::vector<std::string> peers;
  RunningServer s([&](net::ResponseWriter& w, net::Request& r) {
    {
      std::lock_guard<std::mutex> l(mu);
      peers.push_back(r.remoteAddr);
    }
    w.write("hello " + r.path);
  });
  RawConn c(s.port());
  c.send(get("/one"));
  auto a = c.readResponse();
  c.send(get("/two"));
  auto b = c.readResponse();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello /one");
  EXPECT_EQ(b.body, "hello /two");
  // Small answers are sent with a length, a sniffed type and a date.
  EXPECT_EQ(a.get("content-length"), "10");
  EXPECT_EQ(a.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(a.has("date"));
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], peers[1]);
  EXPECT_EQ(peers[0].rfind("127.0.0.1:", 0), 0u);
}

TEST(NetServer, RequestFieldsAreFilled) {
  net::Request seen;
  RunningServer s([&](net::ResponseWriter& w, net::Request& r) {
    seen.method = r.method;
    seen.target = r.target;
    seen.path = r.path;
    seen.rawPath = r.rawPath;
    seen.rawQuery = r.rawQuery;
    seen.host = r.host;
    seen.headers = r.headers;
    seen.contentLength = r.contentLength;
    w.writeHeader(204);
  });
  RawConn c(s.port());
  c.send("GET /a%20b/c?x=1&y=%D0%B0 HTTP/1.1\r\nHost: shop.local:3001\r\nx-custom-thing: v\r\n\r\n");
  auto a = c.readResponse();
  EXPECT_EQ(a.status, 204);
  EXPECT_FALSE(a.has("content-length"));
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/a%20b/c?x=1&y=%D0%B0");
  EXPECT_EQ(seen.path, "/a b/c");
  EXPECT_EQ(seen.rawPath, "/a%20b/c");
  EXPECT_EQ(seen.rawQuery, "x=1&y=%D0%B0");
  EXPECT_EQ(seen.host, "shop.local:3001");
  EXPECT_EQ(seen.headers.get("X-Custom-Thing"), "v");
  EXPECT_EQ(seen.contentLength, 0);
}

TEST(NetServer, BodiesAreReadLazily) {
  Latch firstPart;
  RunningServer s([&](net::ResponseWriter& w, net::Request& r) {
    std::string got;
    char buf[3];
    for (;;) {
      size_t n = r.body->read(buf, sizeof buf);
      if (n == 0) break;
      got.append(buf, n);
      if (got.size() == 5 && r.path == "/lazy") {
        w.write("have5;");
        w.flush();
      }
    }
    w.write(std::to_string(r.contentLength) + ":" + got);
  });
  // Content-Length body, in two parts: the handler answers the first part
  // before the client sends the second.
  RawConn c(s.port());
  c.send("POST /lazy HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhello");
  c.readLine();  // status line
  while (!c.readLine().empty()) {
  }
  std::string size = c.readLine();
  EXPECT_EQ(c.readExactly(std::stoul(size, nullptr, 16)), "have5;");
  c.readLine();
  c.send("world");
  std::string size2 = c.readLine();
  EXPECT_EQ(c.readExactly(std::stoul(size2, nullptr, 16)), "10:helloworld");
  c.readLine();
  EXPECT_EQ(c.readLine(), "0");
  c.readLine();

  // Chunked body on the same connection.
  c.send("POST /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n");
  auto b = c.readResponse();
  EXPECT_EQ(b.body, "-1:Wikipedia");
}

TEST(NetServer, UnreadBodiesDoNotBreakKeepAlive) {
  RunningServer s([&](net::ResponseWriter& w, net::Request& r) { w.write("ignored " + r.path); });
  RawConn c(s.port());
  std::string body(1000, 'x');
  c.send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + body);
  EXPECT_EQ(c.readResponse().body, "ignored /a");
  c.send("POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(c.readResponse().body, "ignored /b");
  c.send(get("/c"));
  auto r = c.readResponse();
  EXPECT_EQ(r.body, "ignored /c");
  EXPECT_FALSE(r.has("connection"));

  // A body too large to drain: the answer says the connection closes.
  RawConn big(s.port());
  big.send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n" + std::string(1000, 'y'));
  auto rb = big.readResponse();
  EXPECT_EQ(rb.body, "ignored /big");
  EXPECT_EQ(rb.get("connection"), "close");
  EXPECT_TRUE(big.waitClosed());
}

TEST(NetServer, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  RunningServer s([&](net::ResponseWriter& w, net::Request& r) { w.write("got " + r.readBody()); });
  RawConn c(s.port());
  c.send("PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.readLine(), "HTTP/1.1 100 Continue");
  EXPECT_EQ(c.readLine(), "");
  c.send("data");
  EXPECT_EQ(c.readResponse().body, "got data");
}

TEST(NetServer, FlushStreamsBeforeTheHandlerEnds) {
  Latch clientSawFirst;
  std::atomic<bool> handlerSawLatch{false};
  RunningServer s([&](net::ResponseWriter& w, net::Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.write("first;");
    w.flush();
    handlerSawLatch = clientSawFirst.wait(5s);
    w.write("second");
  });
  net::HttpClient client;
  std::vector<std::string> parts;
  int status = client.stream(
      net::ClientRequest{"GET", s.url("/stream")},
      [&](const net::ClientResponse& h) { EXPECT_EQ(h.headers.get("Transfer-Encoding"), "chunked"); },
      [&](std::string_view d) {
        parts.emplace_back(d);
        if (parts.size() == 1) clientSawFirst.open();
        return true;
      });
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(handlerSawLatch);
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(parts[0], "first;");
}

TEST(NetServer, LargeAnswersAreChunkedAndHeadHasNoBody) {
  RunningServer s([&](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/big") {
      w.write(std::string(10000, 'b'));
      return;
    }
    if (r.path == "/fixed") {
      w.header().set("Content-Length", "5");
      w.write("12345");
      return;
    }
    w.write("hello world");
  });
  RawConn c(s.port());
  c.send(get("/big"));
  auto big = c.readResponse();
  EXPECT_TRUE(big.chunked);
  EXPECT_EQ(big.body.size(), 10000u);

  c.send("HEAD /small HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head = c.readResponse(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.get("content-length"), "11");
  c.send("HEAD /fixed HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head2 = c.readResponse(true);
  EXPECT_EQ(head2.get("content-length"), "5");
  // Nothing of a body followed: the next answer starts right away.
  c.send(get("/fixed"));
  auto fixed = c.readResponse();
  EXPECT_EQ(fixed.body, "12345");
  EXPECT_FALSE(fixed.chunked);
}

TEST(NetServer, HalfAHeadIsDroppedAfterTheHeaderTimeout) {
  net::ServerOptions o;
  o.readHeaderTimeout = 300ms;
  RunningServer s([&](net::ResponseWriter& w, net::Request&) { w.write("ok"); }, o);
  RawConn c(s.port(), 5000);
  c.send("GET / HTTP/1.1\r\nHost: t\r\n");
  EXPECT_TRUE(c.waitClosed());
  EXPECT_FALSE(c.timedOut());
  EXPECT_TRUE(c.buffered().empty());
  // A connection that never sends its first request is dropped too.
  RawConn silent(s.port(), 5000);
  EXPECT_TRUE(silent.waitClosed());
  EXPECT_FALSE(silent.timedOut());
  // Between requests a keep-alive connection may stay idle longer.
  RawConn keep(s.port(), 5000);
  keep.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(keep.readResponse().body, "ok");
  std::this_thread::sleep_for(700ms);
  keep.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(keep.readResponse().body, "ok");
}

TEST(NetServer, HandlersMayTakeLongerThanTheHeaderTimeout) {
  net::ServerOptions o;
  o.readHeaderTimeout = 200ms;
  RunningServer s(
      [&](net::ResponseWriter& w, net::Request& r) {
        std::this_thread::sleep_for(600ms);
        w.write("slow " + r.readBody());
      },
      o);
  RawConn c(s.port());
  c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(c.readResponse().body, "slow ok");
}

TEST(NetServer, GracefulShutdownWaitsForActiveRequests) {
  Latch started;
  RunningServer s([&](net::ResponseWriter& w, net::Request&) {
    started.open();
    std::this_thread::sleep_for(400ms);
    w.write("finished");
  });
  RawConn idle(s.port());  // an idle keep-alive connection
  RawConn c(s.port());
  c.send(get("/work"));
  ASSERT_TRUE(started.wait());
  s.stop(5000ms);
  EXPECT_TRUE(s.servedNormally());
  auto r = c.readResponse();
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(r.get("connection"), "close");
  EXPECT_TRUE(idle.waitClosed());
  EXPECT_FALSE(idle.timedOut());
  // No longer accepting.
  EXPECT_THROW(RawConn(s.port()).send(get("/")), std::exception);
}

TEST(NetServer, ShutdownReturnsAfterTheLimitWhenAHandlerHangs) {
  Latch started;
  std::atomic<bool> cancelledSeen{false};
  Latch handlerDone;
  auto srv = std::make_unique<RunningServer>([&](net::ResponseWriter& w, net::Request& r) {
    started.open();
    cancelledSeen = r.ctx.waitFor(10000ms);
    w.write("late");
    handlerDone.open();
  });
  RawConn c(srv->port());
  c.send(get("/hang"));
  ASSERT_TRUE(started.wait());
  auto t0 = std::chrono::steady_clock::now();
  srv->stop(300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 5000ms);
  // The request's context is cancelled once the limit has passed.
  EXPECT_TRUE(handlerDone.wait());
  EXPECT_TRUE(cancelledSeen);
}

TEST(NetServer, ContextIsCancelledWhenTheClientGoesAway) {
  Latch started, done;
  std::atomic<bool> cancelled{false};
  RunningServer s([&](net::ResponseWriter&, net::Request& r) {
    started.open();
    cancelled = r.ctx.waitFor(5000ms);
    done.open();
  });
  {
    RawConn c(s.port());
    c.send(get("/wait"));
    ASSERT_TRUE(started.wait());
  }
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(cancelled);
}

TEST(NetServer, TakenPortGivesTheBindError) {
  RunningServer s([](net::ResponseWriter&, net::Request&) {});
  net::Server other([](net::ResponseWriter&, net::Request&) {});
  std::string addr = "127.0.0.1:" + std::to_string(s.port());
  try {
    other.listen(addr);
    FAIL() << "bound twice";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "listen tcp " + addr + ": bind: address already in use");
  }
  net::Server bad([](net::ResponseWriter&, net::Request&) {});
  try {
    bad.listen("3001");
    FAIL() << "no port";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "listen tcp 3001: address 3001: missing port in address");
  }
}

TEST(NetServer, HijackHandsOverTheRawConnection) {
  RunningServer s([&](net::ResponseWriter& w, net::Request&) {
    auto conn = w.hijack();
    ASSERT_TRUE(conn);
    conn->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n");
    std::string got;
    char buf[64];
    while (got.size() < 8) {
      size_t n = conn->read(buf, sizeof buf);
      if (n == 0) break;
      got.append(buf, n);
    }
    conn->write("pong:" + got);
    conn->close();
  });
  RawConn c(s.port());
  // The first bytes after the head arrive together with it.
  c.send(get("/ws", "Upgrade: echo\r\nConnection: Upgrade\r\n") + "ping");
  EXPECT_EQ(c.readLine(), "HTTP/1.1 101 Switching Protocols");
  while (!c.readLine().empty()) {
  }
  c.send("more");
  EXPECT_EQ(c.readExactly(13), "pong:pingmore");
  EXPECT_TRUE(c.waitClosed());
}

TEST(NetServer, HandlerExceptionClosesTheConnection) {
  RunningServer s([&](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/abort") {
      w.write("partial");
      w.flush();
      throw net::AbortHandler();
    }
    throw std::runtime_error("boom");
  });
  RawConn c(s.port());
  c.send(get("/boom"));
  EXPECT_TRUE(c.waitClosed());
  EXPECT_TRUE(c.buffered().empty());
  RawConn d(s.port());
  d.send(get("/abort"));
  EXPECT_TRUE(d.waitClosed());
  // The streamed part arrived, the answer never ended.
  EXPECT_NE(d.buffered().find("partial"), std::string::npos);
  EXPECT_EQ(d.buffered().find("0\r\n\r\n"), std::string::npos);
}

TEST(NetServer, BadRequestsGet400) {
  RunningServer s([&](net::ResponseWriter& w, net::Request&) { w.write("ok"); });
  RawConn c(s.port());
  c.send("GET / HTTP/1.1\r\n\r\n");  // no Host
  auto r = c.readResponse();
  EXPECT_EQ(r.status, 400);
  RawConn d(s.port());
  d.send("GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(d.readResponse().status, 400);
}

}  // namespace

namespace {

TEST(NetServer, EmptyHostListensOnAllInterfaces) {
  std::string peer;
  net::Server srv([&](net::ResponseWriter& w, net::Request& r) {
    peer = r.remoteAddr;
    w.write("any");
  });
  srv.listen(":0");
  ASSERT_GT(srv.port(), 0);
  std::thread th([&] { srv.serve(); });
  nettest::RawConn c(srv.port());  // IPv4 loopback reaches the dual-stack listener
  c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.readResponse().body, "any");
  EXPECT_EQ(peer.rfind("127.0.0.1:", 0), 0u) << peer;
  srv.shutdown(std::chrono::milliseconds(1000));
  th.join();
}

}  // namespace

namespace {

TEST(NetServer, Http10AnswersWithoutChunks) {
  nettest::RunningServer s([](net::ResponseWriter& w, net::Request& r) {
    w.write("part;");
    if (r.path == "/stream") w.flush();
    w.write("end");
  });
  nettest::RawConn a(s.port());
  a.send("GET /small HTTP/1.0\r\n\r\n");
  auto ra = a.readResponse();
  EXPECT_EQ(ra.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(ra.get("content-length"), "8");
  EXPECT_TRUE(a.waitClosed());

  nettest::RawConn b(s.port());
  b.send("GET /stream HTTP/1.0\r\n\r\n");
  auto rb = b.readResponse();
  EXPECT_FALSE(rb.chunked);
  EXPECT_FALSE(rb.has("content-length"));
  EXPECT_EQ(rb.body, "part;end");  // the end of the connection ends the body

  nettest::RawConn c(s.port());
  c.send("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto rc = c.readResponse();
  EXPECT_EQ(rc.get("connection"), "keep-alive");
  c.send("GET /small HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.readResponse().body, "part;end");
}

}  // namespace

namespace {

// Sends one request on an open connection and reads its answer's status.
int ask(RawConn& c, const std::string& path = "/") {
  c.send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
  return c.readResponse().status;
}

// Waits until the server counts n connections (connection threads start and
// end on their own).
bool waitOpen(net::Server& s, size_t n) {
  for (int i = 0; i < 250; ++i) {
    if (s.openConnections() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TEST(NetServer, OneClientAddressGetsNoMoreThanItsConnections) {
  net::ServerOptions o;
  o.maxConnsPerClient = 3;
  RunningServer s([](net::ResponseWriter& w, net::Request& r) { w.write(r.remoteAddr); }, o);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>(s.port(), 5000, "127.0.0.2"));
    EXPECT_EQ(ask(*held.back()), 200);
  }
  // The fourth from the same address is refused; other addresses, and the
  // shop computer's own, are served.
  RawConn over(s.port(), 5000, "127.0.0.2");
  over.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  auto refused = over.readResponse();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.get("connection"), "close");
  EXPECT_TRUE(over.waitClosed());
  for (const char* other : {"127.0.0.3", "127.0.0.1"}) {
    RawConn c(s.port(), 5000, other);
    EXPECT_EQ(ask(c), 200) << other;
  }
  for (int i = 0; i < 5; ++i) held.push_back(std::make_unique<RawConn>(s.port(), 5000, "127.0.0.1"));
  for (size_t i = 3; i < held.size(); ++i) EXPECT_EQ(ask(*held[i]), 200);
  // A closed connection gives its place back.
  held.front().reset();
  ASSERT_TRUE(waitOpen(s.server(), held.size() - 1));
  RawConn again(s.port(), 5000, "127.0.0.2");
  EXPECT_EQ(ask(again), 200);
  EXPECT_EQ(s.server().refusedConnections(), 1u);
}


// A refused connection is answered on a short thread of its own that may
// still be waiting for the client when the server goes away; its close must
// not touch the server's freed I/O state.
TEST(NetServer, ARefusalMayOutliveItsServer) {
  for (int round = 0; round < 20; ++round) {
    net::ServerOptions o;
    o.maxConnsPerClient = 1;
    auto s = std::make_unique<RunningServer>([](net::ResponseWriter& w, net::Request&) { w.write("ok"); }, o);
    RawConn held(s->port(), 5000, "127.0.0.2");
    ASSERT_EQ(ask(held), 200);
    RawConn over(s->port(), 5000, "127.0.0.2");
    over.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_EQ(over.readResponse().status, 503);
    s.reset();
    // The refusal's thread wakes on the close and lets its socket go.
    over.close();
  }
  // The last refusal ends within its linger; a new server on the same
  // machine still works.
  RunningServer after([](net::ResponseWriter& w, net::Request&) { w.write("ok"); });
  RawConn c(after.port());
  EXPECT_EQ(ask(c), 200);
}
TEST(NetServer, TakenOverConnectionsCountUntilTheirHandlerLetsThemGo) {
  net::ServerOptions o;
  o.maxConnsPerClient = 2;
  std::mutex mu;
  std::vector<std::unique_ptr<net::Conn>> taken;
  RunningServer s(
      [&](net::ResponseWriter& w, net::Request& r) {
        if (r.path != "/ws") return (void)w.write("plain");
        // Kept before the 101 goes out: once the client has read it, its
        // connection is in the list, in the order the clients were answered
        // (keeping it after the write let a slow handler thread file a's
        // connection behind b's, and the test let the wrong one go).
        auto c = w.hijack();
        net::Conn* conn = c.get();
        {
          std::lock_guard<std::mutex> l(mu);
          taken.push_back(std::move(c));
        }
        conn->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n");
      },
      o);
  auto takeOver = [&](RawConn& c) {
    c.send("GET /ws HTTP/1.1\r\nHost: t\r\n\r\n");
    return c.readResponse().status;
  };
  RawConn a(s.port(), 5000, "127.0.0.2"), b(s.port(), 5000, "127.0.0.2");
  ASSERT_EQ(takeOver(a), 101);
  ASSERT_EQ(takeOver(b), 101);
  // The handlers have returned; the two taken-over connections still count.
  ASSERT_TRUE(waitOpen(s.server(), 2));
  RawConn over(s.port(), 5000, "127.0.0.2");
  over.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(over.readResponse().status, 503);
  RawConn other(s.port(), 5000, "127.0.0.3");
  EXPECT_EQ(ask(other), 200);
  // Letting one go gives its place back.
  {
    std::lock_guard<std::mutex> l(mu);
    taken.erase(taken.begin());
  }
  EXPECT_TRUE(a.waitClosed());
  ASSERT_TRUE(waitOpen(s.server(), 2));  // b and the other address
  RawConn again(s.port(), 5000, "127.0.0.2");
  EXPECT_EQ(ask(again), 200);
  EXPECT_EQ(s.server().refusedConnections(), 1u);
  // A shutdown does not wait for a connection its handler owns.
  auto t0 = std::chrono::steady_clock::now();
  s.stop(std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  std::lock_guard<std::mutex> l(mu);
  taken.clear();
}

TEST(NetServer, NearTheConnectionLimitTheLongestIdleGoFirst) {
  net::ServerOptions o;
  o.maxConns = 6;  // from 6 - 6/16 = 5 open on, each new one closes an idle one
  nettest::Latch release;
  std::atomic<int> inHandler{0};
  RunningServer s(
      [&](net::ResponseWriter& w, net::Request& r) {
        if (r.path == "/busy") {
          ++inHandler;
          release.wait(std::chrono::seconds(20));
        }
        w.write("ok");
      },
      o);
  auto waitBusy = [&](int n) {
    for (int i = 0; i < 250 && inHandler.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return inHandler.load() == n;
  };
  // One in a handler, one whose handler has not read its body: neither is idle.
  RawConn busy(s.port(), 5000, "127.0.0.20");
  busy.send("GET /busy HTTP/1.1\r\nHost: t\r\n\r\n");
  RawConn upload(s.port(), 5000, "127.0.0.21");
  upload.send("POST /busy HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
  ASSERT_TRUE(waitBusy(2));
  // Three idle keep-alive connections, the first one idle longest.
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.port(), 5000, "127.0.0." + std::to_string(10 + i)));
    EXPECT_EQ(ask(*conns.back()), 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waitOpen(s.server(), 5));

  // Each new connection closes the one idle longest: the three, then the
  // first newcomer.
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.port(), 5000, "127.0.0.30"));
    EXPECT_TRUE(conns[size_t(i)]->waitClosed()) << i;
    EXPECT_EQ(ask(*conns.back()), 200) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (size_t i = 4; i < conns.size(); ++i) EXPECT_EQ(ask(*conns[i]), 200) << "still open " << i;
  EXPECT_EQ(s.server().evictedConnections(), 4u);

  // All busy: the sixth is let in, a seventh is answered 503.
  for (size_t i = 4; i < conns.size(); ++i) conns[i]->send("GET /busy HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(waitBusy(5));
  RawConn sixth(s.port(), 5000, "127.0.0.40");
  sixth.send("GET /busy HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(waitBusy(6));
  RawConn over(s.port(), 5000, "127.0.0.50");
  over.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(over.readResponse().status, 503);
  EXPECT_EQ(s.server().refusedConnections(), 1u);
  release.open();
  EXPECT_EQ(busy.readResponse().status, 200);
  EXPECT_EQ(sixth.readResponse().status, 200);
  for (size_t i = 4; i < conns.size(); ++i) EXPECT_EQ(conns[i]->readResponse().status, 200);
}

#include "net/client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "net/testutil.h"

namespace {

using namespace std::chrono_literals;
using nettest::Latch;
using nettest::RunningServer;

// A small scripted server for the client: routes by path.
struct Upstream {
  std::mutex mu;
  std::vector<std::string> peers;
  std::vector<net::Headers> heads;
  std::vector<std::string> bodies;
  std::vector<int64_t> lengths;
  Latch release;

  net::Handler handler() {
    return [this](net::ResponseWriter& w, net::Request& r) {
      std::string body = r.readBody();
      {
        std::lock_guard<std::mutex> l(mu);
        peers.push_back(r.remoteAddr);
        heads.push_back(r.headers);
        bodies.push_back(body);
        lengths.push_back(r.contentLength);
      }
      const std::string& p = r.path;
      if (p == "/slow") {
        r.ctx.waitFor(3000ms);
        w.write("late");
      } else if (p == "/r1") {
        w.header().set("Location", "/r2?from=1");
        w.writeHeader(302);
      } else if (p == "/r2") {
        w.write("done " + r.method + " " + r.rawQuery);
      } else if (p == "/see-other") {
        w.header().set("Location", "r2");
        w.writeHeader(303);
      } else if (p == "/keep") {
        w.header().set("Location", "/r2");
        w.writeHeader(307);
      } else if (p == "/loop") {
        w.header().set("Location", "/loop");
        w.writeHeader(302);
      } else if (p == "/cookies") {
        w.header().add("Set-Cookie", "a=1; Path=/");
        w.header().add("Set-Cookie", "b=2; HttpOnly");
        w.write("c");
      } else if (p == "/stream") {
        w.write("part1");
        w.flush();
        release.wait(5000ms);
        w.write("part2");
      } else if (p == "/big") {
        w.write(std::string(100000, 'z'));
      } else {
        w.write(r.method + " " + body);
      }
    };
  }
};

TEST(NetClient, TimeOutAndCancellation) {
  Upstream up;
  RunningServer s(up.handler());
  {
    net::ClientOptions o;
    o.timeout = 200ms;
    net::HttpClient c(o);
    try {
      c.get(s.url("/slow"));
      FAIL() << "no time-out";
    } catch (const net::ClientError& e) {
      EXPECT_TRUE(e.timeout());
      EXPECT_NE(std::string(e.what()).find("Get \"" + s.url("/slow") + "\": "), std::string::npos) << e.what();
    }
  }
  net::HttpClient c;
  {
    net::ClientRequest own("GET", s.url("/slow"));
    own.timeout = 150ms;
    try {
      c.send(own);
      ADD_FAILURE() << "no time-out of the request";
    } catch (const net::ClientError& e) {
      EXPECT_TRUE(e.timeout());
    }
  }
  {
    auto ctx = platform::Context::background().withCancel();
    std::thread t([&] {
      std::this_thread::sleep_for(150ms);
      ctx.cancel();
    });
    try {
      c.get(s.url("/slow"), ctx);
      ADD_FAILURE() << "not cancelled";
    } catch (const net::ClientError& e) {
      EXPECT_TRUE(e.cancelled());
      EXPECT_EQ(std::string(e.what()), "Get \"" + s.url("/slow") + "\": context canceled");
    }
    t.join();
  }
  {
    auto ctx = platform::Context::background().withTimeout(150ms);
    try {
      c.get(s.url("/slow"), ctx);
      ADD_FAILURE() << "no deadline";
    } catch (const net::ClientError& e) {
      EXPECT_TRUE(e.timeout());
      EXPECT_EQ(std::string(e.what()), "Get \"" + s.url("/slow") + "\": context deadline exceeded");
    }
  }
  {
    auto ctx = platform::Context::background().withCancel();
    ctx.cancel();
    EXPECT_THROW(c.get(s.url("/x"), ctx), net::ClientError);
  }
}

TEST(NetClient, RedirectsFollowedOrNot) {
  Upstream up;
  RunningServer s(up.handler());
  net::HttpClient follow;
  auto r = follow.get(s.url("/r1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done GET from=1");
  EXPECT_EQ(r.url, s.url("/r2?from=1"));

  // 303 turns a POST into a GET; 307 keeps method and body.
  auto p = follow.post(s.url("/see-other"), "text/plain", "payload");
  EXPECT_EQ(p.body, "done GET ");
  auto k = follow.post(s.url("/keep"), "text/plain", "payload");
  EXPECT_EQ(k.body, "done POST ");
  EXPECT_EQ(up.bodies.back(), "payload");

  net::ClientOptions o;
  o.followRedirects = false;
  net::HttpClient no(o);
  auto n = no.get(s.url("/r1"));
  EXPECT_EQ(n.status, 302);
  EXPECT_EQ(n.headers.get("Location"), "/r2?from=1");

  try {
    follow.get(s.url("/loop"));
    FAIL() << "looped forever";
  } catch (const net::ClientError& e) {
    EXPECT_EQ(e.kind(), net::ClientError::Kind::tooManyRedirects);
    EXPECT_EQ(std::string(e.what()), "Get \"" + s.url("/loop") + "\": stopped after 10 redirects");
  }
}

TEST(NetClient, StreamsHeadThenPiecesAsTheyArrive) {
  Upstream up;
  RunningServer s(up.handler());
  net::HttpClient c;
  std::vector<std::string> events;
  int status = c.stream(
      net::ClientRequest{"GET", s.url("/stream")},
      [&](const net::ClientResponse& h) { events.push_back("head " + std::to_string(h.status)); },
      [&](std::string_view d) {
        events.emplace_back(d);
        up.release.open();  // the server sends the rest only after we saw the first piece
        return true;
      });
  EXPECT_EQ(status, 200);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "head 200");
  EXPECT_EQ(events[1], "part1");
  std::string rest;
  for (size_t i = 2; i < events.size(); ++i) rest += events[i];
  EXPECT_EQ(rest, "part2");

  // Stopping from the data callback ends the transfer without an error.
  int pieces = 0;
  c.stream(net::ClientRequest{"GET", s.url("/big")}, nullptr, [&](std::string_view) { return ++pieces < 1; });
  EXPECT_EQ(pieces, 1);
}

TEST(NetClient, ReusesConnectionsAndSendsOnlyItsOwnHeaders) {
  Upstream up;
  RunningServer s(up.handler());
  net::HttpClient c;
  c.get(s.url("/a"));
  c.get(s.url("/b"));
  auto cookies = c.get(s.url("/cookies"));
  ASSERT_EQ(up.peers.size(), 3u);
  EXPECT_EQ(up.peers[0], up.peers[1]);
  EXPECT_EQ(up.peers[1], up.peers[2]);
  EXPECT_EQ(cookies.headers.values("Set-Cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2; HttpOnly"}));
  EXPECT_GE(net::clientIdleHandles(), 1u);

  // A large POST goes without "Expect", "Accept" or a made-up content type.
  net::ClientRequest big{"POST", s.url("/echo")};
  big.body = std::string(2 << 20, 'q');
  big.headers.set("Cookie", "sid=1");
  auto r = c.send(big);
  EXPECT_EQ(r.body.size(), 5 + big.body.size());
  auto& h = up.heads.back();
  EXPECT_FALSE(h.has("Expect"));
  EXPECT_FALSE(h.has("Accept"));
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_FALSE(h.has("User-Agent"));
  EXPECT_EQ(h.get("Cookie"), "sid=1");
  EXPECT_EQ(up.lengths.back(), int64_t(big.body.size()));
}

TEST(NetClient, StreamedRequestBodiesAndBodyCap) {
  Upstream up;
  RunningServer s(up.handler());
  net::HttpClient c;
  net::ClientRequest chunked{"PUT", s.url("/echo")};
  chunked.bodyReader = std::make_shared<net::StringBody>("streamed body");
  auto r = c.send(chunked);
  EXPECT_EQ(r.body, "PUT streamed body");
  EXPECT_EQ(up.lengths.back(), -1);  // sent chunked

  net::ClientRequest sized{"POST", s.url("/echo")};
  sized.bodyReader = std::make_shared<net::StringBody>("12345");
  sized.bodyLength = 5;
  EXPECT_EQ(c.send(sized).body, "POST 12345");
  EXPECT_EQ(up.lengths.back(), 5);

  net::ClientOptions o;
  o.maxBody = 1000;
  auto capped = net::HttpClient(o).get(s.url("/big"));
  EXPECT_EQ(capped.body.size(), 1000u);
  EXPECT_TRUE(capped.truncated);
}

TEST(NetClient, RefusedConnectionReadsLikeGo) {
  int port;
  {
    RunningServer s([](net::ResponseWriter&, net::Request&) {});
    port = s.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  try {
    net::HttpClient().get(url);
    FAIL() << "connected";
  } catch (const net::ClientError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
    EXPECT_FALSE(e.timeout());
  }
}

TEST(NetClient, ResolvesRelativeReferences) {
  EXPECT_EQ(net::resolveUrl("http://h/a/b?x=1", "c"), "http://h/a/c");
  EXPECT_EQ(net::resolveUrl("http://h/a/b", "/d?y=2"), "http://h/d?y=2");
  EXPECT_EQ(net::resolveUrl("http://h/a/b", "../e"), "http://h/e");
  EXPECT_EQ(net::resolveUrl("http://h/a/b", "https://o/z"), "https://o/z");
}

}  // namespace

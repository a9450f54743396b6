#include "net/proxy.h"

#include <gtest/gtest.h>

#include "net/testutil.h"

namespace {

using namespace std::chrono_literals;
using nettest::Latch;
using nettest::RawConn;
using nettest::RunningServer;

TEST(NetProxy, JoinsTargetPathAndQuery) {
  struct Case {
    std::string target, request, want;
  };
  const std::vector<Case> cases = {
      {"http://up:3000", "/", "http://up:3000/"},
      {"http://up:3000", "/api/x?y=2", "http://up:3000/api/x?y=2"},
      {"http://up:3000/", "/api/x", "http://up:3000/api/x"},
      {"http://up:3000/base", "/api/x", "http://up:3000/base/api/x"},
      {"http://up:3000/base/", "/api/x", "http://up:3000/base/api/x"},
      {"http://up:3000/base?t=1", "/api/x?y=2", "http://up:3000/base/api/x?t=1&y=2"},
      {"http://up:3000/base?t=1", "/api/x", "http://up:3000/base/api/x?t=1"},
      {"https://up", "/a%2Fb/c%20d", "https://up/a%2Fb/c%20d"},
  };
  for (auto& c : cases) {
    net::ReverseProxy p(c.target);
    auto r = net::makeRequest("GET", c.request);
    EXPECT_EQ(p.outgoingUrl(r), c.want) << c.target << " + " << c.request;
  }
  EXPECT_THROW(net::ReverseProxy("ftp://x"), std::invalid_argument);
  EXPECT_THROW(net::ReverseProxy("http://"), std::invalid_argument);
}

struct Seen {
  std::string method, target, body;
  net::Headers headers;
  int64_t length = 0;
};

TEST(NetProxy, ForwardsWithHostForwardingHeadersAndWithoutHopByHop) {
  Seen seen;
  RunningServer up([&](net::ResponseWriter& w, net::Request& r) {
    seen.method = r.method;
    seen.target = r.target;
    seen.headers = r.headers;
    seen.body = r.readBody();
    seen.length = r.contentLength;
    auto& h = w.header();
    h.set("Connection", "X-Secret");
    h.set("X-Secret", "1");
    h.set("Keep-Alive", "timeout=5");
    h.set("X-App-Version", "9.9.9");
    h.add("Set-Cookie", "a=1");
    h.add("Set-Cookie", "b=2");
    w.writeHeader(201);
    w.write("created");
  });
  net::ReverseProxy proxy(up.url("/base?t=1"));
  proxy.modifyResponse = [](net::ProxyResponse& resp, const net::Request& r) {
    resp.headers.del("X-App-Version");
    resp.headers.set("X-Served-By", "legacy");
    if (r.method == "PUT") resp.status = 202;
  };
  RunningServer front(proxy.handler());

  RawConn c(front.port());
  std::string body = "{\"a\":1}";
  c.send("PUT /api/x?y=2 HTTP/1.1\r\nHost: shop.local:3001\r\nX-Forwarded-For: 6.6.6.6\r\n"
         "X-Forwarded-Host: evil\r\nX-Forwarded-Proto: https\r\nForwarded: for=evil\r\n"
         "Connection: keep-alive, X-Drop\r\nX-Drop: 1\r\nProxy-Authorization: secret\r\n"
         "Upgrade: nothing\r\nAuthorization: Bearer t\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  auto r = c.readResponse();
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "created");
  EXPECT_EQ(r.get("x-served-by"), "legacy");
  EXPECT_FALSE(r.has("x-app-version"));
  EXPECT_FALSE(r.has("x-secret"));
  EXPECT_FALSE(r.has("keep-alive"));

  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/base/api/x?t=1&y=2");
  EXPECT_EQ(seen.headers.get("Host"), "shop.local:3001");
  EXPECT_EQ(seen.headers.values("X-Forwarded-For"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(seen.headers.get("X-Forwarded-Host"), "shop.local:3001");
  EXPECT_EQ(seen.headers.get("X-Forwarded-Proto"), "http");
  EXPECT_FALSE(seen.headers.has("Forwarded"));
  EXPECT_FALSE(seen.headers.has("X-Drop"));
  EXPECT_FALSE(seen.headers.has("Proxy-Authorization"));
  EXPECT_FALSE(seen.headers.has("Upgrade"));
  EXPECT_EQ(seen.headers.get("Authorization"), "Bearer t");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.length, int64_t(body.size()));

  // The same connection carries the next request.
  c.send("GET /api/y HTTP/1.1\r\nHost: shop.local:3001\r\n\r\n");
  auto r2 = c.readResponse();
  EXPECT_EQ(r2.status, 201);
  EXPECT_EQ(seen.target, "/base/api/y?t=1");
}

TEST(NetProxy, StreamsAnswersAndBodies) {
  Latch clientSaw;
  RunningServer up([&](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/events") {
      w.header().set("Content-Type", "text/event-stream");
      w.write("data: 1\n\n");
      w.flush();
      clientSaw.wait(5000ms);
      w.write("data: 2\n\n");
      return;
    }
    size_t total = 0;
    char buf[8192];
    while (size_t n = r.body->read(buf, sizeof buf)) total += n;
    w.write("got " + std::to_string(total) + " " + std::to_string(r.contentLength));
  });
  net::ReverseProxy proxy(up.url(""));
  RunningServer front(proxy.handler());
  net::HttpClient c;
  std::vector<std::string> parts;
  c.stream(net::ClientRequest{"GET", front.url("/events")}, nullptr, [&](std::string_view d) {
    parts.emplace_back(d);
    clientSaw.open();
    return true;
  });
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(parts[0], "data: 1\n\n");

  net::ClientRequest upload{"POST", front.url("/upload")};
  upload.bodyReader = std::make_shared<net::StringBody>(std::string(3 << 20, 'u'));
  auto r = c.send(upload);
  EXPECT_EQ(r.body, "got 3145728 -1");
}

TEST(NetProxy, UnreachableTargetGoesToTheErrorHandler) {
  int port;
  {
    RunningServer gone([](net::ResponseWriter&, net::Request&) {});
    port = gone.port();
  }
  std::string target = "http://127.0.0.1:" + std::to_string(port);
  net::ReverseProxy plain(target);
  net::ReverseProxy custom(target);
  std::string seenError;
  custom.errorHandler = [&](net::ResponseWriter& w, net::Request& r, const std::exception& e) {
    seenError = std::string(r.method) + " " + r.path + ": " + e.what();
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.writeHeader(502);
    w.write("{\"code\":\"legacy_unavailable\"}\n");
  };
  RunningServer a(plain.handler());
  RunningServer b(custom.handler());
  net::HttpClient c;
  auto ra = c.get(a.url("/api/x"));
  EXPECT_EQ(ra.status, 502);
  EXPECT_EQ(ra.body, "");
  auto rb = c.get(b.url("/api/x"));
  EXPECT_EQ(rb.status, 502);
  EXPECT_EQ(rb.body, "{\"code\":\"legacy_unavailable\"}\n");
  EXPECT_NE(seenError.find("GET /api/x: Get \"" + target + "/api/x\": dial tcp"), std::string::npos) << seenError;
}

TEST(NetProxy, RemovesHopByHopHeaders) {
  net::Headers h;
  h.add("Connection", "close, X-A");
  h.add("Connection", "X-B");
  h.add("X-A", "1");
  h.add("X-B", "2");
  h.add("Keep-Alive", "5");
  h.add("Te", "trailers");
  h.add("Trailer", "X");
  h.add("Transfer-Encoding", "chunked");
  h.add("Proxy-Connection", "keep-alive");
  h.add("X-Keep", "yes");
  net::removeHopByHop(h);
  ASSERT_EQ(h.fields().size(), 1u);
  EXPECT_EQ(h.get("X-Keep"), "yes");
}

}  // namespace

namespace {

TEST(NetProxy, ManyConcurrentRequests) {
  nettest::RunningServer up([](net::ResponseWriter& w, net::Request& r) {
    w.write(r.method + " " + r.target + " " + r.readBody());
  });
  net::ReverseProxy proxy(up.url(""));
  nettest::RunningServer front(proxy.handler());
  net::HttpClient c;
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 12; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        try {
          auto r = (i % 2) ? c.post(front.url("/p/" + id), "text/plain", "b" + id) : c.get(front.url("/g/" + id));
          std::string want = (i % 2) ? "POST /p/" + id + " b" + id : "GET /g/" + id + " ";
          if (r.status == 200 && r.body == want) ++good;
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(good, 12 * 40);
}

}  // namespace

// The real binary against requests a broken or hostile device on the shop
// network may send: each is refused (or its connection closed) and the
// server goes on serving everyone else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <string>

#include "fakes/binary.h"
#include "fakes/fake_server.h"
#include "net/testutil.h"

namespace {

using nettest::RawConn;
using namespace std::string_literals;

// What a connection got: an answer's status, or 0 when it was closed
// without one.
int exchange(int port, const std::string& request, bool endWrite = false) {
  RawConn c(port, 10000);
  try {
    c.send(request);
  } catch (const std::exception&) {
    // The server may close before it has read everything sent.
  }
  if (endWrite) ::shutdown(c.fd(), SHUT_WR);
  try {
    return c.readResponse().status;
  } catch (const std::exception&) {
    return 0;
  }
}

int health(int port) {
  try {
    RawConn c(port, 10000);
    c.send("GET /api/health HTTP/1.1\r\nHost: shop\r\nConnection: close\r\n\r\n");
    return c.readResponse().status;
  } catch (const std::exception&) {
    return -1;
  }
}

std::string manyHeaders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
  return s;
}

TEST(HostileHeads, RefusedAndTheServerGoesOn) {
  auto s = fakes::startServing();
  ASSERT_TRUE(fakes::waitServing(s)) << s.p->log();
  const int before = health(s.port);
  ASSERT_TRUE(before == 200 || before == 503) << before;

  struct Case {
    std::string name, request;
    int want;  // the status; 0: any 4xx or a close without an answer
    bool endWrite = false;
  } cases[] = {
      {"one huge header value", "GET /api/health HTTP/1.1\r\nHost: shop\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n",
       431},
      {"a header value past the parser's field size", "GET /api/health HTTP/1.1\r\nHost: shop\r\nCookie: " +
                                                           std::string(70000, 'c') + "\r\n\r\n",
       431},
      {"a head past the head limit", "GET /api/health HTTP/1.1\r\nHost: shop\r\n" +
                                         [] {
                                           std::string h;
                                           for (int i = 0; i < 40; ++i) h += "X-F" + std::to_string(i) + ": " + std::string(30000, 'f') + "\r\n";
                                           return h;
                                         }() + "\r\n",
       431},
      {"10 000 headers", "GET /api/health HTTP/1.1\r\nHost: shop\r\n" + manyHeaders(10000) + "\r\n", 431},
      {"a huge header name", "GET /api/health HTTP/1.1\r\nHost: shop\r\n" + std::string(100000, 'N') + ": v\r\n\r\n",
       431},
      {"Content-Length longer than the body", "POST /somewhere HTTP/1.1\r\nHost: shop\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\nabc", 0,
       true},
      {"Content-Length shorter than the body",
       "POST /somewhere HTTP/1.1\r\nHost: shop\r\nContent-Length: 3\r\n\r\nabc\x01\x02garbage that is no request\r\n\r\n", 0},
      {"two different Content-Lengths", "POST /somewhere HTTP/1.1\r\nHost: shop\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", 400},
      {"a Content-Length list", "POST /somewhere HTTP/1.1\r\nHost: shop\r\nContent-Length: 3, 5\r\n\r\nabcde", 400},
      {"a negative Content-Length", "POST /somewhere HTTP/1.1\r\nHost: shop\r\nContent-Length: -1\r\n\r\n", 400},
      {"a Content-Length past 64 bits", "POST /somewhere HTTP/1.1\r\nHost: shop\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"Content-Length beside chunked", "POST /somewhere HTTP/1.1\r\nHost: shop\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"a chunk size that is no number", "POST /somewhere HTTP/1.1\r\nHost: shop\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 0},
      {"a chunk size past 64 bits", "POST /somewhere HTTP/1.1\r\nHost: shop\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\nabc\r\n0\r\n\r\n", 0},
      {"a chunk longer than its size", "POST /somewhere HTTP/1.1\r\nHost: shop\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n", 0},
      {"a chunked body cut short", "POST /somewhere HTTP/1.1\r\nHost: shop\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", 0, true},
      {"chunked, then identity", "POST /somewhere HTTP/1.1\r\nHost: shop\r\nTransfer-Encoding: chunked, identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"a coding that only ends in chunked", "POST /somewhere HTTP/1.1\r\nHost: shop\r\nTransfer-Encoding: xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"an unknown coding alone", "POST /somewhere HTTP/1.1\r\nHost: shop\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
      {"two Host headers", "GET /api/health HTTP/1.1\r\nHost: shop\r\nHost: other\r\n\r\n", 400},
      {"no Host header", "GET /api/health HTTP/1.1\r\n\r\n", 400},
      {"a NUL in the path", "GET /api/he\0alth HTTP/1.1\r\nHost: shop\r\n\r\n"s, 400},
      {"a NUL in a header value", "GET /api/health HTTP/1.1\r\nHost: shop\r\nX-A: a\0b\r\n\r\n"s, 400},
      {"a line break inside a header value", "GET /api/health HTTP/1.1\r\nHost: shop\r\nX-A: a\rb\r\n\r\n", 400},
      {"a bad escape in the path", "GET /api/%zz HTTP/1.1\r\nHost: shop\r\n\r\n", 400},
      {"no request line at all", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    int got = exchange(s.port, c.request, c.endWrite);
    if (c.want == 0)
      EXPECT_TRUE(got == 0 || (got >= 400 && got < 500)) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(health(s.port), before) << "after " << c.name << "\n" << s.p->log();
  }
  EXPECT_EQ(s.p->log().find("terminate"), std::string::npos) << s.p->log();
  s.p->signal(SIGTERM);
  EXPECT_EQ(s.p->wait(), 0) << s.p->log();
}

}  // namespace

// The real binary against requests a broken or hostile device on the shop
// network may send: each is refused (or its connection closed) and the
// server goes on serving everyone else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <poll.h>

#include <filesystem>
#include <fstream>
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
  // The connection is opened outside any try block, so a refused connect fails the test instead of
  // being counted as a close.
  RawConn c(port, 10000);
  try {
    // A failed send is not an answer in itself: the server may already have written a 4xx before
    // it closed, so the read below still runs.
    c.send(request);
  } catch (const std::exception&) {
    // The server may close before it has read everything sent.
  }
  // The half-close lets the server see the end of input while it still waits for body bytes that
  // were announced but never sent, so it does not sit waiting on them.
  if (endWrite) ::shutdown(c.fd(), SHUT_WR);
  try {
    // A status means the server answered; a read that throws (closed, cut short or timed out) is
    // reported as 0, which the cases with want 0 accept.
    return c.readResponse().status;
  } catch (const std::exception&) {
    return 0;
  }
}

// Returns -1 rather than 0 when no answer comes, so a dead server can never pass for the 200 or
// 503 recorded before the cases.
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
  // For n = 2 the result is "X-H0: v\r\nX-H1: v\r\n"; 10000 of them make a head of over 100 KB
  // made only of short fields.
  for (size_t i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
  return s;
}

TEST(HostileHeads, RefusedAndTheServerGoesOn) {
  auto s = fakes::startServing();
  ASSERT_TRUE(fakes::waitServing(s)) << s.p->log();
  // Whether the answer is 200 or 503 depends on the store; every later probe must match this
  // value, so each case is shown to leave the server as it was.
  const int before = health(s.port);
  ASSERT_TRUE(before == 200 || before == 503) << before;

  struct Case {
    std::string name, request;
    // With want 0, a plain close also passes, for cases where the server may stop reading before
    // it can frame an answer.
    int want;  // the status; 0: any 4xx or a close without an answer
    // Set for bodies that are announced but never fully sent: the sender half-closes instead of
    // leaving the server waiting for the rest.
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
                                           // Each field is about 30 KB, under the single-field
                                           // sizes above, but 40 of them make a head of about 1.2
                                           // MB, so only a limit on the whole head can refuse it.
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
  // Each case gets its own connection, so a connection closed by one case cannot hide the answer
  // to the next.
  for (const auto& c : cases) {
    int got = exchange(s.port, c.request, c.endWrite);
    if (c.want == 0)
      EXPECT_TRUE(got == 0 || (got >= 400 && got < 500)) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.name;
    // The health probe runs after every case, so a failure names the case that broke the server
    // and prints its log.
    EXPECT_EQ(health(s.port), before) << "after " << c.name << "\n" << s.p->log();
  }
  // No case may have left the word "terminate" in the server's log.
  EXPECT_EQ(s.p->log().find("terminate"), std::string::npos) << s.p->log();
  // After all the cases, the server must still stop on SIGTERM and exit with status 0.
  s.p->signal(SIGTERM);
  EXPECT_EQ(s.p->wait(), 0) << s.p->log();
}

// The process's resident memory in KiB (VmRSS).
long rssKiB(pid_t pid) {
  // Returns -1 when the status file cannot be read or has no VmRSS line.
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Descriptors of the process open on files in the folder (its request
// body files: unnamed, so "…/#123 (deleted)").
size_t openFilesIn(pid_t pid, const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  // The error_code forms keep the loop from throwing if the process or one of its descriptors goes
  // away during the scan.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto t = std::filesystem::read_symlink(e.path(), ec).string();
    // A link that vanished between listing and reading sets ec and is skipped; only targets under
    // dir followed by a slash and marked "(deleted)" are counted.
    if (!ec && t.rfind(dir + "/", 0) == 0 && t.find("(deleted)") != std::string::npos) ++n;
  }
  return n;
}

// Sends as much of data as the peer takes within the time.
size_t sendFor(RawConn& c, const std::string& data, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  size_t off = 0;
  while (off < data.size() && std::chrono::steady_clock::now() < until) {
    pollfd p{c.fd(), POLLOUT, 0};
    // A poll with no writable socket within 50 ms retries until the deadline, so a peer that stops
    // reading makes this return a short count instead of blocking.
    if (::poll(&p, 1, 50) <= 0) continue;
    // MSG_DONTWAIT keeps one send from blocking past the deadline; MSG_NOSIGNAL turns a closed
    // peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(c.fd(), data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    // An error or a zero-byte send ends the loop, and the bytes sent so far are returned.
    if (n <= 0) break;
    off += size_t(n);
  }
  return off;
}

TEST(HostileClients, UnfinishedBodiesStayWithinTheMemoryBudget) {
  // 40 devices each announce 10 MiB to routes that read their body as JSON
  // and stop after 3 MiB; held in memory that would be 120 MiB and more.
  // The budget here is 8 MiB.
  auto s = fakes::startServingStore({{"CORE_BODY_MEMORY_MB", "8"}});
  ASSERT_TRUE(fakes::waitServing(s)) << s.p->log();
  const long before = rssKiB(s.p->pid());
  // 3 << 20 is 3 MiB, less than the 10 MiB each head announces, so every body stays unfinished.
  const std::string part(3 << 20, 'a');
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 40; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.port, 10000, "127.0.0." + std::to_string(10 + i)));
    conns.back()->send(std::string(i % 2 ? "POST /api/auth/refresh" : "POST /api/auth/login") +
                       " HTTP/1.1\r\nHost: shop\r\nContent-Type: application/json\r\nContent-Length: 10485760\r\n\r\n");
  }
  // Every connection must take its full 3 MiB within 10 s, so the server keeps reading all 40
  // bodies at once rather than stalling some.
  for (auto& c : conns) EXPECT_EQ(sendFor(*c, part, std::chrono::seconds(10)), part.size());
  // Every body past its first MiB is in a file of the data folder.
  size_t files = 0;
  // Waits up to 250 × 40 ms = 10 s for all 40 body files to show up among the process's
  // descriptors.
  for (int i = 0; i < 250 && (files = openFilesIn(s.p->pid(), s.data)) < conns.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(files, conns.size());
  const long during = rssKiB(s.p->pid());
  // The two RSS readings go into the test report; the casts to int fit the KiB values.
  RecordProperty("rss_before_kib", int(before));
  RecordProperty("rss_during_kib", int(during));
  // The bound is 48 MiB: 8 for the configured budget and 40, one per connection; 40 bodies held in
  // memory would be over 120 MiB.
  EXPECT_LT(during - before, (8 + 40) * 1024) << "before " << before << " KiB, during " << during << " KiB";
  EXPECT_EQ(health(s.port), 200);  // still answering

  // The files go with their requests.
  conns.clear();
  // Waits up to 10 s for the last body file to be closed.
  for (int i = 0; i < 250 && (files = openFilesIn(s.p->pid(), s.data)) > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(files, 0u);
  // Memory must still be under the same bound once the connections are gone.
  EXPECT_LT(rssKiB(s.p->pid()) - before, (8 + 40) * 1024);
}

TEST(HostileClients, OneAddressCannotTakeEveryConnection) {
  // The per-address limit is set to 4, so the fifth connection from one address must be refused.
  auto s = fakes::startServing({{"CORE_MAX_CONNECTIONS_PER_CLIENT", "4"}});
  ASSERT_TRUE(fakes::waitServing(s)) << s.p->log();
  // The counting starts only after this line shows up in the log.
  EXPECT_TRUE(s.p->waitLog("[ЯДРО] открытых файлов можно: ")) << s.p->log();
  std::vector<std::unique_ptr<RawConn>> held;
  auto ask = [](RawConn& c) {
    // There is no Connection: close, so each held connection stays open after its answer and keeps
    // counting against the limit.
    c.send("GET /api/health HTTP/1.1\r\nHost: shop\r\n\r\n");
    return c.readResponse().status;
  };
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConn>(s.port, 10000, "127.0.0.2"));
    EXPECT_EQ(ask(*held.back()), 503);  // the health answer (no store here)
  }
  RawConn over(s.port, 10000, "127.0.0.2");
  over.send("GET /api/health HTTP/1.1\r\nHost: shop\r\n\r\n");
  auto refused = over.readResponse();
  EXPECT_EQ(refused.status, 503);
  // The body text tells a refused connection apart from the health 503 that the store-less server
  // gives.
  EXPECT_EQ(refused.body, "503 too many open connections");
  // Another device and the shop computer itself are served.
  for (const char* other : {"127.0.0.3", "127.0.0.1"}) {
    RawConn c(s.port, 10000, other);
    // The comma operator sends first and then reads the answer.
    auto a = (c.send("GET /api/health HTTP/1.1\r\nHost: shop\r\n\r\n"), c.readResponse());
    EXPECT_EQ(a.status, 503) << other;
    EXPECT_NE(a.body.find("база кассы не отвечает"), std::string::npos) << other;
  }
  // Each held connection must still answer a second request after the refusal.
  for (auto& c : held) EXPECT_EQ(ask(*c), 503);  // the held ones still work
  // The refusal must be logged with the address it refused.
  EXPECT_NE(s.p->log().find("http: connection limit: refusing 127.0.0.2"), std::string::npos) << s.p->log();
}

struct Raw {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

Raw rawCall(int port, const std::string& method, const std::string& target, const std::string& extra = "") {
  RawConn c(port, 10000);
  c.send(method + " " + target + " HTTP/1.1\r\nHost: shop\r\n" + extra + "\r\n");
  // The reader is told when the method is HEAD, since a HEAD answer carries headers such as
  // Content-Length but no body after them.
  auto a = c.readResponse(method == "HEAD");
  return {a.status, a.headers, a.body};
}

TEST(HostileClients, RangesRedirectsAndHeadAnswerSoundly) {
  // A store, so that the native routes are served.
  std::string install = fakes::tempDir("e2e-install");
  std::filesystem::create_directories(install + "/client/dist/assets");
  std::ofstream(install + "/client/dist/index.html") << "<html>app</html>";
  // This file is 23 bytes long, which is where the sizes in the range cases come from.
  std::ofstream(install + "/client/dist/assets/app.js") << "console.log(1234567890)";
  // This makes an empty file, for the range cases that have no byte to serve.
  std::ofstream(install + "/client/dist/assets/empty.txt");
  auto s = fakes::startServingStore({{"CORE_INSTALL_PATH", install}});
  ASSERT_TRUE(fakes::waitServing(s)) << s.p->log();

  struct Case {
    std::string name, target, range;
    int status;
    std::string contentRange;
  } ranges[] = {
      {"the last zero bytes", "/assets/app.js", "bytes=-0", 416, "bytes */23"},
      {"the last byte of an empty file", "/assets/empty.txt", "bytes=-1", 416, "bytes */0"},
      {"the start of an empty file", "/assets/empty.txt", "bytes=0-", 416, "bytes */0"},
      {"the last byte", "/assets/app.js", "bytes=-1", 206, "bytes 22-22/23"},
  };
  for (const auto& c : ranges) {
    auto a = rawCall(s.port, "GET", c.target, "Range: " + c.range + "\r\n");
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.headers["content-range"], c.contentRange) << c.name;
  }

  // A redirect to the clean form of a path never names another host.
  for (const std::string target : {"/%5Cevil.com/./", "/%5C%5Cevil.com/../x/./", "/%09/evil.com/./", "//evil.com/./"}) {
    auto a = rawCall(s.port, "GET", target);
    std::string loc = a.headers["location"];
    EXPECT_EQ(a.status, 301) << target;
    ASSERT_FALSE(loc.empty()) << target;
    // These checks run in order: a single leading slash, no "//" at the start, then none of the
    // four characters anywhere.
    EXPECT_EQ(loc[0], '/') << target << " -> " << loc;
    EXPECT_NE(loc.substr(0, 2), "//") << target << " -> " << loc;
    EXPECT_EQ(loc.find_first_of("\\\t\r\n"), std::string::npos) << target << " -> " << loc;
  }

  // HEAD on the native GET routes: the GET's status and headers, no body.
  for (const std::string target : {"/api/products?page=1&limit=5", "/api/auth/me", "/api/products/barcode/4870001"}) {
    // Without a login every one of these routes answers 401, and the HEAD answer must match it.
    auto g = rawCall(s.port, "GET", target);
    auto h = rawCall(s.port, "HEAD", target);
    EXPECT_EQ(g.status, 401) << target;
    EXPECT_EQ(h.status, g.status) << target;
    EXPECT_EQ(h.body, "") << target;
    // Content-Length must be the one the GET would send, even though the HEAD answer has no body.
    for (const char* k : {"content-type", "content-length", "x-core-version"})
      EXPECT_EQ(h.headers[k], g.headers[k]) << target << " " << k;
  }
}

}  // namespace

// The HTTP server's reading of requests: heads, Content-Length and chunked
// bodies, pipelined requests on one connection, the WebSocket upgrade. Each
// input is sent as it is over one loopback connection to a real net::Server
// with the production options (the server's own parsing code; it has no
// entry without a socket), the sending side is then shut, and the answer is
// read to its end. The server must end every such connection (no hang) with
// HTTP answers or nothing, and a body read to its end without a failure has
// the length the head announced. Any exception escaping a connection thread
// aborts the process, which libFuzzer reports as a crash.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "fuzz.h"
#include "net/http.h"
#include "net/server.h"
#include "net/websocket.h"

namespace {

// Reads the body in pieces of `piece` bytes; checks the announced length
// when the body ended without a failure.
size_t readAll(net::Request& r, size_t piece) {
  char buf[4096];
  size_t total = 0;
  try {
    for (;;) {
      size_t n = r.body->read(buf, std::min(piece, sizeof buf));
      if (n == 0) break;
      total += n;
    }
  } catch (const std::runtime_error&) {
    return total;
  }
  if (r.contentLength >= 0)
    FUZZ_CHECK(total == size_t(r.contentLength), "a whole body has the announced length");
  return total;
}

void handle(net::ResponseWriter& w, net::Request& r) {
  const std::string& p = r.path;
  if (p == "/ws") {
    std::unique_ptr<net::WebSocket> ws;
    try {
      ws = net::acceptWebSocket(w, r);
    } catch (const net::WebSocketError&) {
      return;
    }
    try {
      while (auto m = ws->readMessage()) ws->writeText(m->data.substr(0, 16));
    } catch (const net::WebSocketError&) {
    }
    return;
  }
  if (p == "/none") {
    w.write("none");
    return;
  }
  if (p == "/part") {
    char buf[3];
    try {
      r.body->read(buf, sizeof buf);
    } catch (const std::runtime_error&) {
    }
    w.write("part");
    return;
  }
  size_t n = readAll(r, p == "/small" ? 7 : 4096);
  for (const auto& [k, v] : r.queryPairs()) w.header().add("X-Q", k.substr(0, 8));
  w.header().set("X-Host", r.host.substr(0, 32));
  if (p == "/flush") {
    w.write(std::to_string(n));
    w.flush();
    w.write(std::string(5000, 'x'));
    return;
  }
  if (p == "/status") {
    w.writeHeader(204);
    return;
  }
  w.write(std::to_string(n));
}

int port() {
  static int p = [] {
    static net::Server srv(handle);
    srv.listen("127.0.0.1:0");
    std::thread([] { srv.serve(); }).detach();
    return srv.port();
  }();
  return p;
}

// Sends the bytes, shuts the sending side, reads the answer until the server
// ends the connection. Gives the answer bytes.
std::string exchange(std::string_view in) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A loaded machine may refuse a connect for a moment (a full accept queue,
  // no free local port); the listener must still take one within 10 s.
  int fd = -1;
  for (int tries = 0;; ++tries) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0, "socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    int err = errno;
    ::close(fd);
    if (tries >= 1000) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(err));
      FUZZ_CHECK(false, "the server takes connections");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string got;
  size_t sent = 0;
  bool shut = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (sent == in.size() && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd pf{fd, short(POLLIN | (shut ? 0 : POLLOUT)), 0};
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    FUZZ_CHECK(left > 0, "the server ends the connection (no hang)");
    if (::poll(&pf, 1, left) <= 0) continue;
    if (pf.revents & POLLIN || pf.revents & (POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;  // the end, or a reset after unread input
      got.append(buf, size_t(n));
    }
    if (!shut && (pf.revents & POLLOUT)) {
      ssize_t n = ::send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        sent = in.size();  // the server closed: nothing more to send
      } else {
        sent += size_t(n);
      }
    }
  }
  // A reset instead of a close keeps the port out of TIME_WAIT.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string answer = exchange(fuzz::text(data, size));
  FUZZ_CHECK(answer.empty() || answer.rfind("HTTP/1.", 0) == 0, "the server answers in HTTP or not at all");
  return 0;
}

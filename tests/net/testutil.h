#pragma once
// Helpers for the net tests: a server running on a loopback port and a raw
// socket client that speaks just enough HTTP/1.1 to look at the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "net/http.h"
#include "net/server.h"

namespace nettest {

// A server on 127.0.0.1 with a free port, serving on a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(net::Handler h, net::ServerOptions o = {}) : srv_(std::move(h), o) {
    srv_.listen("127.0.0.1:0");
    th_ = std::thread([this] {
      try {
        srv_.serve();
        served_ = true;
      } catch (...) {
      }
    });
  }
  ~RunningServer() { stop(std::chrono::milliseconds(1000)); }
  void stop(std::chrono::milliseconds limit) {
    if (stopped_) return;
    stopped_ = true;
    srv_.shutdown(limit);
    if (th_.joinable()) th_.join();
  }
  int port() const { return srv_.port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  net::Server& server() { return srv_; }
  bool servedNormally() const { return served_; }

 private:
  net::Server srv_;
  std::thread th_;
  bool stopped_ = false;
  bool served_ = false;
};

struct RawResponse {
  int status = 0;
  std::string statusLine;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool chunked = false;
  bool has(const std::string& h) const { return headers.count(h) > 0; }
  std::string get(const std::string& h) const {
    auto it = headers.find(h);
    return it == headers.end() ? "" : it->second;
  }
};

// A plain TCP connection to the server.
class RawConn {
 public:
  // `from`: the local address to connect from ("127.0.0.7"), for tests
  // that need several clients.
  explicit RawConn(int port, int recvTimeoutMs = 5000, const std::string& from = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!from.empty()) {
      sockaddr_in l{};
      l.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &l.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind " + from + " failed");
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
    timeval tv{recvTimeoutMs / 1000, (recvTimeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawConn() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += size_t(n);
    }
  }
  // Reads more bytes into the buffer; false at the end of the stream or on
  // the receive time-out (timedOut() tells which).
  bool fill() {
    char b[8192];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n > 0) {
      buf_.append(b, size_t(n));
      return true;
    }
    timedOut_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    eof_ = n == 0;
    return false;
  }
  bool timedOut() const { return timedOut_; }
  // True when the peer closed the connection (before the receive time-out).
  bool waitClosed() {
    while (fill()) {
    }
    return eof_ || (!timedOut_);
  }
  std::string readExactly(size_t n) {
    while (buf_.size() < n)
      if (!fill()) throw std::runtime_error("connection ended early");
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  std::string readLine() {
    for (;;) {
      size_t p = buf_.find("\r\n");
      if (p != std::string::npos) {
        std::string line = buf_.substr(0, p);
        buf_.erase(0, p + 2);
        return line;
      }
      if (!fill()) throw std::runtime_error("connection ended early");
    }
  }
  // Reads one answer; `headOnly` for answers to HEAD.
  RawResponse readResponse(bool headOnly = false) {
    RawResponse r;
    r.statusLine = readLine();
    r.status = std::atoi(r.statusLine.substr(9, 3).c_str());
    for (;;) {
      std::string l = readLine();
      if (l.empty()) break;
      size_t c = l.find(':');
      std::string k = l.substr(0, c);
      for (auto& ch : k) ch = char(std::tolower((unsigned char)ch));
      std::string v = l.substr(c + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      r.headers[k] = v;
    }
    if (headOnly || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
    if (r.get("transfer-encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        size_t n = std::stoul(readLine(), nullptr, 16);
        if (n == 0) {
          while (!readLine().empty()) {
          }
          break;
        }
        r.body += readExactly(n);
        readLine();
      }
    } else if (r.has("content-length")) {
      r.body = readExactly(std::stoul(r.get("content-length")));
    } else {
      while (fill()) {
      }
      r.body = buf_;
      buf_.clear();
    }
    return r;
  }
  std::string& buffered() { return buf_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
  bool timedOut_ = false;
  bool eof_ = false;
};

// A one-shot signal between a handler and the test.
class Latch {
 public:
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds d = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace nettest

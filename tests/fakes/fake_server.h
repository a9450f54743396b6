#pragma once
// A small HTTP server of our own on 127.0.0.1 that stands in for an outside
// service in tests: it records every request and answers scripted replies.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"

namespace net {
class Server;
}

namespace fakes {

struct Recorded {
  std::string method, target, path, query, body, remoteAddr, host;
  net::Headers headers;
};

struct Reply {
  int status = 200;
  std::string body;
  net::Headers headers;
  // Held this long before answering (ended early when the server stops).
  std::chrono::milliseconds delay{0};
  // After the delay, the connection is closed without an answer.
  bool drop = false;
  static Reply dropped() {
    Reply r;
    r.drop = true;
    return r;
  }
  // The answer's head and part of its body are sent, then the connection is
  // closed (a client cannot take it for a connection that died idle and
  // send the request again).
  bool cut = false;
  static Reply cutShort() {
    Reply r;
    r.cut = true;
    return r;
  }
  static Reply json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.set("Content-Type", "application/json; charset=utf-8");
    return r;
  }
};

class FakeServer {
 public:
  using Script = std::function<Reply(const Recorded&)>;

  FakeServer();
  // Listens with TLS on the certificate and key (PEM files); url() is then
  // "https://127.0.0.1:<port>".
  FakeServer(const std::string& certPemPath, const std::string& keyPemPath);
  // Listens on a loopback address of the caller's choice ("127.0.0.5:8080"),
  // with TLS when a certificate is given; url() names that address.
  struct At {
    std::string addr;
    std::string certPemPath, keyPemPath;
  };
  explicit FakeServer(const At& at);
  ~FakeServer();

  std::string url() const;  // "http://127.0.0.1:<port>"
  int port() const { return port_; }

  // Scripts a reply for "METHOD /path" (the path without its query).
  void on(const std::string& methodPath, Reply r);
  void on(const std::string& methodPath, Script s);
  // A handler of its own for "METHOD /path" that gets the raw writer and
  // request (WebSocket upgrades); the request is recorded without its body.
  void onRaw(const std::string& methodPath, net::Handler h);
  // The reply for requests nothing else scripts (default: 404 "{}").
  void otherwise(Reply r);
  void otherwise(Script s);

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(const std::string& methodPath) const;
  void clear();

  // Stops listening; later requests are refused.
  void stop();

 private:
  void handle(net::ResponseWriter& w, net::Request& r);

  std::unique_ptr<net::Server> srv_;
  std::thread th_;
  int port_ = 0;
  bool tls_ = false;
  std::string host_ = "127.0.0.1";
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, net::Handler> raw_;
  Reply default_;
  Script defaultScript_;
  std::vector<Recorded> log_;
  bool stopped_ = false;
  std::condition_variable stopCv_;
};

// A free loopback port (bound and released).
int freePort();

}  // namespace fakes

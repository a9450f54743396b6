/*
 * Wraps net::Server as a scriptable loopback HTTP or HTTPS server that runs serve() on its own
 * thread from construction until stop(). handle() logs each request. A raw handler set for "METHOD
 * /path" takes the request first. Otherwise the body is read and the reply comes from the path's
 * Script, the fallback Script or the fallback Reply, in that order. The reply's delay, drop and
 * cut flags are honoured before the status, headers and body are written. mu_ guards the tables,
 * the log and stopped_, and stopCv_ ends pending delays early when stop() runs.
 */
#include "fakes/fake_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/server.h"

namespace fakes {

FakeServer::FakeServer() {
  default_ = Reply::json(404, "{}");
  srv_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) { handle(w, r); });
  // Port 0 lets the kernel pick a free port, which is then read back into port_.
  srv_->listen("127.0.0.1:0");
  port_ = srv_->port();
  th_ = std::thread([this] { srv_->serve(); });
}

FakeServer::FakeServer(const std::string& certPemPath, const std::string& keyPemPath) : tls_(true) {
  default_ = Reply::json(404, "{}");
  srv_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) { handle(w, r); });
  srv_->listenTLS("127.0.0.1:0", certPemPath, keyPemPath);
  port_ = srv_->port();
  th_ = std::thread([this] { srv_->serve(); });
}

FakeServer::FakeServer(const At& at) : tls_(!at.certPemPath.empty()) {
  default_ = Reply::json(404, "{}");
  // The host is everything before the last colon: "localhost:8443" gives "localhost".
  host_ = at.addr.substr(0, at.addr.rfind(':'));
  srv_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) { handle(w, r); });
  if (tls_)
    srv_->listenTLS(at.addr, at.certPemPath, at.keyPemPath);
  else
    srv_->listen(at.addr);
  port_ = srv_->port();
  th_ = std::thread([this] { srv_->serve(); });
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::stop() {
  {
    std::lock_guard l(mu_);
    // A second call returns at once, so calling stop() both explicitly and from the destructor is
    // harmless.
    if (stopped_) return;
    stopped_ = true;
  }
  stopCv_.notify_all();
  // Waits up to two seconds for the server to shut down, then joins the serve thread.
  srv_->shutdown(std::chrono::milliseconds(2000));
  if (th_.joinable()) th_.join();
}

std::string FakeServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_);
}

void FakeServer::on(const std::string& methodPath, Reply r) {
  // The reply is captured by value, and every matching request gets that same reply.
  on(methodPath, [r](const Recorded&) { return r; });
}

void FakeServer::on(const std::string& methodPath, Script s) {
  std::lock_guard l(mu_);
  scripts_[methodPath] = std::move(s);
}

void FakeServer::onRaw(const std::string& methodPath, net::Handler h) {
  std::lock_guard l(mu_);
  raw_[methodPath] = std::move(h);
}

void FakeServer::otherwise(Reply r) {
  std::lock_guard l(mu_);
  default_ = std::move(r);
  // Clearing the fallback script matters because a set script takes precedence over default_ in
  // handle().
  defaultScript_ = nullptr;
}

void FakeServer::otherwise(Script s) {
  std::lock_guard l(mu_);
  defaultScript_ = std::move(s);
}

std::vector<Recorded> FakeServer::requests() const {
  std::lock_guard l(mu_);
  return log_;
}

std::vector<Recorded> FakeServer::requests(const std::string& methodPath) const {
  std::lock_guard l(mu_);
  std::vector<Recorded> out;
  for (const auto& r : log_)
    if (r.method + " " + r.path == methodPath) out.push_back(r);
  return out;
}

void FakeServer::clear() {
  std::lock_guard l(mu_);
  log_.clear();
}

void FakeServer::handle(net::ResponseWriter& w, net::Request& r) {
  Recorded rec;
  rec.method = r.method;
  rec.target = r.target;
  rec.path = r.path;
  rec.query = r.rawQuery;
  rec.headers = r.headers;
  rec.remoteAddr = r.remoteAddr;
  rec.host = r.host;
  {
    net::Handler raw;
    {
      std::lock_guard l(mu_);
      auto it = raw_.find(r.method + " " + r.path);
      if (it != raw_.end()) {
        raw = it->second;
        // A raw request is logged without its body, because the raw handler reads the body itself.
        log_.push_back(rec);
      }
    }
    if (raw) return raw(w, r);
  }
  // The body is read before locking, so a slow upload does not block other requests.
  rec.body = r.readBody();
  Script s;
  Reply def;
  {
    std::lock_guard l(mu_);
    log_.push_back(rec);
    auto it = scripts_.find(r.method + " " + r.path);
    if (it != scripts_.end()) s = it->second;
    else s = defaultScript_;
    def = default_;
  }
  // The script runs outside mu_, so it may take its own locks or call back into this server.
  Reply rep = s ? s(rec) : def;
  if (rep.delay.count() > 0) {
    std::unique_lock l(mu_);
    // wait_for releases mu_ while waiting and returns early once stop() sets stopped_.
    stopCv_.wait_for(l, rep.delay, [this] { return stopped_; });
  }
  // drop closes the connection without replying. cut first writes headers promising 64 bytes
  // followed by a few body bytes, so the client sees a truncated body. If hijack yields nothing,
  // nothing is sent.
  if (rep.drop || rep.cut) {
    if (auto c = w.hijack()) {
      if (rep.cut) {
        try {
          c->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{\"Da");
        } catch (const std::exception&) {
        }
      }
      c->close();
    }
    return;
  }
  for (const auto& [k, v] : rep.headers.fields()) w.header().add(k, v);
  w.writeHeader(rep.status);
  // Headers are added before writeHeader, and an empty body is not written.
  if (!rep.body.empty()) w.write(rep.body);
}

int freePort() {
  // Binds port 0 to learn a free port, then closes the socket. Another process may take the port
  // before the caller binds it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace fakes

#pragma once
// The HTTP/1.1 server: one thread per connection, blocking handlers,
// keep-alive, request bodies read lazily, streamed answers with flush, and a
// graceful shutdown. The only time-out is the one for reading a request head:
// the first request's head must arrive within it from the connection's
// start, a later one's from its first byte. Handlers, slow uploads and long
// downloads are never cut; idle keep-alive connections only when the
// connection limit is near (see ServerOptions).
#include <chrono>
#include <memory>
#include <string>

#include "net/http.h"
#include "net/tlscert.h"

namespace net {

struct ServerOptions {
  // The time allowed to read a request head (and a TLS handshake).
  std::chrono::milliseconds readHeaderTimeout{10000};
  // How long a keep-alive connection may wait for its next request; zero
  // means no limit.
  std::chrono::milliseconds idleTimeout{0};
  // The largest request head accepted (larger ones get 431).
  size_t maxHeaderBytes = 1 << 20;
  // The most header fields one request head may carry (more get 431).
  size_t maxHeaderFields = 200;
  // Connections open at once from one client address; 0: no limit. The
  // shop computer itself (127.0.0.1, ::1) is not limited.
  size_t maxConnsPerClient = 256;
  // Connections open at once in all; 0: no limit. From 15/16 of it on, each
  // new connection closes the one that has waited longest for its next
  // request; at the limit with none waiting, a new one is answered 503.
  size_t maxConns = 0;
};

class Server {
 public:
  explicit Server(Handler h, ServerOptions o = {});
  // Shuts down (without waiting) when still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address: ":3001" (all interfaces), "127.0.0.1:0" (any free
  // port), "[::1]:80", "localhost:8080". Throws std::runtime_error with a
  // text like "listen tcp :3001: bind: address already in use".
  void listen(const std::string& addr);
  // The same with TLS: certificate chain and private key as PEM files.
  // Requests served this way have Request.tls set.
  void listenTLS(const std::string& addr, const std::string& certPemPath, const std::string& keyPemPath);
  // The same with the identity asked of `source` at every handshake (a
  // nullptr answer fails that handshake), so it can change while serving.
  void listenTLS(const std::string& addr, TlsCertSource source);
  // The bound port (after listen).
  int port() const;
  // Accepts connections until shutdown; then returns normally. Throws
  // std::runtime_error when listen was not called or accepting fails.
  void serve();
  // Graceful stop: stops accepting, closes idle connections, waits up to
  // `limit` for active requests to finish, then returns regardless (the
  // contexts of requests still running are cancelled at that point).
  void shutdown(std::chrono::milliseconds limit);

  // Connections currently open (for tests and diagnostics).
  size_t openConnections() const;
  // Connections refused with 503 or closed while idle to make room, since
  // the start (for tests and diagnostics).
  size_t refusedConnections() const;
  size_t evictedConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace net

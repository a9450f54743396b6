#pragma once
// The outgoing HTTP(S) client. Every call has its own time-outs and honours
// the request's context (cancellation and deadline abort the transfer).
// Connections are pooled process-wide: idle ones are reused and closed after
// 30 s idle. No cookie engine: cookies are headers. Safe for concurrent use.
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "net/http.h"
#include "platform/context.h"

namespace net {

// A failed exchange: the text names the method, the URL and the reason, as
// in `Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1: connect: connection refused`.
//
// cause() says more of a transport failure, for callers that must word it
// themselves; reason() is the text without the method and the URL (which
// may carry keys in its query), and peer() the host (unresolved name) or
// the "host:port" that refused the connection.
class ClientError : public std::runtime_error {
 public:
  enum class Kind { transport, timeout, cancelled, tooManyRedirects, bodyRead };
  enum class Cause {
    other,
    badUrl,        // the URL or its scheme could not be used
    unresolved,    // the host name did not resolve (peer: the name)
    refused,       // the connection was refused (peer: "address:port")
    reset,         // the peer reset the connection
    closedEarly,   // the connection ended before the answer was complete
    certMismatch,  // the server's certificate is not the pinned one (ClientRequest::pinCertSha256)
  };
  ClientError(const std::string& text, Kind k) : std::runtime_error(text), kind_(k), reason_(text) {}
  ClientError(const std::string& text, Kind k, Cause c, std::string reason, std::string peer = {})
      : std::runtime_error(text), kind_(k), cause_(c), reason_(std::move(reason)), peer_(std::move(peer)) {}
  Kind kind() const { return kind_; }
  Cause cause() const { return cause_; }
  const std::string& reason() const { return reason_; }
  const std::string& peer() const { return peer_; }
  // The client's time-out or the context's deadline ended the exchange.
  bool timeout() const { return kind_ == Kind::timeout; }
  // The context was cancelled.
  bool cancelled() const { return kind_ == Kind::cancelled; }

 private:
  Kind kind_;
  Cause cause_ = Cause::other;
  std::string reason_;
  std::string peer_;
};

struct ClientOptions {
  // The whole exchange, body included; zero means none (the context's
  // deadline still applies).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{30000};
  bool followRedirects = true;
  int maxRedirects = 10;
  bool verifyTls = true;
  std::string caFile;  // extra trust anchors (PEM); empty: the system's
  // Buffered answers: bodies longer than this are cut there (the rest is
  // not read; ClientResponse::truncated is set).
  size_t maxBody = SIZE_MAX;
  // The local address that connections leave from (a numeric address);
  // empty: the system's choice.
  std::string localAddress;
  // false: every request opens a connection of its own and closes it after
  // the answer (no keep-alive).
  bool reuseConnections = true;
  // false: always a direct connection; the proxy variables of the
  // environment (http_proxy, https_proxy, all_proxy) are ignored.
  bool envProxy = true;
};

struct ClientRequest {
  ClientRequest() = default;
  ClientRequest(std::string m, std::string u) : method(std::move(m)), url(std::move(u)) {}

  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;                        // sent when bodyReader is null and not empty
  std::shared_ptr<BodyReader> bodyReader;  // a streamed body
  int64_t bodyLength = -1;                 // length of bodyReader's data; -1: chunked
  platform::Context ctx = platform::Context::background();
  // This request's own limits; zero: the client's.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  // HTTPS only. pinCertSha256: the SHA-256 (64 lower-case hexadecimal
  // digits) of the DER form the server's certificate must have; another
  // certificate ends the exchange inside the handshake, before any byte of
  // the request is sent (Cause::certMismatch), whatever verifyTls says.
  // capturePeerCert: report the server's certificate hash in
  // ClientResponse::certSha256. Either one makes the exchange use a fresh
  // connection without TLS session resumption, so every exchange sees the
  // certificate.
  std::string pinCertSha256;
  bool capturePeerCert = false;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;  // the body was cut at maxBody
  std::string url;         // the final URL after redirects
  std::string certSha256;  // see ClientRequest::capturePeerCert ("" when not asked or plain HTTP)
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions o = {});

  // Sends the request and reads the whole answer (up to maxBody).
  ClientResponse send(const ClientRequest& req) const;

  // Sends the request and streams the answer: `onHead` gets status and
  // headers (body empty) once they have arrived, then `onData` each piece
  // of the body as it comes; `onData` returning false stops the transfer
  // quietly. Returns the status. Redirects are followed as by send.
  int stream(const ClientRequest& req, const std::function<void(const ClientResponse&)>& onHead,
             const std::function<bool(std::string_view)>& onData) const;

  // Shorthands.
  ClientResponse get(const std::string& url,
                     platform::Context ctx = platform::Context::background()) const;
  ClientResponse post(const std::string& url, const std::string& contentType, std::string body,
                      platform::Context ctx = platform::Context::background()) const;

  const ClientOptions& options() const { return opts_; }

 private:
  ClientOptions opts_;
};

// Resolves a reference against a base URL ("../x", "/y", "?q", full URLs).
std::string resolveUrl(const std::string& base, const std::string& ref);

// Idle pooled connections right now (for tests).
size_t clientIdleHandles();

}  // namespace net

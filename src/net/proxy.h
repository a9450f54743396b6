#pragma once
// A reverse proxy to one target server: the target's scheme and host, its
// path joined in front of the request path and its query in front of the
// request query; the incoming Host is kept; X-Forwarded-For/-Host/-Proto
// are set afresh; hop-by-hop headers are dropped both ways; the request body
// and the answer are streamed, the answer flushed after every write.
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "net/client.h"
#include "net/http.h"

namespace net {

// The upstream answer's head, as the hook sees it before it is written.
struct ProxyResponse {
  int status = 0;
  Headers headers;
};

class ReverseProxy {
 public:
  // `target`: a base URL such as "http://127.0.0.1:3000" or
  // "http://host:8080/base?x=1". Throws std::invalid_argument when it is not
  // an http(s) URL with a host. `client` options: no overall time-out and
  // no redirects are the proxy's defaults.
  explicit ReverseProxy(const std::string& target, ClientOptions client = defaultClientOptions());

  // Called for every upstream answer before its head is written; may change
  // status and headers. Exceptions from it are logged and ignored.
  std::function<void(ProxyResponse&, const Request&)> modifyResponse;
  // Called when the target cannot be reached or the exchange fails before
  // the answer started. Default: log "http: proxy error: ..." and answer
  // 502 with an empty body.
  std::function<void(ResponseWriter&, Request&, const std::exception&)> errorHandler;

  void serve(ResponseWriter& w, Request& r) const;
  // A handler bound to this proxy (which must outlive it).
  Handler handler() const;

  // The URL a request is forwarded to.
  std::string outgoingUrl(const Request& r) const;

  static ClientOptions defaultClientOptions();

 private:
  std::string scheme_, host_, path_, query_;
  HttpClient client_;
};

// Removes Connection, the headers it names, and the other hop-by-hop
// headers (Keep-Alive, Proxy-*, TE, Trailer, Transfer-Encoding, Upgrade).
void removeHopByHop(Headers& h);

}  // namespace net

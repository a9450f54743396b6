#include "net/proxy.h"

#include <stdexcept>

#include "platform/log.h"

namespace net {

namespace {

std::string singleJoiningSlash(const std::string& a, const std::string& b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return a + b.substr(1);
  if (!aslash && !bslash) return a + "/" + b;
  return a + b;
}

// The IP of an "ip:port" or "[ip]:port" address; "" when it is neither.
std::string clientIP(const std::string& remote) {
  if (remote.empty()) return "";
  if (remote[0] == '[') {
    size_t e = remote.find(']');
    if (e == std::string::npos || e + 1 >= remote.size() || remote[e + 1] != ':') return "";
    return remote.substr(1, e - 1);
  }
  size_t c = remote.rfind(':');
  if (c == std::string::npos || remote.find(':') != c) return "";
  return remote.substr(0, c);
}

}  // namespace

void removeHopByHop(Headers& h) {
  for (auto& v : h.values("Connection")) {
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      std::string name = v.substr(i, j - i);
      size_t b = name.find_first_not_of(" \t");
      size_t e = name.find_last_not_of(" \t");
      if (b != std::string::npos) h.del(name.substr(b, e - b + 1));
      i = j + 1;
    }
  }
  for (const char* n : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                        "Te", "Trailer", "Transfer-Encoding", "Upgrade"})
    h.del(n);
}

ClientOptions ReverseProxy::defaultClientOptions() {
  ClientOptions o;
  o.timeout = std::chrono::milliseconds(0);
  o.connectTimeout = std::chrono::milliseconds(30000);
  o.followRedirects = false;
  return o;
}

ReverseProxy::ReverseProxy(const std::string& target, ClientOptions client) : client_(std::move(client)) {
  size_t s = target.find("://");
  if (s == std::string::npos) throw std::invalid_argument("net: proxy target " + target + " is not a URL");
  scheme_ = target.substr(0, s);
  for (auto& c : scheme_) c = char(std::tolower((unsigned char)c));
  if (scheme_ != "http" && scheme_ != "https")
    throw std::invalid_argument("net: proxy target " + target + " is not an http(s) URL");
  std::string rest = target.substr(s + 3);
  size_t e = rest.find_first_of("/?#");
  host_ = rest.substr(0, e);
  if (host_.empty()) throw std::invalid_argument("net: proxy target " + target + " has no host");
  if (e != std::string::npos) {
    std::string tail = rest.substr(e);
    if (size_t h = tail.find('#'); h != std::string::npos) tail.resize(h);
    size_t q = tail.find('?');
    path_ = tail.substr(0, q);
    if (q != std::string::npos) query_ = tail.substr(q + 1);
  }
  errorHandler = [](ResponseWriter& w, Request&, const std::exception& err) {
    platform::logLine(std::string("http: proxy error: ") + err.what());
    w.writeHeader(502);
  };
}

std::string ReverseProxy::outgoingUrl(const Request& r) const {
  std::string reqPath = r.rawPath.empty() ? pathEscape(r.path) : r.rawPath;
  if (r.rawPath.empty()) {
    // pathEscape escapes the slashes too; put them back.
    std::string fixed;
    for (size_t i = 0; i < reqPath.size(); ++i) {
      if (reqPath.compare(i, 3, "%2F") == 0) {
        fixed.push_back('/');
        i += 2;
      } else {
        fixed.push_back(reqPath[i]);
      }
    }
    reqPath = fixed;
  }
  std::string path = singleJoiningSlash(path_, reqPath);
  std::string query;
  if (query_.empty() || r.rawQuery.empty()) {
    query = query_ + r.rawQuery;
  } else {
    query = query_ + "&" + r.rawQuery;
  }
  std::string url = scheme_ + "://" + host_ + path;
  if (!query.empty()) url += "?" + query;
  return url;
}

void ReverseProxy::serve(ResponseWriter& w, Request& r) const {
  ClientRequest out;
  out.method = r.method;
  out.url = outgoingUrl(r);
  out.ctx = r.ctx;
  out.headers = r.headers;
  removeHopByHop(out.headers);
  for (const char* n : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) out.headers.del(n);
  out.headers.set("Host", r.host.empty() ? host_ : r.host);
  std::string ip = clientIP(r.remoteAddr);
  if (!ip.empty()) out.headers.set("X-Forwarded-For", ip);
  if (!r.host.empty()) out.headers.set("X-Forwarded-Host", r.host);
  out.headers.set("X-Forwarded-Proto", r.tls ? "https" : "http");
  if (r.body && r.contentLength != 0) {
    out.bodyReader = r.body;
    out.bodyLength = r.contentLength;
  }

  bool headWritten = false;
  auto onHead = [&](const ClientResponse& resp) {
    ProxyResponse pr{resp.status, resp.headers};
    removeHopByHop(pr.headers);
    if (modifyResponse) {
      try {
        modifyResponse(pr, r);
      } catch (const std::exception& e) {
        platform::logLine(std::string("http: proxy answer hook failed: ") + e.what());
      }
    }
    auto& h = w.header();
    for (auto& [k, v] : pr.headers.fields()) h.add(k, v);
    w.writeHeader(pr.status);
    headWritten = true;
  };
  auto onData = [&](std::string_view d) {
    if (!w.write(d)) return false;
    w.flush();
    return true;
  };
  try {
    client_.stream(out, onHead, onData);
  } catch (const ClientError& e) {
    if (headWritten) throw AbortHandler();
    errorHandler(w, r, e);
  }
}

Handler ReverseProxy::handler() const {
  return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

}  // namespace net

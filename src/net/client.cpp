#include "net/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace net {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdleLimit = std::chrono::seconds(30);
constexpr size_t kMaxIdlePerOrigin = 16;

// One reusable transfer slot: a multi handle (which owns the connection
// cache) with its easy handle. Slots are kept per origin so that a request
// finds the connection its predecessor left open.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Clock::time_point lastUsed;
};

void freeSlot(Slot& s) {
  if (s.easy) curl_easy_cleanup(s.easy);
  if (s.multi) curl_multi_cleanup(s.multi);
  s.easy = nullptr;
  s.multi = nullptr;
}

class Pool {
 public:
  Pool() {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    janitor_ = std::thread([this] {
      while (!platform::guarded("http client: idle connection sweep", [this] { sweepLoop(); }))
        std::this_thread::sleep_for(std::chrono::seconds(1));
    });
  }
  Slot acquire(const std::string& origin) {
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = idle_.find(origin);
      if (it != idle_.end() && !it->second.empty()) {
        Slot s = it->second.back();
        it->second.pop_back();
        if (it->second.empty()) idle_.erase(it);
        curl_easy_reset(s.easy);
        return s;
      }
    }
    Slot s;
    s.multi = curl_multi_init();
    s.easy = curl_easy_init();
    if (!s.multi || !s.easy) {
      freeSlot(s);
      throw std::runtime_error("net: curl initialisation failed");
    }
    return s;
  }

  void release(const std::string& origin, Slot s) {
    s.lastUsed = Clock::now();
    {
      std::lock_guard<std::mutex> l(mu_);
      auto& v = idle_[origin];
      if (v.size() < kMaxIdlePerOrigin) {
        v.push_back(s);
        return;
      }
    }
    freeSlot(s);  // a burst is over: keep only a few connections per origin
  }

  CURLSH* share() const { return share_; }

  size_t idleCount() {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (auto& [k, v] : idle_) n += v.size();
    return n;
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Pool*>(p)->locks_[size_t(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Pool*>(p)->locks_[size_t(data) % kLocks].unlock();
  }

  // Closes slots (and so their connections) idle for 30 s.
  void sweepLoop() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      cv_.wait_for(l, std::chrono::seconds(5));
      if (stop_) break;
      std::vector<Slot> old;
      auto now = Clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        auto& v = it->second;
        for (auto s = v.begin(); s != v.end();) {
          if (now - s->lastUsed >= kIdleLimit) {
            old.push_back(*s);
            s = v.erase(s);
          } else {
            ++s;
          }
        }
        it = v.empty() ? idle_.erase(it) : std::next(it);
      }
      l.unlock();
      for (auto& s : old) freeSlot(s);
      l.lock();
    }
  }

  static constexpr size_t kLocks = 8;
  CURLSH* share_ = nullptr;
  std::mutex locks_[kLocks];
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::string, std::vector<Slot>> idle_;
  std::thread janitor_;
};

// The pool lives for the whole process and is never destroyed: connection
// threads may still be using it while the process exits.
Pool& pool() {
  static Pool* p = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return new Pool();
  }();
  return *p;
}

struct UrlParts {
  std::string scheme, host, port;
};

UrlParts splitUrl(const std::string& url) {
  UrlParts u;
  size_t s = url.find("://");
  if (s == std::string::npos) return u;
  u.scheme = url.substr(0, s);
  for (auto& c : u.scheme) c = char(std::tolower((unsigned char)c));
  size_t a = s + 3;
  size_t e = url.find_first_of("/?#", a);
  std::string auth = url.substr(a, e == std::string::npos ? std::string::npos : e - a);
  if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    u.host = auth.substr(0, close + 1);
    if (close + 1 < auth.size() && auth[close + 1] == ':') u.port = auth.substr(close + 2);
  } else if (size_t c = auth.rfind(':'); c != std::string::npos) {
    u.host = auth.substr(0, c);
    u.port = auth.substr(c + 1);
  } else {
    u.host = auth;
  }
  if (u.port.empty()) u.port = u.scheme == "https" ? "443" : "80";
  return u;
}

std::string methodWord(const std::string& m) {
  if (m.empty()) return "Get";
  std::string out = m.substr(0, 1);
  for (size_t i = 1; i < m.size(); ++i) out.push_back(char(std::tolower((unsigned char)m[i])));
  return out;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = char(s[0] + 32);
  return s;
}

bool isRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// The state of one exchange (one hop of a possibly redirected request).
struct Exchange {
  std::string method;
  std::string url;
  const std::string* body = nullptr;
  BodyReader* reader = nullptr;
  int64_t readerLength = -1;
  const Headers* headers = nullptr;
  const ClientOptions* opts = nullptr;
  const platform::Context* ctx = nullptr;
  bool mayFollow = false;  // a redirect answer may be followed

  // answer
  int status = 0;
  Headers respHeaders;
  bool headDone = false;
  bool redirecting = false;
  bool headDelivered = false;
  const std::function<void(const ClientResponse&)>* onHead = nullptr;
  const std::function<bool(std::string_view)>* onData = nullptr;
  std::string* sink = nullptr;
  size_t maxBody = SIZE_MAX;
  bool truncated = false;
  bool stopped = false;
  std::exception_ptr callbackError;
  std::string readerError;
  char errbuf[CURL_ERROR_SIZE] = {};
  // the server's certificate (pinned or reported)
  const std::string* pin = nullptr;
  bool peerCert = false;
  std::string certSeen;
  bool certMismatch = false;

  bool deliverHead() {
    if (headDelivered || !onHead || !*onHead) {
      headDelivered = true;
      return true;
    }
    headDelivered = true;
    ClientResponse r;
    r.status = status;
    r.headers = respHeaders;
    r.url = url;
    try {
      (*onHead)(r);
    } catch (...) {
      callbackError = std::current_exception();
      return false;
    }
    return true;
  }

  static size_t onHeaderLine(char* b, size_t sz, size_t n, void* ud) {
    auto* x = static_cast<Exchange*>(ud);
    size_t len = sz * n;
    std::string_view line(b, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      x->respHeaders = Headers();
      x->headDone = false;
      size_t sp = line.find(' ');
      x->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return len;
    }
    if (line.empty()) {
      if (x->status >= 200 || x->status == 101) {
        x->headDone = true;
        x->redirecting = x->mayFollow && isRedirectStatus(x->status) && x->respHeaders.has("Location") &&
                         !((x->status == 307 || x->status == 308) && x->reader);
        if (!x->redirecting && x->onData && !x->deliverHead()) return 0;
      }
      return len;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !x->respHeaders.fields().empty()) {
      auto& last = x->respHeaders.fields().back().second;
      size_t k = line.find_first_not_of(" \t");
      last += " ";
      last += line.substr(k);
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    x->respHeaders.add(name, value);
    return len;
  }

  static size_t onBody(char* b, size_t sz, size_t n, void* ud) {
    auto* x = static_cast<Exchange*>(ud);
    size_t len = sz * n;
    if (x->redirecting) return len;  // the body of a followed redirect is dropped
    if (x->onData) {
      if (!x->deliverHead()) return 0;
      bool more;
      try {
        more = (*x->onData)(std::string_view(b, len));
      } catch (...) {
        x->callbackError = std::current_exception();
        return 0;
      }
      if (!more) {
        x->stopped = true;
        return 0;
      }
      return len;
    }
    size_t room = x->maxBody - x->sink->size();
    if (len > room) {
      x->sink->append(b, room);
      x->truncated = true;
      return 0;
    }
    x->sink->append(b, len);
    return len;
  }

  static size_t onRead(char* b, size_t sz, size_t n, void* ud) {
    auto* x = static_cast<Exchange*>(ud);
    try {
      return x->reader->read(b, sz * n);
    } catch (const std::exception& e) {
      x->readerError = e.what();
      return CURL_READFUNC_ABORT;
    }
  }
};

// The certificate check of an exchange that pins or reports the server's
// certificate: the leaf's SHA-256 is noted; a pin that differs fails the
// handshake; otherwise the chain is verified only when verifyTls asks.
int certCheck(X509_STORE_CTX* sc, void* arg) {
  auto* x = static_cast<Exchange*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(sc);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!leaf || X509_digest(leaf, EVP_sha256(), md, &n) != 1) return 0;
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (unsigned i = 0; i < n; ++i) {
    h.push_back(hex[md[i] >> 4]);
    h.push_back(hex[md[i] & 15]);
  }
  x->certSeen = h;
  if (x->pin && !x->pin->empty() && *x->pin != h) {
    x->certMismatch = true;
    return 0;
  }
  if (x->opts->verifyTls) return X509_verify_cert(sc);
  return 1;
}

CURLcode sslCtxHook(CURL*, void* sslctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // Peer verification on, so that a refusal of certCheck ends the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &certCheck, arg);
  return CURLE_OK;
}

// Runs one hop. Throws ClientError on transport failures.
void perform(Exchange& x) {
  const std::string what = methodWord(x.method) + " \"" + x.url + "\": ";
  using Cause = ClientError::Cause;
  const auto fail = [&what](const std::string& reason, ClientError::Kind k, Cause c = Cause::other,
                            std::string peer = {}) {
    throw ClientError(what + reason, k, c, reason, std::move(peer));
  };
  if (x.ctx->cancelled()) {
    if (x.ctx->expired()) fail("context deadline exceeded", ClientError::Kind::timeout);
    fail("context canceled", ClientError::Kind::cancelled);
  }
  UrlParts up = splitUrl(x.url);
  if (up.scheme != "http" && up.scheme != "https") {
    fail("unsupported protocol scheme \"" + up.scheme + "\"", ClientError::Kind::transport, Cause::badUrl);
  }
  std::string origin = up.scheme + "://" + up.host + ":" + up.port;
  // Connections are reused only from the same local address.
  if (!x.opts->localAddress.empty()) origin += " from " + x.opts->localAddress;
  Pool& p = pool();
  Slot slot = p.acquire(origin);
  CURL* e = slot.easy;
  curl_slist* hl = nullptr;

  curl_easy_setopt(e, CURLOPT_URL, x.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, p.share());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  std::string local = x.opts->localAddress.empty() ? std::string() : "host!" + x.opts->localAddress;
  if (!local.empty()) curl_easy_setopt(e, CURLOPT_INTERFACE, local.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  const bool certHook = up.scheme == "https" && x.peerCert;
  if (certHook) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &sslCtxHook);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &x);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  if (!x.opts->reuseConnections || certHook) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!x.opts->envProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, x.opts->verifyTls ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, x.opts->verifyTls ? 2L : 0L);
  if (!x.opts->caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, x.opts->caFile.c_str());
  if (x.opts->connectTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(x.opts->connectTimeout.count()));
  long total = long(x.opts->timeout.count());
  bool ctxLimits = false;
  if (auto rem = x.ctx->remaining()) {
    long r = std::max<long>(1, long(rem->count()));
    if (total <= 0 || r < total) {
      total = r;
      ctxLimits = true;
    }
  }
  if (total > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, total);

  bool hasBody = x.reader || !x.body->empty();
  const std::string& m = x.method;
  bool posting = hasBody || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!posting) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (m != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (x.reader) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &x);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(x.readerLength));
      if (x.readerLength < 0) hl = curl_slist_append(hl, "Transfer-Encoding: chunked");
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(x.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, x.body->data());
    }
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  for (auto& [k, v] : x.headers->fields()) {
    if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) continue;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hl = curl_slist_append(hl, line.c_str());
  }
  // curl's own defaults that a Go client does not send.
  if (!x.headers->has("Accept")) hl = curl_slist_append(hl, "Accept:");
  if (!x.headers->has("Expect")) hl = curl_slist_append(hl, "Expect:");
  if (posting && !x.headers->has("Content-Type")) hl = curl_slist_append(hl, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hl);

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  curl_multi_add_handle(slot.multi, e);
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot.multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) break;
    if (x.ctx->cancelled()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(slot.multi, nullptr, 0, 50, nullptr);
  }
  if (!cancelled) {
    int q = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot.multi, &q))
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  long osErrno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
  char* primaryIp = nullptr;
  long primaryPort = 0;
  curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &primaryIp);
  curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &primaryPort);
  std::string remote = primaryIp && *primaryIp && primaryPort > 0
                           ? std::string(primaryIp) + ":" + std::to_string(primaryPort)
                           : up.host + ":" + up.port;
  curl_multi_remove_handle(slot.multi, e);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  if (certHook) {
    // The slot goes back to the pool: nothing may point at this exchange.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 1L);
    if (x.opts->reuseConnections) {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 0L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 0L);
    }
  }
  curl_slist_free_all(hl);
  p.release(origin, slot);

  if (x.callbackError) std::rethrow_exception(x.callbackError);
  if (cancelled) {
    if (x.ctx->expired()) fail("context deadline exceeded", ClientError::Kind::timeout);
    fail("context canceled", ClientError::Kind::cancelled);
  }
  if (result == CURLE_OK) return;
  if (x.certMismatch) {
    fail("tls: the server's certificate is not the pinned one", ClientError::Kind::transport,
         Cause::certMismatch, remote);
  }
  if (result == CURLE_WRITE_ERROR && (x.stopped || x.truncated)) return;
  if (result == CURLE_OPERATION_TIMEDOUT) {
    if (ctxLimits || x.ctx->expired()) fail("context deadline exceeded", ClientError::Kind::timeout);
    fail(x.headDone ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                    : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
         ClientError::Kind::timeout);
  }
  if (!x.readerError.empty()) fail(x.readerError, ClientError::Kind::transport);
  std::string hostport = up.host + ":" + up.port;
  if (result == CURLE_COULDNT_CONNECT && osErrno != 0) {
    fail("dial tcp " + hostport + ": connect: " + lowerFirst(std::strerror(int(osErrno))),
         ClientError::Kind::transport, osErrno == ECONNREFUSED ? Cause::refused : Cause::other, remote);
  }
  if (result == CURLE_COULDNT_RESOLVE_HOST) {
    fail("dial tcp: lookup " + up.host + ": no such host", ClientError::Kind::transport, Cause::unresolved, up.host);
  }
  if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) {
    fail(curl_easy_strerror(result), ClientError::Kind::transport, Cause::badUrl);
  }
  Cause cause = Cause::other;
  if (osErrno == ECONNRESET)
    cause = Cause::reset;
  else if (result == CURLE_GOT_NOTHING || result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR)
    cause = Cause::closedEarly;
  std::string reason = x.errbuf[0] ? std::string(x.errbuf) : std::string(curl_easy_strerror(result));
  if (x.headDone && !x.redirecting) fail("reading body: " + reason, ClientError::Kind::bodyRead, cause);
  fail(reason, ClientError::Kind::transport, cause);
}

// Runs the request with redirects; the last hop's answer state is left in x.
void run(const ClientOptions& clientOpts, const ClientRequest& req, Exchange& x) {
  ClientOptions opts = clientOpts;
  if (req.timeout.count() > 0) opts.timeout = req.timeout;
  if (req.connectTimeout.count() > 0) opts.connectTimeout = req.connectTimeout;
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string url = req.url;
  const std::string* body = &req.body;
  static const std::string kEmpty;
  BodyReader* reader = req.bodyReader.get();
  Headers headers = req.headers;
  for (int hop = 0;; ++hop) {
    x.method = method;
    x.url = url;
    x.body = body;
    x.reader = reader;
    x.readerLength = req.bodyLength;
    x.headers = &headers;
    x.opts = &opts;
    x.ctx = &req.ctx;
    x.mayFollow = opts.followRedirects;
    x.status = 0;
    x.respHeaders = Headers();
    x.headDone = x.redirecting = x.headDelivered = false;
    x.errbuf[0] = 0;
    x.pin = &req.pinCertSha256;
    x.peerCert = req.capturePeerCert || !req.pinCertSha256.empty();
    x.certMismatch = false;
    perform(x);
    if (!x.redirecting) return;
    // As Go's client: the answer that would be the maxRedirects-th hop
    // ends the exchange.
    if (hop + 1 >= opts.maxRedirects) {
      const std::string reason = "stopped after " + std::to_string(opts.maxRedirects) + " redirects";
      throw ClientError(methodWord(method) + " \"" + url + "\": " + reason, ClientError::Kind::tooManyRedirects,
                        ClientError::Cause::other, reason);
    }
    std::string next = resolveUrl(url, x.respHeaders.get("Location"));
    if (x.status == 301 || x.status == 302 || x.status == 303) {
      if (method != "GET" && method != "HEAD") {
        method = "GET";
        body = &kEmpty;
        reader = nullptr;
        headers.del("Content-Type");
      }
    }
    UrlParts a = splitUrl(url), b = splitUrl(next);
    if (a.host != b.host) {
      headers.del("Authorization");
      headers.del("Cookie");
      headers.del("Www-Authenticate");
      headers.del("Cookie2");
    }
    if (x.sink) x.sink->clear();
    url = next;
  }
}

}  // namespace

std::string resolveUrl(const std::string& base, const std::string& ref) {
  CURLU* h = curl_url();
  std::string out = ref;
  if (curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
      out = s;
      curl_free(s);
    }
  }
  curl_url_cleanup(h);
  return out;
}

size_t clientIdleHandles() { return pool().idleCount(); }

HttpClient::HttpClient(ClientOptions o) : opts_(std::move(o)) {}

ClientResponse HttpClient::send(const ClientRequest& req) const {
  ClientResponse resp;
  Exchange x;
  x.sink = &resp.body;
  x.maxBody = opts_.maxBody;
  run(opts_, req, x);
  resp.status = x.status;
  resp.headers = std::move(x.respHeaders);
  resp.truncated = x.truncated;
  resp.url = x.url;
  resp.certSha256 = std::move(x.certSeen);
  return resp;
}

int HttpClient::stream(const ClientRequest& req, const std::function<void(const ClientResponse&)>& onHead,
                       const std::function<bool(std::string_view)>& onData) const {
  Exchange x;
  std::function<bool(std::string_view)> sinkData = onData ? onData : [](std::string_view) { return true; };
  x.onHead = &onHead;
  x.onData = &sinkData;
  run(opts_, req, x);
  x.deliverHead();  // an answer without a body
  if (x.callbackError) std::rethrow_exception(x.callbackError);
  return x.status;
}

ClientResponse HttpClient::get(const std::string& url, platform::Context ctx) const {
  ClientRequest r;
  r.url = url;
  r.ctx = std::move(ctx);
  return send(r);
}

ClientResponse HttpClient::post(const std::string& url, const std::string& contentType, std::string body,
                                platform::Context ctx) const {
  ClientRequest r;
  r.method = "POST";
  r.url = url;
  r.headers.set("Content-Type", contentType);
  r.body = std::move(body);
  r.ctx = std::move(ctx);
  return send(r);
}

}  // namespace net

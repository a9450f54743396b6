#include "net/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <span>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/log.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBufferSize = 4096;         // answers up to this size get a Content-Length
constexpr size_t kMaxDrain = 256 * 1024;     // unread request body drained before the next request
constexpr auto kCloseLinger = std::chrono::milliseconds(500);

std::string goErrorText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] = char(m[0] + 32);
  return m;
}

// Watches connections for the two things a blocking thread cannot watch
// itself: a deadline for reading (enforced by shutting the socket down) and
// the peer going away while a handler runs (cancels the request context).
class Monitor {
 public:
  Monitor() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw std::runtime_error("net: eventfd failed");
    th_ = std::thread([this] { run(); });
  }
  ~Monitor() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    wake();
    th_.join();
    ::close(wake_);
  }

  void setDeadline(uint64_t id, int fd, Clock::time_point t) {
    {
      std::lock_guard<std::mutex> l(mu_);
      auto& e = entries_[id];
      e.fd = fd;
      e.deadline = t;
    }
    wake();
  }
  void clearDeadline(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) it->second.deadline.reset();
  }
  void watchClose(uint64_t id, int fd, platform::Context ctx) {
    {
      std::lock_guard<std::mutex> l(mu_);
      auto& e = entries_[id];
      e.fd = fd;
      e.watch = true;
      e.ctx = std::move(ctx);
    }
    wake();
  }
  void unwatch(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      it->second.watch = false;
      it->second.ctx.reset();
    }
  }
  void remove(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    entries_.erase(id);
  }

 private:
  struct Entry {
    int fd = -1;
    std::optional<Clock::time_point> deadline;
    bool watch = false;
    std::optional<platform::Context> ctx;
  };

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // A round that fails (out of memory) is logged and the watch goes on.
  void run() {
    while (!platform::guarded("http: connection monitor", [this] { watch(); }))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void watch() {
    std::vector<pollfd> pfds;
    std::vector<uint64_t> ids;
    for (;;) {
      pfds.assign(1, pollfd{wake_, POLLIN, 0});
      ids.assign(1, 0);
      int timeout = -1;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (stop_) return;
        auto now = Clock::now();
        for (auto& [id, e] : entries_) {
          if (e.deadline) {
            if (*e.deadline <= now) {
              ::shutdown(e.fd, SHUT_RDWR);
              e.deadline.reset();
            } else {
              auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*e.deadline - now).count() + 1;
              if (timeout < 0 || ms < timeout) timeout = int(ms);
            }
          }
          if (e.watch) {
            pfds.push_back(pollfd{e.fd, POLLRDHUP, 0});
            ids.push_back(id);
          }
        }
      }
      int n = ::poll(pfds.data(), pfds.size(), timeout);
      if (n <= 0) continue;
      if (pfds[0].revents) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_, &v, sizeof v);
      }
      std::vector<platform::Context> gone;
      {
        std::lock_guard<std::mutex> l(mu_);
        for (size_t i = 1; i < pfds.size(); ++i) {
          if (!(pfds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) continue;
          auto it = entries_.find(ids[i]);
          if (it == entries_.end() || !it->second.watch || it->second.fd != pfds[i].fd) continue;
          if (it->second.ctx) gone.push_back(*it->second.ctx);
          it->second.watch = false;
          it->second.ctx.reset();
        }
      }
      for (auto& c : gone) c.cancel();
    }
  }

  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  int wake_ = -1;
  bool stop_ = false;
  std::thread th_;
};

bool validEscapes(std::string_view s) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::string hostPort(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

bool bodyAllowedForStatus(int s) {
  if (s >= 100 && s <= 199) return false;
  return s != 204 && s != 304;
}

template <class Stream>
tcp::socket& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

template <class Stream>
constexpr bool isTls() {
  return !std::is_same_v<Stream, tcp::socket>;
}

}  // namespace

// ---- server state ----

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions opts;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<ssl::context> tls;
  TlsCertSource certSource;  // the identity of every handshake, when set
  int boundPort = 0;
  Monitor monitor;
  int wakeFd = -1;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;
  std::atomic<bool> stopFlag{false};
  bool serving = false;
  struct ConnState {
    int fd = -1;
    bool idle = true;
    bool evicted = false;  // shut down to make room; its thread is ending
    bool hijacked = false;  // handed to its handler (a WebSocket): counted until that lets it go
    Clock::time_point idleSince = Clock::now();
    std::string client;  // the peer's address without the port
    std::optional<platform::Context> ctx;
  };
  std::map<uint64_t, ConnState> conns;
  std::map<std::string, size_t> perClient;
  size_t evicting = 0;  // connections shut down to make room, not yet gone
  size_t refused = 0, evicted = 0;
  Clock::time_point lastLimitLog{};
  uint64_t nextId = 1;
  std::shared_ptr<std::atomic<int>> refusers = std::make_shared<std::atomic<int>>(0);

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) throw std::runtime_error("net: eventfd failed");
  }
  ~Impl() { ::close(wakeFd); }

  void wakeServe() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  // Connection bookkeeping; every transition under mu.
  enum class Admit { ok, stopping, clientFull, full };
  static bool unlimitedClient(const std::string& a) { return a == "127.0.0.1" || a == "::1"; }
  Admit addConn(int fd, const std::string& client, uint64_t& id) {
    std::lock_guard<std::mutex> l(mu);
    if (shuttingDown) return Admit::stopping;
    bool limited = opts.maxConnsPerClient > 0 && !unlimitedClient(client);
    if (limited) {
      auto pc = perClient.find(client);
      if (pc != perClient.end() && pc->second >= opts.maxConnsPerClient) return refuse(client, Admit::clientFull);
    }
    if (opts.maxConns > 0) {
      size_t live = conns.size() - evicting;
      size_t near = opts.maxConns - std::max<size_t>(1, opts.maxConns / 16);
      if (live >= near && evictIdle()) --live;
      if (live >= opts.maxConns) return refuse(client, Admit::full);
    }
    id = nextId++;
    auto& c = conns[id];
    c.fd = fd;
    c.client = client;
    ++perClient[client];
    return Admit::ok;
  }
  // Shuts down the connection that has waited longest for its next
  // request; false when none is waiting. Under mu.
  bool evictIdle() {
    ConnState* best = nullptr;
    for (auto& [cid, c] : conns)
      if (c.idle && !c.evicted && (!best || c.idleSince < best->idleSince)) best = &c;
    if (!best) return false;
    best->evicted = true;
    ++evicting;
    ++evicted;
    ::shutdown(best->fd, SHUT_RDWR);
    return true;
  }
  Admit refuse(const std::string& client, Admit why) {
    ++refused;
    auto now = Clock::now();
    if (now - lastLimitLog >= std::chrono::seconds(10)) {
      lastLimitLog = now;
      platform::logLine("http: connection limit: refusing " + client + " (" + std::to_string(conns.size()) +
                        " open, " + std::to_string(why == Admit::full ? conns.size() : perClient[client]) +
                        (why == Admit::full ? " in all)" : " from this address)"));
    }
    return why;
  }
  void setIdle(uint64_t id, bool idle) {
    std::lock_guard<std::mutex> l(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    it->second.idle = idle;
    if (idle) {
      it->second.ctx.reset();
      it->second.idleSince = Clock::now();
    }
    cv.notify_all();
  }
  void setCtx(uint64_t id, const platform::Context& c) {
    std::lock_guard<std::mutex> l(mu);
    auto it = conns.find(id);
    if (it != conns.end()) it->second.ctx = c;
  }
  bool stopping() const {
    std::lock_guard<std::mutex> l(mu);
    return shuttingDown;
  }
  // A hijacked connection stays in the books, against both caps, until
  // its handler lets it go (releaseHijacked).
  void markHijacked(uint64_t id) {
    std::lock_guard<std::mutex> l(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    it->second.hijacked = true;
    it->second.idle = false;
    it->second.ctx.reset();
  }
  void releaseHijacked(uint64_t id) { dropConn(id, true); }
  void dropConn(uint64_t id, bool hijackedToo = false) {
    monitor.remove(id);
    std::lock_guard<std::mutex> l(mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    if (it->second.hijacked && !hijackedToo) return;
    if (it->second.evicted) --evicting;
    auto pc = perClient.find(it->second.client);
    if (pc != perClient.end() && --pc->second == 0) perClient.erase(pc);
    conns.erase(it);
    cv.notify_all();
  }

  template <class Stream>
  void runConn(std::shared_ptr<Stream> stream, uint64_t id, int fd, std::string remote);
};

// ---- one connection ----

namespace {

template <class Stream>
struct ConnIO {
  ConnIO(std::shared_ptr<void> k, const std::atomic<bool>* s, uint64_t i, int f, std::shared_ptr<Stream> st)
      : keep(std::move(k)), stopFlag(s), id(i), fd(f), stream(std::move(st)) {}
  std::shared_ptr<void> keep;  // the server state (its io_context and TLS context)
  const std::atomic<bool>* stopFlag;
  uint64_t id;
  int fd;
  std::shared_ptr<Stream> stream;
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  bool expectContinue = false;
  bool sentContinue = false;
  bool headSent = false;
  bool bodyError = false;
  bool hijacked = false;
  // Called when the handler takes the connection over, and with the
  // taken-over connection's end.
  std::function<void()> onHijack, onRelease;

  bool writeAll(std::string_view data) {
    beast::error_code ec;
    asio::write(*stream, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  // Writes several pieces with one gathered write, without joining them.
  bool writeAll(std::initializer_list<std::string_view> parts) {
    std::array<asio::const_buffer, 4> bufs;
    size_t n = 0;
    for (auto p : parts)
      if (!p.empty() && n < bufs.size()) bufs[n++] = asio::buffer(p.data(), p.size());
    beast::error_code ec;
    asio::write(*stream, std::span<const asio::const_buffer>(bufs.data(), n), ec);
    return !ec;
  }

  bool bodyDone() const { return !parser || parser->is_done() || bodyError; }

  size_t readBody(char* out, size_t n) {
    if (!parser || parser->is_done() || n == 0) return 0;
    if (bodyError) throw std::runtime_error("net: request body: connection failed");
    if (expectContinue && !sentContinue && !headSent) {
      sentContinue = true;
      if (!writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
        bodyError = true;
        throw std::runtime_error("net: request body: connection failed");
      }
    }
    for (;;) {
      auto& b = parser->get().body();
      b.data = out;
      b.size = n;
      beast::error_code ec;
      bhttp::read_some(*stream, buf, *parser, ec);
      size_t got = n - b.size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        bodyError = true;
        if (got > 0) return got;
        throw std::runtime_error("net: request body: " + ec.message());
      }
      if (got > 0) return got;
      if (parser->is_done()) return 0;
    }
  }
};

template <class Stream>
class ConnBody : public BodyReader {
 public:
  explicit ConnBody(ConnIO<Stream>* io) : io_(io) {}
  size_t read(char* buf, size_t n) override {
    if (!io_) throw std::runtime_error("net: request body read after the handler returned");
    return io_->readBody(buf, n);
  }
  void detach() { io_ = nullptr; }

 private:
  ConnIO<Stream>* io_;
};

template <class Stream>
class HijackedConn : public Conn {
 public:
  HijackedConn(std::shared_ptr<void> keep, std::shared_ptr<Stream> s, int fd, std::string pending,
               std::function<void()> release)
      : keep_(std::move(keep)), s_(std::move(s)), fd_(fd), pending_(std::move(pending)), release_(std::move(release)) {}
  ~HijackedConn() override {
    beast::error_code ec;
    lowest(*s_).shutdown(tcp::socket::shutdown_both, ec);
    lowest(*s_).close(ec);
    if (release_) release_();
  }
  size_t read(char* buf, size_t n) override {
    {
      std::lock_guard<std::mutex> l(pmu_);
      if (!pending_.empty()) {
        size_t k = std::min(n, pending_.size());
        std::memcpy(buf, pending_.data(), k);
        pending_.erase(0, k);
        return k;
      }
    }
    beast::error_code ec;
    size_t k;
    if constexpr (isTls<Stream>()) {
      // OpenSSL objects are not safe for a read and a write at once: wait
      // for data without the lock, then read under it.
      for (;;) {
        {
          std::lock_guard<std::mutex> l(iomu_);
          if (SSL_pending(s_->native_handle()) > 0) break;
        }
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        break;
      }
      std::lock_guard<std::mutex> l(iomu_);
      k = s_->read_some(asio::buffer(buf, n), ec);
    } else {
      k = s_->read_some(asio::buffer(buf, n), ec);
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return k;
    if (ec) throw std::runtime_error("net: connection read: " + ec.message());
    return k;
  }
  void write(std::string_view data) override {
    beast::error_code ec;
    std::lock_guard<std::mutex> l(iomu_);
    asio::write(*s_, asio::buffer(data.data(), data.size()), ec);
    if (ec) throw std::runtime_error("net: connection write: " + ec.message());
  }
  void close() override { ::shutdown(fd_, SHUT_RDWR); }
  std::string buffered() override {
    std::lock_guard<std::mutex> l(pmu_);
    return std::exchange(pending_, {});
  }

 private:
  std::shared_ptr<void> keep_;  // outlives the stream: the socket needs the server's io_context
  std::shared_ptr<Stream> s_;
  int fd_;
  std::mutex pmu_, iomu_;
  std::string pending_;
  std::function<void()> release_;  // gives the connection's place in the books back
};

template <class Stream>
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(ConnIO<Stream>& io, Request& r, bool keepAlive, platform::Context ctx)
      : io_(io), req_(r), keepAlive_(keepAlive), http10_(r.proto == "HTTP/1.0"), head_(r.method == "HEAD"),
        ctx_(std::move(ctx)) {}

  Headers& header() override { return hdr_; }

  void writeHeader(int status) override {
    if (hijacked_ || wrote_) return;
    if (status < 100 || status > 999) throw std::invalid_argument("net: invalid status " + std::to_string(status));
    if (status >= 100 && status <= 199 && status != 101) return;  // informational answers are not sent
    wrote_ = true;
    status_ = status;
    std::string cl = hdr_.get("Content-Length");
    if (!cl.empty()) {
      try {
        size_t pos = 0;
        long long v = std::stoll(cl, &pos);
        if (pos == cl.size() && v >= 0) declared_ = v;
      } catch (...) {
      }
      if (declared_ < 0) hdr_.del("Content-Length");
    }
  }

  bool write(std::string_view data) override {
    if (hijacked_) return false;
    if (broken_) return false;
    if (!wrote_) writeHeader(200);
    if (!bodyAllowedForStatus(status_)) return true;
    bool ok = true;
    if (declared_ >= 0) {
      int64_t room = declared_ - written_;
      if (int64_t(data.size()) > room) {
        data = data.substr(0, size_t(std::max<int64_t>(room, 0)));
        ok = false;
      }
    }
    written_ += int64_t(data.size());
    if (committed_ && head_) return ok;
    if (buf_.empty() && data.size() >= kBufferSize && !head_) {
      // A large piece goes out as it is, behind the head, with no copy.
      if (!committed_) commit(false);
      emit(data);
      return ok && !broken_;
    }
    buf_.append(data);
    if (buf_.size() >= kBufferSize) {
      if (!committed_) commit(false);
      emit();
    }
    return ok && !broken_;
  }

  void flush() override {
    if (hijacked_ || broken_) return;
    if (!wrote_) writeHeader(200);
    if (!committed_) commit(false);
    emit();
  }
  bool canFlush() const override { return true; }

  std::unique_ptr<Conn> hijack() override {
    if (hijacked_) return nullptr;
    if (committed_ && !broken_) emit();
    hijacked_ = true;
    io_.hijacked = true;
    if (io_.onHijack) io_.onHijack();
    std::string pending(static_cast<const char*>(io_.buf.data().data()), io_.buf.size());
    io_.buf.consume(io_.buf.size());
    return std::make_unique<HijackedConn<Stream>>(io_.keep, io_.stream, io_.fd, std::move(pending),
                                                  std::move(io_.onRelease));
  }

  bool wroteHeader() const override { return wrote_; }
  int status() const override { return wrote_ ? status_ : 0; }

  // After the handler: sends what is left and ends the answer. Returns
  // whether the connection can carry another request.
  bool finish() {
    if (hijacked_) return false;
    if (!broken_) {
      if (!wrote_) writeHeader(200);
      if (!committed_) {
        commit(true);
        emit();
      } else {
        emit();
        if (chunked_ && !broken_) send("0\r\n\r\n");
      }
    }
    if (declared_ >= 0 && written_ < declared_ && bodyAllowedForStatus(status_) && !head_) closeAfter_ = true;
    return !broken_ && !closeAfter_;
  }

 private:
  void send(std::string_view d) {
    if (broken_) return;
    if (!io_.writeAll(d)) {
      broken_ = true;
      closeAfter_ = true;
      ctx_.cancel();
    }
  }

  // Builds and queues the answer head; `final` when the handler has
  // returned and the whole body is in the buffer.
  void commit(bool final) {
    committed_ = true;
    io_.headSent = true;
    bool allowed = bodyAllowedForStatus(status_);
    hdr_.del("Transfer-Encoding");
    if (!hdr_.has("Date")) hdr_.set("Date", formatHttpDate(std::time(nullptr)));
    if (allowed && !hdr_.has("Content-Type") && !buf_.empty()) hdr_.set("Content-Type", detectContentType(buf_));
    if (!allowed) {
      if (status_ != 304) hdr_.del("Content-Length");
      declared_ = -1;
    } else if (declared_ >= 0) {
      // the handler's length stands
    } else if (final && (!head_ || !buf_.empty())) {
      hdr_.set("Content-Length", std::to_string(buf_.size()));
    } else if (head_) {
      // no length known for a HEAD answer: none is sent
    } else if (!http10_) {
      chunked_ = true;
      hdr_.set("Transfer-Encoding", "chunked");
    } else {
      closeAfter_ = true;  // the body ends with the connection
    }
    for (auto& v : hdr_.values("Connection"))
      if (v.find("close") != std::string::npos || v.find("Close") != std::string::npos) closeAfter_ = true;
    if (!io_.bodyDone()) {
      auto rem = io_.parser->content_length_remaining();
      if ((io_.expectContinue && !io_.sentContinue) || (rem && *rem > kMaxDrain)) closeAfter_ = true;
    }
    if (!keepAlive_ || io_.stopFlag->load()) closeAfter_ = true;
    if (closeAfter_) {
      hdr_.set("Connection", "close");
    } else if (http10_) {
      hdr_.set("Connection", "keep-alive");
    }
    std::string h = http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
    h += std::to_string(status_);
    h.push_back(' ');
    auto text = statusText(status_);
    h += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
    h += "\r\n";
    for (auto& [k, v] : hdr_.fields()) {
      h += k;
      h += ": ";
      for (char c : v) h.push_back(c == '\r' || c == '\n' ? ' ' : c);
      h += "\r\n";
    }
    h += "\r\n";
    pendingHead_ = std::move(h);
    if (head_ || !allowed) buf_.clear();
  }

  // Sends the queued head and the buffered body bytes (or `direct` in place
  // of the buffer) in one gathered write.
  void emit(std::string_view direct = {}) {
    std::string head = std::move(pendingHead_);
    pendingHead_.clear();
    std::string_view body = direct.empty() ? std::string_view(buf_) : direct;
    if (head_) body = {};
    char sz[24] = {0};
    std::string_view pre, post;
    if (!body.empty() && chunked_) {
      int n = std::snprintf(sz, sizeof sz, "%zx\r\n", body.size());
      pre = std::string_view(sz, static_cast<size_t>(n));
      post = "\r\n";
    }
    if (!head.empty() || !body.empty()) {
      if (!broken_ && !io_.writeAll({head, pre, body, post})) {
        broken_ = true;
        closeAfter_ = true;
        ctx_.cancel();
      }
    }
    buf_.clear();
  }

  ConnIO<Stream>& io_;
  Request& req_;
  bool keepAlive_;
  bool http10_;
  bool head_;
  platform::Context ctx_;
  Headers hdr_;
  int status_ = 0;
  bool wrote_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool broken_ = false;
  bool hijacked_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  std::string pendingHead_;
};

// Parses the request target into the request's URL fields; false when it is
// malformed.
bool fillTarget(Request& r) {
  std::string_view t = r.target;
  if (t == "*") {
    r.path = "*";
    r.rawPath = "*";
    return true;
  }
  if (!t.empty() && t[0] != '/') {
    size_t scheme = t.find("://");
    if (scheme == std::string_view::npos) {
      if (r.method != "CONNECT") return false;
      r.host = std::string(t);  // authority form
      return true;
    }
    std::string_view rest = t.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    r.host = std::string(rest.substr(0, slash));
    t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  size_t q = t.find('?');
  std::string_view p = t.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = std::string(t.substr(q + 1));
  if (p.empty()) p = "/";
  if (!validEscapes(p)) return false;
  r.rawPath = std::string(p);
  r.path = unescape(p, false);
  return true;
}

}  // namespace

template <class Stream>
void Server::Impl::runConn(std::shared_ptr<Stream> stream, uint64_t id, int fd, std::string remote) {
  ConnIO<Stream> io(shared_from_this(), &stopFlag, id, fd, stream);
  io.onHijack = [this, id] { markHijacked(id); };
  io.onRelease = [self = shared_from_this(), id] { self->releaseHijacked(id); };
  bool tlsConn = isTls<Stream>();
  auto closeConn = [&](bool lingering) {
    if (io.hijacked) return;
    beast::error_code ec;
    if (lingering) {
      // Let the client read the answer before the unread rest of its body
      // would make the close a reset.
      lowest(*stream).shutdown(tcp::socket::shutdown_send, ec);
      monitor.setDeadline(id, fd, Clock::now() + kCloseLinger);
      char scratch[4096];
      for (int i = 0; i < 1024; ++i) {
        lowest(*stream).read_some(asio::buffer(scratch), ec);
        if (ec) break;
      }
      monitor.clearDeadline(id);
    }
    lowest(*stream).shutdown(tcp::socket::shutdown_both, ec);
    lowest(*stream).close(ec);
  };

  if constexpr (isTls<Stream>()) {
    monitor.setDeadline(id, fd, Clock::now() + opts.readHeaderTimeout);
    beast::error_code ec;
    stream->handshake(ssl::stream_base::server, ec);
    monitor.clearDeadline(id);
    if (ec) {
      closeConn(false);
      return;
    }
  }

  bool first = true;
  for (;;) {
    // Wait for the next request. The first one's head must arrive within
    // the header time-out from the start; later ones may keep the
    // connection idle (without limit unless an idle time-out is set) and
    // their time starts with their first byte.
    setIdle(id, true);
    if (stopping()) break;
    auto headDeadline = Clock::now() + opts.readHeaderTimeout;
    if (io.buf.size() == 0) {
      if (first) {
        monitor.setDeadline(id, fd, headDeadline);
      } else if (opts.idleTimeout.count() > 0) {
        monitor.setDeadline(id, fd, Clock::now() + opts.idleTimeout);
      }
      beast::error_code ec;
      size_t n = stream->read_some(io.buf.prepare(4096), ec);
      monitor.clearDeadline(id);
      if (ec || n == 0) break;
      io.buf.commit(n);
      if (!first) headDeadline = Clock::now() + opts.readHeaderTimeout;
    }
    first = false;
    setIdle(id, false);

    // Read the head.
    io.parser.emplace();
    io.parser->header_limit(std::uint32_t(std::min<size_t>(opts.maxHeaderBytes, UINT32_MAX)));
    io.parser->body_limit(boost::none);
    io.expectContinue = io.sentContinue = io.headSent = io.bodyError = false;
    monitor.setDeadline(id, fd, headDeadline);
    beast::error_code ec;
    bool fieldTooLarge = false;
    try {
      bhttp::read_header(*stream, io.buf, *io.parser, ec);
    } catch (const std::length_error&) {
      // One field longer than the parser can hold (64 KiB).
      fieldTooLarge = true;
    }
    monitor.clearDeadline(id);
    auto tooLarge = [&] {
      io.writeAll(
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
          "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
    };
    auto badRequest = [&](std::string_view why) {
      std::string a =
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
          "close\r\n\r\n400 Bad Request";
      if (!why.empty()) a.append(": ").append(why);
      io.writeAll(a);
    };
    if (fieldTooLarge) {
      tooLarge();
      break;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        tooLarge();
      } else if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
                 ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        badRequest("");
      }
      break;
    }

    auto& msg = io.parser->get();
    if (size_t(std::distance(msg.begin(), msg.end())) > opts.maxHeaderFields) {
      tooLarge();
      break;
    }
    if (msg.count(bhttp::field::host) > 1) {
      badRequest("too many Host headers");
      break;
    }
    // A body whose last coding is not chunked has no end the server could
    // find; reading on would take the body for the next request.
    if (msg.count(bhttp::field::transfer_encoding) > 0 && !io.parser->chunked()) {
      badRequest("unsupported transfer encoding");
      break;
    }
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (auto& f : msg) r.headers.add(f.name_string(), f.value());
    r.host = r.headers.get("Host");
    r.remoteAddr = remote;
    r.tls = tlsConn;
    bool badHost = msg.version() >= 11 && !r.headers.has("Host");
    if (badHost || !fillTarget(r)) {
      std::string why = badHost ? "missing required Host header" : "malformed request target";
      badRequest(why);
      break;
    }
    if (io.parser->is_done()) {
      r.contentLength = 0;
    } else if (auto cl = io.parser->content_length()) {
      r.contentLength = int64_t(*cl);
    } else {
      r.contentLength = -1;
    }
    io.expectContinue = msg.version() >= 11 && iequals(r.headers.get("Expect"), "100-continue");
    auto body = std::make_shared<ConnBody<Stream>>(&io);
    r.body = body;
    r.ctx = platform::Context::background().withCancel();
    setCtx(id, r.ctx);
    platform::Context reqCtx = r.ctx;

    ConnWriter<Stream> w(io, r, io.parser->keep_alive(), reqCtx);
    monitor.watchClose(id, fd, reqCtx);
    bool aborted = false;
    try {
      handler(w, r);
    } catch (const AbortHandler&) {
      aborted = true;
    } catch (const std::exception& e) {
      platform::logLine("http: panic serving " + remote + ": " + e.what());
      aborted = true;
    } catch (...) {
      platform::logLine("http: panic serving " + remote + ": unknown exception");
      aborted = true;
    }
    monitor.unwatch(id);
    body->detach();
    if (io.hijacked) {
      // Its place in the books goes with the taken-over connection.
      reqCtx.cancel();
      monitor.remove(id);
      return;
    }
    if (aborted) {
      reqCtx.cancel();
      closeConn(false);
      dropConn(id);
      return;
    }
    bool again = w.finish();
    reqCtx.cancel();
    if (again && !io.bodyDone()) {
      // Drain what the handler left unread, up to a limit.
      if (io.expectContinue && !io.sentContinue) {
        again = false;
      } else {
        char scratch[16384];
        size_t total = 0;
        try {
          while (total <= kMaxDrain) {
            size_t n = io.readBody(scratch, sizeof scratch);
            if (n == 0) break;
            total += n;
          }
        } catch (const std::exception&) {
        }
        if (!io.parser->is_done() || io.bodyError) again = false;
      }
    }
    if (!again) {
      closeConn(!io.bodyDone());
      dropConn(id);
      return;
    }
  }
  closeConn(false);
  dropConn(id);
}

// ---- Server ----

Server::Server(Handler h, ServerOptions o) : impl_(std::make_shared<Impl>(std::move(h), o)) {}

Server::~Server() {
  bool live;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    live = !impl_->shuttingDown && (impl_->serving || !impl_->conns.empty() || impl_->acceptor);
  }
  if (live) shutdown(std::chrono::milliseconds(0));
}

namespace {

struct ParsedAddr {
  std::string host;
  unsigned short port;
};

ParsedAddr splitAddr(const std::string& addr) {
  auto fail = [&](const std::string& why) -> ParsedAddr {
    throw std::runtime_error("listen tcp " + addr + ": address " + addr + ": " + why);
  };
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    host = addr.substr(1, end - 1);
    if (end + 1 >= addr.size() || addr[end + 1] != ':') return fail("missing port in address");
    port = addr.substr(end + 2);
  } else {
    size_t c = addr.rfind(':');
    if (c == std::string::npos) return fail("missing port in address");
    host = addr.substr(0, c);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    port = addr.substr(c + 1);
  }
  if (port.empty()) port = "0";
  unsigned long p = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return fail("invalid port");
    p = p * 10 + unsigned(ch - '0');
    if (p > 65535) return fail("invalid port");
  }
  return {host, (unsigned short)p};
}

}  // namespace

void Server::listen(const std::string& addr) {
  auto& im = *impl_;
  if (im.acceptor) throw std::runtime_error("net: server already listening");
  ParsedAddr pa = splitAddr(addr);
  std::vector<tcp::endpoint> eps;
  boost::system::error_code ec;
  if (pa.host.empty()) {
    eps.emplace_back(tcp::v6(), pa.port);
    eps.emplace_back(tcp::v4(), pa.port);
  } else {
    auto a = asio::ip::make_address(pa.host, ec);
    if (!ec) {
      eps.emplace_back(a, pa.port);
    } else {
      tcp::resolver res(im.io);
      auto results = res.resolve(pa.host, std::to_string(pa.port), ec);
      if (ec) throw std::runtime_error("listen tcp " + addr + ": lookup " + pa.host + ": " + goErrorText(ec));
      for (auto& e : results)
        if (e.endpoint().address().is_v4()) eps.push_back(e.endpoint());
      for (auto& e : results)
        if (e.endpoint().address().is_v6()) eps.push_back(e.endpoint());
    }
  }
  std::string lastErr = "no address";
  for (size_t i = 0; i < eps.size(); ++i) {
    tcp::acceptor acc(im.io);
    acc.open(eps[i].protocol(), ec);
    if (ec) {
      lastErr = "socket: " + goErrorText(ec);
      continue;
    }
    if (eps[i].protocol() == tcp::v6() && pa.host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(eps[i], ec);
    if (ec) {
      lastErr = "bind: " + goErrorText(ec);
      // Only the dual-stack wildcard may fall back to IPv4 (no IPv6 here).
      if (pa.host.empty() && i == 0 && ec != asio::error::address_in_use && ec != asio::error::access_denied)
        continue;
      if (!pa.host.empty() && i + 1 < eps.size()) continue;
      break;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastErr = "listen: " + goErrorText(ec);
      break;
    }
    acc.non_blocking(true, ec);
    im.boundPort = acc.local_endpoint().port();
    im.acceptor.emplace(std::move(acc));
    return;
  }
  throw std::runtime_error("listen tcp " + addr + ": " + lastErr);
}

void Server::listenTLS(const std::string& addr, const std::string& certPemPath, const std::string& keyPemPath) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(certPemPath, ec);
  if (ec) throw std::runtime_error("tls: loading certificate " + certPemPath + ": " + ec.message());
  ctx->use_private_key_file(keyPemPath, ssl::context::pem, ec);
  if (ec) throw std::runtime_error("tls: loading key " + keyPemPath + ": " + ec.message());
  listen(addr);
  impl_->tls = std::move(ctx);
}

void Server::listenTLS(const std::string& addr, TlsCertSource source) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  // No session resumption: a resumed session skips the certificate, and
  // every new connection is to see the identity of the moment.
  SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx->native_handle(), 0);
  listen(addr);
  impl_->certSource = std::move(source);
  // The callback runs on the connection's thread during its handshake; the
  // source stays alive with the server state the connection holds.
  SSL_CTX_set_cert_cb(
      ctx->native_handle(),
      [](SSL* s, void* arg) -> int {
        try {
          auto cert = (*static_cast<TlsCertSource*>(arg))();
          return cert && cert->useOn(s) ? 1 : 0;
        } catch (...) {
          return 0;
        }
      },
      &impl_->certSource);
  impl_->tls = std::move(ctx);
}

int Server::port() const { return impl_->boundPort; }

size_t Server::openConnections() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->conns.size();
}

size_t Server::refusedConnections() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->refused;
}

size_t Server::evictedConnections() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->evicted;
}

namespace {

constexpr int kMaxRefusers = 16;

// Answers a connection over a limit with 503 on a short thread of its own:
// it reads what the client sent first (so the close is no reset that would
// hide the answer), answers, and closes. Past a few such threads at once a
// refused connection is just closed. The thread owns the bare descriptor,
// taken out of Asio: it may outlive the server and its io_context.
void refuseConn(tcp::socket sock, std::shared_ptr<std::atomic<int>> refusers, bool plain) {
  if (!plain || refusers->fetch_add(1) >= kMaxRefusers) {
    if (plain) refusers->fetch_sub(1);
    boost::system::error_code ec;
    sock.close(ec);
    return;
  }
  boost::system::error_code ec;
  int fd = sock.release(ec);
  if (ec || fd < 0) {
    refusers->fetch_sub(1);
    sock.close(ec);
    return;
  }
  try {
    std::thread([fd, refusers] {
      platform::guarded("http: refusing a connection", [&] {
        auto until = Clock::now() + std::chrono::seconds(1);
        std::string seen;
        char buf[4096];
        while (seen.size() < 64 * 1024 && seen.find("\r\n\r\n") == std::string::npos) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
          if (left <= 0) break;
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, int(left)) <= 0) break;
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          seen.append(buf, size_t(n));
        }
        static constexpr std::string_view answer =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nRetry-After: 1\r\nContent-Length: 29\r\n\r\n"
            "503 too many open connections";
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        // Let the client read the answer before the close.
        until = Clock::now() + kCloseLinger;
        for (;;) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
          pollfd p{fd, POLLIN, 0};
          if (left <= 0 || ::poll(&p, 1, int(left)) <= 0 || ::recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
      });
      ::close(fd);
      refusers->fetch_sub(1);
    }).detach();
  } catch (const std::exception&) {
    refusers->fetch_sub(1);
    ::close(fd);
  }
}

}  // namespace

void Server::serve() {
  auto im = impl_;
  {
    std::lock_guard<std::mutex> l(im->mu);
    if (!im->acceptor) throw std::runtime_error("net: serve without listen");
    if (im->shuttingDown) return;
    im->serving = true;
  }
  int lfd = im->acceptor->native_handle();
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {im->wakeFd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (im->stopping()) break;
    if (n <= 0) continue;
    if (!(p[0].revents & POLLIN)) continue;
    tcp::socket sock(im->io);
    boost::system::error_code ec;
    im->acceptor->accept(sock, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted)
      continue;
    if (ec) {
      // Out of descriptors and the like: wait a little and go on, as a
      // listener must not die of a passing shortage.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      platform::logLine("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms");
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    sock.set_option(tcp::no_delay(true), ec);
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    std::string remote = "", client = "";
    auto ep = sock.remote_endpoint(ec);
    if (!ec) {
      remote = hostPort(ep);
      client = remote.substr(0, remote.rfind(':'));
      if (client.size() > 2 && client.front() == '[') client = client.substr(1, client.size() - 2);
    }
    int fd = sock.native_handle();
    uint64_t id = 0;
    auto admit = im->addConn(fd, client, id);
    if (admit == Impl::Admit::stopping) break;
    if (admit != Impl::Admit::ok) {
      refuseConn(std::move(sock), im->refusers, !im->tls);
      continue;
    }
    try {
      // A failure the connection's own code did not expect ends that
      // connection only; the socket closes with the last reference.
      if (im->tls) {
        auto s = std::make_shared<ssl::stream<tcp::socket>>(std::move(sock), *im->tls);
        std::thread([im, s, id, fd, remote] {
          platform::guarded("http: connection " + remote, [&] { im->runConn(s, id, fd, remote); });
          im->dropConn(id);
        }).detach();
      } else {
        auto s = std::make_shared<tcp::socket>(std::move(sock));
        std::thread([im, s, id, fd, remote] {
          platform::guarded("http: connection " + remote, [&] { im->runConn(s, id, fd, remote); });
          im->dropConn(id);
        }).detach();
      }
    } catch (const std::exception& e) {
      platform::logLine(std::string("http: cannot start connection thread: ") + e.what());
      im->dropConn(id);
    }
  }
  boost::system::error_code ec;
  im->acceptor->close(ec);
  std::lock_guard<std::mutex> l(im->mu);
  im->serving = false;
  im->cv.notify_all();
}

void Server::shutdown(std::chrono::milliseconds limit) {
  auto im = impl_;
  auto until = Clock::now() + limit;
  {
    std::lock_guard<std::mutex> l(im->mu);
    im->shuttingDown = true;
    im->stopFlag = true;
  }
  im->wakeServe();
  std::unique_lock<std::mutex> l(im->mu);
  if (!im->serving && im->acceptor) {
    boost::system::error_code ec;
    im->acceptor->close(ec);
  }
  for (;;) {
    bool anyActive = false;
    for (auto& [id, c] : im->conns) {
      if (c.hijacked) continue;  // its handler owns it now
      if (c.idle) {
        ::shutdown(c.fd, SHUT_RDWR);
      } else {
        anyActive = true;
      }
    }
    if (!anyActive && !im->serving) break;
    if (Clock::now() >= until) {
      for (auto& [id, c] : im->conns)
        if (c.ctx) c.ctx->cancel();
      break;
    }
    im->cv.wait_until(l, std::min(until, Clock::now() + std::chrono::milliseconds(50)));
  }
}

}  // namespace net

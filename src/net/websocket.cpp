#include "net/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* d, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, int(n));
  out.resize(size_t(k));
  return out;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool validCloseCode(int c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

// Whether a comma-separated header holds a token (case-insensitive).
bool headerHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (auto& v : h.values(name)) {
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      std::string_view t = std::string_view(v).substr(i, j - i);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (iequals(t, token)) return true;
      i = j + 1;
    }
  }
  return false;
}

std::vector<std::string> tokens(const std::string& v) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= v.size()) {
    size_t j = v.find(',', i);
    if (j == std::string::npos) j = v.size();
    std::string t = v.substr(i, j - i);
    size_t b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
    if (b != std::string::npos) out.push_back(t.substr(b, e - b + 1));
    i = j + 1;
  }
  return out;
}

// A client connection (plain or TLS) as a Conn.
template <class Stream>
class DialConn : public Conn {
 public:
  DialConn(std::shared_ptr<void> keep, std::unique_ptr<Stream> s, std::string pending)
      : keep_(std::move(keep)), s_(std::move(s)), pending_(std::move(pending)) {
    fd_ = beast_lowest().native_handle();
  }
  ~DialConn() override {
    boost::system::error_code ec;
    beast_lowest().shutdown(tcp::socket::shutdown_both, ec);
    beast_lowest().close(ec);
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
    boost::system::error_code ec;
    size_t k;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      k = s_->read_some(asio::buffer(buf, n), ec);
    } else {
      // The TLS engine may hold bytes already taken off the socket (a second
      // frame that came with the first), so waiting on the socket first could
      // sleep on data we have. Each try is non-blocking and holds the lock only
      // for itself; the wait for the socket happens without it, so writers go on.
      for (;;) {
        {
          std::lock_guard<std::mutex> l(iomu_);
          boost::system::error_code nb;
          s_->next_layer().non_blocking(true, nb);
          k = s_->read_some(asio::buffer(buf, n), ec);
          s_->next_layer().non_blocking(false, nb);
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) break;
        ec.clear();
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
      }
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return k;
    if (ec) throw std::runtime_error("net: connection read: " + ec.message());
    return k;
  }
  void write(std::string_view d) override {
    boost::system::error_code ec;
    std::lock_guard<std::mutex> l(iomu_);
    asio::write(*s_, asio::buffer(d.data(), d.size()), ec);
    if (ec) throw std::runtime_error("net: connection write: " + ec.message());
  }
  void close() override { ::shutdown(fd_, SHUT_RDWR); }
  std::string buffered() override {
    std::lock_guard<std::mutex> l(pmu_);
    return std::exchange(pending_, {});
  }

 private:
  tcp::socket& beast_lowest() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return *s_;
    } else {
      return s_->next_layer();
    }
  }
  std::shared_ptr<void> keep_;  // the io_context (and TLS context) the stream uses
  std::unique_ptr<Stream> s_;
  int fd_;
  std::mutex pmu_, iomu_;
  std::string pending_;
};

// Shuts a socket down when a context is cancelled or a deadline passes,
// for the blocking steps of a dial.
class Watchdog {
 public:
  Watchdog(int fd, platform::Context ctx, Clock::time_point deadline)
      : fd_(fd), ctx_(std::move(ctx)), deadline_(deadline) {
    th_ = std::thread([this] {
      std::unique_lock<std::mutex> l(mu_);
      while (!done_) {
        if (ctx_.cancelled() || Clock::now() >= deadline_) {
          fired_ = true;
          ::shutdown(fd_, SHUT_RDWR);
          return;
        }
        cv_.wait_for(l, std::chrono::milliseconds(20));
      }
    });
  }
  ~Watchdog() { stop(); }
  void stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
  }
  bool fired() {
    std::lock_guard<std::mutex> l(mu_);
    return fired_;
  }

 private:
  int fd_;
  platform::Context ctx_;
  Clock::time_point deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread th_;
};

}  // namespace

std::string webSocketAccept(std::string_view key) {
  std::string s(key);
  s += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return base64(digest, sizeof digest);
}

// ---- frames ----

struct WebSocket::Frame {
  bool fin = true;
  int opcode = 0;
  std::string payload;
};

WebSocket::WebSocket(std::unique_ptr<Conn> conn, bool client, size_t readLimit, std::string subprotocol)
    : conn_(std::move(conn)), client_(client), readLimit_(readLimit), subprotocol_(std::move(subprotocol)) {}

WebSocket::~WebSocket() {
  if (conn_) conn_->close();
}

void WebSocket::closeNow() { conn_->close(); }

void WebSocket::readFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t k = rbuf_.empty() ? 0 : std::min(n - got, rbuf_.size());
    if (k > 0) {
      std::memcpy(buf + got, rbuf_.data(), k);
      rbuf_.erase(0, k);
      got += k;
      continue;
    }
    size_t r;
    try {
      r = conn_->read(buf + got, n - got);
    } catch (const std::exception& e) {
      closeCode_ = wsAbnormal;
      throw WebSocketError(std::string("websocket: ") + e.what());
    }
    if (r == 0) {
      closeCode_ = wsAbnormal;
      throw WebSocketError("websocket: close 1006 (abnormal closure): unexpected EOF");
    }
    got += r;
  }
}

void WebSocket::fail(int code, const std::string& text) {
  try {
    close(code, "");
  } catch (...) {
  }
  conn_->close();
  throw WebSocketError(text);
}

void WebSocket::readFrame(Frame& f, size_t pending) {
  unsigned char h[2];
  readFull(reinterpret_cast<char*>(h), 2);
  f.fin = h[0] & 0x80;
  f.opcode = h[0] & 0x0F;
  bool masked = h[1] & 0x80;
  uint64_t len = h[1] & 0x7F;
  if (h[0] & 0x70) fail(wsProtocolError, "websocket: unexpected reserved bits");
  if (len == 126) {
    unsigned char e[2];
    readFull(reinterpret_cast<char*>(e), 2);
    len = (uint64_t(e[0]) << 8) | e[1];
  } else if (len == 127) {
    unsigned char e[8];
    readFull(reinterpret_cast<char*>(e), 8);
    len = 0;
    for (unsigned char b : e) len = (len << 8) | b;
    if (len >> 63) fail(wsProtocolError, "websocket: bad frame length");
  }
  if (client_ && masked) fail(wsProtocolError, "websocket: masked frame from the server");
  if (!client_ && !masked) fail(wsProtocolError, "websocket: unmasked frame from the client");
  bool control = f.opcode >= 8;
  if (control && (len > 125 || !f.fin)) fail(wsProtocolError, "websocket: bad control frame");
  if (!control && pending + len > readLimit_) fail(wsTooBig, "websocket: read limit exceeded");
  unsigned char key[4] = {};
  if (masked) readFull(reinterpret_cast<char*>(key), 4);
  f.payload.resize(size_t(len));
  if (len) readFull(f.payload.data(), size_t(len));
  if (masked)
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = char(f.payload[i] ^ key[i & 3]);
}

std::optional<WsMessage> WebSocket::readMessage() {
  if (closeReceived_) return std::nullopt;
  WsMessage msg;
  int op = -1;
  for (;;) {
    Frame f;
    readFrame(f, op < 0 ? 0 : msg.data.size());
    switch (f.opcode) {
      case 8: {
        closeReceived_ = true;
        int code = wsNoStatus;
        std::string reason;
        if (f.payload.size() == 1) fail(wsProtocolError, "websocket: bad close frame");
        if (f.payload.size() >= 2) {
          code = (int((unsigned char)f.payload[0]) << 8) | (unsigned char)f.payload[1];
          reason = f.payload.substr(2);
          if (!validCloseCode(code)) fail(wsProtocolError, "websocket: bad close code " + std::to_string(code));
          if (!validUtf8(reason)) fail(wsInvalidData, "websocket: invalid UTF-8 in close reason");
        }
        closeCode_ = code;
        closeReason_ = reason;
        try {
          std::lock_guard<std::mutex> l(writeMu_);
          if (!closeSent_) {
            std::string p;
            if (code != wsNoStatus) {
              p.push_back(char(code >> 8));
              p.push_back(char(code & 0xFF));
            }
            writeFrameLocked(8, p);
          }
        } catch (...) {
        }
        // Both close frames have passed: the handshake is over, so is the
        // connection (the peer may be waiting for it to end).
        conn_->close();
        return std::nullopt;
      }
      case 9:
        try {
          pong(f.payload);
        } catch (const WebSocketError&) {
        }
        break;
      case 10:
        if (onPong) onPong(f.payload);
        break;
      case 0:
        if (op < 0) fail(wsProtocolError, "websocket: continuation frame without a message");
        msg.data += f.payload;
        break;
      case 1:
      case 2:
        if (op >= 0) fail(wsProtocolError, "websocket: new message inside a fragmented one");
        op = f.opcode;
        msg.binary = op == 2;
        msg.data = std::move(f.payload);
        break;
      default:
        fail(wsProtocolError, "websocket: unknown opcode " + std::to_string(f.opcode));
    }
    if (op >= 0 && f.opcode < 8 && f.fin) {
      if (!msg.binary && !validUtf8(msg.data)) fail(wsInvalidData, "websocket: invalid UTF-8 in text message");
      return msg;
    }
  }
}

void WebSocket::writeFrame(int opcode, std::string_view payload) {
  std::lock_guard<std::mutex> l(writeMu_);
  writeFrameLocked(opcode, payload);
}

void WebSocket::writeFrameLocked(int opcode, std::string_view payload) {
  if (closeSent_) throw WebSocketError("websocket: close sent");
  if (opcode == 8) closeSent_ = true;
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(char(0x80 | opcode));
  unsigned char maskBit = client_ ? 0x80 : 0;
  size_t n = payload.size();
  if (n < 126) {
    out.push_back(char(maskBit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(char(maskBit | 126));
    out.push_back(char(n >> 8));
    out.push_back(char(n & 0xFF));
  } else {
    out.push_back(char(maskBit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(char((uint64_t(n) >> (8 * i)) & 0xFF));
  }
  if (client_) {
    unsigned char key[4];
    RAND_bytes(key, 4);
    out.append(reinterpret_cast<char*>(key), 4);
    size_t base = out.size();
    out.append(payload);
    for (size_t i = 0; i < n; ++i) out[base + i] = char(out[base + i] ^ key[i & 3]);
  } else {
    out.append(payload);
  }
  try {
    conn_->write(out);
  } catch (const std::exception& e) {
    throw WebSocketError(std::string("websocket: ") + e.what());
  }
}

void WebSocket::writeText(std::string_view s) { writeFrame(1, s); }
void WebSocket::writeBinary(std::string_view s) { writeFrame(2, s); }

void WebSocket::ping(std::string_view payload) {
  if (payload.size() > 125) throw WebSocketError("websocket: control payload too long");
  writeFrame(9, payload);
}

void WebSocket::pong(std::string_view payload) {
  if (payload.size() > 125) throw WebSocketError("websocket: control payload too long");
  writeFrame(10, payload);
}

void WebSocket::close(int code, std::string_view reason) {
  {
    std::lock_guard<std::mutex> l(writeMu_);
    if (closeSent_) return;
  }
  std::string p;
  if (code != wsNoStatus) {
    p.push_back(char(code >> 8));
    p.push_back(char(code & 0xFF));
    p.append(reason.substr(0, 123));
  }
  try {
    writeFrame(8, p);
  } catch (const WebSocketError&) {
    // closed meanwhile, or the connection is gone
  }
}

// ---- server side ----

std::unique_ptr<WebSocket> acceptWebSocket(ResponseWriter& w, Request& r, const WebSocketOptions& opts) {
  auto refuse = [&](int status, const std::string& why) -> std::unique_ptr<WebSocket> {
    if (status == 426) w.header().set("Sec-WebSocket-Version", "13");
    writeError(w, statusText(status), status);
    throw WebSocketError("websocket: " + why, status);
  };
  if (r.method != "GET") return refuse(405, "request method is not GET");
  if (!headerHasToken(r.headers, "Connection", "upgrade"))
    return refuse(400, "'upgrade' token not found in 'Connection' header");
  if (!headerHasToken(r.headers, "Upgrade", "websocket"))
    return refuse(400, "'websocket' token not found in 'Upgrade' header");
  if (r.headers.get("Sec-WebSocket-Version") != "13") return refuse(426, "unsupported version");
  std::string key = r.headers.get("Sec-WebSocket-Key");
  if (key.size() != 24) return refuse(400, "not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  bool originOk;
  if (opts.checkOrigin) {
    originOk = opts.checkOrigin(r);
  } else {
    std::string origin = r.headers.get("Origin");
    if (origin.empty()) {
      originOk = true;
    } else {
      size_t s = origin.find("://");
      std::string host = s == std::string::npos ? "" : origin.substr(s + 3);
      host = host.substr(0, host.find('/'));
      originOk = iequals(host, r.host);
    }
  }
  if (!originOk) return refuse(403, "request origin not allowed");
  std::string chosen;
  if (!opts.subprotocols.empty()) {
    auto offered = tokens(r.headers.get("Sec-WebSocket-Protocol"));
    for (auto& mine : opts.subprotocols) {
      for (auto& theirs : offered)
        if (mine == theirs) {
          chosen = mine;
          break;
        }
      if (!chosen.empty()) break;
    }
  }
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  head += "Sec-WebSocket-Accept: " + webSocketAccept(key) + "\r\n";
  if (!chosen.empty()) head += "Sec-WebSocket-Protocol: " + chosen + "\r\n";
  for (auto& [k, v] : w.header().fields()) {
    if (iequals(k, "Upgrade") || iequals(k, "Connection") || iequals(k, "Sec-WebSocket-Accept") ||
        iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding"))
      continue;
    head += k + ": " + v + "\r\n";
  }
  head += "\r\n";
  auto conn = w.hijack();
  if (!conn) return refuse(500, "response does not support hijacking");
  try {
    conn->write(head);
  } catch (const std::exception& e) {
    throw WebSocketError(std::string("websocket: ") + e.what());
  }
  return std::make_unique<WebSocket>(std::move(conn), false, opts.maxMessage, chosen);
}

// ---- client side ----

namespace {

struct WsUrl {
  bool tls = false;
  std::string host, port, hostHeader, target;
};

WsUrl parseWsUrl(const std::string& url) {
  WsUrl u;
  size_t s = url.find("://");
  if (s == std::string::npos) throw WebSocketError("websocket: bad URL " + url);
  std::string scheme = url.substr(0, s);
  for (auto& c : scheme) c = char(std::tolower((unsigned char)c));
  if (scheme == "wss" || scheme == "https") {
    u.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    throw WebSocketError("websocket: bad scheme " + scheme);
  }
  std::string rest = url.substr(s + 3);
  size_t e = rest.find_first_of("/?#");
  std::string auth = rest.substr(0, e);
  u.target = e == std::string::npos ? "/" : rest.substr(e);
  if (size_t h = u.target.find('#'); h != std::string::npos) u.target.resize(h);
  if (u.target.empty() || u.target[0] == '?') u.target = "/" + u.target;
  u.hostHeader = auth;
  if (!auth.empty() && auth[0] == '[') {
    size_t c = auth.find(']');
    u.host = auth.substr(1, c - 1);
    if (c + 1 < auth.size() && auth[c + 1] == ':') u.port = auth.substr(c + 2);
  } else if (size_t c = auth.rfind(':'); c != std::string::npos) {
    u.host = auth.substr(0, c);
    u.port = auth.substr(c + 1);
  } else {
    u.host = auth;
  }
  if (u.host.empty()) throw WebSocketError("websocket: bad URL " + url);
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  return u;
}

template <class Stream>
std::unique_ptr<WebSocket> handshake(std::shared_ptr<void> keep, std::unique_ptr<Stream> s, const WsUrl& u,
                                     const Headers& headers, const WebSocketDialOptions& opts, Watchdog& dog,
                                     const platform::Context& ctx) {
  auto dialError = [&](const std::string& why) -> WebSocketError {
    if (dog.fired()) {
      if (ctx.expired()) return WebSocketError("websocket: dial: context deadline exceeded");
      if (ctx.cancelled()) return WebSocketError("websocket: dial: context canceled");
      return WebSocketError("websocket: dial: i/o timeout");
    }
    return WebSocketError("websocket: dial: " + why);
  };
  boost::system::error_code ec;
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    s->handshake(ssl::stream_base::client, ec);
    if (ec) throw dialError("tls: " + ec.message());
  }
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  std::string key = base64(raw, sizeof raw);
  std::string req = "GET " + u.target + " HTTP/1.1\r\nHost: " + u.hostHeader +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  if (!opts.subprotocols.empty()) {
    req += "Sec-WebSocket-Protocol: ";
    for (size_t i = 0; i < opts.subprotocols.size(); ++i) req += (i ? ", " : "") + opts.subprotocols[i];
    req += "\r\n";
  }
  for (auto& [k, v] : headers.fields()) {
    if (iequals(k, "Host") || iequals(k, "Upgrade") || iequals(k, "Connection") || iequals(k, "Sec-WebSocket-Key") ||
        iequals(k, "Sec-WebSocket-Version"))
      continue;
    req += k + ": " + v + "\r\n";
  }
  req += "\r\n";
  asio::write(*s, asio::buffer(req), ec);
  if (ec) throw dialError(ec.message());
  std::string buf;
  size_t end;
  for (;;) {
    end = buf.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (buf.size() > 65536) throw dialError("answer head too large");
    char tmp[4096];
    size_t n = s->read_some(asio::buffer(tmp), ec);
    if (ec && n == 0) throw dialError(ec == asio::error::eof ? "unexpected EOF" : ec.message());
    buf.append(tmp, n);
  }
  std::string head = buf.substr(0, end);
  std::string rest = buf.substr(end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  int status = statusLine.size() >= 12 ? std::atoi(statusLine.substr(9, 3).c_str()) : 0;
  Headers rh;
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t c = line.find(':');
    if (c != std::string::npos) {
      std::string v = line.substr(c + 1);
      size_t b = v.find_first_not_of(" \t");
      rh.add(line.substr(0, c), b == std::string::npos ? "" : v.substr(b));
    }
    pos = e + 2;
  }
  dog.stop();
  if (dog.fired()) throw dialError("");
  if (status != 101 || !headerHasToken(rh, "Upgrade", "websocket") || !headerHasToken(rh, "Connection", "upgrade") ||
      rh.get("Sec-WebSocket-Accept") != webSocketAccept(key))
    throw WebSocketError("websocket: bad handshake", status);
  auto conn = std::make_unique<DialConn<Stream>>(std::move(keep), std::move(s), std::move(rest));
  return std::make_unique<WebSocket>(std::move(conn), true, opts.maxMessage, rh.get("Sec-WebSocket-Protocol"));
}

}  // namespace

std::unique_ptr<WebSocket> dialWebSocket(const std::string& url, const Headers& headers, platform::Context ctx,
                                         const WebSocketDialOptions& opts) {
  WsUrl u = parseWsUrl(url);
  auto deadline = Clock::now() + opts.handshakeTimeout;
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
  if (ctx.cancelled()) throw WebSocketError(ctx.expired() ? "websocket: dial: context deadline exceeded"
                                                          : "websocket: dial: context canceled");
  auto io = std::make_shared<asio::io_context>();
  boost::system::error_code ec;
  tcp::resolver res(*io);
  auto results = res.resolve(u.host, u.port, ec);
  if (ec) throw WebSocketError("websocket: dial tcp: lookup " + u.host + ": " + ec.message());
  tcp::socket sock(*io);
  std::string lastErr = "no address";
  bool connected = false;
  for (auto& entry : results) {
    sock = tcp::socket(*io);
    sock.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    sock.non_blocking(true, ec);
    sock.connect(entry.endpoint(), ec);
    if (ec == asio::error::in_progress || ec == asio::error::would_block) {
      for (;;) {
        if (ctx.expired()) throw WebSocketError("websocket: dial: context deadline exceeded");
        if (ctx.cancelled()) throw WebSocketError("websocket: dial: context canceled");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw WebSocketError("websocket: dial tcp " + u.host + ":" + u.port + ": i/o timeout");
        pollfd p{sock.native_handle(), POLLOUT, 0};
        int r = ::poll(&p, 1, int(std::min<long long>(left, 50)));
        if (r > 0) break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
      ec = boost::system::error_code(err, boost::system::system_category());
    }
    if (ec) {
      lastErr = ec.message();
      if (!lastErr.empty() && lastErr[0] >= 'A' && lastErr[0] <= 'Z') lastErr[0] = char(lastErr[0] + 32);
      continue;
    }
    sock.non_blocking(false, ec);
    connected = true;
    break;
  }
  if (!connected) throw WebSocketError("websocket: dial tcp " + u.host + ":" + u.port + ": connect: " + lastErr);
  sock.set_option(tcp::no_delay(true), ec);
  Watchdog dog(sock.native_handle(), ctx, deadline);
  if (!u.tls) {
    return handshake(io, std::make_unique<tcp::socket>(std::move(sock)), u, headers, opts, dog, ctx);
  }
  auto tlsCtx = std::make_shared<ssl::context>(ssl::context::tls_client);
  tlsCtx->set_default_verify_paths(ec);
  if (!opts.caFile.empty()) {
    tlsCtx->load_verify_file(opts.caFile, ec);
    if (ec) throw WebSocketError("websocket: tls: loading " + opts.caFile + ": " + ec.message());
  }
  tlsCtx->set_verify_mode(opts.verifyTls ? ssl::verify_peer : ssl::verify_none);
  auto s = std::make_unique<ssl::stream<tcp::socket>>(std::move(sock), *tlsCtx);
  boost::system::error_code ignore;
  asio::ip::make_address(u.host, ignore);
  if (ignore) SSL_set_tlsext_host_name(s->native_handle(), u.host.c_str());
  if (opts.verifyTls) s->set_verify_callback(ssl::host_name_verification(u.host));
  struct Keep {
    std::shared_ptr<asio::io_context> io;
    std::shared_ptr<ssl::context> tls;
  };
  auto keep = std::make_shared<Keep>(Keep{io, tlsCtx});
  return handshake(keep, std::move(s), u, headers, opts, dog, ctx);
}

}  // namespace net

/*
 * Serves Engine.IO 4 sessions carrying Socket.IO to screens. ServeHTTP routes each request by
 * transport and sid, and every session lives in sessions_ under the shared mutex mu_, with its own
 * mutex, condition variable and packet queue. Polling GETs drain the queue, while POST bodies and
 * WebSocket reads feed onPacket. Once a session runs on WebSocket, either opened directly or
 * upgraded after the probe, a writer thread drains its queue to the socket. A single heartbeat
 * thread runs beatRound to send pings, end sessions whose pong or CONNECT is late and cut stalled
 * upgrades or writes. close marks a session closed, clears its queue, wakes its waiters and
 * removes it from the map.
 */
#include "realtime/server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

#include "net/websocket.h"
#include "platform/log.h"

namespace realtime {

using Clock = std::chrono::steady_clock;

namespace {

// The heartbeat closes a probe socket that is still open this long after the upgrade began.
constexpr auto kUpgradeLimit = std::chrono::seconds(10);
constexpr auto kWriteLimit = std::chrono::seconds(10);
constexpr auto kBeatCap = std::chrono::seconds(1);
// Polls wait in slices this long, so a cancelled request is noticed within 200 ms.
constexpr auto kPollSlice = std::chrono::milliseconds(200);
// The record separator that joins several packets in one polling payload or body.
constexpr char kSep = '\x1e';

// 15 random bytes in the URL-safe Base64 alphabet: 20 characters.
std::string randomID() {
  // Fifteen bytes make five groups of three bytes, and each group gives four 6-bit characters, for
  // 20 characters in all.
  unsigned char b[15];
  // Throws when the RNG fails. open does not catch it, so the exception leaves the request.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("realtime: no random bytes");
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < sizeof b; i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int k = 3; k >= 0; --k) out += abc[(v >> (6 * k)) & 63];
  }
  return out;
}

void fail(net::ResponseWriter& w, int status, int code, const std::string& message) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  // The message is encoded through json::marshal so quotes and control characters are escaped.
  w.write("{\"code\":" + std::to_string(code) + ",\"message\":" + json::marshal(json::Value(message)) + "}");
}

}  // namespace

// sid is the Engine.IO session key that clients send back. id is the Socket.IO id answered on
// CONNECT and used in logs.
struct Server::Session {
  std::string sid, id;
  net::Request hs;  // the opening request, detached from its connection

  std::mutex mu;
  std::condition_variable cv;  // queue, closing and upgrade changes
  std::deque<std::string> queue;
  // ws: the session now runs on WebSocket. probing: an upgrade socket is in flight. upgrading:
  // "3probe" was sent, so polls answer "6". polling: a GET is waiting. joined: CONNECT was
  // accepted.
  bool ws = false, probing = false, upgrading = false, polling = false, joined = false, closed = false;
  std::string room;

  // Heartbeat state.
  Clock::time_point connectBy, nextPing;
  std::optional<Clock::time_point> pongBy;
  // The WebSocket of the session (during the upgrade too) and the time by
  // which its current upgrade or write must end.
  std::shared_ptr<net::WebSocket> sock;
  std::optional<Clock::time_point> sockBy;
};

Server::Server() {
  beat_ = std::thread([this] { heartbeat(); });
}

Server::~Server() {
  // Nothing outlives the server: every session is closed (polls answer "1",
  // WebSocket writers drop their connections) and the requests still inside
  // are given a moment to leave.
  std::vector<std::shared_ptr<Session>> all;
  {
    std::shared_lock l(mu_);
    for (auto& [k, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) close(s);
  {
    std::unique_lock l(activeMu_);
    // Waits at most 5 seconds for requests to leave, then stops the heartbeat anyway.
    activeCv_.wait_for(l, std::chrono::seconds(5), [&] { return active_ == 0; });
  }
  {
    std::lock_guard l(beatMu_);
    // stop_ is set under beatMu_ so the predicate in heartbeat's wait sees it.
    stop_ = true;
  }
  beatCv_.notify_all();
  beat_.join();
}

std::chrono::milliseconds Server::pingInterval() const {
  // A zero or negative setting gives the default, so PingInterval of -5 ms means 25000 ms.
  return PingInterval.count() > 0 ? PingInterval : std::chrono::milliseconds(25000);
}
std::chrono::milliseconds Server::pingTimeout() const {
  return PingTimeout.count() > 0 ? PingTimeout : std::chrono::milliseconds(20000);
}

size_t Server::sessionCount() const {
  std::shared_lock l(mu_);
  return sessions_.size();
}

std::shared_ptr<Server::Session> Server::open(const net::Request& r, bool ws) {
  auto s = std::make_shared<Session>();
  s->sid = randomID();
  s->id = randomID();
  // The stored request gets an empty body and a background context, so connect can later read its
  // query and headers without touching the live connection.
  s->hs = r;
  s->hs.body = std::make_shared<net::StringBody>("");
  s->hs.ctx = platform::Context::background();
  s->ws = ws;
  // A WebSocket session offers no upgrades. A polling session offers "websocket". The whole
  // handshake is queued as the open packet "0{...}".
  std::string hs = "{\"sid\":\"" + s->sid + "\",\"upgrades\":" + (ws ? "[]" : "[\"websocket\"]") +
                   ",\"pingInterval\":" + std::to_string(pingInterval().count()) +
                   ",\"pingTimeout\":" + std::to_string(pingTimeout().count()) +
                   ",\"maxPayload\":" + std::to_string(kMaxPayload) + "}";
  s->queue.push_back("0" + hs);
  auto now = Now();
  s->connectBy = now + ConnectTimeout;
  s->nextPing = now + pingInterval();
  {
    std::unique_lock l(mu_);
    // The size check comes after the session is built. At kMaxSessions the new session is dropped
    // and the caller answers 503.
    if (sessions_.size() >= kMaxSessions) return nullptr;
    sessions_[s->sid] = s;
  }
  beatCv_.notify_all();
  return s;
}

std::shared_ptr<Server::Session> Server::find(const std::string& sid) const {
  std::shared_lock l(mu_);
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

// Idempotent. The map entry is erased only if it still points to this very session.
void Server::close(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard l(s->mu);
    if (s->closed) return;
    s->closed = true;
    s->queue.clear();
    s->cv.notify_all();
  }
  std::unique_lock l(mu_);
  auto it = sessions_.find(s->sid);
  if (it != sessions_.end() && it->second == s) sessions_.erase(it);
}

// A queue already holding kMaxQueue packets means the screen is not taking its packets. The new
// packet is dropped, the session is closed and the event is logged.
void Server::send(const std::shared_ptr<Session>& s, std::string packet) {
  {
    std::lock_guard l(s->mu);
    if (s->closed) return;
    if (s->queue.size() < kMaxQueue) {
      s->queue.push_back(std::move(packet));
      s->cv.notify_all();
      return;
    }
  }
  platform::logf("[СОБЫТИЯ] экран {} не забирает события — отключён", s->id);
  close(s);
}

void Server::ServeHTTP(net::ResponseWriter& w, net::Request& r) {
  {
    std::lock_guard l(activeMu_);
    // active_ counts requests inside ServeHTTP. The Leave guard decrements it on every return, so
    // the destructor can wait for it.
    ++active_;
  }
  struct Leave {
    Server& srv;
    ~Leave() {
      std::lock_guard l(srv.activeMu_);
      --srv.active_;
      srv.activeCv_.notify_all();
    }
  } leave{*this};

  std::string path = r.path;
  if (!path.empty() && path.back() == '/') path.pop_back();
  static const std::string tail = "/socket.io";
  // Any path ending in "/socket.io", with or without a trailing slash, is served. Everything else
  // gets 404.
  if (path.size() < tail.size() || path.compare(path.size() - tail.size(), tail.size(), tail) != 0) {
    net::notFound(w, r);
    return;
  }
  std::string origin = r.headers.get("Origin");
  // CORS is granted only for a non-empty origin that the rule accepts. Vary: Origin is added
  // either way because the answer depends on it.
  bool allowed = !origin.empty() && AllowOrigin && AllowOrigin(origin);
  w.header().add("Vary", "Origin");
  if (allowed) w.header().set("Access-Control-Allow-Origin", origin);
  // Preflight gets 204 before the protocol version is checked.
  if (r.method == "OPTIONS") {
    w.header().set("Access-Control-Allow-Methods", "GET,POST");
    if (r.headers.has("Access-Control-Request-Headers"))
      w.header().set("Access-Control-Allow-Headers", r.headers.get("Access-Control-Request-Headers"));
    w.writeHeader(204);
    return;
  }
  // The error codes used here: 0 unknown transport, 1 unknown session, 2 bad handshake method, 3
  // bad request, 5 unsupported version.
  if (r.query("EIO") != "4") return fail(w, 400, 5, "Unsupported protocol version");
  std::string sid = r.query("sid"), transport = r.query("transport");
  if (transport == "polling") {
    if (!sid.empty()) {
      auto s = find(sid);
      if (!s) return fail(w, 400, 1, "Session ID unknown");
      if (r.method == "GET") return poll(s, w, r);
      if (r.method == "POST") return post(s, w, r);
      return fail(w, 400, 3, "Bad request");
    }
    if (r.method != "GET") return fail(w, 400, 2, "Bad handshake method");
    auto s = open(r, false);
    if (!s) return fail(w, 503, 3, "Server full");
    // The first GET of a new session returns at once, because its queue already holds the open
    // packet.
    return poll(s, w, r);
  }
  if (transport == "websocket") return serveWS(w, r, sid, allowed);
  fail(w, 400, 0, "Transport unknown");
}

void Server::poll(const std::shared_ptr<Session>& s, net::ResponseWriter& w, net::Request& r) {
  {
    std::lock_guard l(s->mu);
    // Only one GET may wait per session. A second concurrent poll, or a poll after the upgrade,
    // gets 400.
    if (s->ws || s->polling) return fail(w, 400, 3, "Bad request");
    s->polling = true;
  }
  struct Done {
    Session& s;
    ~Done() {
      std::lock_guard l(s.mu);
      s.polling = false;
    }
  } done{*s};
  std::string out;
  {
    std::unique_lock l(s->mu);
    // Order matters: closed answers the close packet "1"; ws and upgrading answer the noop "6" so
    // the client's pending poll ends. Otherwise the whole queue is sent, for example "0{...}" and
    // "40{...}" joined by the separator.
    for (;;) {
      if (s->closed) {
        out = "1";
      } else if (s->ws) {
        out = "6";
      } else if (!s->queue.empty()) {
        for (auto& p : s->queue) {
          if (!out.empty()) out += kSep;
          out += p;
        }
        s->queue.clear();
      } else if (s->upgrading) {
        out = "6";
      }
      if (!out.empty()) break;
      // The request was cancelled, so nothing is written and the queue stays for the next poll.
      if (r.ctx.cancelled()) return;  // the screen went away: nothing to write
      s->cv.wait_for(l, kPollSlice);
    }
  }
  w.header().set("Content-Type", "text/plain; charset=UTF-8");
  w.writeHeader(200);
  w.write(out);
}

void Server::post(const std::shared_ptr<Session>& s, net::ResponseWriter& w, net::Request& r) {
  {
    std::lock_guard l(s->mu);
    if (s->ws) return fail(w, 400, 3, "Bad request");
  }
  std::string body;
  try {
    char buf[16384];
    // Reads at most kMaxPayload+1 bytes, so a body just over the limit is seen and refused with
    // 413, while a body of exactly kMaxPayload passes.
    while (body.size() <= kMaxPayload) {
      size_t n = r.body ? r.body->read(buf, std::min(sizeof buf, kMaxPayload + 1 - body.size())) : 0;
      if (n == 0) break;
      body.append(buf, n);
    }
  } catch (const std::exception&) {
    return fail(w, 400, 3, "Bad request");
  }
  if (body.size() > kMaxPayload) {
    w.writeHeader(413);
    return;
  }
  size_t i = 0;
  // Splits on the separator: "4x\x1e3" gives "4x" and "3". An empty body or a trailing separator
  // yields an empty packet, which onPacket ignores.
  while (i <= body.size()) {
    size_t e = body.find(kSep, i);
    if (e == std::string::npos) e = body.size();
    onPacket(s, body.substr(i, e - i));
    i = e + 1;
  }
  w.header().set("Content-Type", "text/html");
  w.writeHeader(200);
  w.write("ok");
}

void Server::serveWS(net::ResponseWriter& w, net::Request& r, const std::string& sid, bool originAllowed) {
  std::shared_ptr<Session> s;
  bool upgrade = !sid.empty();
  // For an upgrade, the probe flags are cleared on every exit, whether the upgrade succeeded or
  // failed.
  struct Clear {
    std::shared_ptr<Session> s;
    ~Clear() {
      if (!s) return;
      std::lock_guard l(s->mu);
      s->probing = false;
      s->upgrading = false;
    }
  } clear;
  if (upgrade) {
    s = find(sid);
    if (!s) return fail(w, 400, 1, "Session ID unknown");
    std::lock_guard l(s->mu);
    if (s->ws || s->probing || s->closed) return fail(w, 400, 3, "Bad request");
    s->probing = true;
    clear.s = s;
  } else {
    s = open(r, true);
    if (!s) return fail(w, 503, 3, "Server full");
  }

  net::WebSocketOptions opts;
  opts.maxMessage = kMaxPayload + 1;
  // The origin check is replaced only for allowed origins. For other origins the WebSocket
  // library's default check applies.
  if (originAllowed) opts.checkOrigin = [](const net::Request&) { return true; };
  std::shared_ptr<net::WebSocket> sock;
  try {
    sock = net::acceptWebSocket(w, r, opts);
  } catch (const std::exception&) {
    // A failed handshake ends a session made for it. A polling session being upgraded survives.
    if (!upgrade) close(s);
    return;
  }

  if (upgrade) {
    {
      std::lock_guard l(s->mu);
      s->sock = sock;
      // The probe must finish within kUpgradeLimit. Past it, beatRound closes this socket, which
      // ends the blocked readMessage.
      s->sockBy = Now() + kUpgradeLimit;
    }
    bool ok = false;
    try {
      auto m = sock->readMessage();
      // The probe exchange runs "2probe", then "3probe", then "5". Setting upgrading makes a
      // waiting poll answer "6". A session closed meanwhile is not switched to WebSocket.
      if (m && !m->binary && m->data == "2probe") {
        sock->writeText("3probe");
        {
          std::lock_guard l(s->mu);
          s->upgrading = true;
          s->cv.notify_all();
        }
        m = sock->readMessage();
        if (m && !m->binary && m->data == "5") {
          std::lock_guard l(s->mu);
          if (!s->closed) {
            s->ws = true;
            ok = true;
          }
        }
      }
    } catch (const std::exception&) {
      ok = false;
    }
    {
      std::lock_guard l(s->mu);
      s->sockBy.reset();
      // The session's socket is dropped only if it is still this probe's socket.
      if (!ok && s->sock == sock) s->sock.reset();
      s->cv.notify_all();
    }
    if (!ok) {
      sock->closeNow();
      return;
    }
  } else {
    std::lock_guard l(s->mu);
    s->sock = sock;
  }
  runWS(s);
}

void Server::runWS(const std::shared_ptr<Session>& s) {
  std::shared_ptr<net::WebSocket> sock;
  {
    std::lock_guard l(s->mu);
    sock = s->sock;
  }
  // The writer thread drains the queue to the socket while this thread reads. close, called after
  // reading ends, wakes the writer so it leaves, and join waits for it.
  std::thread writer([this, s, sock] {
    try {
      for (;;) {
        std::deque<std::string> out;
        {
          std::unique_lock l(s->mu);
          s->cv.wait(l, [&] { return s->closed || !s->queue.empty(); });
          if (s->closed) break;
          // The whole queue is taken under the lock. Writes happen unlocked, so senders are not
          // blocked by a slow socket.
          out.swap(s->queue);
        }
        bool failed = false;
        for (auto& p : out) {
          {
            std::lock_guard l(s->mu);
            // Each write is bounded by kWriteLimit. A write still pending at that time has its
            // socket cut by the heartbeat.
            s->sockBy = Now() + kWriteLimit;
          }
          try {
            sock->writeText(p);
          } catch (const std::exception&) {
            failed = true;
          }
          {
            std::lock_guard l(s->mu);
            s->sockBy.reset();
          }
          if (failed) break;
        }
        if (failed) {
          close(s);
          break;
        }
      }
    } catch (const std::exception& e) {
      platform::logf("[СОБЫТИЯ] экран {}: {}", s->id, e.what());
      close(s);
    }
    sock->closeNow();
  });
  try {
    while (auto m = sock->readMessage()) {
      if (!m->binary) onPacket(s, m->data);
    }
  } catch (const std::exception&) {
    // A broken or refused connection ends the session like a close.
  }
  // Reaching this point for any reason ends the session.
  close(s);
  writer.join();
}

void Server::onPacket(const std::shared_ptr<Session>& s, const std::string& p) {
  if (p.empty()) return;
  switch (p[0]) {
    case '1':
      close(s);
      break;
    case '3': {
      std::lock_guard l(s->mu);
      // A pong counts only while a ping is outstanding. The next ping is then scheduled one
      // interval after the pong.
      if (s->pongBy) {
        s->pongBy.reset();
        s->nextPing = Now() + pingInterval();
      }
      break;
    }
    case '4':
      onMessage(s, p.substr(1));
      break;
    default:
      break;  // pings of the screen, upgrade packets outside an upgrade, noops
  }
}

// The first byte is the Socket.IO packet type, optionally followed by "/ns,". For example
// "0/admin,{}" gives namespace "/admin" and a CONNECT_ERROR "44/admin,{...}". Types other than
// CONNECT and DISCONNECT are ignored.
void Server::onMessage(const std::shared_ptr<Session>& s, const std::string& data) {
  if (data.empty()) return;
  char type = data[0];
  std::string ns = "/", rest = data.substr(1);
  if (!rest.empty() && rest[0] == '/') {
    size_t comma = rest.find(',');
    ns = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  if (type == '0') {
    if (ns == "/") {
      connect(s, rest);
    } else {
      send(s, "44" + ns + ",{\"message\":\"Invalid namespace\"}");
    }
  } else if (type == '1' && ns == "/") {
    // DISCONNECT on "/" ends the whole Engine.IO session.
    close(s);
  }
}

void Server::connect(const std::shared_ptr<Session>& s, const std::string& data) {
  // The token is looked for in order: the CONNECT payload's "token", then the handshake query's
  // token, then an Authorization Bearer header.
  std::string token;
  if (auto v = json::tryParse(data); v && v->isAnyObject()) {
    const json::Value* t = v->get("token");
    if (t && t->isString()) token = t->asString();
  }
  if (token.empty()) token = s->hs.query("token");
  if (token.empty()) {
    std::string a = s->hs.headers.get("Authorization");
    if (a.rfind("Bearer ", 0) == 0) token = a.substr(7);
  }
  if (!token.empty() && Auth) {
    std::optional<std::string> branch;
    try {
      branch = Auth(token, s->hs);
    } catch (const std::exception&) {
      // An exception thrown by Auth is treated as a refusal.
      branch.reset();
    }
    if (branch) {
      std::lock_guard l(s->mu);
      // A repeated CONNECT after joining is ignored.
      if (s->closed || s->joined) return;
      s->joined = true;
      s->room = branch->empty() ? "" : "branch:" + *branch;
      // The packet is queued here directly because s->mu is already held, and send would lock it
      // again.
      s->queue.push_back("40{\"sid\":\"" + s->id + "\"}");
      s->cv.notify_all();
      return;
    }
  }
  // After a refusal the session stays open until its connectBy passes, so a client may try CONNECT
  // again.
  send(s, "44{\"message\":\"unauthorized\"}");
}

// Encodes once as "42[event,payload]". The sessions are collected under the shared lock and sent
// to after it is released, because send may call close, which locks mu_ exclusively.
void Server::Emit(const std::string& room, const std::string& event, const json::Value& payload) {
  std::string body;
  try {
    body = json::marshal(json::Array{json::Value(event), payload});
  } catch (const std::exception& e) {
    platform::logf("[СОБЫТИЯ] {} не разобрано: {}", event, e.what());
    return;
  }
  std::string packet = "42" + body;
  std::vector<std::shared_ptr<Session>> all;
  {
    std::shared_lock l(mu_);
    all.reserve(sessions_.size());
    for (auto& [k, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) {
    bool chosen;
    {
      std::lock_guard l(s->mu);
      // A session whose branch was empty has room "", so it gets only events emitted to the empty
      // room.
      chosen = s->joined && (room.empty() || s->room == room);
    }
    if (chosen) send(s, packet);
  }
}

void Server::heartbeat() {
  for (;;) {
    {
      std::lock_guard l(beatMu_);
      if (stop_) return;
    }
    auto started = Now();
    auto next = beatRound();
    // The wait is measured on the server's clock but waited in real time,
    // at most kBeatCap, so a replaced clock never makes this loop spin or
    // sleep long.
    auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(next - started),
                           std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(kBeatCap));
    std::unique_lock l(beatMu_);
    // Sleeps until the next due time or until stop_ is set.
    beatCv_.wait_for(l, wait, [this] { return stop_; });
  }
}

void Server::heartbeatOnce() { beatRound(); }

void Server::setClock(std::function<Clock::time_point()> now) {
  std::lock_guard l(clockMu_);
  clock_ = std::move(now);
}

Clock::time_point Server::Now() const {
  std::lock_guard l(clockMu_);
  return clock_ ? clock_() : Clock::now();
}

// The session list is a snapshot. close, send and closeNow run after each session's lock is
// released, because they take locks themselves.
Clock::time_point Server::beatRound() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::shared_lock l(mu_);
    for (auto& [k, s] : sessions_) all.push_back(s);
  }
  auto now = Now();
  // next starts at now plus one second and only moves earlier, to the nearest pending deadline.
  auto next = now + kBeatCap;
  for (auto& s : all) {
    bool end = false, ping = false;
    std::shared_ptr<net::WebSocket> cut;
    {
      std::lock_guard l(s->mu);
      if (s->closed) continue;
      // An unjoined session past connectBy ends without a ping check. With defaults, a ping goes
      // out 25 s after the last pong or the open, and the session ends if no pong arrives 20 s
      // later.
      if (!s->joined && now >= s->connectBy) {
        end = true;
      } else {
        if (!s->joined) next = std::min(next, s->connectBy);
        if (s->pongBy) {
          if (now >= *s->pongBy) end = true;
          else next = std::min(next, *s->pongBy);
        } else if (now >= s->nextPing) {
          ping = true;
          s->pongBy = now + pingTimeout();
          next = std::min(next, *s->pongBy);
        } else {
          next = std::min(next, s->nextPing);
        }
      }
      if (s->sockBy) {
        if (now >= *s->sockBy) {
          // The socket is taken out under the lock and closed outside it. That close ends the
          // blocked read or write.
          cut = s->sock;
          s->sockBy.reset();
        } else {
          next = std::min(next, *s->sockBy);
        }
      }
    }
    if (end) close(s);
    if (ping) send(s, "2");
    if (cut) cut->closeNow();
  }
  return next;
}

}  // namespace realtime

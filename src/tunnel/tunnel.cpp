/*
 * Keeps a websocket from the till to the cloud and serves its frames as requests to the local HTTP
 * server. A worker thread runs State::run, which repeats session() with a jittered pause until the
 * context is cancelled; each session dials, starts a heartbeat thread and reads frames until the
 * link ends. handle() decodes each frame, applies a per-minute cap and passes wake frames and
 * requests to detached threads counted in inflight; serve() asks the guard, forwards through
 * forward() and writes the answer frame. Stop cancels, closes the live socket, joins the worker
 * and waits until inflight reaches zero.
 */
#include "tunnel/tunnel.h"

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "json/json.h"
#include "net/client.h"
#include "net/http.h"
#include "net/websocket.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "tunnel/guard.h"

namespace tunnel {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The answer frame, keys in order: "id" (only when the request had one),
// "status", "ct", "bodyB64".
std::string responseFrame(const std::optional<json::Value>& id, int status, const std::string& ct,
                          std::string_view body) {
  // Assembled by hand to fix the key order; the body is always base64, so binary answers survive a
  // text frame.
  std::string out = "{";
  if (id) out += "\"id\":" + json::marshal(*id) + ",";
  out += "\"status\":" + std::to_string(status) + ",\"ct\":" + json::marshal(json::Value(ct)) +
         ",\"bodyB64\":" + json::marshal(json::Value(platform::base64Encode(body))) + "}";
  return out;
}

std::string failBody(const std::string& message) {
  return "{\"success\":false,\"message\":" + json::marshal(json::Value(message)) + "}";
}

struct Frame {
  std::optional<json::Value> id;
  std::string type, reason, method, path;
  std::string contentType, authorization, idemKey;
  std::optional<std::string> body, bodyB64;
};

// A text member: absent or null → nullopt; another kind → false.
bool textMember(const json::Value& o, const char* key, std::optional<std::string>& out) {
  // Each malformed top-level member makes decodeFrame reject the whole frame, and handle then
  // drops it without a reply.
  const json::Value* v = o.get(key);
  if (!v || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->asString();
  return true;
}

bool decodeFrame(std::string_view text, Frame& f) {
  auto v = json::tryParse(text, {json::Numbers::Text, json::Objects::Map, json::Utf8::Replace, 64});
  if (!v || !v->isAnyObject()) return false;
  // Any non-null JSON value is taken as the id and echoed back unchanged by responseFrame.
  if (const json::Value* id = v->get("id"); id && !id->isNull()) f.id = *id;
  std::optional<std::string> t, r, m, p;
  if (!textMember(*v, "type", t) || !textMember(*v, "reason", r) || !textMember(*v, "method", m) ||
      !textMember(*v, "path", p) || !textMember(*v, "body", f.body) || !textMember(*v, "bodyB64", f.bodyB64))
    return false;
  f.type = t.value_or("");
  f.reason = r.value_or("");
  f.method = m.value_or("");
  f.path = p.value_or("");
  // Headers are looked up only under these exact lower-case names; values of other kinds become
  // empty strings instead of rejecting the frame.
  if (const json::Value* h = v->get("headers"); h && !h->isNull()) {
    if (!h->isAnyObject()) return false;
    auto str = [&](const char* k) {
      const json::Value* x = h->get(k);
      return x && x->isString() ? x->asString() : std::string();
    };
    f.contentType = str("content-type");
    f.authorization = str("authorization");
    f.idemKey = str("x-idempotency-key");
  }
  return true;
}

bool loopbackHost(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

}  // namespace

std::string dialAddress(const std::string& base) {
  std::string l = lower(base);
  std::string rest;
  std::string scheme;
  if (l.rfind("https://", 0) == 0) {
    scheme = "wss";
    rest = base.substr(8);
  } else if (l.rfind("http://", 0) == 0) {
    scheme = "ws";
    rest = base.substr(7);
  } else {
    return "";
  }
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string::npos) return "";
  if (scheme == "ws") {
    std::string host, port;
    // Without a port, splitHostPort fails and the whole authority is the host; brackets are then
    // stripped, so "[::1]" is compared as "::1".
    if (!net::splitHostPort(authority, host, port)) host = authority;
    if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!loopbackHost(lower(host))) return "";
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return scheme + "://" + rest + "/api/agent/tunnel";
}

std::chrono::milliseconds backoff(int retry) {
  using namespace std::chrono;
  milliseconds d = kReconnectMax;
  // Retries 0–4 double kReconnectMin, capped at kReconnectMax; from 5 on the cap applies directly.
  if (retry < 5) d = std::min<milliseconds>(kReconnectMax, milliseconds(kReconnectMin) * (1 << retry));
  thread_local std::mt19937_64 rng(std::random_device{}());
  // The top 53 bits divided by 2^53 give frac in [0,1), so the pause is spread over [d/2, d).
  double frac = static_cast<double>(rng() >> 11) / static_cast<double>(uint64_t(1) << 53);
  return d / 2 + milliseconds(static_cast<int64_t>(frac * static_cast<double>((d / 2).count())));
}

// Held by shared_ptr so detached tasks keep it alive through shared_from_this after Tunnel has
// gone.
struct Tunnel::State : std::enable_shared_from_this<State> {
  Config cfg;
  platform::Context ctx = platform::Context::background().withCancel();
  std::thread worker;
  net::HttpClient client{[] {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(300);
    o.followRedirects = false;
    // One byte over kRespCap lets serve tell an over-cap answer from one exactly at the cap.
    o.maxBody = kRespCap + 1;
    return o;
  }()};
  int retry = 0;
  bool connected = false;
  bool badBaseLogged = false;
  // Touched only on the reading thread, through handle, so no lock guards them.
  Clock::time_point rateStart{};
  int rateCount = 0;

  std::mutex tokMu;
  std::string tok;
  Clock::time_point tokUntil{};

  std::mutex liveMu;
  std::shared_ptr<net::WebSocket> live;

  std::mutex flightMu;
  std::condition_variable flightCv;
  int inflight = 0;

  Clock::time_point now() const { return cfg.Now ? cfg.Now() : Clock::now(); }

  void run() {
    while (!ctx.cancelled()) {
      try {
        session();
      } catch (const std::exception& e) {
        platform::logf("[TUNNEL] сбой: {} — переподключаюсь", e.what());
      } catch (...) {
        platform::logLine("[TUNNEL] сбой: unknown exception — переподключаюсь");
      }
      auto d = cfg.Backoff ? cfg.Backoff(retry) : backoff(retry);
      // retry is reset only after a successful dial, so repeated failures lengthen the pause; 8 is
      // a cap, and backoff treats 5 and up alike.
      retry = std::min(retry + 1, 8);
      if (ctx.waitFor(d)) break;
    }
  }

  void session() {
    std::pair<std::string, std::string> target;
    try {
      // A failing or incomplete cloud address ends the session quietly; run waits the pause and
      // asks again.
      target = cfg.Cloud(ctx);
    } catch (const std::exception&) {
      return;
    }
    auto& [base, key] = target;
    if (base.empty() || key.empty()) return;
    std::string url = dialAddress(base);
    if (url.empty()) {
      // Logged once per State, not on every retry.
      if (!badBaseLogged) platform::logLine("[TUNNEL] адрес облака не https — туннель к облаку не поднят");
      badBaseLogged = true;
      return;
    }
    net::Headers h;
    h.set("X-Store-Key", key);
    net::WebSocketDialOptions o;
    o.maxMessage = kMaxPayload;
    o.handshakeTimeout = std::chrono::seconds(30);
    o.caFile = cfg.CaFile;
    std::shared_ptr<net::WebSocket> ws;
    try {
      ws = net::dialWebSocket(url, h, ctx.withTimeout(std::chrono::seconds(30)), o);
    } catch (const std::exception&) {
      return;
    }
    ws->setReadLimit(kMaxPayload);
    if (!connected) {
      platform::logLine("[TUNNEL] подключён к облаку — удалённый доступ к магазину активен");
      connected = true;
    }
    retry = 0;
    {
      std::lock_guard l(liveMu);
      // Published so Stop can close it; the cancel check just after covers a Stop that ran before
      // the socket was published.
      live = ws;
    }
    if (ctx.cancelled()) ws->closeNow();

    // Heartbeat: a ping every PingEvery, the pong within kPongWait.
    std::mutex hbMu;
    std::condition_variable hbCv;
    bool ended = false;
    uint64_t pongs = 0;
    // The handler and the heartbeat thread capture locals by reference, so hb must be joined
    // before session returns.
    ws->onPong = [&](std::string_view) {
      std::lock_guard l(hbMu);
      ++pongs;
      hbCv.notify_all();
    };
    std::thread hb([&] {
      try {
        std::unique_lock l(hbMu);
        for (;;) {
          // True means the session has ended; otherwise PingEvery has passed and a ping is due.
          if (hbCv.wait_for(l, cfg.PingEvery, [&] { return ended; })) return;
          uint64_t seen = pongs;
          // Released during ping so onPong can take hbMu meanwhile.
          l.unlock();
          bool sent = true;
          try {
            ws->ping();
          } catch (const std::exception&) {
            sent = false;
          }
          l.lock();
          // Continues when a pong arrived within kPongWait; a failed send or a timeout closes the
          // socket, which ends readMessage in the reading loop.
          if (sent && hbCv.wait_for(l, kPongWait, [&] { return ended || pongs != seen; }) && !ended) continue;
          if (ended) return;
          if (!ctx.cancelled()) platform::logLine("[TUNNEL] облако не отвечает на проверку связи — переподключаюсь");
          ws->closeNow();
          return;
        }
      } catch (const std::exception& e) {
        platform::logf("[TUNNEL] сбой: {} — переподключаюсь", e.what());
        ws->closeNow();
      }
    });
    try {
      while (auto m = ws->readMessage()) handle(ws, m->data);
    } catch (const std::exception&) {
      // A broken link or a frame over the limit ends the reading.
    }
    ws->closeNow();
    if (!ctx.cancelled()) platform::logLine("[TUNNEL] связь с облаком потеряна — переподключаюсь");
    {
      // ended is set after closeNow so the heartbeat thread exits instead of pinging a closed
      // socket.
      std::lock_guard l(hbMu);
      ended = true;
      hbCv.notify_all();
    }
    hb.join();
    {
      std::lock_guard l(liveMu);
      live.reset();
    }
  }

  // Runs f on a task of its own, counted so that Stop waits for it.
  void background(std::function<void()> f) {
    {
      std::lock_guard l(flightMu);
      ++inflight;
    }
    auto self = shared_from_this();
    std::thread([self, f = std::move(f)] {
      try {
        f();
      } catch (const std::exception& e) {
        platform::logf("[TUNNEL] сбой: {}", e.what());
      } catch (...) {
      }
      std::lock_guard l(self->flightMu);
      --self->inflight;
      self->flightCv.notify_all();
    }).detach();
  }

  static void reply(const std::shared_ptr<net::WebSocket>& ws, const Frame& f, int status, const std::string& ct,
                    std::string_view body) {
    try {
      ws->writeText(responseFrame(f.id, status, ct, body));
    } catch (const std::exception&) {
      // A write failure is ignored: the link is gone.
    }
  }

  // A fixed 60-second window begins at the first request after the previous one expires; the
  // (kMaxPerMin+1)th request in a window is refused. Wake frames are handled before this and are
  // never counted.
  bool overRate() {
    auto t = now();
    if (t - rateStart >= std::chrono::seconds(60)) {
      rateStart = t;
      rateCount = 0;
    }
    return ++rateCount > kMaxPerMin;
  }

  void handle(const std::shared_ptr<net::WebSocket>& ws, const std::string& text) {
    Frame f;
    if (!decodeFrame(text, f)) return;
    if (f.type == "wake") {
      std::string reason = f.reason.empty() ? "распоряжение из кабинета" : f.reason;
      // OnWake runs off the reading thread, so a slow handler cannot stall frames.
      if (cfg.OnWake) background([this, reason] { cfg.OnWake(reason); });
      return;
    }
    if (overRate()) {
      platform::logf("[TUNNEL] превышен потолок {} запросов/мин из облака — {} {} отклонён", kMaxPerMin,
                     platform::clientText(f.method), platform::clientText(f.path));
      background([ws, f] {
        reply(ws, f, 429, "application/json", failBody("Слишком много запросов к магазину — подождите минуту"));
      });
      return;
    }
    background([this, ws, f] { serve(ws, f); });
  }

  void serve(const std::shared_ptr<net::WebSocket>& ws, const Frame& f) {
    try {
      std::string body;
      Verdict v;
      // When bodyB64 is present it wins over body; the decoded bytes go on unchanged once CheckRaw
      // allows the method and path.
      if (f.bodyB64) {
        auto raw = platform::base64Decode(*f.bodyB64);
        if (!raw) return reply(ws, f, 400, "application/json", failBody("Файл повреждён в пути — повторите отправку"));
        body = std::move(*raw);
        v = CheckRaw(f.method, f.path);
        v.body = body;
      } else {
        v = Check(f.method, f.path, f.body.value_or(""));
      }
      if (!v.allowed) {
        platform::logf("[TUNNEL] отклонён удалённый запрос {} {}: {}", platform::clientText(f.method),
                       platform::clientText(f.path), v.reason);
        return reply(ws, f, 403, "application/json", failBody(v.reason));
      }
      net::ClientResponse res;
      try {
        res = forward(f, v.body);
      } catch (const std::exception& e) {
        return reply(ws, f, 502, "application/json", failBody(e.what()));
      }
      if (res.body.size() > kRespCap || res.truncated)
        return reply(ws, f, 502, "application/json", failBody("Ответ слишком большой для удалённого доступа"));
      // The local status and Content-Type pass through unchanged.
      reply(ws, f, res.status, res.headers.get("Content-Type"), res.body);
    } catch (const std::exception& e) {
      reply(ws, f, 502, "application/json", failBody(e.what()));
    }
  }

  std::string ownerToken() {
    std::lock_guard l(tokMu);
    auto t = now();
    // The owner token is cached for 60 seconds; an empty answer is not cached, so the next call
    // asks again.
    if (!tok.empty() && tokUntil > t) return tok;
    std::string fresh = cfg.OwnerToken ? cfg.OwnerToken(ctx) : std::string();
    if (fresh.empty()) return fresh;
    tok = fresh;
    tokUntil = t + std::chrono::seconds(60);
    return tok;
  }

  net::ClientResponse forward(const Frame& f, const std::string& body) {
    net::ClientRequest r;
    r.method = f.method.empty() ? "GET" : f.method;
    r.url = cfg.Local + f.path;
    r.body = body;
    r.ctx = ctx;
    if (!f.contentType.empty()) {
      r.headers.set("Content-Type", f.contentType);
    } else if (!body.empty()) {
      r.headers.set("Content-Type", "text/plain;charset=UTF-8");
    }
    // A cabinet bearer token is swapped for the owner token, any other Authorization value passes
    // through, and a missing header also gets the owner token.
    if (!f.authorization.empty() && !cabinetAuth(f.authorization, cfg.CabinetPrefix)) {
      r.headers.set("Authorization", f.authorization);
    } else {
      std::string t = ownerToken();
      if (!t.empty()) r.headers.set("Authorization", "Bearer " + t);
    }
    r.headers.set("X-Zenk-Tunnel", "1");
    if (!f.idemKey.empty()) {
      r.headers.set("X-Idempotency-Key", f.idemKey);
      // Idempotency-Key is added only when IdemKeyFits accepts the key; X-Idempotency-Key is
      // always copied.
      if (cfg.IdemKeyFits && cfg.IdemKeyFits(f.idemKey)) r.headers.set("Idempotency-Key", f.idemKey);
    }
    return client.send(r);
  }
};

std::unique_ptr<Tunnel> Tunnel::Start(Config cfg) {
  std::unique_ptr<Tunnel> t(new Tunnel());
  t->st_ = std::make_shared<State>();
  t->st_->cfg = std::move(cfg);
  State* s = t->st_.get();
  // The raw pointer stays valid because Stop joins the worker before st_ can be released.
  s->worker = std::thread([s] { s->run(); });
  platform::logLine("[TUNNEL] воркер запущен (переподключение при обрыве с нарастающей паузой 5–120 с)");
  return t;
}

void Tunnel::Stop() {
  if (!st_) return;
  st_->ctx.cancel();
  {
    std::lock_guard l(st_->liveMu);
    if (st_->live) {
      try {
        // A normal close is tried first, then closeNow drops the link, which makes readMessage in
        // session return.
        st_->live->close(net::wsNormal);
      } catch (const std::exception&) {
      }
      st_->live->closeNow();
    }
  }
  if (st_->worker.joinable()) st_->worker.join();
  std::unique_lock l(st_->flightMu);
  // Waits for detached tasks so none is still forwarding when Stop returns; a second Stop finds
  // the worker joined and inflight at zero and returns at once.
  st_->flightCv.wait(l, [&] { return st_->inflight == 0; });
}

Tunnel::~Tunnel() { Stop(); }

}  // namespace tunnel

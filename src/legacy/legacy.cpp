/*
 * Client reaches a second HTTP server for internal bridge calls, the sign-in check, forwarded
 * actions and module settings, or serves them in-process through functions registered under
 * natMu_. Bridge calls, Me and CoreModules use a registered function when the base URL is empty or
 * "off", or when the name is listed in the CORE_NATIVE environment variable ("*" for all). Act
 * uses the in-process handler only when off, and Emit uses an emitter whenever one is set.
 * Outgoing bridge calls carry the token from bridgeToken, and transport errors become LegacyError.
 * When off with nothing registered, calls throw NotPorted.
 */
#include "legacy/legacy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/rand.h>

#include "net/client.h"
#include "platform/log.h"

namespace legacy {

const char* const ErrUnauthorizedText = "требуется вход";
const char* const ErrNotPortedText = "без старой кассы не перенесено";

namespace {

// Envelope answers above 1 MiB are not decoded, only the first 4096 bytes of a refusal from Me are
// searched for a message, and Act answers may be up to 16 MiB.
constexpr size_t kEnvelopeLimit = 1 << 20;  // bridge answers
constexpr size_t kMeRefusalLimit = 4096;
constexpr size_t kActLimit = 16 << 20;

// Trims only the six ASCII whitespace characters from both ends.
std::string trimSpace(std::string s) {
  auto sp = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Five seconds and no redirects. These options are used for http_, which carries ordinary bridge
// calls and core-config.
net::ClientOptions shortOptions() {
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(5);
  o.followRedirects = false;
  return o;
}

// The host of "host:port" / "[v6]:port"; false when there is no port.
bool splitHostPort(const std::string& addr, std::string& host) {
  std::string port;
  return net::splitHostPort(addr, host, port);
}

// The bridge name is the path up to '?', so "stock?id=5" looks up "stock".
std::string nameOf(const std::string& path) {
  size_t q = path.find('?');
  return q == std::string::npos ? path : path.substr(0, q);
}

// The "message" member of a JSON object text ("" when there is none).
std::string messageOf(std::string_view body) {
  auto v = json::tryParse(body);
  if (!v) return "";
  const json::Value* m = v->get("message");
  return m && m->isString() ? m->asString() : "";
}

// Keeps the timeout flag of the transport error, so callers can tell a timeout apart from other
// failures.
[[noreturn]] void rethrowTransport(const std::string& prefix, const net::ClientError& e) {
  throw LegacyError(prefix + e.what(), e.timeout());
}

}  // namespace

// Built once on first use and shared by all Clients: 20 seconds for the sign-in check.
const net::HttpClient& meClient() {
  static const net::HttpClient c([] {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(20);
    o.followRedirects = false;
    return o;
  }());
  return c;
}

// 120 seconds. Used for postLong and raw bridge calls, and as the base options of Act.
const net::HttpClient& actClient() {
  static const net::HttpClient c([] {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(120);
    o.followRedirects = false;
    return o;
  }());
  return c;
}

// Any exception that is not an AuthError, or one with an empty Message, gets the generic text.
std::string AuthMessage(const std::exception& e) {
  if (auto* a = dynamic_cast<const AuthError*>(&e); a && !a->Message.empty()) return a->Message;
  return "Требуется авторизация";
}

// Me sets Status only for 429, so 401 and 403 refusals both report 401 here.
int AuthStatus(const std::exception& e) {
  if (auto* a = dynamic_cast<const AuthError*>(&e); a && a->Status != 0) return a->Status;
  return 401;
}

// A raw value is sent as its own text; any other value is serialised.
std::string bodyBytes(const json::Value& v) {
  if (v.isRaw()) return std::string(v.text());
  return json::marshal(v);
}

Client::Client(std::string base, std::string dataDir)
    : base_(std::move(base)), dataDir_(std::move(dataDir)),
      http_(std::make_unique<net::HttpClient>(shortOptions())) {}

Client::~Client() = default;

// An empty base and the literal "off" both mean there is no second server.
bool Client::Off() const { return base_.empty() || base_ == "off"; }

// Registering the same name again replaces the earlier function.
void Client::HandleBridge(const std::string& name, BridgeFunc f) {
  std::unique_lock l(natMu_);
  bridges_[name] = std::move(f);
}
void Client::UseAuth(AuthFunc f) {
  std::unique_lock l(natMu_);
  auth_ = std::move(f);
}
void Client::UseSelf(net::Handler h) {
  std::unique_lock l(natMu_);
  self_ = std::move(h);
}
void Client::UseModules(ModulesFunc f) {
  std::unique_lock l(natMu_);
  modules_ = std::move(f);
}
void Client::setEmitter(std::shared_ptr<Emitter> e) {
  std::unique_lock l(natMu_);
  emitter_ = std::move(e);
}

// CORE_NATIVE is read once, on the first call, and cached in force_, so later changes to the
// environment are ignored. Items are split on commas, trimmed and empty ones dropped, e.g. " auth,
// modules ,," gives {auth, modules}. The exclusive lock is needed because the first call fills
// force_.
bool Client::forced(const std::string& name) {
  std::unique_lock l(natMu_);
  if (!force_) {
    force_.emplace();
    const char* env = std::getenv("CORE_NATIVE");
    std::string list = env ? env : "";
    size_t pos = 0;
    while (true) {
      size_t c = list.find(',', pos);
      std::string item = trimSpace(list.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
      if (!item.empty()) force_->insert(item);
      if (c == std::string::npos) break;
      pos = c + 1;
    }
  }
  return force_->count(name) > 0 || force_->count("*") > 0;
}

// The function is copied out under a shared lock, and forced runs only after that lock is
// released, because forced takes natMu_ exclusively. Returns a function only when one is
// registered and the base is off or the name is forced.
BridgeFunc Client::lookup(const std::string& path) {
  std::string name = nameOf(path);
  BridgeFunc f;
  {
    std::shared_lock l(natMu_);
    auto it = bridges_.find(name);
    if (it != bridges_.end()) f = it->second;
  }
  if (!f) return nullptr;
  if (Off() || forced(name)) return f;
  return nullptr;
}

// tokMu_ makes concurrent first callers share one token instead of writing two. A token read from
// the file is used only when, after trimming, it has at least 32 characters. Otherwise 32 random
// bytes are hex-encoded to 64 characters and written over the file, with the folder set to 0700
// and the file to 0600.
std::string Client::bridgeToken() {
  std::lock_guard l(tokMu_);
  if (!token_.empty()) return token_;
  std::string file = (std::filesystem::path(dataDir_) / "core-bridge.token").string();
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      std::string t = trimSpace(ss.str());
      if (t.size() >= 32) {
        token_ = t;
        return token_;
      }
    }
  }
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("crypto/rand: нет случайных байтов");
  static const char* hex = "0123456789abcdef";
  std::string tok;
  for (unsigned char b : raw) {
    tok += hex[b >> 4];
    tok += hex[b & 15];
  }
  std::error_code ec;
  std::filesystem::create_directories(dataDir_, ec);
  if (ec) throw std::runtime_error("каталог данных " + dataDir_ + ": " + ec.message());
  ::chmod(dataDir_.c_str(), 0700);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("ключ моста " + file + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  ssize_t n = ::write(fd, tok.data(), tok.size());
  int werr = errno;
  ::close(fd);
  // On a short write token_ stays empty, so the next call tries again.
  if (n != static_cast<ssize_t>(tok.size()))
    throw std::runtime_error("ключ моста " + file + ": " + std::strerror(werr));
  token_ = tok;
  return token_;
}

std::string Client::bridgeCall(Kind k, const platform::Context& ctx, const std::string& path,
                               const std::string& contentType, const std::string& body) {
  // A native GET bridge receives an empty body.
  if (BridgeFunc f = lookup(path)) return f(ctx, path, k == Kind::get ? std::string() : body);
  if (Off()) {
    platform::logf("[БЕЗ NODE] мост {} не перенесён — запрос не выполнен", path);
    throw NotPorted("мост " + path + ": " + ErrNotPortedText);
  }
  std::string token = bridgeToken();
  net::ClientRequest req;
  req.ctx = ctx;
  req.url = base_ + "/api/internal/" + path;
  if (k == Kind::get) {
    req.method = "GET";
  } else {
    req.method = "POST";
    req.body = body;
    req.headers.set("Content-Type", k == Kind::raw ? contentType : "application/json");
  }
  req.headers.set("X-Core-Bridge", token);
  // postLong and raw use the 120-second client; plain, post and get use the 5-second http_.
  const net::HttpClient& c = (k == Kind::postLong || k == Kind::raw) ? actClient() : *http_;
  net::ClientResponse resp;
  try {
    if (k == Kind::plain) {
      // The body of a plain call is not read.
      int st = c.stream(req, [](const net::ClientResponse&) {}, [](std::string_view) { return false; });
      if (st < 200 || st > 299)
        throw LegacyError("мост к старому серверу: /api/internal/" + path + " → " + std::to_string(st));
      return "";
    }
    resp = c.send(req);
  } catch (const net::ClientError& e) {
    rethrowTransport("мост к старому серверу: ", e);
  }
  if (k == Kind::get) {
    if (resp.status != 200)
      throw LegacyError("мост к старому серверу: /api/internal/" + path + " → " + std::to_string(resp.status));
    // A GET needs only status 200; its success flag is not read, and a missing data member returns
    // an empty string.
    json::Value env = json::parse(resp.body, {json::Numbers::Text, json::Objects::Repeated});
    const json::Value* d = env.isAnyObject() ? env.get("data") : nullptr;
    return d ? json::marshal(*d) : "";
  }
  // Envelope answers are read up to 1 MiB; a longer one does not decode.
  std::optional<json::Value> env;
  if (resp.body.size() <= kEnvelopeLimit)
    env = json::tryParse(resp.body, {json::Numbers::Text, json::Objects::Repeated});
  bool decoded = env && env->isAnyObject();
  std::string msg;
  bool success = false;
  const json::Value* data = nullptr;
  if (decoded) {
    const json::Value* m = env->get("message");
    if (m && m->isString()) msg = m->asString();
    const json::Value* s = env->get("success");
    success = s && s->isBool() && s->asBool();
    data = env->get("data");
  }
  // The call throws when the body fails to decode, the status is not 200 or success is not exactly
  // true. The message from the body is included when there is one.
  if (!decoded || resp.status != 200 || !success)
    throw LegacyError("мост к старому серверу: " + path + " → " + std::to_string(resp.status) + " " + msg);
  return data ? json::marshal(*data) : "";
}

void Client::Bridge(const platform::Context& ctx, const std::string& path, const json::Value& body) {
  bridgeCall(Kind::plain, ctx, path, "", bodyBytes(body));
}
std::string Client::BridgePost(const platform::Context& ctx, const std::string& path, const json::Value& body) {
  return bridgeCall(Kind::post, ctx, path, "", bodyBytes(body));
}
std::string Client::BridgePostLong(const platform::Context& ctx, const std::string& path,
                                   const json::Value& body) {
  return bridgeCall(Kind::postLong, ctx, path, "", bodyBytes(body));
}
std::string Client::BridgeRaw(const platform::Context& ctx, const std::string& path,
                              const std::string& contentType, const std::string& body) {
  return bridgeCall(Kind::raw, ctx, path, contentType, body);
}
std::string Client::BridgeGet(const platform::Context& ctx, const std::string& path) {
  return bridgeCall(Kind::get, ctx, path, "", "");
}

User Client::Me(const platform::Context& ctx, const net::Request& in) {
  AuthFunc f;
  {
    std::shared_lock l(natMu_);
    f = auth_;
  }
  if (f && (Off() || forced("auth"))) return f(ctx, in);
  if (Off()) throw NotPorted(std::string("проверка входа: ") + ErrNotPortedText);

  net::ClientRequest req;
  req.ctx = ctx;
  req.url = base_ + "/api/auth/me";
  std::string host;
  if (splitHostPort(in.remoteAddr, host)) {
    auto prior = in.headers.values("X-Forwarded-For");
    std::string xff;
    for (const auto& p : prior) {
      if (!xff.empty()) xff += ", ";
      xff += p;
    }
    req.headers.set("X-Forwarded-For", xff.empty() ? host : xff + ", " + host);
  }
  for (const char* h : {"Authorization", "Cookie", "X-Elevation"}) {
    std::string v = in.headers.get(h);
    if (!v.empty()) req.headers.set(h, v);
  }
  net::ClientResponse resp;
  try {
    resp = meClient().send(req);
  } catch (const net::ClientError& e) {
    rethrowTransport("старый сервер не отвечает: ", e);
  }
  // 401 and 403 throw AuthError with Status 0, which AuthStatus turns into 401; 429 keeps its own
  // status.
  if (resp.status == 401 || resp.status == 403 || resp.status == 429) {
    std::string head = resp.body.substr(0, kMeRefusalLimit);
    throw AuthError(messageOf(head), resp.status == 429 ? 429 : 0);
  }
  if (resp.status == 200) {
    auto env = json::tryParse(resp.body);
    User u;
    if (env && env->isAnyObject()) {
      const json::Value* s = env->get("success");
      const json::Value* d = env->get("data");
      // A 200 answer counts only with success set, data that userFromJSON accepts and a non-empty
      // ID; anything else throws below.
      if (s && s->asBool() && d && userFromJSON(*d, u) && !u.ID.empty()) return u;
    }
    throw std::runtime_error("старый сервер: /api/auth/me — ответ не разобран");
  }
  throw std::runtime_error("старый сервер: /api/auth/me → " + std::to_string(resp.status));
}

ActResult Client::Act(const platform::Context& ctx, const net::Request& in, const std::string& method,
                      const std::string& path, const std::optional<json::Value>& body,
                      const std::string& idemKey) {
  // The request is replayed through the in-process handler with the caller's auth headers,
  // forwarding chain, remote address, host and idempotency key, and the recorded status and body
  // are returned.
  if (Off()) {
    net::Handler self;
    {
      std::shared_lock l(natMu_);
      self = self_;
    }
    if (!self) throw NotPorted("Act " + path + ": " + ErrNotPortedText);
    net::Request r = net::makeRequest(method, path, body ? bodyBytes(*body) : std::string());
    r.ctx = ctx;
    r.remoteAddr = in.remoteAddr;
    r.host = in.host;
    if (!r.host.empty()) r.headers.set("Host", r.host);
    if (body) r.headers.set("Content-Type", "application/json");
    for (const char* h : {"Authorization", "Cookie", "X-Elevation", "X-Forwarded-For"}) {
      std::string v = in.headers.get(h);
      if (!v.empty()) r.headers.set(h, v);
    }
    if (!idemKey.empty()) r.headers.set("Idempotency-Key", idemKey);
    net::ResponseRecorder rec;
    self(rec, r);
    return ActResult{rec.code, rec.body};
  }
  net::ClientRequest req;
  req.ctx = ctx;
  req.method = method;
  req.url = base_ + path;
  if (body) {
    req.body = bodyBytes(*body);
    req.headers.set("Content-Type", "application/json");
  }
  for (const char* h : {"Authorization", "Cookie", "X-Elevation"}) {
    std::string v = in.headers.get(h);
    if (!v.empty()) req.headers.set(h, v);
  }
  if (!idemKey.empty()) req.headers.set("Idempotency-Key", idemKey);
  net::ClientOptions o = actClient().options();
  o.maxBody = kActLimit;
  // A per-call client carries the raised body limit without changing the shared actClient.
  net::HttpClient c(o);
  try {
    net::ClientResponse resp = c.send(req);
    return ActResult{resp.status, std::move(resp.body)};
  } catch (const net::ClientError& e) {
    rethrowTransport("старый сервер не отвечает: ", e);
  }
}

// Throws when data, modules or journalKeep is present with the wrong type, or when a module name
// or journalKeep value is not text.
CoreConfig Client::CoreModules(const platform::Context& ctx) {
  ModulesFunc f;
  {
    std::shared_lock l(natMu_);
    f = modules_;
  }
  if (f && (Off() || forced("modules"))) return f(ctx);
  if (Off()) throw NotPorted(std::string("рубильник модулей: ") + ErrNotPortedText);
  std::string token = bridgeToken();
  net::ClientRequest req;
  req.ctx = ctx;
  req.url = base_ + "/api/internal/core-config";
  req.headers.set("X-Core-Bridge", token);
  net::ClientResponse resp;
  try {
    resp = http_->send(req);
  } catch (const net::ClientError& e) {
    throw LegacyError(e.what(), e.timeout());
  }
  if (resp.status != 200)
    throw LegacyError("мост к старому серверу: /api/internal/core-config → " + std::to_string(resp.status));
  json::Value env = json::parse(resp.body);
  CoreConfig cc;
  const json::Value& d = static_cast<const json::Value&>(env)["data"];
  if (!d.isNull() && !d.isAnyObject()) throw std::runtime_error("json: core-config: data не объект");
  const json::Value& mods = d["modules"];
  if (!mods.isNull() && !mods.isArray()) throw std::runtime_error("json: core-config: modules не список");
  for (const auto& m : mods.asArray()) {
    if (!m.isString()) throw std::runtime_error("json: core-config: имя модуля не текст");
    cc.Modules.push_back(m.asString());
  }
  const json::Value& keep = d["journalKeep"];
  if (keep.isAnyObject()) {
    // Both object forms are accepted, and a later duplicate key overwrites the earlier value.
    auto put = [&](const json::KV& kv) {
      if (!kv.V.isString()) throw std::runtime_error("json: core-config: journalKeep не текст");
      cc.JournalKeep[kv.K] = kv.V.asString();
    };
    if (keep.isMap())
      for (const auto& kv : keep.asMap()) put(kv);
    else
      for (const auto& kv : keep.asObject()) put(kv);
  } else if (!keep.isNull()) {
    throw std::runtime_error("json: core-config: journalKeep не объект");
  }
  return cc;
}

void Client::Emit(const platform::Context& ctx, const std::string& room, const std::string& event,
                  const json::Value& payload) {
  std::shared_ptr<Emitter> e;
  {
    std::shared_lock l(natMu_);
    e = emitter_;
  }
  // A set emitter is used whatever the base URL is. Otherwise the event goes out as the plain
  // "emit" bridge call, which may itself run natively or throw NotPorted.
  if (e) {
    e->Emit(room, event, payload);
    return;
  }
  Bridge(ctx, "emit", json::Map{{"room", room}, {"event", event}, {"payload", payload}});
}

}  // namespace legacy

#include "catalog/auth/authsession.h"

#include <openssl/evp.h>

#include <atomic>
#include <map>

#include "catalog/auth/authme.h"
#include "catalog/auth/jwt.h"
#include "catalog/auth/loginusers.h"
#include "catalog/auth/pinelev.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/rowmaps.h"
#include "net/router.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "platform/log.h"
#include "sqlitedb/seed.h"

namespace catalog {

namespace {

// ASCII letters in lower case (logins compare without letter case).
std::string foldASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::mutex authMu;
std::optional<authConf> authVal;

std::mutex cleanupMu;
std::optional<std::chrono::steady_clock::time_point> lastTokenCleanup;

// The cost of the last real hash compared (the store's usual cost), for
// the stand-in comparison of a login that has none.
std::atomic<int> usualCost{0};

int costOf(const std::string& hash) {
  // "$2b$12$...": the two digits after the third "$".
  if (hash.size() < 7 || hash[0] != '$' || hash[3] != '$' || hash[6] != '$') return 0;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return 0;
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

// A fixed hash per cost, of a password nobody types: made once per cost.
const std::string& standInHash(int cost) {
  static std::mutex mu;
  static std::map<int, std::string> made;
  std::lock_guard l(mu);
  auto it = made.find(cost);
  if (it == made.end()) it = made.emplace(cost, sqlitedb::bcryptHash("\x01stand-in\x01", cost)).first;
  return it->second;
}

void retryAfter(net::ResponseWriter& w, int64_t seconds) {
  if (seconds > 0) w.header().set("Retry-After", std::to_string(seconds));
}
void tooManyPins(net::ResponseWriter& w, int64_t wait) {
  retryAfter(w, wait);
  bad(w, 429, "Слишком много попыток ввода PIN — подождите несколько минут");
}

// The rate-limit guard: readiness, then one count for the caller's address.
bool limitPasses(Products& p, net::ResponseWriter& w, net::Request& r, Limit which) {
  if (!authReady(p, r.ctx)) {
    p.fallback(w, r);
    return false;
  }
  std::string addr = clientIP(r);
  authstate::SlidingWindow::Verdict v;
  switch (which) {
    case Limit::login: {
      v = loginLimiter().check(addr, loginMaximum(p, r.ctx));
      if (!v.allowed) tooManyLogins(w, v.retryAfter);
      break;
    }
    case Limit::pin:
      v = pinLimiter().check(addr, 8);
      if (!v.allowed) tooManyPins(w, v.retryAfter);
      break;
    case Limit::tiles:
      v = tilesLimiter().check(addr, 60);
      if (!v.allowed) tooManyText(w, v.retryAfter);
      break;
    case Limit::enrollPoll:
      v = enrollPollLimiter().check(addr, 60);
      if (!v.allowed) tooManyText(w, v.retryAfter);
      break;
    case Limit::demo:
      v = demoLimiter().check(addr, 30);
      if (!v.allowed) tooManyText(w, v.retryAfter);
      break;
  }
  return v.allowed;
}

net::Handler limited(Products& p, Limit which, PlainFn fn) { return rateLimited(p, which, fn); }

// Rate limit, then sign-in.
net::Handler limitedSignedIn(Products& p, Limit which, RouteFn fn) {
  Products* pp = &p;
  net::Handler inner = signedIn(p, fn);
  return [pp, which, inner](net::ResponseWriter& w, net::Request& r) {
    if (!limitPasses(*pp, w, r, which)) return;
    inner(w, r);
  };
}

// Sign-in, then rate limit.
net::Handler signedInLimited(Products& p, Limit which, RouteFn fn) {
  Products* pp = &p;
  return signedIn(p, handler([pp, which, fn](net::ResponseWriter& w, net::Request& r, const User& u) {
    if (!limitPasses(*pp, w, r, which)) return;
    fn(*pp, w, r, u);
  }));
}

void both(Products& p, const std::string& pattern, const net::Handler& h) {
  p.mux->handle(pattern, h);
  p.mux->handle(pattern + "/{$}", h);
}

}  // namespace

net::Handler rateLimited(Products& p, Limit which, PlainFn fn) {
  Products* pp = &p;
  return [pp, which, fn](net::ResponseWriter& w, net::Request& r) {
    if (!limitPasses(*pp, w, r, which)) return;
    fn(*pp, w, r);
  };
}

// ------------------------------------------------------------ predicate

bool OwnsAuthSession(const net::Request& r) {
  return requestIn(r,
                   {"GET /api/auth/login-users", "PUT /api/auth/me/ui", "POST /api/auth/pin", "POST /api/auth/login",
                    "POST /api/auth/forgot", "POST /api/auth/logout", "POST /api/auth/elevate", "POST /api/auth/refresh",
                    "POST /api/auth/pin/verify", "POST /api/auth/change-password"},
                   true);
}

void routeAuthSession(Products& p) {
  both(p, "POST /api/auth/login", limited(p, Limit::login, authLogin));
  both(p, "POST /api/auth/refresh", limited(p, Limit::login, authRefresh));
  both(p, "POST /api/auth/logout", ready(p, [pp = &p](net::ResponseWriter& w, net::Request& r) { authLogout(*pp, w, r); }));
  both(p, "POST /api/auth/forgot", limited(p, Limit::login, authForgot));
  both(p, "GET /api/auth/login-users", limited(p, Limit::tiles, loginUsers));
  both(p, "POST /api/auth/elevate", limitedSignedIn(p, Limit::login, authElevate));
  both(p, "PUT /api/auth/me/ui", signedIn(p, saveUIPrefs));
  both(p, "POST /api/auth/change-password", limitedSignedIn(p, Limit::login, changePassword));
  both(p, "POST /api/auth/pin", signedInLimited(p, Limit::pin, requestPin));
  both(p, "POST /api/auth/pin/verify", signedInLimited(p, Limit::pin, verifyPin));
}

// ------------------------------------------------------------ configuration

authConf authConfig(Products& p, const platform::Context& ctx) {
  std::lock_guard l(authMu);
  if (authVal) return *authVal;
  std::string raw = p.lg().BridgePost(ctx, "auth-config", json::Value(json::Map{}));
  auto v = json::tryParse(raw);
  if (!v || !v->isAnyObject()) throw ErrUnsupported();
  const json::Value* rounds = v->get("bcryptRounds");
  const json::Value* smoke = v->get("smoke");
  const json::Value* idle = v->get("phoneIdleDays");
  const json::Value* acc = v->get("accessExpires");
  const json::Value* ref = v->get("refreshExpires");
  auto badKind = [](const json::Value* x, bool (json::Value::*is)() const) { return x && !x->isNull() && !((*x).*is)(); };
  if (badKind(rounds, &json::Value::isNumber) || badKind(smoke, &json::Value::isBool) ||
      badKind(idle, &json::Value::isNumber) || badKind(acc, &json::Value::isString) ||
      badKind(ref, &json::Value::isString))
    throw ErrUnsupported();
  double r = rounds ? rounds->asDouble() : 0;
  double d = idle ? idle->asDouble() : 0;
  if (!(r >= 4 && r <= 31) || !(d > 0) || d > 1e6) throw ErrUnsupported();
  auto a = msDuration(acc ? acc->asString() : std::string());
  auto f = msDuration(ref ? ref->asString() : std::string());
  if (!a || !f) throw ErrUnsupported();
  authConf c;
  c.rounds = static_cast<int>(r);
  c.smoke = smoke && smoke->asBool();
  c.phoneIdleDays = static_cast<int>(d);
  if (c.phoneIdleDays < 1) c.phoneIdleDays = 1;
  c.accessExpires = *a;
  c.refreshExpires = *f;
  authVal = c;
  return c;
}

bool authReady(Products& p, const platform::Context& ctx) {
  if (p.Auth.Access.empty() || p.Auth.Refresh.empty()) return false;
  try {
    authConfig(p, ctx);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

net::Handler ready(Products& p, net::Handler h) {
  Products* pp = &p;
  return [pp, h = std::move(h)](net::ResponseWriter& w, net::Request& r) {
    if (!authReady(*pp, r.ctx)) {
      pp->fallback(w, r);
      return;
    }
    h(w, r);
  };
}

void resetAuthSessionState() {
  {
    std::lock_guard l(authMu);
    authVal.reset();
  }
  {
    std::lock_guard l(cleanupMu);
    lastTokenCleanup.reset();
  }
  loginLimiter().reset(authstate::systemNow);
  pinLimiter().reset(authstate::systemNow);
  tilesLimiter().reset(authstate::systemNow);
  enrollPollLimiter().reset(authstate::systemNow);
  demoLimiter().reset(authstate::systemNow);
  factoryLoginLimiter().reset(authstate::systemNow);
  accountLimiter().reset(authstate::systemNow);
}

// ------------------------------------------------------------ limiters

void tooManyLogins(net::ResponseWriter& w, int64_t wait) {
  retryAfter(w, wait);
  bad(w, 429, "Слишком много попыток входа, подождите");
}

rateLimiter& loginLimiter() {
  static rateLimiter l(std::chrono::minutes(10));
  return l;
}
rateLimiter& pinLimiter() {
  static rateLimiter l(std::chrono::minutes(5));
  return l;
}
rateLimiter& tilesLimiter() {
  static rateLimiter l(std::chrono::minutes(1));
  return l;
}
rateLimiter& enrollPollLimiter() {
  static rateLimiter l(std::chrono::minutes(1));
  return l;
}
rateLimiter& demoLimiter() {
  static rateLimiter l(std::chrono::minutes(1));
  return l;
}
rateLimiter& factoryLoginLimiter() {
  static rateLimiter l(std::chrono::minutes(1));
  return l;
}

int loginMaximum(Products& p, const platform::Context& ctx) { return authConfig(p, ctx).smoke ? 100000 : 20; }

void tooManyText(net::ResponseWriter& w, int64_t wait) {
  retryAfter(w, wait);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(429);
  w.write("Too many requests, please try again later.");
}
authstate::SlidingWindow& accountLimiter() {
  static authstate::SlidingWindow l(kAccountWindow);
  return l;
}

bool ownComputer(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
}

std::optional<int64_t> accountCheck(const std::string& key, const std::string& address) {
  if (ownComputer(address)) return std::nullopt;
  // Only checks that run are counted: refusals cost the account nothing.
  auto v = accountLimiter().hit(key, kAccountChecks, false);
  if (v.allowed) return std::nullopt;
  return v.retryAfter;
}

bool passwordMatches(const std::string& password, const json::Value* hash) {
  const std::string* real = hash && hash->isString() && !hash->asString().empty() ? &hash->asString() : nullptr;
  int cost = real ? costOf(*real) : 0;
  if (cost >= 4 && cost <= 31) usualCost.store(cost);
  // Bcrypt compares only the first 72 bytes of a password; a longer one
  // never matches, so no two passwords that differ after byte 72 are taken
  // as equal.
  if (real && cost && password.size() <= 72) return sqlitedb::bcryptCheck(password, *real);
  int stand = usualCost.load();
  sqlitedb::bcryptCheck(password.substr(0, 72), standInHash(stand ? stand : 12));
  return false;
}

// ------------------------------------------------------------ helpers

std::string clientIP(const net::Request& r) {
  const std::string& a = r.remoteAddr;
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close != std::string::npos && close + 1 < a.size() && a[close + 1] == ':') return a.substr(1, close - 1);
    return a;
  }
  size_t colon = a.rfind(':');
  if (colon == std::string::npos || a.find(':') != colon) return a;
  return a.substr(0, colon);
}

std::string hashToken(const std::string& token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::optional<json::Value> userRowByID(Products& p, const platform::Context& ctx, const std::string& id) {
  return one(ctx, p.db(), "SELECT * FROM users WHERE id = ? LIMIT 1", id);
}

void auditRow(Products& p, const platform::Context& ctx, const std::string& branch, const std::string& user,
              const std::string& action, const std::string& entityType, const std::string& entityId,
              const std::optional<json::Value>& details, const std::string& address) {
  platform::Context c = ctx.detached();
  try {
    sqlitedb::Arg det;
    if (details) det = sqlitedb::RawJson{json::marshal(*details)};
    p.db().exec(c,
                "INSERT INTO audit_logs (id, branch_id, user_id, action, entity_type, entity_id, details, ip, "
                "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
                mysqldb::NewID(), branch, nullable(user), action, nullable(entityType), nullable(entityId), det,
                nullable(address));
  } catch (const std::exception& e) {
    platform::logf("[ВХОД] аудит {}: {}", action, e.what());
  }
}

TokenPair issueTokens(Products& p, const platform::Context& ctx, const json::Value& row, const std::string& msid,
                      const std::string& scope) {
  authConf conf = authConfig(p, ctx);
  jwtClaims c;
  c.Sub = textOf(row, "id");
  c.BranchID = textOf(row, "branchId");
  c.Role = textOf(row, "role");
  c.Msid = msid;
  c.Scope = scope;
  TokenPair t;
  c.Jti = mysqldb::NewID();
  t.access = jwtSign(p.Auth.Access, conf.accessExpires, c);
  c.Jti = mysqldb::NewID();
  auto life = msid.empty() ? conf.refreshExpires
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24) *
                                                                                    conf.phoneIdleDays);
  t.refresh = jwtSign(p.Auth.Refresh, life, c);
  int64_t exp = jwtDecodeExp(t.refresh).value_or(0);
  p.db().exec(ctx,
              "INSERT INTO refresh_tokens (id, user_id, token, expires_at, created_at) VALUES (?, ?, ?, ?, "
              "UTC_TIMESTAMP(3))",
              mysqldb::NewID(), c.Sub, hashToken(t.refresh),
              std::chrono::system_clock::time_point(std::chrono::seconds(exp)));
  return t;
}

void loginReply(Products& p, net::ResponseWriter& w, net::Request& r, const json::Value& row, const std::string& msid,
                const std::string& scope, const std::string& action, const std::string& message) {
  TokenPair t;
  try {
    t = issueTokens(p, r.ctx, row, msid, scope);
  } catch (const std::exception& e) {
    failErr(p, w, e);
    return;
  }
  if (!action.empty())
    auditRow(p, r.ctx, textOf(row, "branchId"), textOf(row, "id"), action, "", "", std::nullopt, clientIP(r));
  json::Value user;
  try {
    user = authUser(p, r.ctx, row);
  } catch (const std::exception& e) {
    fail(p, w, e);
    return;
  }
  ok(w, 200, json::Map{{"user", std::move(user)}, {"accessToken", t.access}, {"refreshToken", t.refresh}}, message);
}

// ------------------------------------------------------------ sign-in

void authLogin(Products& p, net::ResponseWriter& w, net::Request& r) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& body = b.obj;

  try {
    if (truthy(body["qrCode"])) {
      const json::Value& q = body["qrCode"];
      if (!q.isString()) return toLegacy(p, w, r, b.raw);
      std::string code = q.asString();
      std::string alt = fixScanLayout(code);
      auto row = one(r.ctx, p.db(),
                     "SELECT * FROM users WHERE qr_code = ? OR qr_code = ? ORDER BY is_active DESC, id LIMIT 1", code,
                     alt);
      if (row && truthy((*row)["isActive"])) return loginReply(p, w, r, *row, "", "", "login.qr", "Вход выполнен");
      return bad(w, 401, "QR-код не распознан");
    }

    const json::Value& login = body["login"];
    const json::Value& phone = body["phone"];
    const json::Value& userId = body["userId"];
    const json::Value& password = body["password"];
    if ((!truthy(login) && !truthy(phone) && !truthy(userId)) || !truthy(password))
      return bad(w, 400, "Укажите логин и пароль");
    if (!password.isString()) return toLegacy(p, w, r, b.raw);

    std::optional<json::Value> row;
    std::string typed;  // the account as typed, the key of an unknown one
    if (truthy(userId)) {
      auto id = jsStr(userId);
      if (!id) return toLegacy(p, w, r, b.raw);
      typed = "id:" + *id;
      row = one(r.ctx, p.db(), "SELECT * FROM users WHERE id = ? LIMIT 1", *id);
    } else if (truthy(phone)) {
      auto ph = jsStr(phone);
      if (!ph) return toLegacy(p, w, r, b.raw);
      std::string norm = normalizePhone(*ph);
      if (norm.size() != 11 || norm[0] != '7') return bad(w, 401, "Неверный логин или пароль");
      typed = "phone:" + norm;
      row = one(r.ctx, p.db(), "SELECT * FROM users WHERE phone = ? LIMIT 1", norm);
    } else {
      if (!login.isString()) return toLegacy(p, w, r, b.raw);
      typed = "login:" + foldASCII(login.asString());
      row = one(r.ctx, p.db(), "SELECT * FROM users WHERE login = ? LIMIT 1", login.asString());
    }
    // The account's own limit comes before the check; an unknown or
    // inactive account is limited and answered as a known one would be.
    std::string account = row ? "user:" + textOf(*row, "id") : typed;
    if (auto wait = accountCheck(account, clientIP(r))) {
      tooManyLogins(w, *wait);
      return;
    }
    if (!row || !truthy((*row)["isActive"])) {
      passwordMatches(password.asString(), nullptr);
      return bad(w, 401, "Неверный логин или пароль");
    }
    if (!passwordMatches(password.asString(), row->get("passwordHash"))) {
      auditRow(p, r.ctx, textOf(*row, "branchId"), textOf(*row, "id"), "login.failed", "", "", std::nullopt,
               clientIP(r));
      return bad(w, 401, "Неверный логин или пароль");
    }
    loginReply(p, w, r, *row, "", "", "login.password", "Вход выполнен");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// ------------------------------------------------------------ refresh

void authRefresh(Products& p, net::ResponseWriter& w, net::Request& r) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& tokV = b.obj["refreshToken"];
  if (!truthy(tokV)) return bad(w, 400, "Требуется refresh-токен");
  if (!tokV.isString()) return bad(w, 401, "Refresh-токен недействителен или истёк");
  const std::string& token = tokV.asString();
  JwtResult v = jwtVerify(token, p.Auth.Refresh);
  if (!v.ok()) return bad(w, 401, "Refresh-токен недействителен или истёк");

  try {
    auto stored = one(r.ctx, p.db(), "SELECT * FROM refresh_tokens WHERE token = ? LIMIT 1", hashToken(token));
    if (!stored && token.size() <= 512)
      stored = one(r.ctx, p.db(), "SELECT * FROM refresh_tokens WHERE token = ? LIMIT 1", token);
    if (stored) {
      auto exp = jsTime((*stored)["expiresAt"]);
      if (exp && *exp < std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()))
        stored.reset();
    }
    if (!stored) return bad(w, 401, "Сессия истекла, войдите заново");
    std::string storedId = textOf(*stored, "id");

    const json::Value* sub = v.claims.get("sub");
    if (!sub || !sub->isString()) return toLegacy(p, w, r, b.raw);
    auto user = userRowByID(p, r.ctx, sub->asString());
    if (!user || !truthy((*user)["isActive"])) return bad(w, 401, "Пользователь недоступен");

    std::string msid, scope;
    const json::Value& ms = v.claims["msid"];
    if (truthy(ms)) {
      if (!ms.isString()) return toLegacy(p, w, r, b.raw);
      msid = ms.asString();
      auto s = p.db().queryRow(r.ctx, "SELECT revoked_at FROM mobile_sessions WHERE id = ? LIMIT 1", msid);
      if (!s || !(*s)["revoked_at"].isNull()) {
        try {
          p.db().exec(r.ctx, "DELETE FROM refresh_tokens WHERE id = ?", storedId);
        } catch (const std::exception&) {
        }
        return bad(w, 401, "Телефон отключён. Отсканируйте новый QR на компьютере.");
      }
      const json::Value& sc = v.claims["scope"];
      if (truthy(sc)) {
        if (!sc.isString()) return toLegacy(p, w, r, b.raw);
        scope = sc.asString();
      }
    }

    // The stored row is taken by exactly one refresh: of concurrent refreshes
    // with one token only the one whose delete removed the row goes on.
    auto del = p.db().exec(r.ctx, "DELETE FROM refresh_tokens WHERE id = ?", storedId);
    if (del.rowsAffected != 1) return bad(w, 401, "Сессия истекла, войдите заново");

    TokenPair t;
    try {
      t = issueTokens(p, r.ctx, *user, msid, scope);
    } catch (const std::exception& e) {
      return failErr(p, w, e);
    }

    bool sweep = false;
    {
      std::lock_guard l(cleanupMu);
      auto now = std::chrono::steady_clock::now();
      if (!lastTokenCleanup || now - *lastTokenCleanup >= std::chrono::hours(1)) {
        lastTokenCleanup = now;
        sweep = true;
      }
    }
    if (sweep) {
      try {
        p.db().exec(r.ctx, "DELETE FROM refresh_tokens WHERE expires_at < UTC_TIMESTAMP(3)");
      } catch (const std::exception&) {
      }
    }

    json::Value answer = authUser(p, r.ctx, *user);
    ok(w, 200, json::Map{{"user", std::move(answer)}, {"accessToken", t.access}, {"refreshToken", t.refresh}},
       "Токен обновлён");
  } catch (const std::exception& e) {
    fail(p, w, e);
  }
}

// ------------------------------------------------------------ sign-out

void authLogout(Products& p, net::ResponseWriter& w, net::Request& r) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  std::string authz = r.headers.get("Authorization");
  if (authz.compare(0, 7, "Bearer ") == 0) {
    JwtResult v = jwtVerify(authz.substr(7), p.Auth.Access);
    if (v.ok() && truthy(v.claims["jti"])) {
      try {
        p.lg().Bridge(r.ctx, "revoke-access", json::Map{{"jti", v.claims["jti"]}, {"exp", v.claims["exp"]}});
      } catch (const std::exception& e) {
        platform::logf("[ВХОД] отзыв токена у кассы: {}", e.what());
      }
    }
  }
  const json::Value& tokV = b.obj["refreshToken"];
  if (tokV.isString() && !tokV.asString().empty()) {
    const std::string& token = tokV.asString();
    std::optional<sqlitedb::Row> row;
    try {
      row = p.db().queryRow(r.ctx,
                            "SELECT rt.id, rt.user_id, u.branch_id FROM refresh_tokens rt LEFT JOIN users u ON u.id = "
                            "rt.user_id WHERE rt.token = ? OR rt.token = ? ORDER BY rt.id LIMIT 1",
                            hashToken(token), token);
    } catch (const std::exception&) {
    }
    if (row) {
      try {
        p.db().exec(r.ctx, "DELETE FROM refresh_tokens WHERE id = ?", (*row)["id"].asText());
      } catch (const std::exception&) {
      }
      std::string branch = (*row)["branch_id"].asText();
      if (!branch.empty())
        auditRow(p, r.ctx, branch, (*row)["user_id"].asText(), "logout", "", "", std::nullopt, clientIP(r));
    }
  }
  ok(w, 200, json::Value(), "Выход выполнен");
}

}  // namespace catalog

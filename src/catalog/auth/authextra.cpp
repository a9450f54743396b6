/*
 * Answers sign-in and enrolment requests that go through a bridge: auth-call operations for phone
 * codes, enrolment and restore, a cloud-call operation for staff tickets, plus a demo login.
 * authCall sends an op with its arguments and splits the answer into r, thrown and the whole
 * object. authCallOr and passOn turn a thrown or failing call into an answer, so handlers only
 * deal with success. Successful logins load the user row, issue tokens through loginTokens and
 * write an audit row. OwnsAuthExtra decides which requests this module takes, and routeAuthExtra
 * puts each route behind a rate limit.
 */
#include "catalog/auth/authextra.h"

#include <utility>

#include "catalog/admin/adminutil.h"
#include "catalog/auth/authme.h"
#include "catalog/auth/authsession.h"
#include "catalog/cloud/cloudcfg.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "catalog/core/owns.h"
#include "catalog/core/ownsutil.h"
#include "catalog/core/registrars.h"
#include "catalog/core/settings.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "net/http.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace catalog {

namespace {

// ------------------------------------------------------------ auth-call

// A member by name without regard to letter case (the exact name first).
const json::Value* memberCI(const json::Value& obj, std::string_view key) {
  // The case-blind search looks in a map first and then in an object, so a value that is neither
  // gives null once the exact lookup fails. When two names differ only in case, the first one met
  // in order wins.
  if (const json::Value* v = obj.get(key)) return v;
  auto same = [&](std::string_view k) { return net::iequals(k, key); };
  if (const json::Map* m = obj.ifMap())
    for (const auto& kv : *m)
      if (same(kv.K)) return &kv.V;
  if (const json::Object* o = obj.ifObject())
    for (const auto& kv : o->members())
      if (same(kv.K)) return &kv.V;
  return nullptr;
}

// authCall with the failures answered: nullopt when answered.
std::optional<AuthCallAnswer> authCallOr(Products& p, net::ResponseWriter& w, net::Request& r,
                                         const std::string& label, const std::string& op, const json::Map& args) {
  // Two kinds of failure are handled. An exception from the call itself is answered by fail. An
  // operation that reported thrown is answered by nktExpressFail with its status and message under
  // label. In both cases the caller must return without writing.
  AuthCallAnswer a;
  try {
    a = authCall(p, r.ctx, op, args);
  } catch (const std::exception& e) {
    fail(p, w, e);
    return std::nullopt;
  }
  if (a.thrown) {
    nktExpressFail(p, w, r, "", label, NktAxiosErr(a.thrown->Status, a.thrown->Message));
    return std::nullopt;
  }
  return a;
}

const char* const kLoginOK = "Вход выполнен";

// These paths keep their own narrow scope in a phone token. mobileCodeLogin maps every other
// non-empty path to /m/home.
bool oneOfNarrow(const std::string& path) { return oneOf(path, {"/m/rekassa", "/m/varad-assembly", "/m/price"}); }

// Marks a phone session revoked; a failure is only logged.
void revokeSession(Products& p, const platform::Context& ctx, const std::string& id) {
  try {
    // Used to withdraw a session already written when the inventory join fails or is refused, so
    // the phone is not left with a live session.
    p.db().exec(ctx, "UPDATE mobile_sessions SET revoked_at = UTC_TIMESTAMP(3) WHERE id = ?", id);
  } catch (const std::exception& e) {
    platform::logf("[МОБ] сессия телефона {} не закрыта: {}", id, e.what());
  }
}

// A second screen already counts for the inventory.
struct ScreenTaken {
  // Name of the user holding the screen. It is empty when the join found no user, and the 409
  // message then falls back to a generic word.
  std::string name;
};

// ------------------------------------------------------------ mobile code

void mobileCodeLogin(Products& p, net::ResponseWriter& w, net::Request& r) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& code = std::as_const(b.obj)["code"];
  if (!truthy(code)) return bad(w, 400, "Не передан код");
  std::string host = clientIP(r);
  std::string agent = r.headers.get("User-Agent");
  // The device key is the X-Mobile-Device header cut to 64 characters. Without that header it is
  // ua: plus the first 16 hex characters of the SHA-1 of user agent and client IP, so the same
  // browser from the same address gets the same key.
  std::string key = jsSlice(r.headers.get("X-Mobile-Device"), 64);
  if (key.empty()) key = "ua:" + platform::sha1Hex(agent + "|" + host).substr(0, 16);
  // Codes starting with kp. are refused before any bridge call, so such a code is never consumed.
  if (startsWith(jsAnyString(code), "kp."))
    return bad(w, 401,
               "Этот QR «Казпочта» больше не действует. Отсканируйте QR «Телефон сотрудника» на кассе (Настройки → "
               "Устройства) — Казпочта будет на экране «Домой».");
  auto a = authCallOr(p, w, r, "/mobile-code", "mobile-consume", json::Map{{"code", code}, {"device", key}});
  if (!a) return;
  const json::Value& res = a->r;
  // Anything other than ok exactly true is a 401 carrying the operation's reason text, or an empty
  // message.
  if (res["ok"] != json::Value(true)) return bad(w, 401, res["reason"].isString() ? res["reason"].asString() : "");
  std::string userID = res["userId"].isString() ? res["userId"].asString() : std::string();
  const json::Value& payload = res["payload"].isAnyObject() ? res["payload"] : json::Value();
  const json::Value& device = res["device"];

  std::optional<json::Value> user;
  try {
    user = userRowByID(p, r.ctx, userID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  if (!user || !truthy((*user)["isActive"])) return bad(w, 401, "Сотрудник больше не работает в системе");
  std::string branch = textOf(*user, "branchId"), uid = textOf(*user, "id");

  // The Lite branch needs lite true both in the request and in the code's payload. It issues
  // tokens with no session and no scope and never touches the session table.
  if (std::as_const(b.obj)["lite"] == json::Value(true) && payload["lite"] == json::Value(true)) {
    json::Value t;
    try {
      t = loginTokens(p, r.ctx, *user, "", "");
    } catch (const std::exception& e) {
      return fail(p, w, e);
    }
    auditRow(p, r.ctx, branch, uid, "login.mobile_code", "", "",
             json::Value(json::Map{{"device", device}, {"scope", "приложение Lite"}}), host);
    t["joined"] = nullptr;
    return ok(w, 200, std::move(t), kLoginOK);
  }

  std::string deviceText = jsSlice(agent, 200);
  // Earlier unrevoked sessions of this user with the same device text are revoked before the new
  // one is made. Without a user agent nothing is revoked, and a failure here is only logged.
  if (!deviceText.empty()) {
    try {
      p.db().exec(r.ctx,
                  "UPDATE mobile_sessions SET revoked_at = UTC_TIMESTAMP(3) WHERE branch_id = ? AND user_id = ? AND "
                  "device = ? AND revoked_at IS NULL",
                  branch, uid, deviceText);
    } catch (const std::exception& e) {
      platform::logf("[МОБ] прежние сессии телефона: {}", e.what());
    }
  }
  std::string session = mysqldb::NewID();
  try {
    p.db().exec(r.ctx,
                "INSERT INTO mobile_sessions (id, branch_id, user_id, device, created_at, last_seen_at, revoked_at) "
                "VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3), NULL)",
                session, branch, uid, nullable(deviceText));
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }

  json::Value joined;
  const json::Value& inv = payload["inventoryId"];
  if (truthy(inv)) {
    const json::Value& rv = payload["role"];
    std::string role = "standalone";
    // A role outside desk, screen and standalone becomes standalone. zone is cut to 120
    // characters, or null when falsy.
    if (rv.isString() && oneOf(rv.asString(), {"desk", "screen", "standalone"})) role = rv.asString();
    json::Value zone = truthy(payload["zone"]) ? json::Value(jsSlice(jsAnyString(payload["zone"]), 120)) : json::Value();
    bool blind = truthy(payload["blind"]);
    std::string deviceID = mysqldb::NewID();
    std::optional<ScreenTaken> taken;
    try {
      // The check for a present second screen and the insert share one
      // write transaction, so two phones joining together cannot both
      // become the count's second screen.
      taken = inTx(p, r.ctx, [&](sqlitedb::Tx& tx) -> std::optional<ScreenTaken> {
        if (role == "screen") {
          auto row = tx.queryRow(r.ctx,
                                 "SELECT u.name FROM inventory_devices d LEFT JOIN users u ON u.id = d.user_id WHERE "
                                 "d.inventory_id = ? AND d.role = 'screen' AND d.revoked_at IS NULL ORDER BY d.id LIMIT 1",
                                 jsAnyString(inv));
          if (row) return ScreenTaken{(*row)[0].asText()};
        }
        tx.exec(r.ctx,
                "INSERT INTO inventory_devices (id, inventory_id, user_id, role, device_name, zone, blind, "
                "mobile_session_id, client_key, created_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, "
                "UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                deviceID, jsAnyString(inv), uid, role, nullable(deviceText),
                zone.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(zone.asString()), blind, session);
        return std::nullopt;
      });
    } catch (const std::exception& e) {
      // On failure or refusal the new session is revoked first, so a phone that did not join holds
      // no open session.
      revokeSession(p, r.ctx, session);
      return fail(p, w, e);
    }
    if (taken) {
      revokeSession(p, r.ctx, session);
      return bad(w, 409,
                 "Вторым экраном уже работает телефон (" + (taken->name.empty() ? std::string("сотрудник") : taken->name) +
                     "). Отключите его или подключайтесь самостоятельным устройством.");
    }
    joined = json::Map{{"kind", "inventory"}, {"inventoryId", inv}, {"deviceId", deviceID}, {"role", role}};
  }

  // The target path comes from the payload, else /m/inventory when a count was joined. The scope
  // is empty (all phone screens) only when there is no path. A narrow path keeps itself and any
  // other becomes /m/home, so /m/inventory gives /m/home while /m/price stays /m/price.
  std::string path;
  if (truthy(payload["path"]))
    path = jsAnyString(payload["path"]);
  else if (truthy(inv))
    path = "/m/inventory";
  std::string scope = path.empty() ? "" : oneOfNarrow(path) ? path : "/m/home";

  json::Value t;
  try {
    t = loginTokens(p, r.ctx, *user, session, scope);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // The audit details merge the join data with the device and the scope. An empty scope is
  // recorded as readable text.
  json::Map details;
  if (const json::Map* jm = joined.ifMap())
    for (const auto& kv : *jm) details.set(kv.K, kv.V);
  details.set("device", device);
  details.set("scope", scope.empty() ? std::string("все экраны телефона") : scope);
  auditRow(p, r.ctx, branch, uid, "login.mobile_code", "mobile_session", session, json::Value(std::move(details)),
           host);
  t["joined"] = joined;
  ok(w, 200, std::move(t), kLoginOK);
}

// ------------------------------------------------------------ enrolment

// The operation's "r" as the answer's data (null when it gave none).
void passOn(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& label, const std::string& op,
            const json::Map& args, std::string_view message = "OK") {
  // Answers 200 with the operation's r and the given message. Failures have already been answered
  // by authCallOr.
  auto a = authCallOr(p, w, r, label, op, args);
  if (!a) return;
  ok(w, 200, a->r, message);
}

void enrollStart(Products& p, net::ResponseWriter& w, net::Request& r) {
  Body b = readBody(r);
  // The body is read only so that an unreadable one goes to toLegacy. No body field is sent on.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  passOn(p, w, r, "/enroll/start", "enroll-start", json::Map{});
}

void enrollPoll(Products& p, net::ResponseWriter& w, net::Request& r) {
  passOn(p, w, r, "/enroll/:id", "enroll-poll", json::Map{{"id", r.pathValue("id")}});
}

void enrollChoose(Products& p, net::ResponseWriter& w, net::Request& r) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& s = std::as_const(b.obj)["storeId"];
  passOn(p, w, r, "/enroll/:id/choose", "enroll-choose",
         json::Map{{"id", r.pathValue("id")}, {"storeId", truthy(s) ? json::Value(jsAnyString(s)) : json::Value()}});
}

void enrollRegister(Products& p, net::ResponseWriter& w, net::Request& r) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  // offerAccepted is true only for a literal true. The four optional fields are sent as text only
  // when truthy.
  json::Map args{{"id", r.pathValue("id")}, {"offerAccepted", std::as_const(b.obj)["offerAccepted"] == json::Value(true)}};
  for (const char* k : {"storeName", "region", "niche", "bin"})
    if (truthy(std::as_const(b.obj)[k])) args.set(k, jsAnyString(std::as_const(b.obj)[k]));
  passOn(p, w, r, "/enroll/:id/register", "enroll-register", args);
}

void enrollApply(Products& p, net::ResponseWriter& w, net::Request& r) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& idv = std::as_const(b.obj)["id"];
  std::string id = truthy(idv) ? jsAnyString(idv) : std::string();
  // An absent or null password is no password (not the text "null").
  const json::Value& wp = std::as_const(b.obj)["wipePassword"];
  std::string wipe = wp.isNull() ? std::string() : jsAnyString(wp);
  auto a = authCallOr(p, w, r, "/enroll/apply", "enroll-apply", json::Map{{"id", id}, {"wipePassword", wipe}});
  if (!a) return;
  const json::Value& res = a->r;
  // A wipe demand is answered with 409 and success false, carrying the other shop's name, or empty
  // text when it is not a string.
  if (res["wipeRequired"] == json::Value(true)) {
    json::Value answer = json::Map{
        {"success", false},
        {"message", "На компьютере база другого магазина"},
        {"data", json::Map{{"wipeRequired", true}, {"shopName", res["shopName"].isString() ? res["shopName"] : json::Value("")}}}};
    return writeJSON(w, 409, answer);
  }
  const json::Value& restore = res["restore"];
  // A restore answer takes runId from the top level of the bridge answer, not from r. It adds the
  // store name and snapshot time when restore is an object.
  if (truthy(restore)) {
    json::Map data{{"restore", true}, {"runId", a->whole["runId"]}, {"tenant", res["tenant"]}};
    if (restore.isAnyObject()) {
      if (const json::Value* s = restore.get("storeName")) data.set("storeName", *s);
      if (const json::Value* s = restore.get("snapshotAt")) data.set("snapshotAt", *s);
    }
    return ok(w, 200, std::move(data), "Касса привязана к прежнему магазину — восстанавливаю из копии");
  }
  // In the plain case the owner named by ownerId is signed in. Tokens are issued for that user,
  // and an audit row is written in the owner's branch. The answer gets tenant, plus fromLite only
  // when that is true.
  const json::Value& owner = res["ownerId"];
  if (!truthy(owner)) return bad(w, 500, "Касса подключена, но владелец не найден — войдите заводским входом");
  std::optional<json::Value> row;
  try {
    row = userRowByID(p, r.ctx, jsAnyString(owner));
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  if (!row)
    return nktExpressFail(p, w, r, "", "/enroll/apply", NktAxiosErr(500, "Cannot read properties of null (reading 'id')"));
  json::Value t;
  try {
    t = loginTokens(p, r.ctx, *row, "", "");
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  auditRow(p, r.ctx, textOf(*row, "branchId"), textOf(*row, "id"), "login.enroll", "", "",
           json::Value(json::Map{{"tenant", res["tenant"]}, {"storeId", res["storeId"]}}), clientIP(r));
  t["tenant"] = res["tenant"];
  if (res["fromLite"] == json::Value(true)) t["fromLite"] = true;
  ok(w, 200, std::move(t), "Касса подключена к кабинету");
}

void restoreStatus(Products& p, net::ResponseWriter& w, net::Request& r) {
  passOn(p, w, r, "/restore-status", "restore-status", json::Map{});
}

void restoreRetry(Products& p, net::ResponseWriter& w, net::Request& r) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  passOn(p, w, r, "/restore-retry", "restore-retry", json::Map{}, "Повторяю восстановление");
}

// Staff sign-in by a ticket the cloud gave the phone; only on the shop's
// own network, never through the cloud tunnel.
void cloudTicketLogin(Products& p, net::ResponseWriter& w, net::Request& r) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  // Any X-Zenk-Tunnel header, whatever its value, is refused with 403 before the body fields are
  // used.
  if (!r.headers.get("X-Zenk-Tunnel").empty()) return bad(w, 403, "Продавец входит по номеру только в Wi-Fi магазина");
  auto text = [&](const char* k) {
    const json::Value& v = std::as_const(b.obj)[k];
    return v.isString() ? v.asString() : std::string();
  };
  std::string ticket = text("ticket"), store = text("storeId"), device = jsSlice(text("deviceId"), 64);
  if (ticket.empty() || store.empty()) return bad(w, 400, "Нет билета входа — войдите по номеру и паролю ещё раз");
  std::string branch;
  try {
    // The store id must map to a configured branch on this machine. No match gives 404.
    branch = branchOfCloudStore(p, r.ctx, store);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  if (branch.empty()) return bad(w, 404, "Телефон подключился не к той кассе: эта касса — другой магазин");
  json::Value ans;
  try {
    std::string raw = p.lg().BridgePostLong(
        r.ctx, "cloud-call",
        json::Value(json::Map{{"op", "staff-ticket"}, {"branchId", branch}, {"ticket", ticket}, {"deviceId", device}}));
    auto v = json::tryParse(raw);
    if (!v || !v->isAnyObject()) throw std::runtime_error("cloud-call: ответ не читается");
    ans = std::move(*v);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  const json::Value& th = std::as_const(ans)["thrown"];
  if (th.isAnyObject()) {
    // A thrown answer keeps its status when it lies in 400..599. Any other or missing status
    // becomes 502.
    int st = th["status"].isNumber() ? int(th["status"].asInt(0)) : 0;
    std::string msg = th["message"].isString() ? th["message"].asString() : std::string();
    return bad(w, st >= 400 && st <= 599 ? st : 502, msg);
  }
  const json::Value& res = std::as_const(ans)["r"];
  std::string uid = res.isAnyObject() && res["userId"].isString() ? res["userId"].asString() : std::string();
  std::optional<json::Value> user;
  try {
    user = userRowByID(p, r.ctx, uid);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // The user must exist, be active and belong to the branch the store mapped to, or the answer is
  // 401.
  if (!user || !truthy((*user)["isActive"]) || textOf(*user, "branchId") != branch)
    return bad(w, 401, "Сотрудник больше не работает в этом магазине");
  json::Value t;
  try {
    t = loginTokens(p, r.ctx, *user, "", "");
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  auditRow(p, r.ctx, branch, textOf(*user, "id"), "login.cloud_ticket", "", "",
           json::Value(json::Map{{"device", device}, {"scope", "Lite: номер и пароль"}}), clientIP(r));
  ok(w, 200, std::move(t), kLoginOK);
}

void demoLogin(Products& p, net::ResponseWriter& w, net::Request& r) {
  Body b = readBody(r);
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  // Unless ZENK_DEMO is exactly 1, the route answers 404.
  if (p.env("ZENK_DEMO") != "1") return bad(w, 404, "Не найдено");
  std::optional<json::Value> row;
  try {
    row = one(r.ctx, p.db(), "SELECT * FROM users WHERE login = 'demo' LIMIT 1");
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // A missing or inactive demo user gives 503, with a message to reload later.
  if (!row || !truthy((*row)["isActive"])) return bad(w, 503, "Демо готовится — обновите страницу через минуту");
  json::Value t;
  try {
    t = loginTokens(p, r.ctx, *row, "", "");
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  auditRow(p, r.ctx, textOf(*row, "branchId"), textOf(*row, "id"), "login.demo", "", "", std::nullopt, clientIP(r));
  ok(w, 200, std::move(t), "Добро пожаловать в демо");
}

// One path segment without "/" after the prefix, then the rest exactly.
bool segmentThen(std::string_view path, std::string_view prefix, std::string_view rest) {
  if (!startsWith(path, prefix)) return false;
  path.remove_prefix(prefix.size());
  // Example: for /api/auth/enroll/abc/choose the tail abc/choose ends with /choose and leaves abc,
  // which qualifies. /api/auth/enroll//choose leaves an empty segment and a/b/choose leaves one
  // with a slash, so both are refused.
  if (path.size() <= rest.size() || path.substr(path.size() - rest.size()) != rest) return false;
  std::string_view seg = path.substr(0, path.size() - rest.size());
  return !seg.empty() && seg.find('/') == std::string_view::npos;
}

}  // namespace

// ------------------------------------------------------------ shared

AuthCallAnswer authCall(Products& p, const platform::Context& ctx, const std::string& op, const json::Map& args) {
  json::Map req{{"op", op}};
  for (const auto& kv : args) req.set(kv.K, kv.V);
  std::string raw = p.lg().BridgePostLong(ctx, "auth-call", json::Value(std::move(req)));
  auto v = json::tryParse(raw);
  if (!v || !v->isAnyObject()) throw std::runtime_error("auth-call: ответ не читается");
  AuthCallAnswer a;
  if (const json::Value* rv = memberCI(*v, "r")) a.r = *rv;
  if (const json::Value* th = memberCI(*v, "thrown"); th && th->isAnyObject()) {
    AuthCallErr e;
    if (const json::Value* m = memberCI(*th, "message"); m && m->isString()) e.Message = m->asString();
    if (const json::Value* s = memberCI(*th, "status"); s && s->isNumber()) e.Status = static_cast<int>(s->asInt(0));
    a.thrown = e;
  }
  a.whole = std::move(*v);
  return a;
}

// Passes msid and scope through to issueTokens. They are empty in every caller here except the
// phone-session login. Returns the token pair beside the user as authUser shapes it.
json::Value loginTokens(Products& p, const platform::Context& ctx, const json::Value& userRow, const std::string& msid,
                        const std::string& scope) {
  TokenPair t = issueTokens(p, ctx, userRow, msid, scope);
  json::Value user = authUser(p, ctx, userRow);
  return json::Map{{"user", std::move(user)}, {"accessToken", t.access}, {"refreshToken", t.refresh}};
}

// Scans every branch in id order and returns the first whose cloud settings are configured with
// this store id as text, or empty text when none matches. Branch ids that are not text, and
// branches whose settings throw, are skipped.
std::string branchOfCloudStore(Products& p, const platform::Context& ctx, const std::string& storeId) {
  auto rows = p.db().query(ctx, "SELECT id FROM branches ORDER BY id");
  for (const auto& row : rows) {
    if (!row[0].isText()) continue;
    std::string id = row[0].asText();
    try {
      CloudCfg c = cloudConfig(p, ctx, id);
      if (c.configured && c.storeID.isString() && c.storeID.asString() == storeId) return id;
    } catch (const std::exception&) {
      // an unreadable branch is not the one
    }
  }
  return "";
}

// Returns the reason enrolment is refused, or empty text when it may go on. Only the default
// branch is checked. Configured cloud settings block first, and if reading them throws, the
// factoryChanged test of a non-empty branch decides.
std::string enrollBlocked(Products& p, const platform::Context& ctx) {
  std::string branch = defaultBranch(p, ctx);
  try {
    if (cloudConfig(p, ctx, branch).configured) return "Касса уже подключена к облаку";
  } catch (const std::exception&) {
    // unreadable cloud settings: the next test decides
  }
  if (!branch.empty() && factoryChanged(p, ctx, branch))
    return "Первый запуск уже завершён — подключение через Настройки → Облако";
  return std::string();
}

// Logs one warning line when demo login is on, and does nothing else.
void demoStartWarning(Products& p) {
  if (p.env("ZENK_DEMO") == "1")
    platform::logLine("[ВХОД] ВНИМАНИЕ: включён демо-вход (ZENK_DEMO=1) — любой в сети магазина входит демо-пользователем");
}

// GET is taken for restore-status and for enroll/{id} with a single non-empty segment. POST is
// taken for the six fixed paths and for the enroll/{id}/choose and /register forms, which are
// checked through segmentThen.
bool OwnsAuthExtra(const net::Request& r) {
  std::string_view path = oneSlash(r.path);
  if (r.method == "GET") {
    if (path == "/api/auth/restore-status") return true;
    constexpr std::string_view head = "/api/auth/enroll/";
    return startsWith(path, head) && path.size() > head.size() &&
           path.substr(head.size()).find('/') == std::string_view::npos;
  }
  if (r.method != "POST") return false;
  if (oneOf(path, {"/api/auth/demo-login", "/api/auth/mobile-code", "/api/auth/cloud-ticket", "/api/auth/enroll/start",
                   "/api/auth/enroll/apply", "/api/auth/restore-retry"}))
    return true;
  return segmentThen(path, "/api/auth/enroll/", "/choose") || segmentThen(path, "/api/auth/enroll/", "/register");
}

// Every route goes through rateLimited. The poll uses the enrollPoll limit, restore-status the
// tiles limit, demo login the demo limit, and the rest the login limit.
void routeAuthExtra(Products& p) {
  using admin::routeBoth;
  routeBoth(p, "POST /api/auth/mobile-code", rateLimited(p, Limit::login, mobileCodeLogin));
  routeBoth(p, "POST /api/auth/cloud-ticket", rateLimited(p, Limit::login, cloudTicketLogin));
  routeBoth(p, "POST /api/auth/enroll/start", rateLimited(p, Limit::login, enrollStart));
  routeBoth(p, "GET /api/auth/enroll/{id}", rateLimited(p, Limit::enrollPoll, enrollPoll));
  routeBoth(p, "POST /api/auth/enroll/apply", rateLimited(p, Limit::login, enrollApply));
  routeBoth(p, "POST /api/auth/enroll/{id}/choose", rateLimited(p, Limit::login, enrollChoose));
  routeBoth(p, "POST /api/auth/enroll/{id}/register", rateLimited(p, Limit::login, enrollRegister));
  routeBoth(p, "GET /api/auth/restore-status", rateLimited(p, Limit::tiles, restoreStatus));
  routeBoth(p, "POST /api/auth/restore-retry", rateLimited(p, Limit::login, restoreRetry));
  routeBoth(p, "POST /api/auth/demo-login", rateLimited(p, Limit::demo, demoLogin));
}

}  // namespace catalog

// The cloud-agent routes: connect the store, the link's status, a heartbeat
// now, automatic updates, an update now, a backup now, a restart, the phone
// pass and a phone's push token.
#include "catalog/cloud/cloudagent.h"

#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/guard.h"
#include "catalog/core/owns.h"
#include "catalog/core/registrars.h"
#include "legacy/legacy.h"
#include "net/router.h"
#include "platform/log.h"

namespace catalog {

namespace {

// The prefix ends in a slash, so a path of "/api/integrations/cloud" alone never matches in
// OwnsCloudAgent.
constexpr std::string_view kPrefix = "/api/integrations/cloud/";

// String(v) in a template: "undefined" when absent.
std::string templateText(const json::Value& obj, const char* key) {
  // Anything that is not an object (null, an array, a text, a number) gives "undefined".
  if (!obj.isAnyObject()) return "undefined";
  // A missing key also gives "undefined". A key present with null goes through jsAnyString like
  // any other value.
  const json::Value* v = obj.isMap() ? obj.asMap().get(key) : obj.asObject().get(key);
  return v ? jsAnyString(*v) : std::string("undefined");
}

void cloudRegister(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // When bodyOr returns none, the fallback's answer has already been written, so each route only
  // returns.
  auto b = bodyOr(p, w, r);
  if (!b) return;
  // Only url, enrollKey and name reach the agent; any other body member is dropped.
  json::Map args{{"url", (*b)["url"]}, {"enrollKey", (*b)["enrollKey"]}, {"name", (*b)["name"]}};
  auto res = cloudAct(p, w, r, "/cloud/register", "register", args, u);
  if (!res) return;
  // The tenant of the agent's answer goes into the message; an answer without one reads
  // "undefined".
  ok(w, 200, *res, "Магазин подключён к облаку (" + templateText(*res, "tenant") + ")");
}

void cloudStatus(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto res = cloudAct(p, w, r, "/cloud/status", "status", {}, u);
  if (res) ok(w, 200, *res, "OK");
}

void cloudHeartbeat(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  // The body's contents are unused; it is read only so that a body the native code cannot serve
  // still goes to the fallback.
  if (!bodyOr(p, w, r)) return;
  auto res = cloudAct(p, w, r, "/cloud/heartbeat", "heartbeat", {}, u);
  if (!res) return;
  std::string msg;
  // A non-object answer, or a falsy "configured", gives the not-configured text. Otherwise
  // "online" picks between the linked and the autonomous text, e.g.
  // {"configured":true,"online":false} gives the third text.
  if (!res->isAnyObject() || !truthy((*res)["configured"])) {
    msg = "Облако не настроено";
  } else if (truthy((*res)["online"])) {
    msg = "Связь с облаком есть";
  } else {
    msg = "Облако недоступно (магазин работает автономно)";
  }
  ok(w, 200, *res, msg);
}

void autoUpdateStatus(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto res = cloudAct(p, w, r, "/cloud/auto-update", "auto-update-status", {}, u);
  if (res) ok(w, 200, *res, "OK");
}

void autoUpdateSet(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto b = bodyOr(p, w, r);
  if (!b) return;
  // Only an "enabled" equal to the JSON value false turns updates off, so a body without "enabled"
  // turns them on.
  bool on = !((*b)["enabled"] == json::Value(false));
  auto res = cloudAct(p, w, r, "/cloud/auto-update", "auto-update-set", json::Map{{"on", on}}, u);
  if (!res) return;
  // The audit is written only after the agent accepted the op; a failed call has already answered
  // and returned above.
  audit(p, r.ctx, on ? "auto_update.enable" : "auto_update.disable", "", "", u);
  ok(w, 200, *res,
     on ? "Автообновления включены — программа будет обновляться сама" : "Автообновления выключены");
}

// The ops that change something: the body is read, the op run, the action
// audited.
void actAndAudit(Products& p, net::ResponseWriter& w, net::Request& r, const User& u, const char* label,
                 const char* op, const char* action, const char* message, std::optional<json::Value> data) {
  if (!bodyOr(p, w, r)) return;
  auto res = cloudAct(p, w, r, label, op, {}, u);
  if (!res) return;
  audit(p, r.ctx, action, "", "", u);
  // When data is given, it replaces the agent's answer in the reply; snapshotNow uses this to
  // answer {"started":true}.
  ok(w, 200, data ? *data : *res, message);
}

void updateNow(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  actAndAudit(p, w, r, u, "/cloud/update-now", "update-now", "update.run_now",
              "Обновление запущено — программа перезапустится сама через несколько минут", std::nullopt);
}

void snapshotNow(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  actAndAudit(p, w, r, u, "/cloud/snapshot-now", "snapshot-now", "backup.run_now",
              "Копия магазина собирается и уйдёт в облако — это занимает несколько минут",
              json::Value(json::Map{{"started", true}}));
}

void phonePass(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  actAndAudit(p, w, r, u, "/cloud/phone-pass", "phone-pass", "tunnel.phone_pass",
              "Телефон подключён и через интернет", std::nullopt);
}

void restartService(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  if (!bodyOr(p, w, r)) return;
  int64_t open = 0;
  try {
    // Only open sales of this branch created in the last 15 minutes block a restart; older open
    // sales do not.
    auto row = p.db().queryRow(
        r.ctx, "SELECT COUNT(*) AS n FROM sales WHERE branch_id = ? AND status = 'open' AND created_at > ?",
        u.BranchID, std::chrono::system_clock::now() - std::chrono::minutes(15));
    if (row) open = (*row)[0].asInt();
  } catch (const std::exception&) {
    // A failing count query counts as no open sales, so a database error does not stop the
    // restart.
    open = 0;
  }
  if (open > 0)
    return bad(w, 409,
               "За кассой обслуживают покупателя (открытых чеков: " + std::to_string(open) +
                   ") — перезапуск возможен после закрытия чека");
  audit(p, r.ctx, "service.restart", "", "", u);
  // The reply is written before the restart is sent. The restart itself runs in a background task.
  ok(w, 200, json::Map{{"restarting", true}}, "Программа перезапускается — касса будет недоступна около полуминуты");
  // The legacy pointer and a copy of the branch go into the task, because the task can run after
  // the request and its user reference are gone.
  legacy::Client* lg = p.Handler->legacy;
  std::string branch = u.BranchID;
  runInBackground(*p.Handler, [lg, branch](const platform::Context&) {
    try {
      // The task uses a fresh background context with its own 10 s deadline rather than the
      // request's context. Since the reply is already sent, a failure is only logged.
      lg->BridgePost(platform::Context::background().withTimeout(std::chrono::seconds(10)), "cloud-call",
                     json::Map{{"op", "restart"}, {"branchId", branch}});
    } catch (const std::exception& e) {
      platform::logf("[ОБЛАКО] перезапуск кассы не передан: {}", e.what());
    }
  });
}

void pushTokenRoute(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  auto b = bodyOr(p, w, r);
  if (!b) return;
  const json::Value& token = (*b)["token"];
  // The token must be a text of 20 to 4096 bytes; anything else gets 400.
  if (!token.isString() || token.asString().size() < 20 || token.asString().size() > 4096)
    return bad(w, 400, "Нужен токен уведомлений телефона");
  const json::Value& platform = (*b)["platform"];
  // A platform that is not a text is sent as "". The role comes from the signed-in user, not from
  // the body. remove is true only for a literal true.
  json::Map args{{"token", token},
                 {"platform", platform.isString() ? platform : json::Value("")},
                 {"role", u.Role},
                 {"remove", (*b)["remove"] == json::Value(true)}};
  auto res = cloudAct(p, w, r, "/cloud/push-token", "push-token", args, u);
  if (res) ok(w, 200, *res, "OK");
}

}  // namespace

std::optional<json::Value> bodyOr(Products& p, net::ResponseWriter& w, net::Request& r) {
  // A body readBody cannot serve goes to toLegacy with its raw bytes. A valid body that is not an
  // object, such as an array or a number, becomes an empty map, so later lookups find nothing.
  Body b = readBody(r);
  if (!b.ok) {
    toLegacy(p, w, r, b.raw);
    return std::nullopt;
  }
  return b.obj.isAnyObject() ? b.obj : json::Value(json::Map{});
}

std::optional<json::Value> cloudAct(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& label,
                                    const std::string& op, const json::Map& args, const User& u) {
  return bridgeAct(p, w, r, "cloud-call", label, op, args, u);
}

std::optional<json::Value> bridgeAct(Products& p, net::ResponseWriter& w, net::Request& r, const std::string& bridge,
                                     const std::string& label, const std::string& op, const json::Map& args,
                                     const User& u) {
  json::Map body{{"op", op}, {"branchId", u.BranchID}};
  for (const auto& kv : args) body.set(kv.K, kv.V);
  json::Value ans;
  try {
    // A bridge failure, an unparsable answer or a non-map answer all end in fail, which writes the
    // failure answer.
    std::string raw = p.lg().BridgePostLong(r.ctx, bridge, body);
    auto v = json::tryParse(raw);
    if (!v || !v->isMap()) throw std::runtime_error("ответ агента облака не разобран");
    ans = std::move(*v);
  } catch (const std::exception& e) {
    fail(p, w, e);
    return std::nullopt;
  }
  // A non-null "thrown" member is the agent's error. Its status is used when numeric (truncated,
  // else 0) and its message when it is a text. Both go to nktExpressFail under the route label,
  // e.g. {"thrown":{"status":404,"message":"x"}} becomes NktAxiosErr(404,"x").
  if (const json::Value* t = ans.asMap().get("thrown"); t && !t->isNull()) {
    const json::Value& st = (*t)["status"];
    int status = st.isNumber() ? int(st.asDouble()) : 0;
    std::string msg = (*t)["message"].isString() ? (*t)["message"].asString() : std::string();
    nktExpressFail(p, w, r, u.BranchID, label, NktAxiosErr(status, msg));
    return std::nullopt;
  }
  return ans["r"];
}

bool OwnsCloudAgent(const net::Request& r) {
  std::string_view path = r.path;
  // One trailing slash is trimmed, matching the routes that routeCloudAgent also registers with
  // "/{$}".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = path.substr(kPrefix.size());
  // GET owns only status and auto-update; POST owns the eight listed ops, so auto-update is owned
  // under both methods.
  if (r.method == "GET") return rest == "status" || rest == "auto-update";
  if (r.method == "POST")
    for (std::string_view k : {"register", "heartbeat", "restart", "phone-pass", "push-token", "update-now",
                               "auto-update", "snapshot-now"})
      if (rest == k) return true;
  return false;
}

void routeCloudAgent(Products& p) {
  // Each route is registered twice, at its plain path and with a trailing slash, both with the
  // same handler.
  auto both = [&](const std::string& pattern, const net::Handler& h) {
    p.mux->handle(pattern, h);
    p.mux->handle(pattern + "/{$}", h);
  };
  // register, auto-update set, snapshot-now, restart and phone-pass are owner-only. The others
  // need the named permission, except push-token, which any signed-in user may call.
  both("POST /api/integrations/cloud/register", ownerOnly(p, cloudRegister));
  both("GET /api/integrations/cloud/status", auth(p, "settings.view", cloudStatus));
  both("POST /api/integrations/cloud/heartbeat", auth(p, "settings.edit", cloudHeartbeat));
  both("GET /api/integrations/cloud/auto-update", auth(p, "settings.view", autoUpdateStatus));
  both("POST /api/integrations/cloud/auto-update", ownerOnly(p, autoUpdateSet));
  both("POST /api/integrations/cloud/update-now", auth(p, "settings.update_app", updateNow));
  both("POST /api/integrations/cloud/snapshot-now", ownerOnly(p, snapshotNow));
  both("POST /api/integrations/cloud/restart", ownerOnly(p, restartService));
  both("POST /api/integrations/cloud/phone-pass", ownerOnly(p, phonePass));
  both("POST /api/integrations/cloud/push-token", signedIn(p, pushTokenRoute));
}

}  // namespace catalog

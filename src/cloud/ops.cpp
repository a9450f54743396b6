// The bridge operation "cloud-call": the store's routes reach the agent's
// actions for a branch through it; and the two actions it carries in
// full, the phone pass and the phone's push token.
#include <cstdlib>
#include <utility>
#include <thread>

#include "catalog/cloud/ax.h"
#include "catalog/cloud/cloudcall.h"
#include "catalog/core/ecma.h"
#include "catalog/core/errors.h"
#include "cloud/native.h"
#include "legacy/legacy.h"
#include "platform/log.h"

namespace cloud {

namespace {

// Dispatches bridge "cloud-call" requests. The JSON body names a branch and one operation from a
// fixed list, and bridgeCloudCall routes it to a slot function, a background task, or phonePass,
// pushToken or staffTicket, which post to the store's cloud with its x-store-key. Results are
// wrapped as {"r": value}. A failure inside an operation comes back as a {"thrown": {message,
// status}} document built by thrown, so only a missing branch or an unknown op throws. AuthCall
// does the same for enrollment and restore operations through authOp. kStoreCall limits each store
// request to 15 seconds.
constexpr auto kStoreCall = std::chrono::seconds(15);

// Anything that fails to parse, or parses to something other than a map, becomes an empty map, so
// the branch and op checks below refuse it rather than failing on a wrong type.
json::Value bodyOf(const std::string& body) {
  auto v = json::tryParse(body);
  return v && v->isMap() ? std::move(*v) : json::Value(json::Map{});
}

// Builds the error envelope: a JSON object holding the message and the numeric status under the
// key "thrown".
std::string thrownOf(int status, const std::string& message) {
  return json::marshal(json::Map{{"thrown", json::Map{{"message", message}, {"status", status}}}});
}

// The 4xx refusal of the cloud with a message of its own, when it is one.
std::optional<catalog::HttpError> refusal(const catalog::AxErr& e) {
  // Only a 4xx answer whose data is an object with a non-empty string message qualifies. A 503, or
  // a 400 with a missing or empty message, returns nullopt, and the caller substitutes its own
  // wording.
  if (e.status < 400 || e.status > 499 || !e.data.isAnyObject()) return std::nullopt;
  const json::Value& m = e.data["message"];
  if (!m.isString() || m.asString().empty()) return std::nullopt;
  return catalog::HttpError(e.status, m.asString());
}

}  // namespace

// Known error types supply their own status and message, checked in this order: HttpError (found
// through findError), BridgeError, CloudErr, then NktAxiosErr. Any other exception keeps status
// 500 and its what() text.
std::string thrown(const std::exception& e) {
  int status = 500;
  std::string msg = e.what();
  if (auto* h = catalog::findError<catalog::HttpError>(e)) {
    status = h->status;
    msg = h->msg;
  } else if (auto* b = dynamic_cast<const legacy::BridgeError*>(&e)) {
    status = b->Status;
    msg = b->Message;
  } else if (auto* c = dynamic_cast<const catalog::CloudErr*>(&e)) {
    status = c->status;
    msg = c->msg;
  } else if (auto* n = dynamic_cast<const catalog::NktAxiosErr*>(&e)) {
    status = n->status;
    msg = n->message;
  }
  return thrownOf(status, msg);
}

// The 501 answer for an operation whose slot is not set, with the op name appended to the message.
std::string notBuilt(const std::string& op) { return thrownOf(501, "Без старой кассы пока недоступно: " + op); }

std::string CloudNative::bridgeCloudCall(const platform::Context& ctx, const std::string& body) {
  json::Value b = bodyOf(body);
  const json::Value& br = b["branchId"];
  // A missing, non-string or empty branchId throws BridgeError 400 instead of returning an
  // envelope.
  if (!br.isString() || br.asString().empty()) throw legacy::BridgeError(400, "Нет филиала");
  const std::string branch = br.asString();
  // The whitelist of operations. A non-string op, or one outside this list, leaves op empty and is
  // refused with 400.
  static const char* const kOps[] = {"register",     "status",     "heartbeat",  "auto-update-status",
                                     "auto-update-set", "update-now", "snapshot-now", "phone-pass",
                                     "staff-ticket", "push-token", "restart"};
  const json::Value& opv = b["op"];
  std::string op;
  if (opv.isString())
    for (const char* k : kOps)
      if (opv.asString() == k) op = k;
  if (op.empty()) throw legacy::BridgeError(400, "Нет операции");

  // Shared path for most ops. An unset slot gives 501, a result is wrapped as {"r": ...}, and an
  // exception is turned into the thrown envelope. The lambda captures ctx, branch, b and op by
  // reference, so it is only valid during this call.
  auto viaSlot = [&](const Op& slot) -> std::string {
    if (!slot) return notBuilt(op);
    try {
      return json::marshal(json::Map{{"r", slot(ctx, branch, b)}});
    } catch (const std::exception& e) {
      return thrown(e);
    }
  };
  // Handled by hand because bootstrap must start only after opRegister returns without throwing. A
  // failed registration returns the envelope and starts nothing.
  if (op == "register") {
    if (!slots_.opRegister) return notBuilt(op);
    json::Value r;
    try {
      r = slots_.opRegister(ctx, branch, b);
    } catch (const std::exception& e) {
      return thrown(e);
    }
    startBootstrap(branch);
    return json::marshal(json::Map{{"r", r}});
  }
  if (op == "status") return viaSlot(slots_.opStatus);
  if (op == "heartbeat") {
    // The heartbeat slot has a different signature, so it is checked here and adapted into an Op.
    // The adapting lambda is never empty, so viaSlot's own check would not catch an unset
    // heartbeat.
    if (!slots_.heartbeat) return notBuilt(op);
    return viaSlot([this](const platform::Context& c, const std::string& brn, const json::Value&) {
      return slots_.heartbeat(c, brn, true);
    });
  }
  if (op == "auto-update-status") return viaSlot(slots_.opAutoUpdateStatus);
  if (op == "auto-update-set") return viaSlot(slots_.opAutoUpdateSet);
  if (op == "update-now") return viaSlot(slots_.opUpdateNow);
  if (op == "staff-ticket") return viaSlot(slots_.opStaffTicket);
  if (op == "snapshot-now") {
    if (!slots_.runSnapshot) return notBuilt(op);
    // The reply is {"r": null} at once, and the outcome only reaches the log. The task runs the
    // snapshot under a fresh background context. On failure it logs r["error"] when truthy, else
    // r["reason"], or "undefined" when neither is truthy.
    background([a = this, branch](const platform::Context&) {
      json::Value r = a->slots().runSnapshot(platform::Context::background(), branch);
      if (r["ok"] == json::Value(true)) {
        platform::logLine("[SNAPSHOT] по требованию: готово");
      } else {
        json::Value why = catalog::truthy(r["error"]) ? r["error"] : r["reason"];
        platform::logf("[SNAPSHOT] по требованию: не вышло — {}",
                       catalog::truthy(why) ? catalog::jsAnyString(why) : std::string("undefined"));
      }
    });
    return json::marshal(json::Map{{"r", nullptr}});
  }
  if (op == "phone-pass")
    return viaSlot([this](const platform::Context& c, const std::string& brn, const json::Value&) {
      return phonePass(c, brn);
    });
  if (op == "push-token")
    return viaSlot([this](const platform::Context& c, const std::string& brn, const json::Value& whole) {
      return pushToken(c, brn, whole);
    });
  // "restart": about 3 s after the answer.
  background([a = this](const platform::Context& done) {
    // When wait reports true, the task returns without restarting.
    if (a->clock().wait(done, std::chrono::seconds(3))) return;
    platform::logLine("[SERVICE] перезапуск по команде из облака");
    // The restart closes the agent, which waits for its tasks: it runs on a
    // thread of its own, not on this task.
    std::function<void()> restart = a->cfg().Restart;
    // With no Restart callback configured, the process ends at once with status 0 through
    // std::_Exit, which skips destructors and atexit handlers.
    if (!restart) std::_Exit(0);
    std::thread([restart] { restart(); }).detach();
  });
  // This answer is returned while the background task is still waiting out its 3 seconds.
  return json::marshal(json::Map{{"r", nullptr}});
}

// Asks the cloud for a phone pass using the store key and returns only url and pass from the
// answer's data.
json::Value CloudNative::phonePass(const platform::Context& ctx, const std::string& branch) {
  auto t = resolveCloud(ctx, branch);
  // Needs resolved cloud settings that authenticate with the x-store-key header. Anything else is
  // refused with 400.
  if (!t || t->hdr != "x-store-key")
    throw catalog::HttpError(400, "Касса не подключена к облаку ZENK — телефон работает только по Wi-Fi магазина");
  net::Headers h;
  h.set("x-store-key", t->key);
  json::Value empty = json::Map{};
  json::Value ans;
  try {
    ans = catalog::ax(ctx, "POST", t->url + "/api/store/phone-pass", h, &empty, {}, kStoreCall);
  } catch (const catalog::AxErr& e) {
    // A 4xx refusal with its own message is passed on unchanged. Any other AxErr becomes a generic
    // 400. Other exception types reach viaSlot.
    if (auto r = refusal(e)) throw *r;
    throw catalog::HttpError(400, "Облако ZENK недоступно — телефон пока работает только по Wi-Fi магазина");
  }
  if (ans.isAnyObject()) {
    const json::Value& d = ans["data"];
    // A pass counts only if data has a "pass" key whose value is not null. url is copied whether
    // or not it is present.
    if (d.isAnyObject() && d.asMap().get("pass") && !d["pass"].isNull())
      return json::Map{{"url", d["url"]}, {"pass", d["pass"]}};
  }
  throw catalog::HttpError(400, "Облако не выдало пропуск — попробуйте позже");
}

// Unlike phonePass, a store without a cloud link returns {registered: false, reason} instead of
// throwing.
json::Value CloudNative::pushToken(const platform::Context& ctx, const std::string& branch, const json::Value& body) {
  auto t = resolveCloud(ctx, branch);
  if (!t || t->hdr != "x-store-key")
    return json::Map{{"registered", false}, {"reason", "касса не подключена к облаку"}};
  // Only these four fields are forwarded. remove is true only when the body holds the boolean
  // true, so the string "true" or the number 1 send false.
  json::Value send = json::Map{{"token", body["token"]},
                               {"platform", body["platform"]},
                               {"role", body["role"]},
                               {"remove", body["remove"] == json::Value(true)}};
  net::Headers h;
  h.set("x-store-key", t->key);
  json::Value ans;
  try {
    ans = catalog::ax(ctx, "POST", t->url + "/api/store/push-token", h, &send, {}, kStoreCall);
  } catch (const catalog::AxErr& e) {
    if (auto r = refusal(e)) throw *r;
    throw catalog::HttpError(400, "Облако ZENK недоступно — уведомления включатся при следующем входе");
  }
  // The cloud's data is returned as is. A non-object answer yields a default json::Value.
  return ans.isAnyObject() ? ans["data"] : json::Value();
}

// Exchanges a staff ticket and device id for the user's identity. Unlike phonePass and pushToken,
// any exception from the request becomes 503, unless it is a 4xx refusal carrying its own message.
json::Value CloudNative::staffTicket(const platform::Context& ctx, const std::string& branch, const json::Value& ticket,
                                     const json::Value& deviceId) {
  auto t = resolveCloud(ctx, branch);
  if (!t || t->hdr != "x-store-key")
    throw catalog::HttpError(400, "Касса не подключена к облаку ZENK — войдите плиткой и ПИНом");
  net::Headers h;
  h.set("x-store-key", t->key);
  json::Value send = json::Map{{"ticket", ticket}, {"deviceId", deviceId}};
  json::Value ans;
  try {
    ans = catalog::ax(ctx, "POST", t->url + "/api/store/staff-ticket", h, &send, {}, kStoreCall);
  } catch (const catalog::AxErr& e) {
    if (auto r = refusal(e)) throw *r;
    throw catalog::HttpError(503, "Облако ZENK недоступно — войдите плиткой и ПИНом");
  } catch (const std::exception&) {
    throw catalog::HttpError(503, "Облако ZENK недоступно — войдите плиткой и ПИНом");
  }
  // A non-object answer is handled the same as an answer without data.
  const json::Value& d = ans.isAnyObject() ? std::as_const(ans)["data"] : json::Value();
  // Success needs a userId that is present and not null. name, role and phone are copied when
  // present and default otherwise. Any other answer gives 502.
  if (d.isAnyObject() && d.get("userId") && !d.get("userId")->isNull()) {
    auto pick = [&](const char* k) {
      const json::Value* v = d.get(k);
      return v ? *v : json::Value();
    };
    return json::Map{{"userId", pick("userId")}, {"name", pick("name")}, {"role", pick("role")}, {"phone", pick("phone")}};
  }
  throw catalog::HttpError(502, "Облако не подтвердило вход — войдите ещё раз");
}

// Bridge entry for the enrollment and restore operations. It checks the op against its own
// whitelist and then runs authOp.
std::string CloudNative::AuthCall(const platform::Context& ctx, const std::string& body) {
  json::Value b = bodyOf(body);
  const json::Value& opv = std::as_const(b)["op"];
  static const char* const kOps[] = {"enroll-start",  "enroll-poll",    "enroll-choose", "enroll-register",
                                     "enroll-apply",  "restore-status", "restore-retry"};
  std::string op;
  if (opv.isString())
    for (const char* k : kOps)
      if (opv.asString() == k) op = k;
  if (op.empty()) throw legacy::BridgeError(400, "Нет операции");
  try {
    json::Value r = authOp(ctx, op, b);
    // The apply answer and the restore's run id side by side, as the
    // sign-in route reads them ({"r": answer, "runId": id}).
    if (op == "enroll-apply") return json::marshal(r);
    return json::marshal(json::Map{{"r", std::move(r)}});
  } catch (const std::exception& e) {
    // Any exception from authOp comes back as the thrown envelope, as in bridgeCloudCall.
    return thrown(e);
  }
}

}  // namespace cloud

// The remote command machinery: the fetch of pending commands, one command
// applied through the store's own handler as its owner, the log that makes
// every command id run at most once, and the outcome reported back.
#include "cloud/commands.h"

#include <condition_variable>

#include "catalog/auth/jwt.h"
#include "catalog/cloud/ax.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "catalog/core/tunnelfeed.h"
#include "cloud/native.h"
#include "mysqldb/ids.h"
#include "platform/log.h"
#include "tunnel/guard.h"

namespace cloud {

namespace {

// Caps of one pull: at most 20 commands, a 60-second budget checked before each command, and
// separate timeouts for the fetch and for each status report.
constexpr size_t kMaxCommands = 20;
constexpr auto kPullBudget = std::chrono::seconds(60);
constexpr auto kFetch = std::chrono::seconds(20);
constexpr auto kReport = std::chrono::seconds(15);

// Given when the log holds a 'started' mark but no final status, which means an earlier call may
// or may not have taken effect.
const char* const kInterrupted =
    "Предыдущая попытка прервалась на кассе — проверьте, применилось ли действие, и при необходимости повторите";

CmdOut outcome(std::string status, std::string message = "") {
  CmdOut o;
  o.status = std::move(status);
  o.errorMessage = std::move(message);
  return o;
}

// The message of a refused local answer.
std::string answerMessage(int status, const json::Value& body) {
  if (body.isAnyObject()) {
    const json::Value* m = body.get("message");
    if (m && catalog::truthy(*m)) return m->isAnyObject() ? "[object Object]" : catalog::jsAnyString(*m);
  }
  return "HTTP " + std::to_string(status);
}

std::chrono::seconds accessLifetime(const std::string& text) {
  // An empty setting means "8h", and text that msDuration cannot read also falls back to 8 hours.
  std::string t = text.empty() ? "8h" : text;
  auto d = catalog::msDuration(t);
  if (!d) return std::chrono::hours(8);
  return std::chrono::duration_cast<std::chrono::seconds>(*d);
}

}  // namespace

bool cmdTerminal(const std::string& s) {
  // These four are kept in remote_command_log and replayed on redelivery. "failed" and the
  // pre-check "ok" are not final.
  return s == "applied" || s == "conflict" || s == "superseded" || s == "rejected";
}

// The report shape is chosen in order. seen is a replay of the log row, pre is a refusal by a
// pre-check, then any non-applied outcome, and last a success. For example, a 409 answer is
// neither seen nor pre, so it reports errorMessage, ambiguous false and retryAfterSec 300.
json::Value CmdOut::json() const {
  json::Object o;
  o.append("status", status);
  if (seen) {
    o.append("resultCode", resultCode ? json::Value(resultCode) : json::Value());
    o.append("result", result);
    o.append("errorMessage", errorMessage.empty() ? json::Value() : json::Value(errorMessage));
  } else if (pre) {
    o.append("errorMessage", errorMessage);
    o.append("conflictInfo", conflictInfo ? *conflictInfo : json::Value());
  } else if (status != "applied") {
    o.append("errorMessage", errorMessage);
    o.append("ambiguous", ambiguous);
    if (retryAfterSec) o.append("retryAfterSec", retryAfterSec);
    if (resultCode) o.append("resultCode", resultCode);
  } else {
    o.append("resultCode", resultCode);
    o.append("result", result);
  }
  return o;
}

// Calls the store's own HTTP handler in-process. The loopback request carries the owner's bearer
// token and the command id as idempotency key. The handler runs as a background task, and this
// thread waits until it finishes or the call context, limited to selfCallTimeout, is cancelled.
std::pair<int, json::Value> CloudNative::selfCall(const platform::Context& ctx, const std::string& method,
                                                  const std::string& path, const std::string& body,
                                                  const std::string& token, const std::string& commandId) {
  if (!cfg_.Self) throw std::runtime_error("нет двери кассы");
  // Owned through shared_ptr so the background task can still write the recorder and flag after
  // the waiter has timed out and returned.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    net::ResponseRecorder rec;
  };
  auto sh = std::make_shared<Shared>();
  platform::Context call = ctx.withTimeout(selfCallTimeout);
  net::Request req = net::makeRequest(method, path, body);
  req.host = "127.0.0.1";
  req.remoteAddr = "127.0.0.1:0";
  req.headers.set("Accept", "application/json, text/plain, */*");
  req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("Content-Type", "application/json");
  // The command log keeps each command at most once; the native idempotency
  // store would replay a stored "busy" answer for a day.
  req.headers.set("X-Idempotency-Key", commandId);
  req.ctx = call;
  net::Handler door = cfg_.Self;
  background([sh, door, req = std::move(req), method, path](const platform::Context&) mutable {
    // A throwing handler is turned into a 500 JSON answer, so the caller sees a refused answer
    // rather than the exception.
    try {
      door(sh->rec, req);
    } catch (const std::exception& e) {
      platform::logf("[CMD] обработчик {} {} упал: {}", method, path, e.what());
      net::ResponseRecorder fresh;
      fresh.writeHeader(500);
      fresh.write(json::marshal(json::Map{{"message", "Внутренняя ошибка сервера"}, {"success", false}}));
      std::lock_guard l(sh->mu);
      sh->rec = std::move(fresh);
    } catch (...) {
      platform::logf("[CMD] обработчик {} {} упал: unknown exception", method, path);
      net::ResponseRecorder fresh;
      fresh.writeHeader(500);
      fresh.write(json::marshal(json::Map{{"message", "Внутренняя ошибка сервера"}, {"success", false}}));
      std::lock_guard l(sh->mu);
      sh->rec = std::move(fresh);
    }
    std::lock_guard l(sh->mu);
    sh->done = true;
    sh->cv.notify_all();
  });
  std::unique_lock l(sh->mu);
  // wait_for in 20 ms slices lets the loop notice cancellation of the call context, which sends no
  // notify.
  while (!sh->done) {
    if (call.cancelled()) break;
    sh->cv.wait_for(l, std::chrono::milliseconds(20));
  }
  // Cancelled in both cases. On a timeout the handler still holds req.ctx and can see that its
  // context ended.
  call.cancel();
  // A timeout throws, and applyOne reports it as an ambiguous failure.
  if (!sh->done)
    throw std::runtime_error("timeout of " + std::to_string(selfCallTimeout.count()) + "ms exceeded");
  auto v = json::tryParse(sh->rec.body);
  // A body that is not JSON comes back as a plain string value.
  return {sh->rec.code, v ? std::move(*v) : json::Value(sh->rec.body)};
}

// The steps run in order: registry lookup, replay from the log, pre-check, path and body, tunnel
// check, owner token, the 'started' mark, the self call, and the classification of its status.
// Every refusal returns before the mark, so only a command that reaches the call leaves a row that
// could read as interrupted.
CmdOut CloudNative::applyOne(const platform::Context& ctx, const json::Value& command, const std::string& branch) {
  const json::Value* idv = command.isAnyObject() ? command.get("id") : nullptr;
  const json::Value* typev = command.isAnyObject() ? command.get("type") : nullptr;
  // A command without an id is keyed in the log as the text "null".
  std::string id = idv ? catalog::jsAnyString(*idv) : "null";
  std::string type = typev && catalog::truthy(*typev) ? catalog::jsAnyString(*typev) : std::string();
  const RemoteCmd* row = findCommand(type);
  if (!row)
    return outcome("rejected", "Тип «" + (typev ? catalog::jsAnyString(*typev) : std::string("null")) +
                                   "» не поддерживается этой версией кассы");
  std::optional<sqlitedb::Row> logged;
  // A failed log read counts as no row, so the command runs.
  try {
    logged = p_->db().queryRow(
        ctx, "SELECT status, result_code, result, error FROM remote_command_log WHERE command_id = ? LIMIT 1", id);
  } catch (const std::exception&) {
    logged.reset();
  }
  if (logged) {
    std::string st = (*logged)[0].asText();
    // A final row is replayed with its stored code, result and error, and seen makes json() report
    // it in that shape.
    if (cmdTerminal(st)) {
      CmdOut o = outcome(st, (*logged)[3].isNull() ? "" : (*logged)[3].asText());
      o.resultCode = (*logged)[1].isNull() ? 0 : int((*logged)[1].asInt());
      if (!(*logged)[2].isNull()) {
        auto v = json::tryParse((*logged)[2].asText());
        o.result = v ? std::move(*v) : json::Value();
      }
      o.hasResult = true;
      o.seen = true;
      return o;
    }
    // A bare 'started' mark is refused rather than repeated, because the earlier call's effect is
    // unknown.
    if (st == "started") return outcome("rejected", kInterrupted);
  }
  const json::Value* pv = command.get("payload");
  // A missing or non-object payload becomes an empty object for the pre-check, path and body.
  const json::Value payload = pv && pv->isAnyObject() ? *pv : json::Value(json::Object{});
  if (row->pre) {
    const json::Value* base = command.get("baseVersion");
    CmdOut o = row->pre(ctx, *this, payload, base ? *base : json::Value());
    // Any pre-check status other than "ok" is returned as it stands, marked pre so the report
    // carries conflictInfo.
    if (o.status != "ok") {
      o.pre = true;
      return o;
    }
  }
  std::string path = row->path(payload);
  std::string body = bodyText(row->body(payload, command));
  tunnel::Verdict v = tunnel::Check(row->method, path, body);
  if (!v.allowed) return outcome("rejected", v.reason);
  // The tunnel check may rewrite the body, and its version is what gets sent.
  body = v.body;
  std::string token;
  try {
    token = catalog::OwnerToken(ctx, p_->db(), env("JWT_ACCESS_SECRET"), accessLifetime(env("JWT_ACCESS_EXPIRES")));
  } catch (const std::exception& e) {
    return outcome("failed", e.what());
  }
  if (token.empty()) return outcome("failed", "в магазине нет активного владельца");
  // Upserts the 'started' mark and clears an old error. If the write fails the call still
  // proceeds, and then no mark guards a retry.
  try {
    p_->db().exec(ctx,
                  "INSERT INTO remote_command_log (id, command_id, branch_id, type, status, created_at) VALUES (?, ?, ?, "
                  "?, 'started', ?) ON DUPLICATE KEY UPDATE status = 'started', error = NULL",
                  mysqldb::NewID(), id, branch, type, now());
  } catch (const std::exception&) {
    // the call goes on without its mark
  }
  std::pair<int, json::Value> ans;
  try {
    ans = selfCall(ctx, row->method, path, body, token, id);
  } catch (const std::exception& e) {
    // A timeout or other exception from selfCall is ambiguous, because the handler may have
    // applied the change before time ran out.
    CmdOut o = outcome("failed", e.what());
    o.ambiguous = true;
    return o;
  }
  auto [st, data] = ans;
  // Any status below 400 counts as applied, and the result is the answer's "data" member.
  if (st < 400) {
    CmdOut o = outcome("applied");
    o.resultCode = st;
    if (data.isAnyObject()) o.result = data["data"];
    o.hasResult = true;
    return o;
  }
  std::string msg = answerMessage(st, data);
  // 409 is a retryable failure with a 300-second hint, and "занято" is used if no message is
  // found.
  if (st == 409) {
    CmdOut o = outcome("failed", msg.empty() ? "занято" : msg);
    o.retryAfterSec = 300;
    return o;
  }
  // These client errors are final rejections. Every other status, such as 500 or 401, is a
  // non-final failure that a later delivery retries.
  CmdOut o = outcome(st == 400 || st == 403 || st == 404 || st == 405 || st == 410 || st == 422 ? "rejected" : "failed",
                     msg);
  o.resultCode = st;
  return o;
}

json::Value CloudNative::pullCommands(const platform::Context& ctx, const std::string& branch) {
  // With no cloud configured, a failed fetch, or no commands list, the result is applied 0, with
  // no total.
  auto t = resolveCloud(ctx, branch);
  if (!t) return json::Map{{"applied", 0}};
  net::Headers h;
  h.set(t->hdr, t->key);
  json::Value ans;
  try {
    ans = catalog::ax(ctx, "GET", t->url + "/api/sync/commands", h, nullptr, {}, kFetch);
  } catch (const std::exception&) {
    return json::Map{{"applied", 0}};
  }
  const json::Value* data = ans.isAnyObject() ? ans.get("data") : nullptr;
  const json::Value* list = data && data->isAnyObject() ? data->get("commands") : nullptr;
  if (!list) return json::Map{{"applied", 0}};
  json::ParseOptions po;
  po.objects = json::Objects::Ordered;
  // The list is marshalled and parsed again with ordered objects, so each command's payload
  // reaches bodyText as ordered objects.
  auto sorted = json::tryParse(json::marshal(*list), po);
  if (!sorted || !sorted->isArray() || sorted->size() == 0) return json::Map{{"applied", 0}};
  const json::Array& cmds = sorted->asArray();
  size_t total = std::min(cmds.size(), kMaxCommands);
  TimePoint deadline = now() + kPullBudget;
  // An empty branch falls back to the first branch, used both for the log rows and for the
  // commands.
  std::string br = branch.empty() ? firstBranch(ctx) : branch;
  int applied = 0;
  for (size_t i = 0; i < total; i++) {
    // The deadline is checked only before a command starts, so one slow command can overrun the 60
    // seconds.
    if (now() > deadline) break;
    // A non-object entry becomes an empty command, which applyOne rejects as an unsupported type.
    const json::Value cmd = cmds[i].isAnyObject() ? cmds[i] : json::Value(json::Object{});
    CmdOut o = applyOne(ctx, cmd, br);
    const json::Value* idv = cmd.get("id");
    const json::Value* typev = cmd.get("type");
    std::string id = idv ? catalog::jsAnyString(*idv) : "null";
    std::string type = typev && catalog::truthy(*typev) ? catalog::jsAnyString(*typev) : std::string();
    try {
      // A final outcome upserts its row. A clear failure deletes the row, so the next delivery
      // runs the command afresh. An ambiguous failure leaves the 'started' mark, so the next
      // delivery gets kInterrupted instead of repeating the call.
      if (cmdTerminal(o.status)) {
        sqlitedb::Arg result = o.hasResult && !o.result.isNull() ? sqlitedb::Arg(sqlitedb::RawJson{json::marshal(o.result)})
                                                                 : sqlitedb::Arg();
        p_->db().exec(ctx,
                      "INSERT INTO remote_command_log (id, command_id, branch_id, type, status, result_code, result, "
                      "error, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE status = "
                      "VALUES(status), result_code = VALUES(result_code), result = VALUES(result), error = "
                      "VALUES(error)",
                      mysqldb::NewID(), id, br, type, o.status,
                      o.resultCode ? sqlitedb::Arg(o.resultCode) : sqlitedb::Arg(), result,
                      o.errorMessage.empty() ? sqlitedb::Arg() : sqlitedb::Arg(o.errorMessage), now());
      } else if (!o.ambiguous) {
        p_->db().exec(ctx, "DELETE FROM remote_command_log WHERE command_id = ?", id);
      }
    } catch (const std::exception&) {
      // the next delivery finds what the log holds
    }
    try {
      // Each outcome is reported separately, and a failed report does not stop the remaining
      // commands.
      json::Value report = o.json();
      catalog::ax(ctx, "POST",
                  t->url + "/api/sync/commands/" + catalog::jsEncodeURIComponent(id) + "/status", h, &report, {},
                  kReport);
    } catch (const std::exception&) {
      // not retried: a later delivery replays or retries
    }
    if (o.status == "applied") ++applied;
    platform::logf("[CMD] {} → {}{}", type, o.status, o.errorMessage.empty() ? "" : ": " + o.errorMessage);
  }
  // total is the capped count of fetched commands, not the number actually processed before the
  // deadline.
  return json::Map{{"applied", applied}, {"total", int64_t(total)}};
}

}  // namespace cloud

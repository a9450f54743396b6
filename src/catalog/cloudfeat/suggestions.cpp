/*
 * Stores users' suggestions locally, delivers them to the cloud and writes the cloud's answers
 * back into the suggestions table. deliver is the only delivery path: suggestionSend,
 * suggestionsFlush and the background task that suggestionCreate starts all go through it. A
 * process-wide set guarded by a mutex allows one running delivery per id. suggestionsList first
 * flushes pending rows, then pulls the cloud's view (applyMine writes each "mine" entry back),
 * then reads the table. Every cloud exchange uses the default branch's URL and store key and is
 * bounded by the shared exchange limit.
 */
#include "catalog/cloudfeat/suggestions.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <mutex>
#include <set>

#include "catalog/cloud/ax.h"
#include "catalog/cloud/cloudcall.h"
#include "catalog/cloud/cloudcfg.h"
#include "catalog/cloud/exchange.h"
#include "catalog/core/answers.h"
#include "catalog/core/audit.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/settings.h"
#include "mysqldb/ids.h"
#include "net/client.h"
#include "platform/log.h"

namespace catalog {

namespace {

constexpr size_t kAnswerCap = 20971520;  // 20 MiB, as every cloud call
// Background delivery after an insert gets its own 60 s budget, taken from the context handed to
// the task rather than from the request.
constexpr auto kSendAfterCreate = std::chrono::seconds(60);

// Held in milliseconds and loaded at every exchange, so a change made by
// setSuggestionExchangeLimit applies to requests built afterwards without any lock.
std::atomic<int64_t> exchangeLimitMs{15000};

// suggestMu guards suggestInFlight, which holds the ids whose delivery is running in this process.
std::mutex suggestMu;
std::set<std::string> suggestInFlight;

// Reads the limit at each call, so a test that sets 50 ms affects only exchanges started after
// that.
platform::Context bounded(const platform::Context& ctx) {
  return ctx.withTimeout(std::chrono::milliseconds(exchangeLimitMs.load()));
}

bool buildable(const std::string& url) {
  size_t p = url.find("://");
  if (p == std::string::npos) return false;
  std::string scheme = url.substr(0, p);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  return (scheme == "http" || scheme == "https") && p + 3 < url.size() && url[p + 3] != '/';
}

// SQL NULL becomes JSON null and anything else its text, so columns with no value reach the cloud
// as null rather than as an empty string.
json::Value textOrNull(const sqlitedb::Value& v) { return v.isNull() ? json::Value() : json::Value(v.asText()); }

// The cloud settings of the default branch (suggestions travel under its
// key whatever their own branch); nullopt when not connected.
std::optional<CloudCfg> defaultCloud(Products& p, const platform::Context& ctx) {
  CloudCfg c = cloudConfig(p, ctx, defaultBranch(p, ctx));
  if (c.url.empty() || c.storeKey.empty()) return std::nullopt;
  return c;
}

// Unreachable is kept apart from No so that a flush can stop at a cloud that gave no answer, while
// a refusal or a local error lets it go on to the next row.
enum class Sent { Yes, No, Unreachable };

// Claims an id for its lifetime: mine is true only for the object whose insert succeeded, and only
// that object erases the id, so a second concurrent claimer leaves the first claim in place.
struct InFlight {
  std::string id;
  bool mine = false;
  explicit InFlight(std::string i) : id(std::move(i)) {
    std::lock_guard l(suggestMu);
    mine = suggestInFlight.insert(id).second;
  }
  ~InFlight() {
    if (!mine) return;
    std::lock_guard l(suggestMu);
    suggestInFlight.erase(id);
  }
};

// Claims the id, reads the row, posts it and marks it sent; flight's destructor releases the claim
// on every return. A missing or already sent row, a database error, no cloud settings, an
// unbuildable URL, a non-2xx status and a failed update all give No. Only a transport failure
// gives Unreachable.
Sent deliver(Products& p, const platform::Context& ctx, const std::string& id) {
  InFlight flight(id);
  if (!flight.mine) return Sent::No;
  std::optional<CloudCfg> c;
  sqlitedb::Result rows;
  try {
    rows = p.db().query(ctx, "SELECT * FROM suggestions WHERE id = ? LIMIT 1", id);
    // A non-null sent_at means an earlier delivery succeeded; together with the in-flight claim
    // this keeps a row from being posted twice.
    if (rows.empty() || !rows[0]["sent_at"].isNull()) return Sent::No;
    c = defaultCloud(p, ctx);
  } catch (const std::exception&) {
    return Sent::No;
  }
  if (!c) return Sent::No;
  const auto& row = rows[0];
  json::Map body{{"appVersion", textOrNull(row["app_version"])},
                 {"blockCode", textOrNull(row["block_code"])},
                 {"blockTitle", textOrNull(row["block_title"])},
                 {"element", textOrNull(row["element"])},
                 {"localId", id},
                 {"route", textOrNull(row["route"])},
                 {"screenshot", textOrNull(row["screenshot"])},
                 {"text", textOrNull(row["text"])},
                 {"userName", textOrNull(row["user_name"])},
                 {"userRole", textOrNull(row["user_role"])}};
  net::ClientRequest req;
  req.method = "POST";
  req.url = whatwgURL(c->url + "/api/agent/suggestions");
  req.ctx = bounded(ctx);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Store-Key", c->storeKey);
  // The check runs on the URL as whatwgURL returned it, before any network I/O.
  if (!buildable(req.url)) return Sent::No;
  try {
    req.body = json::marshal(body);
  } catch (const std::exception&) {
    return Sent::No;
  }
  cloudnet::Exchanged x = cloudnet::exchange(cloudHttp(), req, kAnswerCap);
  // answered is false only when no HTTP response came back; any status, even 500, counts as
  // answered and yields No, so a flush moves on.
  if (!x.answered) return Sent::Unreachable;
  if (x.status < 200 || x.status > 299) return Sent::No;
  json::Value data;
  // A 2xx with a body that does not parse or is not an object still marks the row sent; data then
  // stays null, and cloud_id and ticket become NULL.
  if (auto v = json::tryParse(x.body); v && v->isMap() && (*v)["data"].isMap()) data = (*v)["data"];
  // Falsy members (absent, null, "", 0) are stored as NULL and others as their string form, so a
  // numeric id 42 is stored as "42".
  auto member = [&](const char* k) -> sqlitedb::Arg {
    const json::Value& v = data[k];
    if (!truthy(v)) return sqlitedb::Arg();
    return sqlitedb::Arg(jsAnyString(v));
  };
  try {
    // The screenshot was part of the body just accepted, so the stored copy is cleared along with
    // the sent mark.
    p.db().exec(ctx,
                "UPDATE suggestions SET sent_at = UTC_TIMESTAMP(3), cloud_id = ?, ticket = ?, screenshot = NULL, "
                "updated_at = UTC_TIMESTAMP(3) WHERE id = ?",
                member("id"), member("ticket"), id);
  } catch (const std::exception& e) {
    // The cloud has accepted the suggestion but sent_at stays NULL, so a later flush selects the
    // row again.
    platform::logf("[ПРЕДЛОЖЕНИЯ] отметка отправки {}: {}", id, e.what());
    return Sent::No;
  }
  return Sent::Yes;
}

// One element of the cloud's "mine" written back; false when it breaks a
// rule (nothing is written then).
bool applyMine(Products& p, const platform::Context& ctx, const std::string& branch, const json::Value& el) {
  // Every check runs before the UPDATE, so a rejected element changes nothing. Falsy values take
  // defaults: status "new", reply and releasedIn null, votes 1.
  if (!el.isAnyObject() || !truthy(el["localId"])) return false;
  json::Value status = truthy(el["status"]) ? el["status"] : json::Value("new");
  if (!status.isString()) return false;
  json::Value reply = truthy(el["reply"]) ? el["reply"] : json::Value();
  json::Value released = truthy(el["releasedIn"]) ? el["releasedIn"] : json::Value();
  if (!(reply.isString() || reply.isNull()) || !(released.isString() || released.isNull())) return false;
  int64_t votes = 1;
  if (truthy(el["votes"])) {
    if (!el["votes"].isNumber()) return false;
    // Truncates toward zero and requires a 32-bit range: 3.9 gives 3, 3e9 is rejected. Because 0
    // is falsy, votes 0 is stored as 1.
    double t = std::trunc(el["votes"].asDouble());
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) return false;
    votes = static_cast<int64_t>(t);
  }
  if (!el["localId"].isString()) return false;
  std::string sql = "UPDATE suggestions SET status = ?, reply = ?, released_in = ?, votes = ?";
  sqlitedb::Args args{status.asString(), reply.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(reply.asString()),
                      released.isNull() ? sqlitedb::Arg() : sqlitedb::Arg(released.asString()), votes};
  // get() tells an absent "id" from an explicit null: absent leaves cloud_id unchanged, null
  // clears it, and a string replaces it.
  if (const json::Value* cid = el.get("id")) {
    if (!(cid->isString() || cid->isNull())) return false;
    sql += ", cloud_id = ?";
    args.push_back(cid->isNull() ? sqlitedb::Arg() : sqlitedb::Arg(cid->asString()));
  }
  const json::Value& ticket = el["ticket"];
  // A falsy ticket leaves the stored ticket unchanged, unlike an explicit null id.
  if (truthy(ticket)) {
    if (!ticket.isString()) return false;
    sql += ", ticket = ?";
    args.push_back(ticket.asString());
  }
  // The branch condition restricts the write to this branch's rows, so a localId belonging to
  // another branch matches nothing.
  sql += ", updated_at = UTC_TIMESTAMP(3) WHERE id = ? AND branch_id = ?";
  args.push_back(el["localId"].asString());
  args.push_back(branch);
  try {
    p.db().execv(ctx, sql, args);
  } catch (const std::exception&) {
  }
  return true;
}

}  // namespace

// Stores the count alone; bounded() turns it back into milliseconds at each exchange.
void setSuggestionExchangeLimit(std::chrono::milliseconds d) { exchangeLimitMs = d.count(); }

bool suggestionSend(Products& p, const platform::Context& ctx, const std::string& id) {
  return deliver(p, ctx, id) == Sent::Yes;
}

// Reads the ids once, at most 20, in id order. Example: 25 unsent rows where the cloud takes two
// and then does not answer give pending 20, sent 2. Rows skipped because another delivery holds
// them count as pending but not as sent.
json::Map suggestionsFlush(Products& p, const platform::Context& ctx, const std::string& branch) {
  sqlitedb::Result rows;
  try {
    rows = p.db().query(ctx, "SELECT id FROM suggestions WHERE branch_id = ? AND sent_at IS NULL ORDER BY id ASC LIMIT 20",
                        branch);
  } catch (const std::exception&) {
    // A failed read reports nothing pending, so callers never see an error from here.
    return json::Map{{"pending", 0}, {"sent", 0}};
  }
  int sent = 0;
  for (const auto& row : rows) {
    Sent s = deliver(p, ctx, row[0].asText());
    if (s == Sent::Yes) ++sent;
    // A cloud that does not answer is not asked again in this round.
    if (s == Sent::Unreachable) break;
  }
  return json::Map{{"pending", static_cast<int64_t>(rows.size())}, {"sent", sent}};
}

json::Value suggestionsPull(Products& p, const platform::Context& ctx, const std::string& branch) {
  try {
    // The cutoff is now minus seven days. A failed delete is ignored so that the pull still runs.
    p.db().exec(ctx,
                "DELETE FROM suggestions WHERE branch_id = ? AND status IN ('released', 'rejected') AND updated_at < ?",
                branch, std::chrono::system_clock::now() - std::chrono::hours(24 * 7));
  } catch (const std::exception&) {
  }
  std::optional<CloudCfg> c;
  try {
    c = defaultCloud(p, ctx);
  } catch (const std::exception&) {
  }
  if (!c) return json::Array{};
  net::ClientRequest req;
  req.method = "GET";
  req.url = whatwgURL(c->url + "/api/agent/suggestions");
  req.ctx = bounded(ctx);
  req.headers.set("X-Store-Key", c->storeKey);
  if (!buildable(req.url)) return json::Array{};
  cloudnet::Exchanged x = cloudnet::exchange(cloudHttp(), req, kAnswerCap);
  // Any failure here, whether no answer or a non-2xx status, gives [] and leaves the table as it
  // is.
  if (!x.answered || x.status < 200 || x.status > 299) return json::Array{};
  json::Value got;
  // A response that carries an error is treated as an empty object, which ends in [] below.
  if (!x.error)
    if (auto v = json::tryParse(x.body); v && v->isMap()) got = std::move(*v);
  const json::Value& data = got["data"];
  if (!data.isMap()) return json::Array{};
  // Entries are applied one by one and applyMine's result is ignored, so a malformed entry is
  // skipped without stopping the rest.
  if (data["mine"].isArray())
    for (const auto& el : data["mine"].asArray()) applyMine(p, ctx, branch, el);
  // A falsy "others" (missing, null) becomes []; any truthy value is passed on as the cloud sent
  // it.
  return truthy(data["others"]) ? data["others"] : json::Value(json::Array{});
}

// Flushing before pulling lets suggestions delivered just now appear in the cloud's "mine" answer
// and take their status in the same request. The table is read last so the list shows both. Only
// this final read can fail the request.
void suggestionsList(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  suggestionsFlush(p, r.ctx, u.BranchID);
  json::Value others = suggestionsPull(p, r.ctx, u.BranchID);
  json::Array items;
  try {
    items = rowsAsMaps(r.ctx, p.db(),
                       "SELECT id, block_code, block_title, element, text, route, status, reply, released_in, votes, "
                       "sent_at, user_name, created_at, ticket FROM suggestions WHERE branch_id = ? "
                       "ORDER BY created_at DESC, id ASC LIMIT 100",
                       u.BranchID);
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  ok(w, 200, json::Map{{"items", std::move(items)}, {"others", std::move(others)}});
}

void suggestionCreate(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  Body b = readBody(r);
  // A body that only the old server reads natively is handed there, and nothing is stored.
  if (!b.ok) return toLegacy(p, w, r, b.raw);
  const json::Value& in = b.obj;
  // The text is trimmed before the length check: "  ok " becomes "ok", length 2, and is rejected
  // with 400. The blockCode check runs first.
  std::string text = truthy(in["text"]) ? jsTrim(jsAnyString(in["text"])) : std::string();
  if (!truthy(in["blockCode"])) return bad(w, 400, "Не указан блок");
  if (jsLength(text) < 3) return bad(w, 400, "Напишите, что хотите изменить");
  // Optional fields are cut to 190 characters with jsSlice; falsy ones are stored as NULL.
  auto cut = [&](const char* key) -> sqlitedb::Arg {
    const json::Value& v = in[key];
    if (!truthy(v)) return sqlitedb::Arg();
    return sqlitedb::Arg(jsSlice(jsAnyString(v), 190));
  };
  const json::Value& shot = in["screenshot"];
  // Only a string starting with "data:image" is stored as the screenshot; anything else becomes
  // NULL.
  bool image = shot.isString() && shot.asString().starts_with("data:image");
  std::string version = appVersion(p);
  std::string id = mysqldb::NewID();
  std::string blockCode = jsSlice(jsAnyString(in["blockCode"]), 60);
  try {
    p.db().exec(r.ctx,
                "INSERT INTO suggestions (id, branch_id, block_code, block_title, element, route, text, screenshot, "
                "app_version, user_id, user_name, user_role, status, votes, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'new', 1, UTC_TIMESTAMP(3), UTC_TIMESTAMP(3))",
                id, u.BranchID, blockCode, cut("blockTitle"), cut("element"), cut("route"), jsSlice(text, 4000),
                image ? sqlitedb::Arg(shot.asString()) : sqlitedb::Arg(), nullable(version == "0.0.0" ? std::string() : version),
                nullable(u.ID), nullable(u.Name), nullable(u.Role));
  } catch (const std::exception& e) {
    return fail(p, w, e);
  }
  // The task captures Products by address and the id by value, so the Products object must outlive
  // the background task.
  Products* pp = &p;
  runInBackground(*p.Handler, [pp, id](const platform::Context& done) {
    try {
      // The result is not checked: a suggestion not delivered here keeps sent_at NULL and waits
      // for the next flush.
      suggestionSend(*pp, done.withTimeout(kSendAfterCreate), id);
    } catch (const std::exception& e) {
      platform::logf("[ПРЕДЛОЖЕНИЯ] отправка {}: {}", id, e.what());
    }
  });
  // The audit entry and the 201 answer do not wait for the background delivery, so they report the
  // stored row, not its arrival in the cloud.
  audit(p, r.ctx, "suggestion.create", "suggestion", id, u, json::Value(json::Map{{"blockCode", blockCode}}));
  ok(w, 201, json::Map{{"id", id}, {"status", "new"}}, "Предложение отправлено — спасибо");
}

void suggestionsFlushRoute(Products& p, net::ResponseWriter& w, net::Request& r, const User& u) {
  ok(w, 200, suggestionsFlush(p, r.ctx, u.BranchID));
}

void suggestionVote(Products& p, net::ResponseWriter& w, net::Request& r, const User&) {
  std::optional<CloudCfg> c;
  try {
    c = defaultCloud(p, r.ctx);
  } catch (const std::exception& e) {
    return cloudFail(p, w, r, e);
  }
  if (!c) return bad(w, 400, "Магазин не подключён к облаку");
  net::ClientRequest req;
  req.method = "POST";
  // The path value is joined between the base path and "/vote" exactly as the route matched it.
  req.url = whatwgURL(c->url + "/api/agent/suggestions/" + r.pathValue("id") + "/vote");
  req.ctx = bounded(r.ctx);
  req.headers.set("X-Store-Key", c->storeKey);
  // A URL that cannot be built gets the same answer as a transport failure.
  if (!buildable(req.url)) return bad(w, 400, "fetch failed");
  cloudnet::Exchanged x = cloudnet::exchange(cloudHttp(), req, kAnswerCap);
  // The stored exception is rethrown only to read its message; a non-standard exception keeps
  // "fetch failed".
  if (!x.answered) {
    std::string why = "fetch failed";
    try {
      std::rethrow_exception(x.error);
    } catch (const std::exception& e) {
      why = fetchErr(e);
    } catch (...) {
    }
    return bad(w, 400, why);
  }
  // Numbers are kept as text and repeated keys are kept, so the data marshalled back out follows
  // the cloud's body rather than a normalised form.
  json::ParseOptions keep;
  keep.numbers = json::Numbers::Text;
  keep.objects = json::Objects::Repeated;
  json::Value got;
  if (!x.error)
    if (auto v = json::tryParse(x.body, keep); v && v->isAnyObject()) got = std::move(*v);
  if (x.status >= 200 && x.status <= 299) {
    const json::Value* d = got.get("data");
    // Absent or null data is forwarded as an empty string.
    return cloudOK(w, d && !d->isNull() ? json::marshal(*d) : std::string(), "OK");
  }
  const json::Value& msg = got["message"];
  // A non-2xx status is passed on unchanged, with the cloud's message when it is truthy and a
  // fixed text otherwise.
  bad(w, x.status, truthy(msg) ? jsAnyString(msg) : std::string("Не удалось поддержать предложение"));
}

}  // namespace catalog

// "sync-call": the sync routes' operations run by the agent, the sync
// status, and the agent's sync slots.
#include <cctype>
#include <cmath>

#include "catalog/cloud/ax.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "cloud/native.h"
#include "cloud/sync.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"
#include "platform/log.h"

namespace cloud {

namespace {

// Parses the bridge body, keeping it only when it is a JSON map. Invalid JSON, an array or a bare
// string all become an empty map, so later lookups such as b["branchId"] read null and the
// caller's own checks refuse the call.
json::Value bridgeBody(const std::string& body) {
  auto v = json::tryParse(body);
  return v && v->isMap() ? std::move(*v) : json::Value(json::Map{});
}

// Strips whitespace from both ends: trailing characters are popped first, then the leading run is
// counted and cut with one substr. Bytes go through unsigned char so std::isspace stays defined
// for non-ASCII bytes. Example: "  x \n" becomes "x".
std::string trim(std::string s) {
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && sp(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && sp(s[i])) ++i;
  return s.substr(i);
}

bool httpsURL(const std::string& u) {
  if (u.size() < 8) return false;
  std::string head = u.substr(0, 8);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "https://";
}

// An unset time becomes JSON null, and a set one becomes JSTime text.
json::Value isoOrNull(const std::optional<TimePoint>& t) {
  return t ? json::Value(mysqldb::JSTime(*t)) : json::Value();
}

}  // namespace

// The result is cached for 300 seconds from the last attempt, and that includes a cached null.
// noticeAt is stamped before the fetch, so a failed or slow fetch is not retried by other callers
// within those five minutes; they get the previous notice. Every exit below goes through store, so
// the cache always holds the last answer.
json::Value cloudNotice(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  const TimePoint now = a.now();
  // The age check and the new stamp are made in the same withSync call. Only an expired or
  // never-set stamp leads on to a fetch.
  std::optional<json::Value> cached = a.withSync([now](CloudNative::SyncState& s) -> std::optional<json::Value> {
    if (s.noticeAt && now - *s.noticeAt < std::chrono::seconds(300)) return s.notice;
    s.noticeAt = now;
    return std::nullopt;
  });
  if (cached) return *cached;
  // Saves the value as the shared notice and returns it, so each early exit can cache and answer
  // in one statement.
  auto store = [&a](json::Value v) {
    a.withSync([&v](CloudNative::SyncState& s) { s.notice = v; });
    return v;
  };
  json::Value configured = a.settingAny(ctx, branch, "cloud.status_url");
  // A setting that holds an object is ignored. Otherwise its text is trimmed, and an empty result
  // falls back to the CLOUD_STATUS_URL variable.
  std::string url = configured.isAnyObject() ? "" : trim(catalog::jsOrEmpty(configured));
  if (url.empty()) url = a.env("CLOUD_STATUS_URL");
  // A URL that is not https, the empty one included, caches null without any network call.
  if (!httpsURL(url)) return store(json::Value());
  std::string doc;
  try {
    // The fetch is limited to eight seconds. Any exception caches null instead of propagating.
    doc = catalog::fetchText(ctx, url, std::chrono::seconds(8));
  } catch (const std::exception&) {
    return store(json::Value());
  }
  doc = trim(doc);
  std::string notice;
  // The document is read in one of three ways. Text that is not JSON is shown as it is. A JSON
  // string gives its value. An object gives its "message" unless "until" is a past date. Numbers,
  // arrays and booleans leave the notice empty, and so null.
  auto parsed = json::tryParse(doc);
  if (!parsed) {
    notice = doc;
  } else if (parsed->isString()) {
    notice = parsed->asString();
  } else if (parsed->isAnyObject()) {
    auto until = catalog::jsDate((*parsed)["until"]);
    // A missing or unreadable "until" keeps the message. Only a date earlier than now hides it.
    if (!(until && *until < now)) notice = catalog::jsOrEmpty((*parsed)["message"]);
  }
  if (notice.empty()) return store(json::Value());
  // Long notices are cut to 500 by jsSlice before caching.
  return store(json::Value(catalog::jsSlice(notice, 500)));
}

json::Value getStatus(CloudNative& a, const platform::Context& ctx, const std::string& branch) {
  // An empty branch drops the branch filter, so all branches' unsent cloud rows are counted.
  std::string sql = "SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL AND queue_type = 'cloud'";
  std::vector<sqlitedb::Arg> args;
  if (!branch.empty()) {
    sql += " AND branch_id = ?";
    args.emplace_back(branch);
  }
  // count gives 0 on any failure, so a failed read shows as zero pending rows.
  const int64_t pending = count(a, ctx, sql, args);
  const bool paused = a.BreakerOpen();
  const auto target = a.resolveCloud(ctx, branch);
  // When no target resolves while the breaker is open, the saved config flag or the CLOUD_API_URL
  // variable still makes the status read as configured.
  bool configured = target.has_value();
  if (!configured && paused) configured = a.config(ctx, branch).first.configured || !a.env("CLOUD_API_URL").empty();
  // This default, with stale false, is what is reported when no target resolves.
  json::Value backup = json::Map{{"lastAt", nullptr}, {"ageDays", nullptr}, {"stale", false}};
  if (target) {
    json::Value at = a.settingAny(ctx, branch, "sync.last_snapshot_at");
    // A branch without its own snapshot time falls back to the global setting, the one stored
    // under the empty branch.
    if (at.isNull() && !branch.empty()) at = a.settingAny(ctx, "", "sync.last_snapshot_at");
    auto t = catalog::jsDate(at);
    // A target is present but no readable snapshot time exists, so the backup reads as stale.
    if (!t) {
      backup = json::Map{{"lastAt", nullptr}, {"ageDays", nullptr}, {"stale", true}};
    } else {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(a.now() - *t).count();
      // Whole days, rounded down. Example: 47 hours is 169200000 ms, or 1.96 days, so 1 day and
      // not stale. 48 hours gives 2 days and stale.
      const int64_t days = static_cast<int64_t>(std::floor(static_cast<double>(ms) / 86400000.0));
      backup = json::Map{{"lastAt", mysqldb::JSTime(*t)}, {"ageDays", days}, {"stale", days >= 2}};
    }
  }
  json::Value br = a.breakerState();
  json::Value notice;
  // The notice is fetched only when the breaker reports a downSince. While the cloud is up, status
  // makes no network call for it.
  if (!br["downSince"].isNull()) notice = cloudNotice(a, ctx, branch);
  auto [online, last] = a.withSync([](CloudNative::SyncState& s) { return std::make_pair(s.online, s.lastSyncAt); });
  json::Value pushed = getSyncSetting(a, ctx, branch, "sync.catalog_push_at");
  json::Value pulled = getSyncSetting(a, ctx, branch, "sync.catalog_pull_at");
  std::string role = a.env("NODE_ROLE");
  if (role.empty()) role = "local";
  // online is reported false whenever the breaker is paused, even if the last exchange set it
  // true. pausedUntil is filled only while paused.
  return json::Map{{"online", online && !paused},
                   {"cloudConfigured", configured},
                   {"paused", paused},
                   {"pausedUntil", paused ? br["pausedUntil"] : json::Value()},
                   {"downSince", br["downSince"]},
                   {"notice", notice},
                   {"pending", pending},
                   {"backup", backup},
                   {"lastSyncAt", isoOrNull(last)},
                   {"catalogPushedAt", pushed},
                   {"catalogPulledAt", pulled},
                   {"role", role}};
}

std::string bridgeSyncCall(CloudNative& a, const platform::Context& ctx, const std::string& body) {
  json::Value b = bridgeBody(body);
  const json::Value& brv = b["branchId"];
  // A missing, non-string or empty branchId is refused with 400 before any operation runs.
  if (!brv.isString() || brv.asString().empty()) throw legacy::BridgeError(400, "Нет филиала");
  const std::string branch = brv.asString();
  const std::string op = b["op"].isString() ? b["op"].asString() : "";
  json::Value r;
  if (op == "status") {
    r = getStatus(a, ctx, branch);
  } else if (op == "run") {
    // "run" does three steps in order: it sends the queue, then the catalogue, then pulls master
    // data. Each step's map is answered under its own key.
    json::Value push = processOutbox(a, ctx, branch);
    json::Value catalog = pushCatalog(a, ctx, branch);
    json::Value pull = pullMasterData(a, ctx, branch);
    r = json::Map{{"push", push}, {"catalog", catalog}, {"pull", pull}};
  } else if (op == "reconcile") {
    // The default of 30 days applies only when "days" is absent. Any value present goes through
    // jsNumOf.
    const json::Value* d = b.asMap().get("days");
    const double days = d ? catalog::jsNumOf(*d) : 30;
    r = reconcileWithCloud(a, ctx, branch, days);
    // The agent is woken only when reconciliation queued rows and reported neither skipped nor
    // error. A check that found nothing missing wakes nothing.
    if (r.isAnyObject() && !catalog::truthy(r["skipped"]) && !catalog::truthy(r["error"]) &&
        catalog::truthy(r["queued"]))
      a.Wake("сверка с облаком");
  } else if (op == "pull-catalog") {
    // This pull never overwrites products that already exist; it only adds the missing ones.
    r = pullCatalog(a, ctx, branch, false);
  } else {
    throw legacy::BridgeError(400, "Нет операции");
  }
  return json::marshal(json::Map{{"r", r}});
}

void bootstrap(CloudNative& a, const std::string& branch) {
  // Bootstrap uses its own background context with a 30-minute limit, so it does not depend on the
  // caller's context or deadline.
  const platform::Context ctx = platform::Context::background().withTimeout(std::chrono::minutes(30));
  json::Value pulled = pullCatalog(a, ctx, branch, false);
  if (pulled.isAnyObject() && catalog::truthy(pulled["pulled"]))
    platform::logf("[CLOUD] bootstrap каталога: {} товаров", catalog::jsAnyString(pulled["pulled"]));
  // The push runs after the pull. Both catch their own failures, so the history step is always
  // reached.
  pushCatalog(a, ctx, branch);
  try {
    // Only enqueueHistory can throw here. Its failure is logged, and bootstrap still returns
    // normally.
    enqueueHistory(a, ctx, branch, false);
  } catch (const std::exception& e) {
    platform::logf("[CLOUD] bootstrap: {}", e.what());
  }
}

void installSync(CloudNative& a, legacy::Client* lg) {
  // Every slot holds this weak pointer rather than the agent itself. After the agent is destroyed,
  // each slot gives null or does nothing. If the agent is not owned by a shared_ptr,
  // weak_from_this is empty and no slot ever runs.
  std::weak_ptr<CloudNative> self = a.weak_from_this();
  a.slots().processOutbox = [self](const platform::Context& ctx) -> json::Value {
    auto ag = self.lock();
    return ag ? processOutbox(*ag, ctx, "") : json::Value();
  };
  a.slots().pushCatalog = [self](const platform::Context& ctx) -> json::Value {
    auto ag = self.lock();
    return ag ? pushCatalog(*ag, ctx, "") : json::Value();
  };
  a.slots().pruneOutbox = [self](const platform::Context& ctx) -> json::Value {
    auto ag = self.lock();
    // pruneOutbox's count is wrapped as a JSON number.
    return ag ? json::Value(pruneOutbox(*ag, ctx, "")) : json::Value();
  };
  a.slots().enqueueSalesOnce = [self](const platform::Context& ctx, const std::string& key,
                                      const std::string& condition) -> json::Value {
    auto ag = self.lock();
    return ag ? enqueueSalesOnce(*ag, ctx, "", key, condition) : json::Value();
  };
  // The context passed in is unused, because bootstrap builds its own.
  a.slots().bootstrap = [self](const platform::Context&, const std::string& branch) -> json::Value {
    auto ag = self.lock();
    if (ag) bootstrap(*ag, branch);
    return json::Value();
  };
  a.slots().reconcileWithCloud = [self](const platform::Context& ctx, const std::string& branch) -> json::Value {
    auto ag = self.lock();
    // The slot always reconciles a 30-day window.
    return ag ? reconcileWithCloud(*ag, ctx, branch, 30) : json::Value();
  };
  a.slots().reconcileCatalog = [self](const platform::Context& ctx) -> json::Value {
    auto ag = self.lock();
    return ag ? reconcileCatalog(*ag, ctx, "") : json::Value();
  };
  a.slots().pullPlatformSupplies = [self](const platform::Context& ctx) -> json::Value {
    auto ag = self.lock();
    return ag ? pullPlatformSupplies(*ag, ctx, "") : json::Value();
  };
  a.slots().reportPlatformSupplyStatus = [self](const platform::Context&, const std::string& branch,
                                                const std::string& supplyId, const json::Value& invoiceId,
                                                const json::Value& status, const json::Value& reason) {
    if (auto ag = self.lock()) reportPlatformSupplyStatus(*ag, branch, supplyId, invoiceId, status, reason);
  };
  a.slots().pushMirror = [self](const platform::Context& ctx) -> json::Value {
    auto ag = self.lock();
    return ag ? pushMirror(*ag, ctx, "") : json::Value();
  };
  a.slots().pushMedia = [self](const platform::Context& ctx) -> json::Value {
    auto ag = self.lock();
    return ag ? pushMedia(*ag, ctx, "") : json::Value();
  };
  a.slots().dictSync = [self](const platform::Context& ctx) -> json::Value {
    auto ag = self.lock();
    return ag ? DictSync(*ag, ctx, "", false) : json::Value();
  };
  a.slots().catchUpDictionaries = [self](const platform::Context& ctx) -> json::Value {
    auto ag = self.lock();
    return ag ? catchUpDictionaries(*ag, ctx, "") : json::Value();
  };
  a.slots().pullDeviceSales = [self](const platform::Context& ctx) -> json::Value {
    auto ag = self.lock();
    return ag ? pullDeviceSales(*ag, ctx, "") : json::Value();
  };
  // The heartbeat's numbering members and the cloud's numbering answer.
  a.slots().seqBody = [self](const platform::Context& ctx, const std::string& branch, json::Object& body) {
    // A known value of 0 is passed to seqBody.
    if (auto ag = self.lock()) seqBody(*ag, ctx, branch, 0, body);
  };
  a.slots().seqApply = [self](const platform::Context& ctx, const std::string& branch, const json::Value& seq,
                              bool lostSent) {
    // An answer without "seq" reads as null here.
    if (auto ag = self.lock()) seqApply(*ag, ctx, branch, seq.isNull() ? nullptr : &seq, lostSent);
  };
  // Without a legacy client only the slots are filled, and none of the three bridge handlers is
  // registered.
  if (!lg) return;
  lg->HandleBridge("platform-supply-status",
                   [self](const platform::Context& ctx, const std::string&, const std::string& body) {
                     auto ag = self.lock();
                     // Once the agent is gone, each handler refuses with 503 instead of running.
                     if (!ag) throw legacy::BridgeError(503, "облачный агент остановлен");
                     return bridgePlatformStatus(*ag, ctx, body);
                   });
  lg->HandleBridge("cloud-reconcile", [self](const platform::Context& ctx, const std::string&, const std::string& body) {
    auto ag = self.lock();
    if (!ag) throw legacy::BridgeError(503, "облачный агент остановлен");
    json::Value b = bridgeBody(body);
    // Unlike sync-call, a missing branchId is not refused here. The empty branch goes through, and
    // reconcileWithCloud replaces it with the first branch.
    const std::string branch = b["branchId"].isString() ? b["branchId"].asString() : "";
    // The caller's context is narrowed to 120 seconds for the whole reconciliation.
    json::Value r = reconcileWithCloud(*ag, ctx.withTimeout(std::chrono::seconds(120)), branch, 30);
    if (r.isAnyObject() && !catalog::truthy(r["skipped"]) && !catalog::truthy(r["error"]) &&
        catalog::truthy(r["queued"]))
      ag->Wake("сверка с облаком");
    return json::marshal(json::Map{{"r", r}});
  });
  lg->HandleBridge("sync-call", [self](const platform::Context& ctx, const std::string&, const std::string& body) {
    auto ag = self.lock();
    if (!ag) throw legacy::BridgeError(503, "облачный агент остановлен");
    return bridgeSyncCall(*ag, ctx, body);
  });
}

}  // namespace cloud

// The agent itself: its construction, the settings it reads and writes,
// its background tasks and the registration of its bridge operations.
#include "cloud/native.h"
#include "cloud/backup.h"

#include <cstdlib>
#include <random>
#include <utility>

#include "catalog/cloud/ax.h"
#include "catalog/cloudfeat/suggestions.h"
#include "catalog/core/answers.h"
#include "catalog/core/ecma.h"
#include "catalog/core/events.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "legacy/legacy.h"
#include "cloud/sync.h"
#include "platform/log.h"

namespace cloud {

namespace {

// Any body that does not parse as a JSON object (bad JSON, an array, a number, an empty string)
// becomes an empty map, so callers can index keys without checking the type first.
json::Value bodyOf(const std::string& body) {
  auto v = json::tryParse(body);
  return v && v->isMap() ? std::move(*v) : json::Value(json::Map{});
}

std::string out(const json::Value& v) { return json::marshal(v); }

}  // namespace

// Null or empty text gives 3. strtol in base 10 must use up the whole text, so "7" gives 7 while
// "7s" gives 3. Zero, negative numbers, values past 1000000000 and out-of-range text (ERANGE) also
// fall back to 3.
int breakerFailsFromEnv(const char* value) {
  if (!value || !*value) return 3;
  char* end = nullptr;
  // strtol sets errno only on a range error, so a stale nonzero value left by an earlier call
  // would reject valid text.
  errno = 0;
  long n = std::strtol(value, &end, 10);
  if (errno != 0 || *end != 0 || n < 1 || n > 1000000000) return 3;
  return int(n);
}

// The handler passed to NewProducts answers every request it receives with net::notFound.
CloudNative::CloudNative(const sqlitedb::DB& db, legacy::Client* lg, Config cfg) : cfg_(std::move(cfg)) {
  p_ = catalog::NewProducts(db, lg, [](net::ResponseWriter& w, net::Request& r) { net::notFound(w, r); },
                            cfg_.InstallPath);
  p_->NodeEnv = cfg_.Env;
  p_->WA = cfg_.WA;
  // The threshold is read once here, so changing the variable later has no effect on this agent.
  brFailsToOpen_ = breakerFailsFromEnv(std::getenv("CLOUD_BREAKER_FAILS"));
  randState_ = std::random_device{}();
  // Taken from the agent's clock, so a clock set in the config also moves the origin of the
  // uptime.
  startedAt = now();
}

CloudNative::~CloudNative() {
  // Background tasks use the agent's members: they end before any goes.
  stop_.cancel();
  p_->Handler->life->close();
}

// This is the configured clock when one is set, else the system clock. now() and startedAt both go
// through it.
platform::Clock& CloudNative::clock() const { return cfg_.Clock ? *cfg_.Clock : platform::systemClock(); }

TimePoint CloudNative::now() const { return clock().now(); }

// When randomSource is set it fully replaces the generator: randMu_ and randState_ are left
// untouched.
double CloudNative::random() {
  if (randomSource) return randomSource();
  std::lock_guard l(randMu_);
  // splitmix64: a plain, non-cryptographic source is all the jitters need.
  uint64_t z = (randState_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // The top 53 bits are scaled by 1/2^53, so the largest result is (2^53−1)/2^53 and the value is
  // never 1.
  return double(z >> 11) * (1.0 / 9007199254740992.0);
}

std::string CloudNative::env(const std::string& key) const { return cfg_.Env ? cfg_.Env(key) : std::string(); }

// Tasks run on the products handler, whose life the destructor and CloseAgent close.
void CloudNative::background(std::function<void(const platform::Context& done)> f) {
  catalog::runInBackground(*p_->Handler, std::move(f));
}

// ---------------------------------------------------------------- settings

std::pair<catalog::CloudCfg, std::string> CloudNative::config(const platform::Context& ctx,
                                                              const std::string& branch) {
  // An empty branch falls back to the default branch. If that is empty too, the answer is an empty
  // config and "" with no settings read.
  std::string br = branch.empty() ? catalog::defaultBranch(*p_, ctx) : branch;
  if (br.empty()) return {catalog::CloudCfg{}, ""};
  // A failing read is swallowed but still returns the resolved branch, so callers can tell "no
  // branch" ("") from "branch whose config could not be read".
  try {
    return {catalog::cloudConfig(*p_, ctx, br), br};
  } catch (const std::exception&) {
    return {catalog::CloudCfg{}, br};
  }
}

std::optional<CloudTarget> CloudNative::resolveCloud(const platform::Context& ctx, const std::string& branch) {
  // While the breaker pauses, no target is produced, so callers make no network call at all.
  if (BreakerOpen()) return std::nullopt;
  auto t = catalog::cloudTarget(*p_, ctx, branch);
  if (!t) return std::nullopt;
  return CloudTarget{t->url, t->hdr, t->key};
}

std::string CloudNative::firstBranch(const platform::Context& ctx) {
  try {
    return catalog::firstBranch(*p_, ctx);
  } catch (const std::exception&) {
    return "";
  }
}

json::Value CloudNative::settingAny(const platform::Context& ctx, const std::string& branch, const std::string& key) {
  try {
    std::optional<sqlitedb::Row> row;
    if (branch.empty()) {
      // With no branch, the ordering picks the row of the lowest branch_id, and among its rows the
      // lowest id.
      row = p_->db().queryRow(ctx, "SELECT value FROM settings WHERE `key` = ? ORDER BY branch_id, id LIMIT 1", key);
    } else {
      row = p_->db().queryRow(
          ctx, "SELECT value FROM settings WHERE `key` = ? AND branch_id = ? ORDER BY branch_id, id LIMIT 1", key,
          branch);
    }
    // A missing row and an SQL NULL both give JSON null.
    if (!row || (*row)[0].isNull()) return nullptr;
    auto v = json::tryParse((*row)[0].asText());
    return v ? std::move(*v) : json::Value();
  } catch (const std::exception&) {
    // Query failures also give null, so callers cannot tell a failure from an absent key.
    return nullptr;
  }
}

void CloudNative::writeKey(const platform::Context& ctx, const std::string& branch, const std::string& key,
                           const json::Value& value) {
  // The value is marshalled to JSON text first. Exceptions from the upsert pass through to the
  // caller.
  catalog::upsertSettingJSON(*p_, ctx, branch, key, json::marshal(value));
}

void CloudNative::setSyncSetting(const platform::Context& ctx, const std::string& branch, const std::string& key,
                                 const json::Value& value) {
  // An empty branch resolves to the first branch by id, not to the default branch as config()
  // uses. With no branch at all, nothing is written and nothing is thrown.
  std::string br = branch.empty() ? firstBranch(ctx) : branch;
  if (br.empty()) return;
  writeKey(ctx, br, key, value);
}

CloudNative::Counters CloudNative::counters() {
  // Returns a copy taken under mu_, so the caller reads a consistent set of counters without
  // holding the lock.
  std::lock_guard l(mu_);
  return c_;
}

// change runs while mu_ is held. std::mutex is not recursive, so change must not call counters(),
// setCounters() or anything else that locks mu_.
void CloudNative::setCounters(const std::function<void(Counters&)>& change) {
  std::lock_guard l(mu_);
  change(c_);
}

// ---------------------------------------------------------------- bridges

std::string CloudNative::bridgeBreaker(const std::string& body) {
  // "failure" counts one failure with its reason, "success" records a success, and any other op
  // (or none) only reads the state. "message" is null unless the breaker is open.
  json::Value b = bodyOf(body);
  std::string op = b["op"].isString() ? b["op"].asString() : std::string();
  if (op == "failure") {
    breakerFailure(catalog::jsOrEmpty(b["reason"]));
  } else if (op == "success") {
    breakerSuccess();
  }
  bool open = BreakerOpen();
  return out(json::Map{{"open", open}, {"message", open ? json::Value(pausedMessage()) : json::Value()}});
}

void CloudNative::registerBridges(legacy::Client& lg) {
  // A weak pointer keeps the registered bridges from holding the agent alive. If the agent is not
  // owned by a shared_ptr, weak_from_this is empty and every bridge answers 503.
  std::weak_ptr<CloudNative> self = weak_from_this();
  // Adapts an (agent, ctx, body) function to the three-argument bridge form, ignoring the second
  // string.
  auto bind = [self](auto fn) {
    return [self, fn](const platform::Context& ctx, const std::string&, const std::string& body) -> std::string {
      auto a = self.lock();
      if (!a) throw legacy::BridgeError(503, "облачный агент остановлен");
      return fn(*a, ctx, body);
    };
  };
  lg.HandleBridge("cloud-breaker", bind([](CloudNative& a, const platform::Context&, const std::string& body) {
                    return a.bridgeBreaker(body);
                  }));
  lg.HandleBridge("varad-pending", bind([](CloudNative& a, const platform::Context&, const std::string&) {
                    return out(json::Map{{"count", a.counters().varadOrders}});
                  }));
  lg.HandleBridge("cloud-heartbeat", bind([](CloudNative& a, const platform::Context&, const std::string& body) {
                    json::Value b = bodyOf(body);
                    const json::Value& br = std::as_const(b)["branchId"];
                    // A missing or non-string branchId gives an empty branch.
                    std::string branch = br.isString() ? br.asString() : std::string();
                    // The heartbeat runs on a background task under its own 120 s timeout, not the
                    // request's context, so the bridge answers "queued" at once.
                    a.background([ag = &a, branch](const platform::Context&) {
                      ag->heartbeat(platform::Context::background().withTimeout(std::chrono::seconds(120)), branch,
                                    false);
                    });
                    return out(json::Map{{"queued", true}});
                  }));
  lg.HandleBridge("wake-sync", bind([](CloudNative& a, const platform::Context&, const std::string& body) {
                    a.Wake(catalog::jsOrEmpty(bodyOf(body)["reason"]));
                    return out(json::Map{{"woken", true}});
                  }));
  lg.HandleBridge("error-report", bind([](CloudNative& a, const platform::Context&, const std::string& body) {
                    json::Value b = bodyOf(body);
                    ErrRecord rec;
                    rec.source = "server";
                    rec.message = catalog::jsOrEmpty(b["message"]);
                    rec.route = catalog::jsOrEmpty(b["route"]);
                    rec.code = catalog::jsOrEmpty(b["code"]);
                    // The status is kept as raw JSON of any type.
                    rec.status = b["status"];
                    // context is set only when the key exists, so a present null is stored as a
                    // value while an absent key leaves the optional empty.
                    if (const json::Value* c = b.asMap().get("context")) rec.context = *c;
                    // A missing or null key gives "". Any other value goes through jsAnyString, so
                    // a numeric branchId is accepted as text.
                    auto textOf = [&](const char* k) {
                      const json::Value* v = b.asMap().get(k);
                      return v && !v->isNull() ? catalog::jsAnyString(*v) : std::string();
                    };
                    rec.branchID = textOf("branchId");
                    rec.method = textOf("method");
                    a.background([ag = &a, rec](const platform::Context&) {
                      ag->recordError(platform::Context::background(), rec);
                    });
                    return out(json::Map{{"recorded", true}});
                  }));
  lg.HandleBridge("approve-supply", bind([](CloudNative& a, const platform::Context& ctx, const std::string& body) {
                    json::Value b = bodyOf(body);
                    // A missing supply or branch id throws 400 out of the bridge. Every later
                    // failure is instead answered with approved:false.
                    if (!b["supplyId"].isString() || !b["branchId"].isString())
                      throw legacy::BridgeError(400, "Нет поставки");
                    std::string reviewer = b["reviewerId"].isString() ? b["reviewerId"].asString() : "";
                    const json::Value* num = b.asMap().get("number");
                    // The number appears only in the log line. When it is absent, the log shows
                    // the literal "undefined".
                    std::string number = num ? catalog::jsAnyString(*num) : "undefined";
                    try {
                      if (!a.slots().approveSupply)
                        throw std::runtime_error(
                            "поставку нельзя провести без старой кассы — проведите её на компьютере");
                      json::Value r;
                      try {
                        r = a.slots().approveSupply(ctx, b["branchId"].asString(), reviewer,
                                                    b["supplyId"].asString());
                      } catch (const catalog::ErrUnsupported&) {
                        throw std::runtime_error(
                            "поставку нельзя провести без старой кассы — проведите её на компьютере");
                      }
                      // The cash withdrawal is synced only for an object result with a truthy
                      // payMethod and a set slot. An exception here also gives approved:false,
                      // after approveSupply has already returned.
                      if (r.isAnyObject() && catalog::truthy(r["payMethod"]) && a.slots().syncCashWithdrawal)
                        a.slots().syncCashWithdrawal(ctx, b["branchId"].asString(), r["payMethod"], r["paidNow"]);
                    } catch (const std::exception& e) {
                      platform::logf("[ПРИЁМКА] {} не проведена сразу: {}", number, e.what());
                      return out(json::Map{{"approved", false}, {"error", std::string(e.what())}});
                    }
                    return out(json::Map{{"approved", true}});
                  }));
  lg.HandleBridge("cloud-call", bind([](CloudNative& a, const platform::Context& ctx, const std::string& body) {
                    return a.bridgeCloudCall(ctx, body);
                  }));
  lg.HandleBridge("device-token", bind([](CloudNative& a, const platform::Context& ctx, const std::string& body) {
                    return a.bridgeDeviceToken(ctx, body);
                  }));
}

// ---------------------------------------------------------------- the package's entry points

std::shared_ptr<CloudNative> NewAgent(const sqlitedb::DB& db, legacy::Client* lg, Config cfg) {
  // make_shared is needed so that weak_from_this in registerBridges yields a usable pointer.
  auto a = std::make_shared<CloudNative>(db, lg, std::move(cfg));
  // Each slot holds only a weak pointer, so the slots never keep the agent alive.
  a->slots().pushSecrets = [w = std::weak_ptr<CloudNative>(a)](const platform::Context& ctx,
                                                                const std::string& branch) -> json::Value {
    auto ag = w.lock();
    return ag ? ag->pushSecrets(ctx, branch) : json::Value();
  };
  std::weak_ptr<CloudNative> w = a;
  Slots& s = a->slots();
  s.heartbeat = [w](const platform::Context& ctx, const std::string& branch, bool force) -> json::Value {
    auto ag = w.lock();
    return ag ? ag->heartbeat(ctx, branch, force) : json::Value();
  };
  s.pullCommands = [w](const platform::Context& ctx) -> json::Value {
    auto ag = w.lock();
    // A destroyed agent answers {"applied":0}, the same as a run over an empty list. The branch
    // passed is always empty.
    return ag ? ag->pullCommands(ctx, "") : json::Value(json::Map{{"applied", 0}});
  };
  s.opRegister = [w](const platform::Context& ctx, const std::string& branch, const json::Value& body) -> json::Value {
    auto ag = w.lock();
    // registerStore and staffTicket throw 503 when the agent is gone, whereas heartbeat and status
    // return a null value.
    if (!ag) throw legacy::BridgeError(503, "облачный агент остановлен");
    return ag->registerStore(ctx, branch, body["url"], body["enrollKey"], body["name"]);
  };
  s.opStaffTicket = [w](const platform::Context& ctx, const std::string& branch, const json::Value& body) -> json::Value {
    auto ag = w.lock();
    if (!ag) throw legacy::BridgeError(503, "облачный агент остановлен");
    return ag->staffTicket(ctx, branch, body["ticket"], body["deviceId"]);
  };
  s.opStatus = [w](const platform::Context& ctx, const std::string& branch, const json::Value&) -> json::Value {
    auto ag = w.lock();
    return ag ? ag->status(ctx, branch) : json::Value();
  };
  // The unsent suggestions the worker delivers on its schedule.
  s.suggestionSend = [w](const platform::Context& ctx, const std::string& id) {
    auto ag = w.lock();
    // Gives false when the agent is gone, as well as when the send reports false.
    return ag && catalog::suggestionSend(ag->products(), ctx, id);
  };
  // Bridges are registered only when a legacy client exists. The install steps run after every
  // slot above is set.
  if (lg) a->registerBridges(*lg);
  installSync(*a, lg);
  installBackup(*a);
  installRestore(*a);
  installUpdate(*a);
  return a;
}

net::Handler ClientErrorHandler(std::shared_ptr<CloudNative> agent) {
  // The handler holds a shared_ptr, so it keeps the agent alive for as long as the handler exists.
  return [agent](net::ResponseWriter& w, net::Request& r) { agent->ClientError(w, r); };
}

std::string AuthCall(CloudNative& agent, const platform::Context& ctx, const std::string& body) {
  return agent.AuthCall(ctx, body);
}

void StartAgent(CloudNative& agent, const platform::Context& done) { agent.Start(done); }

// Closes the handler's life but, unlike the destructor, does not cancel stop_.
void CloseAgent(CloudNative& agent) { agent.products().Handler->life->close(); }

}  // namespace cloud

// Enrolment of the till into a cloud store by a WhatsApp code: the request
// at the cloud, its polling, the choice or registration of the store, the
// kept confirmation, and its application (after a wipe of a foreign store
// when the former owner's password allows it). Served as "auth-call".
#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalog/admin/secrets.h"
#include "catalog/auth/authextra.h"
#include "catalog/cloud/ax.h"
#include "catalog/cloud/wipe.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "catalog/core/settings.h"
#include "cloud/native.h"
#include "legacy/legacy.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/netif.h"

#ifndef ZK_CLOUD_URL
#define ZK_CLOUD_URL "https://cloud.zenk.kz"
#endif

namespace cloud {

namespace {

// How long a confirmed enrolment is kept in memory for enrollApply: 600 seconds from the last time
// it was stored.
constexpr auto kEnrollKeep = std::chrono::seconds(600);

// A missing or unreadable file gives "", and a leading UTF-8 byte order mark is dropped before
// parsing.
std::string readFileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string t = ss.str();
  if (t.rfind("\xEF\xBB\xBF", 0) == 0) t.erase(0, 3);
  return t;
}

json::Value orNull(const json::Value& v) { return catalog::truthy(v) ? v : json::Value(); }

const json::Value& member(const json::Value& obj, const char* key) {
  // A shared null is returned for a missing key or a non-object, so callers can take a reference
  // without checks.
  static const json::Value none;
  const json::Value* v = obj.isAnyObject() ? obj.get(key) : nullptr;
  return v ? *v : none;
}

// The data of a good answer; the enrolment error otherwise.
json::Value good(const catalog::FetchResult& r) {
  // A good answer is a 2xx status with a truthy success. Its data is returned, or an empty map
  // when data is not an object. Anything else throws enrollFail.
  if (r.status >= 200 && r.status <= 299 && catalog::truthy(r.obj["success"])) {
    const json::Value& d = r.obj["data"];
    return d.isAnyObject() ? d : json::Value(json::Map{});
  }
  throw enrollFail(r.status, r.obj);
}

json::Value postJSON(const platform::Context& ctx, const std::string& url, const json::Value& body) {
  net::Headers h;
  h.set("Content-Type", "application/json");
  return good(catalog::fetchJSON(ctx, "POST", url, h, &body, std::chrono::milliseconds(0)));
}

json::Value statusOnly(const json::Value& s) {
  json::Object o;
  o.append("status", s);
  return o;
}

}  // namespace

std::string maskPhone(const json::Value& v) {
  // Counts code points by their UTF-8 lead bytes. Under 9 the text is shown whole. Otherwise the
  // first 5 and the last 4 are kept around the bullets, so "+77011234567", with 12 code points,
  // gives "+7701 ••• 4567".
  std::string s = catalog::truthy(v) ? catalog::jsAnyString(v) : std::string();
  // Count and cut by code points.
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); i++)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() < 9) return s;
  return s.substr(0, starts[5]) + " \u2022\u2022\u2022 " + s.substr(starts[starts.size() - 4]);
}

catalog::HttpError enrollFail(int status, const json::Value& answer) {
  // A 4xx from the cloud keeps its status. Anything else becomes 502 with the "Облако: " prefix,
  // so 503 with message busy gives 502 "Облако: busy".
  const json::Value& m = member(answer, "message");
  std::string msg = catalog::truthy(m) ? catalog::jsAnyString(m) : "Облако ответило " + std::to_string(status);
  if (status >= 400 && status <= 499) return catalog::HttpError(status, msg);
  return catalog::HttpError(502, "Облако: " + msg);
}

json::Value confirmView(const json::Value& data) {
  // The owner fields are null and empty when owner is not an object, and restore keeps only its
  // snapshotAt and storeName, or is null.
  const json::Value& owner = member(data, "owner");
  json::Object o;
  o.append("status", "confirmed");
  o.append("tenant", member(data, "tenant"));
  o.append("ownerName", owner.isAnyObject() ? orNull(member(owner, "name")) : json::Value());
  o.append("ownerPhone", owner.isAnyObject() ? maskPhone(member(owner, "phone")) : std::string());
  const json::Value& restore = member(data, "restore");
  if (restore.isAnyObject()) {
    json::Object r;
    r.append("snapshotAt", orNull(member(restore, "snapshotAt")));
    r.append("storeName", orNull(member(restore, "storeName")));
    o.append("restore", std::move(r));
  } else {
    o.append("restore", nullptr);
  }
  return o;
}

std::string CloudNative::cloudBase() const {
  // CLOUD_API_URL overrides the built-in base, and trailing slashes are cut so paths can be
  // appended with a single slash.
  std::string base = env("CLOUD_API_URL");
  if (base.empty()) base = ZK_CLOUD_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

void CloudNative::sweepEnroll() {
  // The time is taken before locking, and entries older than 600 seconds are dropped. Every
  // enrolment step calls this first.
  TimePoint t = now();
  std::lock_guard l(mu_);
  for (auto it = enroll_.begin(); it != enroll_.end();) {
    if (t - it->second.at > kEnrollKeep) {
      it = enroll_.erase(it);
    } else {
      ++it;
    }
  }
}

json::Value CloudNative::keepEnroll(const std::string& id, const json::Value& data) {
  {
    std::lock_guard l(mu_);
    // A repeated confirmation for the same id overwrites the entry and restarts its 600 seconds.
    enroll_[id] = EnrollRec{now(), data};
  }
  return confirmView(data);
}

json::Value CloudNative::enrollStart(const platform::Context& ctx) {
  json::Value body = json::Map{{"deviceName", catalog::jsSlice(platform::hostName(), 80)}};
  return postJSON(ctx, cloudBase() + "/api/enroll/start", body);
}

json::Value CloudNative::enrollPoll(const platform::Context& ctx, const std::string& id) {
  // A kept confirmation is answered locally, without asking the cloud again.
  sweepEnroll();
  {
    std::lock_guard l(mu_);
    auto it = enroll_.find(id);
    if (it != enroll_.end()) return confirmView(it->second.data);
  }
  json::Value d = good(catalog::fetchJSON(ctx, "GET", cloudBase() + "/api/enroll/" + catalog::jsEncodeURIComponent(id),
                                          net::Headers{}, nullptr, std::chrono::milliseconds(0)));
  const json::Value& st = member(d, "status");
  // "choose" lists the owner's stores, with each option's fields taken only from object entries
  // and snapshot fields only from an object snapshot.
  if (st == json::Value("choose")) {
    json::Value view = confirmView(d);
    json::Object o;
    o.append("status", "choose");
    o.append("tenant", view["tenant"]);
    o.append("ownerName", view["ownerName"]);
    o.append("ownerPhone", view["ownerPhone"]);
    json::Array options;
    const json::Value& list = member(d, "options");
    if (list.isArray())
      for (const auto& e : list.asArray()) {
        json::Object x;
        bool obj = e.isAnyObject();
        const json::Value& snap = member(e, "snapshot");
        x.append("storeId", obj ? member(e, "storeId") : json::Value());
        x.append("name", obj ? member(e, "name") : json::Value());
        x.append("lastSeenAt", obj ? orNull(member(e, "lastSeenAt")) : json::Value());
        x.append("appVersion", obj ? orNull(member(e, "appVersion")) : json::Value());
        x.append("snapshotAt", obj && snap.isAnyObject() ? orNull(member(snap, "completedAt")) : json::Value());
        x.append("snapshotSize", obj && snap.isAnyObject() ? orNull(member(snap, "size")) : json::Value());
        options.push_back(std::move(x));
      }
    o.append("options", std::move(options));
    return o;
  }
  if (st == json::Value("register")) {
    json::Object o;
    o.append("status", "register");
    o.append("ownerPhone", maskPhone(member(d, "phone")));
    o.append("verticals", orNull(member(d, "verticals")));
    return o;
  }
  // Only a confirmed answer is kept, and that is what enrollApply later needs.
  if (st == json::Value("confirmed")) return keepEnroll(id, d);
  // Any other status is passed through, and an empty or missing one reads as "expired".
  return statusOnly(catalog::truthy(st) ? st : json::Value("expired"));
}

json::Value CloudNative::enrollChoose(const platform::Context& ctx, const std::string& id, const std::string& storeId) {
  sweepEnroll();
  json::Value body = json::Map{{"storeId", storeId.empty() ? json::Value() : json::Value(storeId)}};
  json::Value d = postJSON(ctx, cloudBase() + "/api/enroll/" + catalog::jsEncodeURIComponent(id) + "/choose", body);
  const json::Value& st = member(d, "status");
  if (st == json::Value("confirmed")) return keepEnroll(id, d);
  return statusOnly(catalog::truthy(st) ? st : json::Value("expired"));
}

json::Value CloudNative::enrollRegister(const platform::Context& ctx, const std::string& id, const json::Value& form) {
  sweepEnroll();
  json::Value d = postJSON(ctx, cloudBase() + "/api/enroll/" + catalog::jsEncodeURIComponent(id) + "/register", form);
  if (member(d, "status") == json::Value("confirmed")) return keepEnroll(id, d);
  // Any answer other than confirmed is reported as expired.
  return statusOnly("expired");
}

void CloudNative::writeAgentConfig(const std::string& cloudUrl, const json::Value& agentKey) {
  // Nothing is written for a falsy key, or when the existing file already has agentKey or key. A
  // prior lastAppliedVersion is kept, and it is "" otherwise.
  if (!catalog::truthy(agentKey)) return;
  std::filesystem::path file = std::filesystem::path(cfg_.DataDir) / "store-agent.json";
  json::Value last = "";
  if (auto v = json::tryParse(readFileText(file)); v && v->isAnyObject()) {
    if (catalog::truthy(member(*v, "agentKey")) || catalog::truthy(member(*v, "key"))) return;
    if (catalog::truthy(member(*v, "lastAppliedVersion"))) last = member(*v, "lastAppliedVersion");
  }
  std::string url = cloudUrl;
  while (!url.empty() && url.back() == '/') url.pop_back();
  json::Object o;
  o.append("cloudUrl", url);
  o.append("agentKey", agentKey);
  o.append("lastAppliedVersion", last);
  // The directory and file are created as private, and a failure is only logged, so enrolment goes
  // on without the agent config.
  std::error_code ec = platform::makePrivateDirs(cfg_.DataDir);
  if (!ec) ec = platform::writePrivateFile(file.string(), writeIndented(json::Value(std::move(o))));
  if (ec) {
    platform::logf("[CLOUD] не удалось сохранить конфиг агента обновлений: {}", ec.message());
  } else {
    platform::logf("[CLOUD] ключ агента обновлений сохранён: {}", file.string());
  }
}

bool CloudNative::enrollNeedsWipe(const platform::Context& ctx, const std::string& branch, const json::Value& conf) {
  // No wipe when nothing blocks enrolment. When something does, a wipe is needed unless the
  // confirmation restores the very store these settings are already configured for.
  if (catalog::enrollBlocked(*p_, ctx).empty()) return false;
  if (!catalog::truthy(member(conf, "restore"))) return true;
  try {
    catalog::CloudCfg c = catalog::cloudConfig(*p_, ctx, branch);
    if (c.configured && catalog::jsAnyString(c.storeID) == catalog::jsAnyString(member(conf, "storeId")))
      return false;
  } catch (const std::exception&) {
    // unreadable settings: a wipe is needed
  }
  return true;
}

json::Value CloudNative::enrollApply(const platform::Context& ctx, const std::string& id, const std::string& branchIn,
                                     const std::string& wipePassword) {
  sweepEnroll();
  json::Value conf;
  {
    std::lock_guard l(mu_);
    auto it = enroll_.find(id);
    if (it == enroll_.end())
      throw catalog::HttpError(400, "Заявка не найдена или устарела — запросите новый код");
    conf = it->second.data;
  }
  std::string branch = branchIn.empty() ? catalog::defaultBranch(*p_, ctx) : branchIn;
  if (branch.empty()) throw std::runtime_error("Филиал не найден");
  if (enrollNeedsWipe(ctx, branch, conf)) {
    // Without a password the caller gets wipeRequired and the shop name, so it can ask for the
    // former owner's password. A wrong password gives 403.
    if (wipePassword.empty()) return json::Map{{"wipeRequired", true}, {"shopName", catalog::shopName(*p_, ctx)}};
    auto hash = catalog::ownerPasswordHash(*p_, ctx, wipePassword);
    if (!hash) throw catalog::HttpError(403, "Неверный пароль владельца прежнего магазина");
    catalog::wipeStore(*p_, ctx, cfg_.DataDir, *hash);
    std::error_code ec;
    // The old agent config is removed so writeAgentConfig below is not stopped by the old key. The
    // branch is read again after the wipe.
    std::filesystem::remove(std::filesystem::path(cfg_.DataDir) / "store-agent.json", ec);
    branch = catalog::defaultBranch(*p_, ctx);
    if (branch.empty()) throw std::runtime_error("Филиал не найден");
  }
  std::string base = cloudBase();
  std::string key = catalog::jsOrEmpty(member(conf, "apiKey"));
  // The settings get the sealed key, while saveConnectFile gets the plain one.
  std::string sealed = catalog::encryptSecret(*p_, key);
  const json::Value& storeId = member(conf, "storeId");
  const json::Value& tenant = member(conf, "tenant");
  writeKey(ctx, branch, "cloud.api_url", base);
  writeKey(ctx, branch, "cloud.store_key", sealed);
  writeKey(ctx, branch, "cloud.store_id", storeId);
  saveConnectFile(base, key, storeId);
  writeAgentConfig(base, member(conf, "agentKey"));
  const json::Value& restore = member(conf, "restore");
  auto forget = [&] {
    std::lock_guard l(mu_);
    enroll_.erase(id);
  };
  // The restore path forgets the confirmation and returns before the branch and owner updates and
  // before bootstrap. authOp then starts the restore.
  if (catalog::truthy(restore)) {
    forget();
    const json::Value& snap = member(restore, "snapshotId");
    platform::logf("[CLOUD] касса привязана к прежнему магазину {} ({}) — восстановление из копии {}",
                   catalog::jsAnyString(storeId), catalog::jsAnyString(tenant),
                   restore.isAnyObject() && restore.get("snapshotId") ? catalog::jsAnyString(snap)
                                                                      : std::string("undefined"));
    return json::Map{{"ownerId", nullptr}, {"tenant", tenant}, {"storeId", storeId}, {"restore", restore}};
  }

  const json::Value& profile = member(conf, "profile");
  std::vector<std::string> sets;
  std::vector<sqlitedb::Arg> args;
  // Strings, numbers and booleans are bound as they are, and any other value as its JSON text.
  auto argOf = [](const json::Value& v) -> sqlitedb::Arg {
    if (v.isString()) return sqlitedb::Arg(v.asString());
    if (v.isNumber()) return sqlitedb::Arg(v.asDouble());
    if (v.isBool()) return sqlitedb::Arg(v.asBool());
    return sqlitedb::Arg(json::marshal(v));
  };
  if (profile.isAnyObject()) {
    if (catalog::truthy(member(profile, "name"))) {
      sets.push_back("name = ?");
      args.emplace_back(catalog::jsSlice(catalog::jsAnyString(member(profile, "name")), 120));
    }
    for (const char* k : {"city", "address", "region", "bin"})
      if (catalog::truthy(member(profile, k))) {
        sets.push_back(std::string(k) + " = ?");
        args.push_back(argOf(member(profile, k)));
      }
    const json::Value& lat = member(profile, "lat");
    const json::Value& lng = member(profile, "lng");
    // Coordinates are written only as a pair of finite numbers.
    if (lat.isNumber() && lng.isNumber() && std::isfinite(lat.asDouble()) && std::isfinite(lng.asDouble())) {
      sets.push_back("lat = ?");
      args.emplace_back(lat.asDouble());
      sets.push_back("lng = ?");
      args.emplace_back(lng.asDouble());
    }
  }
  // Column names come only from the fixed lists above, and values are bound. With no profile only
  // updated_at changes.
  std::string sql = "UPDATE branches SET ";
  for (const auto& s : sets) sql += s + ", ";
  sql += "updated_at = UTC_TIMESTAMP(3) WHERE id = ?";
  args.emplace_back(branch);
  p_->db().execv(ctx, sql, args);

  // The earliest active owner of the branch gets the cloud owner's name and phone. With no such
  // user, ownerId stays null.
  auto ownerRow = p_->db().queryRow(
      ctx, "SELECT id FROM users WHERE branch_id = ? AND role = 'owner' AND is_active = 1 ORDER BY created_at ASC LIMIT 1",
      branch);
  json::Value ownerId;
  const json::Value& owner = member(conf, "owner");
  if (ownerRow) {
    ownerId = (*ownerRow)[0].asText();
    if (owner.isAnyObject()) {
      std::vector<std::string> us;
      std::vector<sqlitedb::Arg> ua;
      if (catalog::truthy(member(owner, "name"))) {
        us.push_back("name = ?");
        ua.emplace_back(catalog::jsSlice(catalog::jsAnyString(member(owner, "name")), 120));
      }
      std::string phone = catalog::normalizePhone(catalog::jsOrEmpty(member(owner, "phone")));
      // A phone is accepted only as 11 digits starting with 7 after normalizePhone. The branch
      // phone is filled only when it is empty.
      if (phone.size() == 11 && phone[0] == '7' && phone.find_first_not_of("0123456789") == std::string::npos) {
        us.push_back("phone = ?");
        ua.emplace_back(phone);
        try {
          p_->db().exec(ctx, "UPDATE branches SET phone = ? WHERE id = ? AND (phone IS NULL OR phone = '')", phone,
                        branch);
        } catch (const std::exception& e) {
          platform::logf("[CLOUD] телефон магазина не записан: {}", e.what());
        }
      }
      // updated_at is always set, so the statement always has at least one assignment.
      us.push_back("updated_at = UTC_TIMESTAMP(3)");
      std::string usql = "UPDATE users SET ";
      for (size_t i = 0; i < us.size(); i++) usql += (i ? ", " : "") + us[i];
      usql += " WHERE id = ?";
      ua.emplace_back(ownerId.asString());
      try {
        // Failures of the owner update are only logged, and enrolment still completes.
        p_->db().execv(ctx, usql, ua);
      } catch (const std::exception& e) {
        platform::logf("[CLOUD] владелец не обновился: {}", e.what());
      }
    }
  }
  // The confirmation is forgotten only after the store settings are written, so an exception
  // before this leaves it for a retry of apply within its 600 seconds.
  forget();
  platform::logf("[CLOUD] касса привязана WhatsApp-кодом: {} ({})", catalog::jsAnyString(storeId),
                 catalog::jsAnyString(tenant));
  announceConnected(ctx, branch);
  startBootstrap(branch);
  return json::Map{{"ownerId", ownerId}, {"tenant", tenant}, {"storeId", storeId}};
}

json::Value CloudNative::restoreStatus() {
  // Missing or unreadable restore-state.json reads as state idle. Listed keys are copied only when
  // present, and running comes from restoreBusy, not from the file.
  json::ParseOptions po;
  po.objects = json::Objects::Ordered;
  auto v = json::tryParse(readFileText(std::filesystem::path(cfg_.DataDir) / "restore-state.json"), po);
  json::Value f = v && v->isAnyObject() ? *v : json::Value(json::Object{});
  json::Object o;
  o.append("state", catalog::truthy(member(f, "state")) ? member(f, "state") : json::Value("idle"));
  for (const char* k : {"stage", "percent", "message", "snapshotAt", "storeName", "counts", "startedAt", "finishedAt",
                        "updatedAt", "error"})
    if (const json::Value* x = f.get(k)) o.append(k, *x);
  o.append("secretsRestored", catalog::truthy(member(f, "secretsRestored")));
  o.append("running", restoreBusy.load());
  return o;
}

// Dispatches on op. Each enrollment op runs the sweep through its target, and an unknown op gives
// 400.
json::Value CloudNative::authOp(const platform::Context& ctx, const std::string& op, const json::Value& b) {
  auto textOr = [&](const char* k) { return catalog::jsOrEmpty(member(b, k)); };
  if (op == "enroll-start") return enrollStart(ctx);
  if (op == "enroll-poll") {
    const json::Value& id = member(b, "id");
    // A null id is passed as the text "null".
    return enrollPoll(ctx, id.isNull() ? std::string("null") : catalog::jsAnyString(id));
  }
  if (op == "enroll-choose") return enrollChoose(ctx, textOr("id"), textOr("storeId"));
  if (op == "enroll-register") {
    json::Object form;
    for (const char* k : {"storeName", "region", "niche", "bin"}) form.append(k, member(b, k));
    // offerAccepted counts only when it is exactly true.
    form.append("offerAccepted", member(b, "offerAccepted") == json::Value(true));
    return enrollRegister(ctx, textOr("id"), json::Value(std::move(form)));
  }
  if (op == "enroll-apply") {
    json::Value r = enrollApply(ctx, textOr("id"), "", textOr("wipePassword"));
    json::Map out{{"r", r}};
    const json::Value& restore = member(r, "restore");
    if (catalog::truthy(restore)) {
      // The enrolment is already applied when this 501 is thrown, so a restore without the slot
      // leaves the till bound but not restored.
      if (!slots_.restoreStart)
        throw catalog::HttpError(501, "Без старой кассы пока недоступно: restore-start");
      json::Value started = slots_.restoreStart(ctx, member(restore, "snapshotId"), member(restore, "storeName"),
                                                member(restore, "snapshotAt"));
      out.set("runId", member(started, "runId"));
    }
    return out;
  }
  if (op == "restore-status") return restoreStatus();
  if (op == "restore-retry") {
    if (!slots_.restoreRetry) throw catalog::HttpError(501, "Без старой кассы пока недоступно: restore-retry");
    return slots_.restoreRetry(ctx);
  }
  throw legacy::BridgeError(400, "Нет операции");
}

}  // namespace cloud

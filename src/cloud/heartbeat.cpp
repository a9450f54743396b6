// The heartbeat: the store's regular report to the cloud, and what the
// cloud's answer sets (the store's number and niche, the showcase, the target
// release, the counters that steer the worker). Bulky blocks go only when
// they changed or once an hour.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalog/cloud/ax.h"
#include "catalog/core/ecma.h"
#include "catalog/core/products.h"
#include "cloud/commands.h"
#include "cloud/native.h"
#include "mysqldb/ids.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/process.h"

namespace cloud {

namespace {

// An unchanged block is sent again once this long has passed since it was last offered.
constexpr auto kBlockFresh = std::chrono::hours(1);
// The time limit for the heartbeat call itself.
constexpr auto kHeartbeatCall = std::chrono::seconds(10);

// ECMAScript Number of a member: 0 when absent, not a number, or 0.
double N(const json::Value& data, const char* key) {
  const json::Value* v = data.get(key);
  if (!v) return 0;
  double d = catalog::jsNumOf(*v);
  return std::isfinite(d) ? d : 0;
}

// Trims only spaces, tabs, CR and LF. Text that is all blank gives "".
std::string trimmed(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// A zone name the system's zone database holds (no climbing out of it).
bool knownZone(const std::string& name) {
  // A leading '/' or any ".." is rejected, so the path cannot leave /usr/share/zoneinfo. The
  // error_code overload returns false instead of throwing when the path cannot be checked.
  if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path("/usr/share/zoneinfo") / name, ec);
}

}  // namespace

// Compares the first three dot-separated parts as numbers. A missing part or one that does not
// read as a finite number counts as 0. So "1.10.0" is newer than "1.9.5", "2.0" equals "2.0.0",
// and a fourth part is ignored.
bool verNewer(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& s) {
    std::vector<double> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, '.')) out.push_back(catalog::jsNumberString(part));
    // getline yields no empty last part after a trailing '.', so one is added to keep the count a
    // split on '.' would give.
    if (!s.empty() && s.back() == '.') out.push_back(0);
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < 3; i++) {
    double x = i < pa.size() && std::isfinite(pa[i]) ? pa[i] : 0;
    double y = i < pb.size() && std::isfinite(pb[i]) ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string zoneOfWindows(const std::string& tzutilOutput) {
  static const std::pair<const char*, const char*> kZones[] = {
      {"Central Asia Standard Time", "Asia/Almaty"},     {"West Asia Standard Time", "Asia/Tashkent"},
      {"Qyzylorda Standard Time", "Asia/Qyzylorda"},     {"Ekaterinburg Standard Time", "Asia/Yekaterinburg"},
      {"Russian Standard Time", "Europe/Moscow"},        {"N. Central Asia Standard Time", "Asia/Novosibirsk"},
      {"Omsk Standard Time", "Asia/Omsk"},               {"Caucasus Standard Time", "Asia/Yerevan"},
      {"Azerbaijan Standard Time", "Asia/Baku"},         {"Georgian Standard Time", "Asia/Tbilisi"},
      {"Arabian Standard Time", "Asia/Dubai"},           {"Turkey Standard Time", "Europe/Istanbul"},
      {"China Standard Time", "Asia/Shanghai"},          {"UTC", "Etc/UTC"},
      {"Astrakhan Standard Time", "Europe/Astrakhan"},   {"Volgograd Standard Time", "Europe/Volgograd"},
      {"North Asia Standard Time", "Asia/Krasnoyarsk"},
  };
  std::string name = trimmed(tzutilOutput);
  const std::string off = "_dstoff";
  // A trailing "_dstoff" is cut off before the lookup, so "Russian Standard Time_dstoff" still
  // maps to Europe/Moscow. Names not in the table give "".
  if (name.size() >= 7 && name.compare(name.size() - off.size(), off.size(), off) == 0)
    name = trimmed(name.substr(0, name.size() - off.size()));
  for (const auto& [win, iana] : kZones)
    if (name == win) return iana;
  return "";
}

std::string windowsZoneName() {
  // Asked once; Linux has no such command, and its zone comes from TZ.
  static const std::string name = [] {
    if (!platform::onWindows()) return std::string();
    platform::RunResult r = platform::systemRunner().run("tzutil", {"/g"}, std::chrono::seconds(10));
    if (!r.ok()) return std::string();
    std::string n = trimmed(r.output);
    if (n.size() >= 7 && n.compare(n.size() - 7, 7, "_dstoff") == 0) n = trimmed(n.substr(0, n.size() - 7));
    return n;
  }();
  return name;
}

json::Value localTimezone() {
  const char* tz = std::getenv("TZ");
  // TZ wins only when it names a zone file under /usr/share/zoneinfo. Otherwise the Windows zone
  // is mapped, and with no result the timezone goes as JSON null.
  if (tz && *tz && knownZone(tz)) return std::string(tz);
  std::string win = windowsZoneName();
  if (!win.empty()) {
    std::string iana = zoneOfWindows(win);
    if (!iana.empty()) return iana;
  }
  return nullptr;
}

std::optional<json::Value> CloudNative::onlyIfChanged(const std::string& name, const json::Value& value) {
  // The hash is taken of the stringified block, and the block is returned when its hash differs
  // from the stored one or the stored stamp is an hour old. For example, with an unchanged block
  // offered at 10:00, 10:30 and 11:00, it goes at 10:00 and 11:00. The stamp is written when the
  // block is offered, before the call, so a block offered on a heartbeat that fails is not offered
  // again within the hour unless it changes.
  std::string hash = platform::sha1Hex(json::stringify(value));
  TimePoint t = now();
  std::lock_guard l(mu_);
  auto it = blockHash_.find(name);
  if (it != blockHash_.end() && it->second.hash == hash && t - it->second.at < kBlockFresh) return std::nullopt;
  blockHash_[name] = BlockStamp{hash, t};
  return value;
}

json::Value CloudNative::heartbeatMeta() {
  json::Object o;
  // The platform is always reported as "windows". lan appears only when the LanBases hook is set.
  o.append("platform", "windows");
  o.append("lite", env("ZENK_LITE") == "1");
  if (cfg_.LanBases) {
    json::Array lan;
    for (const auto& b : cfg_.LanBases()) lan.push_back(b);
    o.append("lan", std::move(lan));
  }
  return o;
}

std::pair<std::string, json::Value> CloudNative::appVersionInfo() {
  std::string version = catalog::appVersion(*p_);
  json::Value build;
  std::ifstream in(std::filesystem::path(cfg_.InstallPath) / "client" / "dist" / "version.json", std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = json::tryParse(ss.str());
    // buildId stays null when the file is missing, does not parse, or holds a buildId that
    // catalog::truthy treats as false.
    if (v && v->isAnyObject() && catalog::truthy((*v)["buildId"])) build = (*v)["buildId"];
  }
  return {version, build};
}

json::Value CloudNative::heartbeat(const platform::Context& ctx, const std::string& branch, bool force) {
  auto [c, working] = config(ctx, branch);
  // Without a working branch, a cloud URL or a store key, no call is made.
  if (working.empty() || c.url.empty() || c.storeKey.empty()) return json::Map{{"configured", false}};
  // While the breaker is open, only a forced heartbeat reaches the cloud. Others return at once
  // with the pause end from breakerState.
  if (BreakerOpen() && !force)
    return json::Map{{"configured", true}, {"online", false}, {"paused", breakerState()["pausedUntil"]}};

  json::Object body;
  auto [version, build] = appVersionInfo();
  body.append("version", version);
  body.append("buildId", build);
  body.append("healthOk", true);
  int64_t pending = 0;
  // A failed count is sent as 0 rather than failing the heartbeat.
  try {
    auto row = p_->db().queryRow(
        ctx, "SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL AND queue_type = 'cloud'");
    if (row) pending = (*row)[0].asInt();
  } catch (const std::exception&) {
    pending = 0;
  }
  body.append("pendingSync", pending);
  auto snap = lastSnapshotAt(ctx, branch);
  body.append("lastSnapshotAt", snap ? json::Value(mysqldb::JSTime(*snap)) : json::Value());
  body.append("timezone", localTimezone());

  bool typesSent;
  {
    std::lock_guard l(mu_);
    typesSent = c_.commandTypesSent;
  }
  // A collector that throws yields null. The null still goes through onlyIfChanged, so it is sent
  // when it differs from the last block and then held back like any other value.
  auto offer = [&](const char* name, const std::function<json::Value()>& collect) {
    json::Value v;
    try {
      v = collect();
    } catch (const std::exception&) {
      v = nullptr;
    }
    if (auto sent = onlyIfChanged(name, v)) body.append(name, std::move(*sent));
  };
  offer("meta", [&] { return heartbeatMeta(); });
  offer("resources", [&] { return collectResources(ctx); });
  offer("cashboxes", [&] { return collectCashboxes(ctx); });
  offer("integrations", [&] { return collectIntegrations(ctx); });
  offer("expiring", [&] { return json::Value(expiringCount(ctx, branch, 7)); });
  offer("devices", [&] { return deviceHashes(ctx, branch); });
  offer("autoreply", [&] {
    json::Object o;
    o.append("tokenHash", autoreplyTokenHash(ctx, branch));
    return json::Value(std::move(o));
  });
  // The cargo block needs a branch. A NULL setting goes as JSON null, while a missing row or text
  // that does not parse sends nothing.
  if (!branch.empty()) {
    std::optional<json::Value> cargo;
    try {
      auto row = p_->db().queryRow(ctx, "SELECT value FROM settings WHERE branch_id = ? AND `key` = ? LIMIT 1", branch,
                                   "cargo.pickup_wanted");
      if (row) {
        auto v = (*row)[0].isNull() ? std::optional<json::Value>(json::Value()) : json::tryParse((*row)[0].asText());
        if (v) cargo = std::move(*v);
      }
    } catch (const std::exception&) {
      cargo.reset();
    }
    if (cargo)
      if (auto sent = onlyIfChanged("cargoWanted", *cargo)) body.append("cargoWanted", std::move(*sent));
  }
  // The list of command types goes with every heartbeat until one carrying it is accepted. The
  // cloud can ask for it again with needCommandTypes.
  bool typesInBody = !typesSent;
  if (typesInBody) {
    json::Array types;
    for (const auto& t : commandTypeNames()) types.push_back(t);
    body.append("commandTypes", std::move(types));
  }
  json::Value adsRows;
  // adsRows is kept for adsStatsAck after the answer. An empty or non-array result is left out of
  // the body.
  if (slots_.adsStatsDue) {
    try {
      adsRows = slots_.adsStatsDue(ctx);
    } catch (const std::exception&) {
      adsRows = nullptr;
    }
    if (adsRows.isArray() && adsRows.size() > 0) body.append("adsStats", adsRows);
  }
  if (slots_.seqBody) {
    slots_.seqBody(ctx, working, body);
  } else {
    body.append("syncSeq", 0);
  }
  // Read after seqBody has filled the body, so seqApply learns whether this heartbeat carried
  // seqLost.
  bool lostSent = body.contains("seqLost");

  net::Headers h;
  h.set("Content-Type", "application/json");
  h.set("x-store-key", c.storeKey);
  json::Value sendBody = std::move(body);
  catalog::FetchResult ans;
  try {
    ans = catalog::fetchJSON(ctx, "POST", c.url + "/api/agent/heartbeat", h, &sendBody, kHeartbeatCall);
  } catch (const std::exception& e) {
    // Every transport failure counts against the breaker. A log line is written only when
    // breakerFailure returns true.
    if (breakerFailure(e.what()))
      platform::logf("[CLOUD] {} сбоя связи подряд — пауза до {}", brFailsToOpen_,
                     catalog::jsAnyString(breakerState()["pausedUntil"]));
    return json::Map{{"configured", true}, {"online", false}};
  }
  // Any answer below 500, 4xx included, counts as a success for the breaker. Only 5xx counts as a
  // failure. Whether the heartbeat was accepted is judged on its own below.
  if (ans.status < 500) {
    breakerSuccess();
  } else {
    breakerFailure("heartbeat HTTP " + std::to_string(ans.status));
  }
  const json::Value& a = ans.obj;
  bool accepted = ans.status >= 200 && ans.status <= 299 && a.isAnyObject() && catalog::truthy(a["success"]);
  if (!accepted) {
    json::Value refusal =
        a.isAnyObject() && catalog::truthy(a["message"]) ? a["message"] : json::Value(std::to_string(ans.status));
    platform::logf("[CLOUD] heartbeat отклонён: {}", catalog::jsAnyString(refusal));
    return json::Map{{"configured", true}, {"online", false}, {"error", refusal}};
  }
  // A missing or non-object data reads as an empty map, so every later lookup sees null and the
  // counters fall to 0.
  const json::Value data = a["data"].isAnyObject() ? a["data"] : json::Value(json::Map{});
  if (slots_.seqApply) {
    try {
      // A numbering failure is logged, and the rest of the answer is still applied.
      slots_.seqApply(ctx, working, data["seq"], lostSent);
    } catch (const std::exception& e) {
      platform::logf("[SYNC] нумерация очереди: {}", e.what());
    }
  }

  auto write = [&](const char* key, const json::Value& v) {
    try {
      // A failed write is dropped. The same key is written again on the next accepted heartbeat.
      writeKey(ctx, working, key, v);
    } catch (const std::exception&) {
      // a failed write waits for the next heartbeat
    }
  };
  const json::Value& store = data["store"];
  if (store.isAnyObject()) {
    if (catalog::truthy(store["no"])) {
      double n = catalog::jsNumOf(store["no"]);
      // A number the cloud sends as a text that reads as no number leaves
      // the stored one alone (JSON holds no NaN).
      if (std::isfinite(n)) write("store.number", n == std::floor(n) && std::abs(n) < 9e15 ? json::Value(int64_t(n)) : json::Value(n));
    }
    if (catalog::truthy(store["niche"])) write("store.niche_profile", store["niche"]);
  }
  const json::Value& showcase = data["showcase"];
  if (showcase.isAnyObject()) {
    std::string base = c.url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    json::Object o;
    o.append("slug", catalog::truthy(showcase["slug"]) ? showcase["slug"] : json::Value());
    o.append("enabled", showcase["enabled"] == json::Value(true));
    o.append("base", base);
    write("cloud.showcase", json::Value(std::move(o)));
  }
  const json::Value target = catalog::truthy(data["target"]) ? data["target"] : json::Value();
  // Written on every accepted heartbeat, so a target the cloud withdraws is stored as null here
  // too.
  write("cloud.target_release", target);
  write("cloud.last_heartbeat_at", mysqldb::JSTime(now()));

  bool news;
  {
    std::lock_guard l(mu_);
    c_.hasSupplies = catalog::truthy(data["hasSupplies"]);
    c_.hasCommands = catalog::truthy(data["hasCommands"]);
    if (typesInBody) c_.commandTypesSent = true;
    if (catalog::truthy(data["needCommandTypes"])) c_.commandTypesSent = false;
    c_.ordersCount = N(data, "ordersCount");
    if (c_.ordersCount == 0 && catalog::truthy(data["hasOrders"])) c_.ordersCount = 1;
    c_.supportUnread = N(data, "supportUnread");
    c_.varadOrders = N(data, "varadOrdersCount");
    if (c_.varadOrders == 0 && catalog::truthy(data["hasVaradOrders"])) c_.varadOrders = 1;
    c_.deviceSales = N(data, "deviceSalesCount");
    c_.b2bUnseen = N(data, "b2bUnseen");
    c_.wholesaleReq = N(data, "wholesaleRequests");
    c_.wholesaleJoin = N(data, "wholesaleJoin");
    // news is true on the first accepted heartbeat of the process, or when the order or shortage
    // count changed. It is computed before the new counts overwrite the old ones: orders going
    // from 3 to 4 gives true.
    news = !c_.wsBeat || N(data, "wholesaleOrders") != c_.wholesaleOrders ||
           N(data, "wholesaleShortages") != c_.wholesaleShort;
    c_.wsBeat = true;
    c_.wholesaleShort = N(data, "wholesaleShortages");
    c_.wholesaleOrders = N(data, "wholesaleOrders");
    c_.wholesalePaid = N(data, "wholesalePaid");
    c_.wholesalerRole = data["wholesaler"].isString() ? data["wholesaler"].asString() : std::string();
    c_.adsV = data["adsV"].isString() ? data["adsV"].asString() : std::string();
  }
  const json::Value& acceptedList = data["wholesaleAccepted"];
  bool acceptedAny = acceptedList.isArray() && acceptedList.size() > 0;
  if (acceptedAny && slots_.assemblyAccepted) slots_.assemblyAccepted(ctx, acceptedList);
  const json::Value& role = data["wholesaler"];
  if (role.isString() && !role.asString().empty() && slots_.wsWaKick) {
    std::chrono::milliseconds gap{0};
    // The gap runs from c.hbAt to now. It stays 0 when c.hbAt does not read as a date.
    if (auto prev = catalog::jsDate(c.hbAt))
      gap = std::chrono::duration_cast<std::chrono::milliseconds>(now() - *prev);
    slots_.wsWaKick(ctx, working, int64_t(std::trunc(N(data, "wholesaleOrderNo"))), acceptedAny || news, gap);
  }
  // The ack goes whenever the hook is set, with the rows this heartbeat carried or an empty array.
  if (slots_.adsStatsAck) slots_.adsStatsAck(ctx, adsRows.isArray() ? adsRows : json::Value(json::Array{}));
  if (slots_.adsKick) slots_.adsKick();
  if (target.isAnyObject() && target["version"].isString() && !target["version"].asString().empty() &&
      verNewer(target["version"].asString(), version))
    platform::logf("[CLOUD] доступен релиз {} (у нас {}) — обновление: scripts/store-update",
                   target["version"].asString(), version);

  // These run only after an accepted heartbeat, and in this order. A failure that
  // reportUpdateFailure records is already in error_logs when sendErrors reads, so it can go out
  // with the same heartbeat.
  applyLocalCert(ctx, c, data["certV"]);
  reportUpdateFailure(ctx);
  sendErrors(ctx, c);
  return json::Map{{"configured", true}, {"online", true}, {"target", target}};
}

}  // namespace cloud

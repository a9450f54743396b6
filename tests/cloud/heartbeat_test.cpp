// The heartbeat against the fake cloud: the gated blocks, the command types,
// the settings and counters an accepted answer sets, refusals, and the
// follow-ups (certificate, update failure, error upload).
#include <filesystem>
#include <fstream>

#include "cloud/commands.h"
#include "cloud/shop.h"
#include "mysqldb/ids.h"

namespace {

using cloudtest::Shop;

// Collects top-level member names in order, for either an ordered Object or a Map. Any other value
// gives an empty list.
std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> out;
  if (const json::Object* o = v.ifObject())
    for (const auto& kv : o->members()) out.push_back(kv.K);
  if (const json::Map* m = v.ifMap())
    for (const auto& kv : m->members()) out.push_back(kv.K);
  return out;
}

// Parses with ordered objects so that member order can be compared. Gives null when no request was
// recorded.
json::Value lastBody(Shop& s, const std::string& mp) {
  auto r = s.cloud.requests(mp);
  json::ParseOptions po;
  po.objects = json::Objects::Ordered;
  return r.empty() ? json::Value() : json::parse(r.back().body, po);
}

// Reads a setting stored for the shop's own branch.
json::Value stored(Shop& s, const std::string& key) { return s.agent->settingAny(s.ctx, s.st.branch, key); }

TEST(Heartbeat, NotConnectedSendsNothing) {
  Shop s;
  EXPECT_EQ(s.agent->heartbeat(s.ctx, "", false), json::parse(R"({"configured":false})"));
  EXPECT_TRUE(s.cloud.requests().empty());
}

// The first heartbeat sends all fifteen blocks in this order. commandTypes lists 39 types, from
// dict.save to service.update, and the request carries the store key.
TEST(Heartbeat, BlocksGoOnceThenOnlyWhenChangedOrHourly) {
  Shop s;
  s.connect(s.cloud.url());
  s.cloud.ok("POST /api/agent/heartbeat", R"({})");
  EXPECT_EQ(s.agent->heartbeat(s.ctx, s.st.branch, false),
            json::parse(R"({"configured":true,"online":true,"target":null})"));
  json::Value first = lastBody(s, "POST /api/agent/heartbeat");
  EXPECT_EQ(s.cloud.requests("POST /api/agent/heartbeat")[0].headers.get("x-store-key"), cloudtest::kStoreKey);
  std::vector<std::string> all = {"version",    "buildId",      "healthOk", "pendingSync", "lastSnapshotAt",
                                  "timezone",   "meta",         "resources", "cashboxes",  "integrations",
                                  "expiring",   "devices",      "autoreply", "commandTypes", "syncSeq"};
  EXPECT_EQ(keysOf(first), all);
  ASSERT_TRUE(first["commandTypes"].isArray());
  ASSERT_EQ(first["commandTypes"].size(), 39u);
  EXPECT_EQ(first["commandTypes"][0], json::Value("dict.save"));
  EXPECT_EQ(first["commandTypes"][38], json::Value("service.update"));
  EXPECT_EQ(first["timezone"], json::Value("UTC"));
  EXPECT_EQ(first["syncSeq"], json::Value(0));
  EXPECT_EQ(first["meta"]["platform"], json::Value("windows"));

  // One minute later only the seven fixed members go.
  s.clock.set(cloudtest::t0() + std::chrono::minutes(1));
  s.agent->heartbeat(s.ctx, s.st.branch, false);
  std::vector<std::string> fixed = {"version", "buildId", "healthOk", "pendingSync", "lastSnapshotAt", "timezone",
                                    "syncSeq"};
  EXPECT_EQ(keysOf(lastBody(s, "POST /api/agent/heartbeat")), fixed);

  // A changed block goes at once; an unchanged one after its hour.
  s.setting("cargo.pickup_wanted", true);
  s.agent->heartbeat(s.ctx, s.st.branch, false);
  EXPECT_EQ(lastBody(s, "POST /api/agent/heartbeat")["cargoWanted"], json::Value(true));
  // At 62 minutes the hourly blocks such as meta go again, but the command types, already
  // accepted, do not.
  s.clock.set(cloudtest::t0() + std::chrono::minutes(62));
  s.agent->heartbeat(s.ctx, s.st.branch, false);
  auto keys = keysOf(lastBody(s, "POST /api/agent/heartbeat"));
  EXPECT_NE(std::find(keys.begin(), keys.end(), "meta"), keys.end());
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "commandTypes"), keys.end());

  // The scheduled heartbeat names no branch: no cargo block, devices null.
  Shop t;
  t.connect(t.cloud.url());
  t.setting("cargo.pickup_wanted", true);
  t.cloud.ok("POST /api/agent/heartbeat", R"({})");
  t.agent->heartbeat(t.ctx, "", false);
  json::Value b = lastBody(t, "POST /api/agent/heartbeat");
  EXPECT_FALSE(b.ifObject()->contains("cargoWanted"));
  EXPECT_TRUE(b["devices"].isNull());
}

// A string store number is stored as a number. An empty showcase slug becomes null, and "yes" is
// not taken as enabled. An empty target is stored as null. In the counters, hasOrders with
// ordersCount 0 gives 1. "abc" gives 0 unread, "3" gives 3, and a numeric adsV gives an empty
// string.
TEST(Heartbeat, AnswerSetsSettingsAndCounters) {
  Shop s;
  s.connect(s.cloud.url());
  s.cloud.ok("POST /api/agent/heartbeat",
             R"({"store":{"no":"12","niche":"grocery"},"showcase":{"slug":"","enabled":"yes"},"target":"",
                 "hasCommands":true,"ordersCount":0,"hasOrders":true,"supportUnread":"abc","varadOrdersCount":"3",
                 "wholesaler":"supplier","wholesaleOrders":4,"adsV":7})");
  s.agent->heartbeat(s.ctx, "", false);
  EXPECT_EQ(stored(s, "store.number"), json::Value(12));
  EXPECT_EQ(stored(s, "store.niche_profile"), json::Value("grocery"));
  EXPECT_EQ(json::marshal(stored(s, "cloud.showcase")),
            R"({"base":")" + s.cloud.url() + R"(","enabled":false,"slug":null})");
  EXPECT_TRUE(stored(s, "cloud.target_release").isNull());
  EXPECT_TRUE(stored(s, "cloud.last_heartbeat_at").isString());
  auto c = s.agent->counters();
  EXPECT_TRUE(c.hasCommands);
  EXPECT_FALSE(c.hasSupplies);
  EXPECT_EQ(c.ordersCount, 1);
  EXPECT_EQ(c.supportUnread, 0);
  EXPECT_EQ(c.varadOrders, 3);
  EXPECT_EQ(c.wholesaleOrders, 4);
  EXPECT_EQ(c.wholesalerRole, "supplier");
  EXPECT_EQ(c.adsV, "");
  EXPECT_TRUE(c.commandTypesSent);

  // A "store"."no" that reads as no number leaves the stored one alone.
  s.cloud.ok("POST /api/agent/heartbeat", R"({"store":{"no":"abc"},"needCommandTypes":true})");
  s.agent->heartbeat(s.ctx, "", false);
  EXPECT_EQ(stored(s, "store.number"), json::Value(12));
  EXPECT_FALSE(s.agent->counters().commandTypesSent);
  s.agent->heartbeat(s.ctx, "", false);
  EXPECT_TRUE(lastBody(s, "POST /api/agent/heartbeat").ifObject()->contains("commandTypes"));

  // The worker's pass announces the orders to the screens.
  s.cloud.ok("POST /api/agent/heartbeat", R"({"ordersCount":0,"hasOrders":true})");
  s.agent->heartbeat(s.ctx, "", false);
  // The agent's tick publishes the count and that it grew.
  s.agent->tick(s.ctx);
  ASSERT_TRUE(cloudtest::eventually([&] { return !s.events->of("shop-orders:count").empty(); }));
  EXPECT_EQ(s.events->of("shop-orders:count")[0].payload, json::parse(R"({"count":1,"grew":true})"));

  // A target object is both returned and stored as cloud.target_release.
  s.cloud.ok("POST /api/agent/heartbeat", R"({"target":{"version":"99.0.0"}})");
  EXPECT_EQ(s.agent->heartbeat(s.ctx, "", false)["target"], json::parse(R"({"version":"99.0.0"})"));
  EXPECT_EQ(stored(s, "cloud.target_release"), json::parse(R"({"version":"99.0.0"})"));
}

// An answer of success:false is treated as offline with the HTTP status as the error. A 403 gives
// the cloud's message. Neither records a last heartbeat time.
TEST(Heartbeat, RefusalsAndFailures) {
  Shop s;
  s.connect(s.cloud.url());
  s.cloud.server().on("POST /api/agent/heartbeat", fakes::Reply::json(200, R"({"success":false})"));
  EXPECT_EQ(s.agent->heartbeat(s.ctx, "", false),
            json::parse(R"({"configured":true,"online":false,"error":"200"})"));
  // A refused heartbeat leaves the command types to go again.
  EXPECT_FALSE(s.agent->counters().commandTypesSent);
  s.cloud.fail("POST /api/agent/heartbeat", 403, "bad key");
  EXPECT_EQ(s.agent->heartbeat(s.ctx, "", false)["error"], json::Value("bad key"));
  EXPECT_TRUE(stored(s, "cloud.last_heartbeat_at").isNull());

  Shop t;
  // Three refused connections report offline, and the fourth call reports the heartbeat as paused.
  t.connect(fakes::FakeCloud::refusedURL());
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(t.agent->heartbeat(t.ctx, "", false), json::parse(R"({"configured":true,"online":false})"));
  json::Value paused = t.agent->heartbeat(t.ctx, "", false);
  EXPECT_TRUE(paused["paused"].isString()) << json::marshal(paused);
}

// Versions compare by numeric parts: 1.10 is newer than 1.9.9. "2.0" equals "2.0.0", and an extra
// fourth part does not make a version newer. Windows zone names lose a "_dstoff" suffix and the
// line end, and an unknown name maps to "". TZ is accepted only as a known zone; unknown and
// path-like values give null. TZ is reset to UTC for later tests.
TEST(Heartbeat, VersionsAndZones) {
  EXPECT_TRUE(cloud::verNewer("1.10.0", "1.9.9"));
  EXPECT_FALSE(cloud::verNewer("2.0", "2.0.0"));
  EXPECT_FALSE(cloud::verNewer("1.2.3.9", "1.2.3"));
  EXPECT_FALSE(cloud::verNewer("1.2.2", "1.2.3"));
  EXPECT_EQ(cloud::zoneOfWindows("Central Asia Standard Time_dstoff\r\n"), "Asia/Almaty");
  EXPECT_EQ(cloud::zoneOfWindows("UTC"), "Etc/UTC");
  EXPECT_EQ(cloud::zoneOfWindows("Mars Standard Time"), "");
  EXPECT_EQ(cloud::windowsZoneName(), "");
  setenv("TZ", "Asia/Almaty", 1);
  EXPECT_EQ(cloud::localTimezone(), json::Value("Asia/Almaty"));
  setenv("TZ", "Nowhere/Atlantis", 1);
  EXPECT_TRUE(cloud::localTimezone().isNull());
  setenv("TZ", "../../etc/passwd", 1);
  EXPECT_TRUE(cloud::localTimezone().isNull());
  setenv("TZ", "UTC", 1);
}

// No fetch happens while certV equals the known version 3. Version 4 is fetched and installed. An
// answer with an empty key installs nothing.
TEST(HeartbeatFollowUps, CertificateOnlyWhenNew) {
  Shop s;
  s.connect(s.cloud.url());
  s.certVersion = json::Value(3);
  s.cloud.ok("POST /api/agent/heartbeat", R"({"certV":3})");
  s.cloud.ok("GET /api/agent/local-cert", R"({"cert":"C","key":"K","version":4,"zone":"z.example","notAfter":"2027"})");
  s.agent->heartbeat(s.ctx, "", false);
  EXPECT_TRUE(s.cloud.requests("GET /api/agent/local-cert").empty());
  s.cloud.ok("POST /api/agent/heartbeat", R"({"certV":4})");
  s.agent->heartbeat(s.ctx, "", false);
  ASSERT_EQ(s.cloud.requests("GET /api/agent/local-cert").size(), 1u);
  ASSERT_EQ(s.certs.size(), 1u);
  EXPECT_EQ(json::marshal(s.certs[0]), R"({"cert":"C","key":"K","notAfter":"2027","version":4,"zone":"z.example"})");
  // An answer without a key installs nothing.
  s.cloud.ok("POST /api/agent/heartbeat", R"({"certV":5})");
  s.cloud.ok("GET /api/agent/local-cert", R"({"cert":"C","key":"","version":5})");
  s.agent->heartbeat(s.ctx, "", false);
  EXPECT_EQ(s.certs.size(), 1u);
}

// A leading UTF-8 byte order mark is tolerated. A failed run is logged once per runId, even across
// two heartbeats, with the count still 1. A new runId adds a second entry.
TEST(HeartbeatFollowUps, UpdateFailureOncePerRun) {
  Shop s;
  s.connect(s.cloud.url());
  s.cloud.ok("POST /api/agent/heartbeat", R"({})");
  s.cloud.ok("POST /api/agent/errors", R"({})");
  auto write = [&](const std::string& text) {
    std::ofstream(s.st.data + "/update-progress.json") << text;
  };
  auto entries = [&] {
    return s.st.count("SELECT COUNT(*) FROM error_logs WHERE code = 'update.failed'");
  };
  write("\xEF\xBB\xBF" R"({"state":"failed","runId":"r1","stage":"download","percent":40})");
  s.agent->heartbeat(s.ctx, "", false);
  s.agent->heartbeat(s.ctx, "", false);
  EXPECT_EQ(entries(), 1);
  EXPECT_EQ(s.st.count("SELECT count FROM error_logs WHERE code = 'update.failed'"), 1);
  auto row = s.st.db.queryRow(s.ctx, "SELECT message, context FROM error_logs WHERE code = 'update.failed'");
  EXPECT_EQ((*row)[0].asText(), "Обновление не установилось: download");
  EXPECT_EQ((*row)[1].asText(), R"({"stage":"download","percent":40,"runId":"r1","version":null})");
  write(R"({"state":"failed","runId":"r2","message":"disk full"})");
  s.agent->heartbeat(s.ctx, "", false);
  EXPECT_EQ(entries(), 2);
}

// 120 unsent rows, each a minute older than the last, so that m119 is the oldest.
TEST(HeartbeatFollowUps, ErrorsLeaveInBatchesOldestFirst) {
  Shop s;
  s.connect(s.cloud.url());
  s.cloud.ok("POST /api/agent/heartbeat", R"({})");
  for (int i = 0; i < 120; i++) {
    // Newest rows first, so the order sent is the rows' time, not insertion.
    auto at = cloudtest::t0() - std::chrono::minutes(i);
    s.st.db.exec(s.ctx,
                 "INSERT INTO error_logs (id, fingerprint, source, message, count, first_at, last_at) VALUES (?, ?, "
                 "'server', ?, 1, ?, ?)",
                 mysqldb::NewID(), "fp" + std::to_string(i), "m" + std::to_string(i), at, at);
  }
  // A failing upload leaves every row unsent.
  s.cloud.fail("POST /api/agent/errors", 500, "down");
  s.agent->heartbeat(s.ctx, "", false);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM error_logs WHERE sent_at IS NULL"), 120);
  s.cloud.ok("POST /api/agent/errors", R"({})");
  s.cloud.server().clear();
  s.cloud.ok("POST /api/agent/heartbeat", R"({})");
  std::vector<size_t> sizes;
  // Each heartbeat uploads at most 50 rows, oldest first. 120 rows take three uploads (50, 50,
  // 20), and the fourth heartbeat finds nothing left to send.
  for (int i = 0; i < 4; i++) s.agent->heartbeat(s.ctx, "", false);
  auto sent = s.cloud.requests("POST /api/agent/errors");
  for (const auto& r : sent) sizes.push_back(json::parse(r.body)["errors"].size());
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
  json::Value firstBatch = json::parse(sent[0].body, {json::Numbers::Double, json::Objects::Ordered});
  EXPECT_EQ(firstBatch["errors"][0]["message"], json::Value("m119"));
  EXPECT_EQ(keysOf(firstBatch["errors"][0]),
            (std::vector<std::string>{"fingerprint", "source", "code", "message", "stack", "route", "method", "status",
                                      "appVersion", "count", "firstAt", "lastAt", "context"}));
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM error_logs WHERE sent_at IS NULL"), 0);
}

}  // namespace

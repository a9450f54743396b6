// The store restore on the agent: the refusals, the run through the fake
// cloud and storage host up to the prepared copy and the restart, the
// failures that must never leave a copy to swap in, and the finishing
// with the day delta's rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "catalog/admin/secrets.h"
#include "catalog/core/errors.h"
#include "catalog_cloudbackup/backupshop.h"
#include "cloud/backup.h"
#include "cloud/restore.h"

namespace {

using backuptest::BackupShop;
using json::Value;
namespace fs = std::filesystem;

// A fresh till: no sales, connected as an enrolment leaves it.
struct RestoreShop : BackupShop {
  RestoreShop() {
    db().exec(ctx, "DELETE FROM shifts");
    backuptest::writeAll(st.data + "/cloud-connect.json",
                         json::marshal(json::Map{{"cloudUrl", cloud.url() + "/"},
                                                 {"storeKey", cloudtest::kStoreKey},
                                                 {"storeId", "st-9"}}));
  }
  // The former store: a copy of this store with its own cloud settings,
  // a sale and a branch name, kept in the cloud as a snapshot.
  std::string formerStore(const std::string& id, const std::string& encryptionKey = "") {
    const std::string dir = fakes::tempDir("former");
    const std::string file = dir + "/former.db";
    db().exec(ctx, "VACUUM INTO ?", file);
    backuptest::execOn(
        file, {"UPDATE branches SET name = 'Прежний магазин'",
               "INSERT INTO shifts (id, branch_id, user_id, status) SELECT 'old-shift', branch_id, id, 'closed' FROM "
               "users WHERE login = 'owner'",
               "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status) SELECT 'old-sale', branch_id, "
               "'old-shift', id, 'R-OLD', 'completed' FROM users WHERE login = 'owner'",
               "DELETE FROM settings WHERE \"key\" LIKE 'cloud.%'",
               "INSERT INTO settings (id, branch_id, \"key\", value, updated_at) SELECT 'old-url', id, 'cloud.api_url', "
               "'\"https://old\"', '2026-01-01 00:00:00.000' FROM branches"});
    // Sealed by our own chain, kept as the cloud keeps it.
    const std::string key = std::string(64, 'd');
    auto snap = backuptest::sealFile(file, key, dir + "/former.enc");
    s(id, snap, key, encryptionKey);
    return file;
  }
  void s(const std::string& id, const cloud::Snapshot& snap, const std::string& key, const std::string& encKey) {
    storage.put(id, backuptest::readAll(snap.file));
    catalog::removeFile(snap.file);
    fakes::FakeCloud::Snap rec;
    rec.id = id;
    rec.keyHex = key;
    rec.iv = snap.iv;
    rec.authTag = snap.authTag;
    rec.sha256 = snap.sha256;
    rec.dbName = "sqlite";
    rec.size = snap.size;
    rec.completed = true;
    rec.createdAt = "2026-03-01T20:00:00.000Z";
    rec.completedAt = "2026-03-01T20:05:00.000Z";
    if (!encKey.empty()) rec.extra.set("encryptionKey", encKey);
    cloud.addSnapshot(rec);
  }
  Value state() { return cloud::readRestore(*agent); }
  bool waitState(const std::string& want) {
    return cloudtest::eventually([&] { return state()["state"] == Value(want) && !agent->restoreBusy.load(); },
                                 std::chrono::seconds(20));
  }
  std::string restoreDir() { return st.data + "/restore"; }
};

void expectRefusal(const std::function<void()>& f, int status, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no refusal: " << message;
  } catch (const catalog::HttpError& e) {
    EXPECT_EQ(e.status, status);
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(Restore, RunPreparesTheCopyAndRestarts) {
  RestoreShop s;
  s.formerStore("snap-a", std::string(40, 'K'));
  Value started = cloud::restoreStart(*s.agent, s.ctx, "snap-a", "Прежний магазин", nullptr);
  EXPECT_EQ(started["runId"].asString().rfind("r", 0), 0u);
  ASSERT_TRUE(s.waitState("restarting")) << json::marshal(s.state());
  ASSERT_TRUE(cloudtest::eventually([&] { return s.restarts.load() == 1; }));
  Value rec = s.state();
  EXPECT_EQ(rec["stage"], Value("restart"));
  EXPECT_EQ(rec["percent"], Value(94));
  EXPECT_EQ(rec["secretsRestored"], Value(true));
  EXPECT_EQ(rec["snapshotAt"], Value("2026-03-01T20:05:00.000Z"));
  EXPECT_EQ(rec["since"], Value("2026-03-01T20:00:00.000Z"));
  EXPECT_EQ(rec["storeName"], Value("Прежний магазин"));
  EXPECT_EQ(fakes::fileMode(s.st.data + "/restore-state.json"), 0600u);
  // The prepared pair, nothing else.
  auto files = backuptest::filesIn(s.restoreDir());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"encryption.key", "zenk.db"}));
  EXPECT_EQ(fakes::fileMode(s.restoreDir()), 0700u);
  EXPECT_EQ(fakes::fileMode(s.restoreDir() + "/encryption.key"), 0600u);
  EXPECT_EQ(backuptest::readAll(s.restoreDir() + "/encryption.key"), std::string(40, 'K'));
  // The copy carries this till's link, sealed with the copy's own key.
  const std::string copy = s.restoreDir() + "/zenk.db";
  EXPECT_EQ(backuptest::queryOn(copy, "SELECT name FROM branches"), "Прежний магазин\n");
  EXPECT_EQ(backuptest::queryOn(copy, "SELECT value FROM settings WHERE key = 'cloud.api_url'"),
            "\"" + s.cloud.url() + "\"\n");
  EXPECT_EQ(backuptest::queryOn(copy, "SELECT id, value FROM settings WHERE key = 'cloud.store_id'"),
            "restore-cloud.store_id|\"st-9\"\n");
  const std::string sealed =
      json::parse(backuptest::queryOn(copy, "SELECT value FROM settings WHERE key = 'cloud.store_key'"))
          .asString();
  EXPECT_EQ(catalog::DecryptSecretWith(std::string(40, 'K'), sealed), std::optional<std::string>(cloudtest::kStoreKey));
  EXPECT_EQ(catalog::DecryptSecretWith(cloudtest::kKeyText, sealed), std::nullopt);
  // The storage download went without the store key.
  for (const auto& r : s.storage.requests()) EXPECT_FALSE(r.headers.has("x-store-key"));
}

TEST(Restore, ShortKeyUsesThisTillsKey) {
  RestoreShop s;
  s.formerStore("snap-b", "short-key");
  cloud::restoreStart(*s.agent, s.ctx, nullptr, nullptr, nullptr);
  ASSERT_TRUE(s.waitState("restarting")) << json::marshal(s.state());
  EXPECT_EQ(s.state()["secretsRestored"], Value(false));
  EXPECT_EQ(backuptest::filesIn(s.restoreDir()), (std::vector<std::string>{"zenk.db"}));
  const std::string sealed = json::parse(backuptest::queryOn(s.restoreDir() + "/zenk.db",
                                                                          "SELECT value FROM settings WHERE key = "
                                                                          "'cloud.store_key'"))
                                 .asString();
  EXPECT_EQ(catalog::DecryptSecretWith(cloudtest::kKeyText, sealed), std::optional<std::string>(cloudtest::kStoreKey));
}

TEST(Restore, FailuresNeverLeaveACopyToSwapIn) {
  RestoreShop s;
  s.formerStore("snap-c", std::string(40, 'K'));
  // A copy damaged in storage.
  ASSERT_TRUE(s.storage.flipByte("snap-c", 300));
  cloud::restoreStart(*s.agent, s.ctx, "snap-c", nullptr, nullptr);
  ASSERT_TRUE(s.waitState("failed"));
  Value rec = s.state();
  EXPECT_EQ(rec["error"], Value("контрольная сумма снимка не совпала"));
  EXPECT_EQ(rec["message"], Value("Не удалось: контрольная сумма снимка не совпала"));
  EXPECT_EQ(rec["stage"], Value("download"));
  EXPECT_TRUE(backuptest::filesIn(s.restoreDir()).empty());
  s.storage.flipByte("snap-c", 300);
  // A key file that cannot be written: no copy either.
  s.cloud.infoEdit([&](json::Map&) { fs::create_directories(s.restoreDir() + "/encryption.key/busy"); });
  cloud::restoreStart(*s.agent, s.ctx, nullptr, nullptr, nullptr);
  ASSERT_TRUE(s.waitState("failed"));
  EXPECT_EQ(s.state()["stage"], Value("check"));
  EXPECT_FALSE(fs::exists(s.restoreDir() + "/zenk.db"));
  EXPECT_FALSE(fs::exists(s.restoreDir() + "/zenk.db.part"));
  EXPECT_EQ(s.restarts.load(), 0);
  // The next start has nothing to finish.
  cloud::restoreFinishIfPending(*s.agent, s.ctx, false);
  EXPECT_EQ(s.state()["state"], Value("failed"));
}

TEST(Restore, RefusalsInTheirOrder) {
  RestoreShop s;
  s.db().exec(s.ctx, "INSERT INTO shifts (id, branch_id, user_id, status) VALUES ('sh1', ?, ?, 'open')", s.st.branch,
              s.st.owner.id);
  s.sale();
  const std::string sales = "На этой кассе уже есть продажи — восстановление из копии возможно только на чистую установку";
  auto start = [&] { cloud::restoreStart(*s.agent, s.ctx, nullptr, nullptr, nullptr); };
  // The sales refusal comes before the busy one.
  s.agent->restoreBusy = true;
  expectRefusal(start, 409, sales);
  // After a failed restore a till with sales may try again.
  cloud::writeRestore(*s.agent, json::Map{{"state", "failed"}, {"stage", "download"}, {"snapshotId", "s-old"}});
  expectRefusal(start, 409, "Восстановление уже идёт");
  s.agent->restoreBusy = false;
  cloud::writeRestore(*s.agent, json::Map{{"state", "done"}});
  expectRefusal([&] { cloud::restoreRetry(*s.agent, s.ctx); }, 409,
                "Повторять нечего: восстановление не в состоянии ошибки");
  const auto saved = cloud::sqliteStore;
  cloud::sqliteStore = [](cloud::CloudNative&) { return false; };
  expectRefusal(start, 501, "Восстановление из копии на кассе с MySQL — через scripts\\restore-from-cloud.ps1");
  cloud::sqliteStore = saved;
  // Refusals leave the record as it was.
  EXPECT_EQ(s.state()["state"], Value("done"));
}

TEST(Restore, RetryReusesTheFailedRunAndPicksSqlite) {
  RestoreShop s;
  cloud::writeRestore(*s.agent, json::Map{{"state", "failed"},
                                          {"stage", "list"},
                                          {"snapshotId", "gone"},
                                          {"storeName", "Лавка"},
                                          {"counts", json::Map{{"x", 1}}},
                                          {"error", "было"}});
  s.cloud.snapshotList(R"([{"id":"m1","dbName":"zenk"}])");
  Value r = cloud::restoreRetry(*s.agent, s.ctx);
  EXPECT_TRUE(r["runId"].isString());
  ASSERT_TRUE(s.waitState("failed"));
  Value rec = s.state();
  EXPECT_EQ(rec["storeName"], Value("Лавка"));
  EXPECT_EQ(rec["snapshotId"], Value("gone"));
  EXPECT_FALSE(rec.get("counts"));
  EXPECT_EQ(rec["error"], Value("копии магазина сняты старой версией кассы (MySQL) — их восстанавливает поддержка "
                                "ZENK POS: напишите нам, поможем по удалённому доступу"));
  s.cloud.snapshotList("[]");
  cloud::restoreRetry(*s.agent, s.ctx);
  ASSERT_TRUE(s.waitState("failed"));
  EXPECT_EQ(s.state()["error"], Value("в облаке нет ни одной резервной копии этого магазина"));

  const Value list = json::parse(
      R"([{"id":"m1","dbName":"zenk"},{"id":7,"dbName":"sqlite"},{"id":"s2","dbName":"sqlite"},"x",{"id":"s3"}])");
  EXPECT_EQ(cloud::pickSnapshot(list, "s2")["id"], Value("s2"));
  EXPECT_EQ(cloud::pickSnapshot(list, "7")["id"], Value(7));
  EXPECT_EQ(cloud::pickSnapshot(list, "m1")["id"], Value(7));
  EXPECT_EQ(cloud::pickSnapshot(list, "nope")["id"], Value(7));
  EXPECT_EQ(cloud::pickSnapshot(list, nullptr)["id"], Value(7));
  EXPECT_TRUE(cloud::pickSnapshot(json::parse(R"([{"id":"m1","dbName":"zenk"}])"), nullptr).isNull());
}

// ---- the finishing and the day delta

struct FinishShop : BackupShop {
  FinishShop() {
    cloud.ok("GET /api/sync/catalog", R"({"items":[]})");
    cloud::writeRestore(*agent, json::Map{{"state", "restarting"},
                                          {"stage", "restart"},
                                          {"snapshotAt", "2026-03-01T20:05:00.000Z"},
                                          {"since", "2026-03-01T20:00:00.000Z"}});
  }
  Value state() { return cloud::readRestore(*agent); }
  std::string row(const std::string& kind, const std::string& extId, const json::Value& data) {
    return json::marshal(json::Map{{"kind", kind}, {"externalId", extId}, {"data", data}});
  }
};

TEST(RestoreFinish, DeltaRulesAndTheReport) {
  FinishShop s;
  const std::string product = mysqldb::NewID();
  s.db().exec(s.ctx, "INSERT INTO products (id, branch_id, name, updated_at) VALUES (?, ?, 'Чай', UTC_TIMESTAMP(3))",
              product, s.st.branch);
  std::string mirror = "[";
  // Settings: the link and "sync." keys stay; one without a branch goes to the first branch.
  mirror += s.row("setting", "x1", json::Map{{"key", "cloud.store_key"}, {"branchId", s.st.branch}, {"value", "evil"}});
  mirror += "," + s.row("setting", "x2", json::Map{{"key", "sync.catalog_push_at"}, {"value", "z"}});
  mirror += "," + s.row("setting", "x3", json::Map{{"key", "receipt.footer"}, {"value", "Спасибо!"}});
  mirror += "," + s.row("shift", "sh-d", json::Map{{"id", "sh-d"}, {"branchId", s.st.branch}, {"userId", s.st.owner.id},
                                                   {"status", "closed"}, {"openedAt", "2026-03-01T21:00:00.000Z"}});
  mirror += "," + s.row("shift", "sh-bad", json::Map{{"id", "sh-bad"}, {"branchId", "no-branch"},
                                                     {"userId", s.st.owner.id}});
  mirror += "," + s.row("shift_crew", "c1", json::Map{{"id", "c1"}});
  mirror += "," + s.row("shift_crew", "c2", json::Map{{"id", "c2"}});
  mirror += "," + s.row("timesheet", "t1", json::Map{{"id", "t1"}});
  mirror += "," + s.row("cashbox", "cb", json::Value("not an object"));
  mirror += "]";
  s.cloud.restoreDelta("mirror", {mirror});
  auto sale = [&](const std::string& id, const std::string& receipt, const std::string& shift,
                  const std::string& client) {
    return json::marshal(json::Map{
        {"id", id},
        {"receiptNo", receipt},
        {"branchId", s.st.branch},
        {"shiftId", shift},
        {"userId", s.st.owner.id},
        {"clientId", client},
        {"status", "completed"},
        {"items", json::Array{json::Map{{"id", id + "-i"}, {"saleId", id}, {"productId", product}, {"qty", 1},
                                        {"priceOutBase", 100}, {"priceOutActual", 100}, {"total", 100}}}}});
  };
  // Two pages of sales: one with a missing client, one without its shift,
  // one with no receipt number and no shift (labelled by id).
  s.cloud.restoreDelta("sales", {"[" + sale("d-s1", "R-1", "sh-d", "no-client") + "," +
                                     sale("d-s2", "R-2", "no-shift", "") + "]",
                                 "[" + sale("d-s3", "", "nope", "") + "]"});
  s.cloud.restoreDelta("returns",
                       {json::marshal(json::Array{
                           json::Map{{"id", "ret-1"}, {"returnNo", "V-1"}, {"saleId", "d-s1"}, {"userId", s.st.owner.id},
                                     {"branchId", s.st.branch}, {"totalReturn", 100}},
                           json::Map{{"id", "ret-2"}, {"returnNo", "V-2"}, {"saleId", "missing"}, {"userId", s.st.owner.id}}})});
  cloud::restoreFinishIfPending(*s.agent, s.ctx, false);
  Value rec = s.state();
  ASSERT_EQ(rec["state"], Value("done")) << json::marshal(rec);
  EXPECT_EQ(rec["percent"], Value(100));
  EXPECT_TRUE(rec["error"].isNull());
  EXPECT_TRUE(rec["finishedAt"].isString());
  // 20:05 UTC is 01:05 the next day in Almaty (+05).
  EXPECT_EQ(rec["message"], Value("Магазин восстановлен по копии от 02.03.2026, 01:05. Долито: чеков 1, возвратов 1, "
                                  "записей 2, товаров 0 (остатки обновлены: 0)."));
  const Value& c = rec["counts"];
  EXPECT_EQ(c["since"], Value("2026-03-01T18:00:00.000Z"));
  EXPECT_EQ(c["mirror"], json::parse(R"({"Created":1,"Updated":1,"Skipped":7})"));
  EXPECT_EQ(c["sales"], json::parse(R"({"Created":1,"Updated":0,"Skipped":2})"));
  EXPECT_EQ(c["returns"], json::parse(R"({"Created":1,"Updated":0,"Skipped":1})"));
  std::vector<std::string> notes;
  for (const auto& n : c["notes"].asArray()) notes.push_back(n.asString());
  ASSERT_EQ(notes.size(), 5u) << json::marshal(c["notes"]);
  EXPECT_EQ(notes[0], "shift sh-bad: FOREIGN KEY constraint failed");
  EXPECT_EQ(notes[1], "shift_crew: вид не восстанавливается (2)");
  EXPECT_EQ(notes[2], "чек R-2: нет смены");
  EXPECT_EQ(notes[3], "чек d-s3: нет смены");
  EXPECT_EQ(notes[4], "возврат V-2: нет чека или кассира");
  // The rows as written.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sales WHERE id = 'd-s1' AND client_id IS NULL"), 1);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sale_items WHERE sale_id = 'd-s1'"), 1);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM returns WHERE id = 'ret-1'"), 1);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM shifts WHERE id = 'sh-d'"), 1);
  auto footer = s.db().queryRow(s.ctx, "SELECT value, branch_id FROM settings WHERE `key` = 'receipt.footer'");
  ASSERT_TRUE(footer);
  EXPECT_EQ((*footer)[0].asText(), "\"Спасибо!\"");
  EXPECT_EQ((*footer)[1].asText(), s.st.branch);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM settings WHERE `key` = 'cloud.store_key' AND value LIKE '%evil%'"), 0);
  // The pages asked: the window, the kinds and the skip of the second page.
  std::vector<std::string> queries;
  for (const auto& r : s.cloud.requests("GET /api/sync/restore-delta")) queries.push_back(r.query);
  EXPECT_EQ(queries, (std::vector<std::string>{"kind=mirror&since=2026-03-01T18:00:00.000Z&skip=0",
                                               "kind=sales&since=2026-03-01T18:00:00.000Z&skip=0",
                                               "kind=sales&since=2026-03-01T18:00:00.000Z&skip=500",
                                               "kind=returns&since=2026-03-01T18:00:00.000Z&skip=0"}));

  // Again over the same window: the existing sale is updated, the return passed over.
  cloud::writeRestore(*s.agent, json::Map{{"state", "failed"}, {"stage", "finish"}, {"since", "bad"}});
  cloud::restoreFinishIfPending(*s.agent, s.ctx, false);
  EXPECT_EQ(s.state()["state"], Value("failed"));  // only a retry finishes a failed finishing
  cloud::restoreFinishIfPending(*s.agent, s.ctx, true);
  rec = s.state();
  ASSERT_EQ(rec["state"], Value("done"));
  EXPECT_EQ(rec["counts"]["sales"], json::parse(R"({"Created":0,"Updated":1,"Skipped":2})"));
  EXPECT_EQ(rec["counts"]["returns"], json::parse(R"({"Created":0,"Updated":0,"Skipped":1})"));
  // Without a usable "since" the window starts 26 hours before now.
  EXPECT_EQ(rec["counts"]["since"], Value(mysqldb::JSTime(s.clock.now() - std::chrono::hours(26))));
  EXPECT_EQ(rec["message"].asString().find(" от "), std::string::npos);
}

TEST(RestoreFinish, NotesStopAtThirtyAndFailures) {
  FinishShop s;
  std::string sales = "[";
  for (int i = 0; i < 33; i++)
    sales += (i ? "," : "") + json::marshal(json::Map{{"id", "n" + std::to_string(i)}, {"shiftId", "none"}});
  sales += "]";
  s.cloud.restoreDelta("sales", {sales});
  cloud::restoreFinishIfPending(*s.agent, s.ctx, false);
  Value rec = s.state();
  ASSERT_EQ(rec["state"], Value("done"));
  EXPECT_EQ(rec["counts"]["notes"].asArray().size(), 30u);
  EXPECT_EQ(rec["counts"]["sales"]["Skipped"], Value(33));

  // A failed page fails the finishing, which a retry runs again.
  s.cloud.fail("GET /api/sync/restore-delta", 502, "нет");
  cloud::writeRestore(*s.agent, json::Map{{"state", "restarting"}});
  cloud::restoreFinishIfPending(*s.agent, s.ctx, false);
  rec = s.state();
  EXPECT_EQ(rec["state"], Value("failed"));
  EXPECT_EQ(rec["stage"], Value("finish"));
  EXPECT_EQ(rec["message"], Value("База восстановлена по копии, но долить данные за день не удалось: Request failed "
                                  "with status code 502"));
  EXPECT_EQ(cloud::restoreRetry(*s.agent, s.ctx), Value(json::Map{{"stage", "finish"}}));
  // A copy that was not swapped in.
  fs::create_directories(s.st.data + "/restore");
  backuptest::writeAll(s.st.data + "/restore/zenk.db", "x");
  ASSERT_TRUE(cloudtest::eventually([&] { return !s.agent->restoreBusy.load(); }));
  cloud::writeRestore(*s.agent, json::Map{{"state", "restarting"}});
  cloud::restoreFinishIfPending(*s.agent, s.ctx, false);
  rec = s.state();
  EXPECT_EQ(rec["stage"], Value("apply"));
  EXPECT_EQ(rec["error"], Value("база не заменилась при перезапуске"));
}

}  // namespace

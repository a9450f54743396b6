// The outbound queue against the fake cloud: what one push sends, how
// refusals are counted and the batch narrows, the numbering of rows and the
// cloud's numbering answer, and the single-flight guard.
#include "catalog/cloudsync/outbox.h"
#include "catalog/cloudsync/seqnum.h"
#include "catalog/core/dbtx.h"
#include "cloud/shop.h"
#include "cloud/sync.h"
#include "mysqldb/ids.h"

namespace {

using cloudtest::Shop;

// Adds one shift and the product p1, so the sales made below can reference them.
struct SyncShop : Shop {
  SyncShop() {
    shift = mysqldb::NewID();
    st.db.exec(ctx, "INSERT INTO shifts (id, branch_id, user_id) VALUES (?, ?, ?)", shift, st.branch, st.owner.id);
    st.db.exec(ctx, "INSERT INTO products (id, branch_id, name, updated_at) VALUES ('p1', ?, 'Чай', UTC_TIMESTAMP(3))",
               st.branch);
  }
  // A completed sale of one line with its cloud row ("create").
  std::string sale(const std::string& receipt, bool queue = true) {
    std::string id = mysqldb::NewID();
    st.db.exec(ctx,
               "INSERT INTO sales (id, branch_id, shift_id, user_id, receipt_no, status, total_net) "
               "VALUES (?, ?, ?, ?, ?, 'completed', 1500.00)",
               id, st.branch, shift, st.cashier.id, receipt);
    // The line total 12.50 and the sale total 1500.00 are there to show how decimals are turned
    // into text.
    st.db.exec(ctx,
               "INSERT INTO sale_items (id, sale_id, product_id, qty, price_out_base, price_out_actual, total) "
               "VALUES (?, ?, 'p1', 1, 1500, 1500, 12.50)",
               mysqldb::NewID(), id);
    // With queue false the sale has no outbox row; the history and reconcile tests rely on that.
    if (queue) {
      // outboxCloud returns an empty string on success.
      EXPECT_EQ(catalog::outboxCloud(ctx, catalog::dbtx(st.db), st.branch, "sale", id, "create",
                                     json::Map{{"receiptNo", receipt}}),
                "");
    }
    return id;
  }
  // Records a return of 100 against a sale and queues its "create" row; the result of the queueing
  // is not checked.
  std::string returnOf(const std::string& saleId) {
    std::string id = mysqldb::NewID();
    st.db.exec(ctx, "INSERT INTO returns (id, sale_id, branch_id, user_id, total_return) VALUES (?, ?, ?, ?, 100)",
               id, saleId, st.branch, st.cashier.id);
    catalog::outboxCloud(ctx, catalog::dbtx(st.db), st.branch, "return", id, "create",
                         json::Map{{"returnId", id}, {"saleId", saleId}});
    return id;
  }
  // One run of the outbox processor.
  json::Value push() { return cloud::processOutbox(*agent, ctx, ""); }
  // Rows not yet confirmed by the cloud have no synced_at.
  int64_t unsent() { return st.count("SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL"); }
  std::string shift;
};

TEST(SyncQueue, PushSendsFullDocumentsNumberedWithReturnsAfterTheirSale) {
  SyncShop s;
  s.connect(s.cloud.url());
  s.cloud.acceptPushes();
  // An empty queue on a connected store.
  json::Value r = s.push();
  EXPECT_EQ(json::marshal(r), R"({"online":true,"pending":0,"sent":0})");

  std::string a = s.sale("00001"), b = s.sale("00002");
  r = s.push();
  // The outbox rows hold only receiptNo, yet the cloud gets the full sale read from the database,
  // as the checks on doc below show.
  EXPECT_EQ(r["sent"].asInt(), 2);
  auto got = s.cloud.pushed();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].recordId, a);
  // Numbers are given at send time in queue order, starting from 1.
  EXPECT_EQ(got[0].seq, 1);
  EXPECT_EQ(got[1].recordId, b);
  EXPECT_EQ(got[1].seq, 2);
  // The full sale, decimals as texts.
  const json::Value& doc = got[0].payload;
  ASSERT_TRUE(doc.isObject());
  EXPECT_EQ(doc["receiptNo"].asString(), "00001");
  // Trailing zeros are dropped: 1500.00 becomes "1500" and 12.50 becomes "12.5".
  EXPECT_EQ(doc["totalNet"].asString(), "1500");
  EXPECT_EQ(doc["items"].asArray().size(), 1u);
  EXPECT_EQ(doc["items"].asArray()[0]["total"].asString(), "12.5");
  // client is sent as an explicit null, while crew is left out entirely.
  EXPECT_TRUE(doc["client"].isNull());
  EXPECT_FALSE(doc.asObject().contains("crew"));
  auto body = s.cloud.pushBodies().back();
  // The batch body carries the last number given (2), with no seqLost when nothing is lost, and no
  // branchId.
  EXPECT_EQ(body["syncSeq"].asInt(), 2);
  EXPECT_FALSE(body.asObject().contains("seqLost"));
  EXPECT_FALSE(body.asObject().contains("branchId"));

  // A return queued before its sale's "update" row waits for the next batch.
  std::string ret = s.returnOf(a);
  catalog::outboxCloud(s.ctx, catalog::dbtx(s.st.db), s.st.branch, "sale", a, "update", json::Map{{"receiptNo", "00001"}});
  // The update takes number 3 and goes alone; the return goes on the next push with number 4.
  r = s.push();
  EXPECT_EQ(r["sent"].asInt(), 1);
  got = s.cloud.pushed();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].op, "update");
  EXPECT_EQ(got[2].recordId, a);
  r = s.push();
  EXPECT_EQ(r["sent"].asInt(), 1);
  got = s.cloud.pushed();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].table, "return");
  EXPECT_EQ(got[3].recordId, ret);
  EXPECT_EQ(got[3].seq, 4);
  EXPECT_EQ(got[3].payload["totalReturn"].asString(), "100");
  EXPECT_TRUE(got[3].payload["items"].isArray());
  // The counter setting holds the last number given out.
  EXPECT_EQ(s.agent->settingAny(s.ctx, s.st.branch, "sync.seq").asInt(), 4);
  EXPECT_EQ(s.unsent(), 0);
}

TEST(SyncQueue, NotConfiguredChangesNothing) {
  SyncShop s;
  for (int i = 0; i < 5; ++i) s.sale("n" + std::to_string(i));
  // An unconfigured store sends nothing and numbers nothing: numbers are only given while sending.
  EXPECT_EQ(json::marshal(s.push()), R"({"online":false,"pending":5,"reason":"облако не настроено","sent":0})");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sync_outbox WHERE seq IS NOT NULL"), 0);
}

TEST(SyncQueue, PartialAcceptCountsTheRestAndTheFifthRefusalIsReportedOnce) {
  SyncShop s;
  s.connect(s.cloud.url());
  s.cloud.acceptPushes();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(s.sale("p" + std::to_string(i)));
  const std::string refused1 = ids[1], refused2 = ids[3];
  // The cloud confirms every record except the two chosen ones.
  s.cloud.pushKeep([&](const json::Value& rec) {
    return rec["recordId"].asString() != refused1 && rec["recordId"].asString() != refused2;
  });
  json::Value r = s.push();
  // Three are confirmed; each refused row gets attempts 1 and the error text seen when a 200
  // answer leaves it unconfirmed.
  EXPECT_EQ(r["sent"].asInt(), 3);
  EXPECT_EQ(r["pending"].asInt(), 2);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sync_outbox WHERE attempts = 1 AND last_error = "
                       "'HTTP 200: облако не подтвердило запись'"),
            2);
  // Five more pushes bring both rows to six attempts, yet the stuck report is logged only once in
  // total, for both rows together.
  for (int i = 0; i < 5; ++i) s.push();  // refusals 2..6
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sync_outbox WHERE attempts = 6"), 2);
  EXPECT_EQ(s.st.count("SELECT COALESCE(SUM(count), 0) FROM error_logs WHERE code = 'sync_outbox_stuck'"), 1);
  // Refused rows stay queued for ever.
  EXPECT_EQ(s.unsent(), 2);
}

TEST(SyncQueue, WholeBatchRefusalHalvesDownToTheOneRow) {
  SyncShop s;
  s.connect(s.cloud.url());
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(s.sale("h" + std::to_string(i)));
  // The cloud refuses any batch holding one poisoned record.
  const std::string bad = ids[0];
  // Refuses with 422 any batch that holds the bad record and otherwise confirms every id in it.
  s.cloud.server().on("POST /api/sync/push", [bad](const fakes::Recorded& rec) {
    auto body = json::parse(rec.body);
    for (const auto& r : body["records"].asArray())
      if (r["recordId"].asString() == bad) return fakes::FakeCloud::failure(422, "плохая запись");
    json::Array ok;
    for (const auto& r : body["records"].asArray()) ok.push_back(r["id"]);
    return fakes::FakeCloud::envelope(200, json::marshal(json::Map{{"acceptedIds", ok}}));
  });
  std::vector<size_t> sizes;
  for (int i = 0; i < 6; ++i) {
    s.push();
    sizes.push_back(json::parse(s.cloud.requests("POST /api/sync/push").back().body)["records"].asArray().size());
  }
  // Bad is queued first, so each batch holds it and each refusal halves the next batch, rounding
  // down: 40, 20, 10, 5, 2 (from 5), then 1.
  EXPECT_EQ(sizes, (std::vector<size_t>{40, 20, 10, 5, 2, 1}));
  // Only the refusal of the one-row batch counts as an attempt against bad; the halving rounds
  // before it do not.
  EXPECT_EQ(s.st.count("SELECT attempts FROM sync_outbox WHERE record_id = ?", bad), 1);
  // Only that single row takes the 422 error text.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sync_outbox WHERE last_error = 'HTTP 422: Request failed with status code 422'"), 1);
  // The refused row now goes last: the rest drain past it.
  for (int i = 0; i < 12 && s.unsent() > 1; ++i) s.push();
  EXPECT_EQ(s.unsent(), 1);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NULL AND record_id = ?", bad), 1);
}

TEST(SyncQueue, CloudNumberingAnswer) {
  SyncShop s;
  s.connect(s.cloud.url());
  s.cloud.acceptPushes();
  for (int i = 0; i < 8; ++i) s.sale("s" + std::to_string(i));
  s.push();  // numbers 1..8
  // Row 8 is pruned; the cloud misses 7 and 8.
  s.st.db.exec(s.ctx, "DELETE FROM sync_outbox WHERE seq = 8");
  // Only 7 and 8 count as missing; 0, -3, "x" and null are ignored.
  s.cloud.pushSeqOnce(R"({"missing":[7,8,0,-3,"x",null]})");
  s.sale("s9");
  s.push();  // seq 9 sent; the answer re-opens 7 and loses 8
  // Row 7 is reopened under its old number, while 8, which no longer has a row, goes to
  // sync.seq_lost.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sync_outbox WHERE seq = 7 AND synced_at IS NULL"), 1);
  EXPECT_EQ(json::marshal(s.agent->settingAny(s.ctx, s.st.branch, "sync.seq_lost")), "[8]");
  // A "next" of 120 sets the counter to 119, so the next new row gets 120.
  s.cloud.pushSeqOnce(R"({"next":120})");
  s.push();  // 7 again under its number, with seqLost [8]; then the list is cleared
  auto bodies = s.cloud.pushBodies();
  const json::Value& last = bodies.back();
  EXPECT_EQ(json::marshal(last["seqLost"]), "[8]");
  EXPECT_EQ(last["records"].asArray()[0]["seq"].asInt(), 7);
  EXPECT_TRUE(s.agent->settingAny(s.ctx, s.st.branch, "sync.seq_lost").isNull());
  // The counter is one below the cloud's "next".
  EXPECT_EQ(s.agent->settingAny(s.ctx, s.st.branch, "sync.seq").asInt(), 119);
  s.sale("s10");
  s.push();
  EXPECT_EQ(s.cloud.pushed().back().seq, 120);
  // The cloud keeps each record once.
  EXPECT_EQ(s.cloud.pushDuplicates(), 1);  // row 7 went twice
}

TEST(SyncQueue, ANumberingFailureGivesNoNumberTwice) {
  SyncShop s;
  s.connect(s.cloud.url());
  s.cloud.acceptPushes();
  s.sale("f1");
  s.push();  // 1
  s.sale("f2");
  s.sale("f3");
  // The counter write fails after the rows got their numbers.
  s.st.db.exec(s.ctx,
               "CREATE TRIGGER seq_fail BEFORE UPDATE ON settings "
               "BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
  json::Value r = s.push();
  // The failed push reports offline.
  EXPECT_FALSE(r["online"].asBool());
  // Numbering and the counter write fail together: both new rows are back to no number.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sync_outbox WHERE seq IS NULL"), 2);
  s.st.db.exec(s.ctx, "DROP TRIGGER seq_fail");
  s.push();
  std::set<int64_t> seqs;
  // Every number pushed appears only once: the set comes out as {1, 2, 3}, with no gap and no
  // repeat.
  for (const auto& p : s.cloud.pushed()) EXPECT_TRUE(seqs.insert(p.seq).second) << p.seq;
  EXPECT_EQ(seqs, (std::set<int64_t>{1, 2, 3}));
}

TEST(SyncQueue, HeldPushIsSkippedByASecondCall) {
  SyncShop s;
  s.connect(s.cloud.url());
  s.cloud.acceptPushes();
  s.sale("x1");
  // The fake cloud holds each push open until released; eventually waits until the first body has
  // arrived.
  s.cloud.holdPushes(true);
  std::thread t([&] { s.push(); });
  ASSERT_TRUE(cloudtest::eventually([&] { return s.cloud.pushBodies().size() == 1; }));
  // A second call while a push is still running returns skipped and sends nothing.
  EXPECT_EQ(json::marshal(s.push()), R"({"skipped":true})");
  s.cloud.holdPushes(false);
  t.join();
  // Once released, the first push finishes and confirms the row.
  EXPECT_EQ(s.unsent(), 0);
}

TEST(SyncSeq, ToSeqAndSeqList) {
  struct Case {
    json::Value v;
    int64_t want;
  };
  // Cases: numeric strings parse but "4x" gives 0; an overlong digit string is capped at
  // INT64_MAX, while the double 1e30 gives 0; 7.9 truncates to 7; negatives, bools and arrays give
  // 0.
  const Case cases[] = {{json::Value(), 0},
                        {json::Value("42"), 42},
                        {json::Value("4x"), 0},
                        {json::Value("99999999999999999999"), INT64_MAX},
                        {json::Value(int64_t(7)), 7},
                        {json::Value(7.9), 7},
                        {json::Value(-1.5), 0},
                        {json::Value(1e30), 0},
                        {json::Value::number("12"), 12},
                        {json::Value(true), 0},
                        {json::Value(json::Array{}), 0}};
  for (const auto& c : cases) EXPECT_EQ(catalog::toSeq(c.v), c.want) << json::marshal(c.v);
  // Keeps positive integers, numeric strings included, in order with duplicates; drops 0,
  // negatives, non-numbers and null; a value that is not an array gives an empty list.
  auto l = catalog::seqList(json::parse(R"([3, "4", 0, -1, "x", null, 3])"));
  EXPECT_EQ(l, (std::vector<int64_t>{3, 4, 3}));
  EXPECT_TRUE(catalog::seqList(json::parse("{}")).empty());
}

TEST(SyncQueue, CountAndSyncSetting) {
  SyncShop s;
  // A failing query counts as 0 instead of throwing.
  EXPECT_EQ(cloud::count(*s.agent, s.ctx, "SELECT nonsense FROM nowhere"), 0);
  // 0, false, an empty string and null all read back as null, but an empty array is kept.
  for (const char* v : {"0", "false", "\"\"", "null"}) {
    s.setting("sync.test", json::parse(v));
    EXPECT_TRUE(cloud::getSyncSetting(*s.agent, s.ctx, s.st.branch, "sync.test").isNull()) << v;
  }
  s.setting("sync.test", json::Array{});
  EXPECT_TRUE(cloud::getSyncSetting(*s.agent, s.ctx, s.st.branch, "sync.test").isArray());
}

TEST(SyncUpkeep, PruneByAge) {
  SyncShop s;
  auto now = s.clock.now();
  // Two rows confirmed 13 and 15 days ago; only the older one is past the cutoff.
  for (int days : {13, 15}) {
    std::string id = s.sale("d" + std::to_string(days));
    s.st.db.exec(s.ctx, "UPDATE sync_outbox SET synced_at = ? WHERE record_id = ?", now - std::chrono::hours(24 * days),
                 id);
  }
  std::string old = s.sale("unsent");
  // An unsent row dated 400 days back.
  s.st.db.exec(s.ctx, "UPDATE sync_outbox SET created_at = ? WHERE record_id = ?", now - std::chrono::hours(24 * 400),
               old);
  s.connect(s.cloud.url());
  // 12 000 audit rows past two years.
  {
    auto tx = s.st.db.begin(s.ctx);
    for (int i = 0; i < 12000; ++i)
      tx.exec(s.ctx, "INSERT INTO audit_logs (id, branch_id, action, created_at) VALUES (?, ?, 'x.old', ?)", mysqldb::NewID(), s.st.branch,
              now - std::chrono::hours(24 * 731));
    tx.commit();
  }
  // The result is 1, the one confirmed outbox row removed, even though all 12 000 audit rows go as
  // well.
  EXPECT_EQ(cloud::pruneOutbox(*s.agent, s.ctx, ""), 1);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sync_outbox WHERE synced_at IS NOT NULL"), 1);
  // A connected store keeps its unsent rows, however old.
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sync_outbox WHERE record_id = ?", old), 1);
  EXPECT_EQ(s.audits("x.old"), 0);
}

TEST(SyncUpkeep, DeleteInBatchesAndHistoryOnce) {
  SyncShop s;
  {
    auto tx = s.st.db.begin(s.ctx);
    for (int i = 0; i < 12000; ++i)
      tx.exec(s.ctx, "INSERT INTO audit_logs (id, branch_id, action, created_at) VALUES (?, ?, 'x.old', UTC_TIMESTAMP(3))",
              mysqldb::NewID(), s.st.branch);
    tx.commit();
  }
  // The result is the total deleted across all batches.
  EXPECT_EQ(cloud::deleteInBatches(*s.agent, s.ctx, "audit_logs", "action = ?", {sqlitedb::Arg("x.old")}), 12000);
  s.sale("h1", false);
  s.sale("h2", false);
  // Both unqueued sales are queued as "update" rows with an empty payload.
  json::Value r = cloud::enqueueHistory(*s.agent, s.ctx, "", false);
  EXPECT_EQ(json::marshal(r), R"({"queued":2,"returns":0,"sales":2})");
  r = cloud::enqueueHistory(*s.agent, s.ctx, "", false);
  // The second history pass is skipped and reports so.
  EXPECT_EQ(r["skipped"].asString(), "история уже отправлялась");
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sync_outbox WHERE operation = 'update' AND payload = '{}'"), 2);
  s.setting("sync.edited_resent", json::Value());
  // Setting the marker to null does not bring this pass back: it still reports skipped.
  r = cloud::enqueueSalesOnce(*s.agent, s.ctx, "", "sync.edited_resent", "edited_at IS NOT NULL");
  EXPECT_EQ(r["skipped"].asString(), "уже досылались");
}

}  // namespace

namespace {

TEST(SyncReconcile, MissingSalesAreQueuedAgain) {
  SyncShop s;
  s.connect(s.cloud.url());
  std::vector<std::string> ids;
  for (int i = 0; i < 13; ++i) {
    ids.push_back(s.sale("r" + std::to_string(100 + i), false));
    // Thirteen sales completed an hour ago and never queued.
    s.st.db.exec(s.ctx, "UPDATE sales SET completed_at = ? WHERE id = ?", s.clock.now() - std::chrono::hours(1),
                 ids.back());
  }
  // An open sale is never compared.
  std::string open = s.sale("open", false);
  // An open sale is left out, so 13 sales are checked.
  s.st.db.exec(s.ctx, "UPDATE sales SET status = 'open', completed_at = ? WHERE id = ?", s.clock.now(), open);
  std::sort(ids.begin(), ids.end());
  // The cloud claims one sale plus a non-string 5, which is ignored, so 12 are queued again as
  // "update" rows.
  s.cloud.ok("GET /api/sync/have", json::marshal(json::Map{{"saleIds", json::Array{json::Value(ids[0]), 5}}}));
  json::Value r = cloud::reconcileWithCloud(*s.agent, s.ctx, s.st.branch, 30);
  EXPECT_EQ(r["checked"].asInt(), 13);
  EXPECT_EQ(r["queued"].asInt(), 12);
  EXPECT_EQ(r["sales"].asInt(), 12);
  EXPECT_EQ(r["receipts"].asArray().size(), 12u);
  EXPECT_EQ(s.st.count("SELECT COUNT(*) FROM sync_outbox WHERE operation = 'update' AND table_name = 'sale'"), 12);
  auto q = s.cloud.requests("GET /api/sync/have").back();
  // The query also asks about the listed other kinds of record.
  EXPECT_NE(q.query.find("kinds=daily_report,shift,cash_book,cash_register_report,encashment"), std::string::npos)
      << q.query;
  // The cloud holds everything now.
  json::Array all;
  for (const auto& id : ids) all.push_back(id);
  s.cloud.ok("GET /api/sync/have", json::marshal(json::Map{{"saleIds", all}}));
  // Once the cloud claims every sale, nothing is queued.
  r = cloud::reconcileWithCloud(*s.agent, s.ctx, s.st.branch, 30);
  EXPECT_EQ(r["queued"].asInt(), 0);
  // Not connected.
  SyncShop other;
  // An unconnected store skips the check with a reason.
  EXPECT_EQ(cloud::reconcileWithCloud(*other.agent, other.ctx, "", 30)["skipped"].asString(), "облако не подключено");
}

}  // namespace

namespace {

TEST(SyncStatus, BreakerBackupAndNotice) {
  SyncShop s;
  s.connect(s.cloud.url());
  // Reaching the threshold of failures opens the breaker: offline, paused, with a pausedUntil
  // time.
  for (int i = 0; i < s.agent->breakerThreshold(); ++i) s.agent->breakerFailure("нет связи");
  // A plain http notice address is never fetched.
  s.setting("cloud.status_url", json::Value(s.cloud.url() + "/notice"));
  json::Value st = cloud::getStatus(*s.agent, s.ctx, s.st.branch);
  EXPECT_EQ(st["online"], json::Value(false));
  EXPECT_EQ(st["paused"], json::Value(true));
  EXPECT_EQ(st["cloudConfigured"], json::Value(true));
  EXPECT_FALSE(st["pausedUntil"].isNull());
  EXPECT_TRUE(st["notice"].isNull());
  EXPECT_TRUE(s.cloud.requests("GET /notice").empty());
  // One success closes the breaker again before the backup checks.
  s.agent->breakerSuccess();
  // Age is counted in whole days, rounded down: 47 hours is 1 day and still fresh; 48 hours is 2
  // days and stale.
  for (auto [hours, days, stale] : {std::tuple{47, 1, false}, {48, 2, true}}) {
    s.setting("sync.last_snapshot_at", json::Value(mysqldb::JSTime(s.clock.now() - std::chrono::hours(hours))));
    st = cloud::getStatus(*s.agent, s.ctx, s.st.branch);
    EXPECT_EQ(st["backup"]["ageDays"].asInt(), days) << hours;
    EXPECT_EQ(st["backup"]["stale"], json::Value(stale)) << hours;
  }
}

}  // namespace

namespace {

TEST(SyncQueue, HeartbeatCarriesTheNumbersAndTakesTheCloudsAnswer) {
  cloudtest::Shop s;
  s.connect(s.cloud.url());
  s.setting("sync.seq", 80);
  s.setting("sync.seq_lost", json::Array{8});
  s.cloud.ok("POST /api/agent/heartbeat", R"({"seq":{"next":120}})");
  // The heartbeat sends the counter and the lost list; a reply with seq.next 120 sets the counter
  // to 119 and clears the list.
  s.agent->heartbeat(s.ctx, s.st.branch, false);
  json::Value body = json::parse(s.cloud.requests("POST /api/agent/heartbeat").back().body);
  EXPECT_EQ(json::marshal(body["syncSeq"]), "80");
  EXPECT_EQ(json::marshal(body["seqLost"]), "[8]");
  EXPECT_EQ(json::marshal(s.agent->settingAny(s.ctx, s.st.branch, "sync.seq")), "119");
  EXPECT_TRUE(s.agent->settingAny(s.ctx, s.st.branch, "sync.seq_lost").isNull());
  // An answer without "seq" leaves the numbers as they are.
  s.setting("sync.seq_lost", json::Array{9});
  s.cloud.ok("POST /api/agent/heartbeat", R"({})");
  s.clock.set(cloudtest::t0() + std::chrono::minutes(5));
  s.agent->heartbeat(s.ctx, s.st.branch, false);
  // A reply without seq leaves both the lost list and the counter unchanged.
  EXPECT_EQ(json::marshal(s.agent->settingAny(s.ctx, s.st.branch, "sync.seq_lost")), "[9]");
  EXPECT_EQ(json::marshal(s.agent->settingAny(s.ctx, s.st.branch, "sync.seq")), "119");
}

}  // namespace

// The fiscal queue: the outcome of each kind of row, the operator's going
// away and coming back, one drain at a time, the disabled operator.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "catalog/core/dbtx.h"
#include "catalog/fiscal/fiscalqueue.h"
#include "fiscal/store.h"

namespace {

using catalog::FlushRes;
using catalog::OutboxRec;
using fakes::Reply;
using fiscaltest::Store;
using saletest::bg;

// Maps an outcome name to FlushRes flags, and "offline" sets both failed and offline. An unknown
// name leaves every flag false, but "error" never reaches here because the stub throws first.
FlushRes res(const char* kind) {
  FlushRes r;
  std::string k = kind;
  if (k == "success") r.success = true;
  if (k == "already") r.alreadyDone = true;
  if (k == "skipped") r.skipped = true;
  if (k == "duplicate") r.duplicate = true;
  if (k == "failed") r.failed = true;
  if (k == "offline") r.failed = r.offline = true;
  return r;
}

// runQueue is driven with a stub flusher and an audit sink. Each case pins the counts, how many
// rows were attempted, and the audit actions written.
TEST(FiscalQueue, OutcomeTable) {
  // The offline/online state carries over between runQueue calls: case five relies on the offline
  // state left by case four. Resetting first makes the table start from a known state.
  catalog::resetQueueState();
  struct Case {
    std::vector<std::string> tables;
    std::vector<const char*> outcomes;  // "error" throws
    int sent, failed, fiscalized, flushed;
    std::vector<std::string> audits;
  };
  // 1: money rows count as sent but not fiscalised (3 sent, 2 fiscalised). 2: already, skipped and
  // duplicate count as sent. 3: a throw counts as failed and the next row still runs. 4: offline
  // stops the drain after one row and audits ofd.offline. 5: offline again is not audited twice.
  // 6: a success after offline audits ofd.online.
  const std::vector<Case> cases = {
      {{"webkassa_fiscalize", "webkassa_return", "webkassa_money"}, {"success", "success", "success"}, 3, 0, 2, 3, {}},
      {{"webkassa_fiscalize", "webkassa_fiscalize", "webkassa_fiscalize", "webkassa_fiscalize"},
       {"already", "skipped", "duplicate", "failed"}, 3, 1, 0, 4, {}},
      {{"webkassa_fiscalize", "webkassa_fiscalize"}, {"error", "success"}, 1, 1, 1, 2, {}},
      {{"webkassa_fiscalize", "webkassa_fiscalize", "webkassa_fiscalize"}, {"offline", "success", "success"}, 0, 1, 0, 1,
       {"ofd.offline"}},
      {{"webkassa_fiscalize", "webkassa_fiscalize"}, {"offline", "success"}, 0, 1, 0, 1, {}},  // already offline
      {{"webkassa_money", "webkassa_fiscalize"}, {"success", "success"}, 2, 0, 1, 2, {"ofd.online"}},
  };
  for (size_t ci = 0; ci < cases.size(); ci++) {
    const Case& c = cases[ci];
    std::vector<OutboxRec> rows;
    // The id "row<i>" encodes the row's index, which the stub reads back to choose its outcome.
    for (size_t i = 0; i < c.tables.size(); i++) rows.push_back({"row" + std::to_string(i), "b1", c.tables[i], "x", {}});
    int flushed = 0;
    std::vector<std::string> audits;
    auto counts = catalog::runQueue(
        bg(), rows,
        [&](const OutboxRec& r) {
          // "row" is three characters long, so substr(3) gives the index into outcomes.
          const char* o = c.outcomes[std::stoi(r.id.substr(3))];
          flushed++;
          if (std::string(o) == "error") throw std::runtime_error("база");
          return res(o);
        },
        [&](const std::string&, const std::string& action, const json::Value*) { audits.push_back(action); });
    EXPECT_EQ(counts.sent, c.sent) << ci;
    EXPECT_EQ(counts.failed, c.failed) << ci;
    EXPECT_EQ(counts.fiscalized, c.fiscalized) << ci;
    EXPECT_EQ(flushed, c.flushed) << ci;
    EXPECT_EQ(audits, c.audits) << ci;
  }
}

// Ten queued sales while the operator is down, then a second drain still down, then a drain after
// it comes back.
TEST(FiscalQueue, TenRowsWhileTheOperatorIsAway) {
  Store s;
  std::vector<std::string> sales;
  for (int i = 0; i < 10; i++) {
    sales.push_back(s.sale({{saletest::kWater, 1, 500, 500}}, {{"cash", 500}}));
    catalog::outboxFiscal(s.p(), bg(), catalog::dbtx(s.db()), s.branch(), "webkassa_fiscalize", sales.back(),
                          json::Map{{"receiptNo", "R"}});
  }
  // Enough scripted 503s to cover every attempt in the drains before the script is cleared.
  s.wk.failNext("/api/v4/check", Reply::json(503, "down"), 1000);
  json::Value r1 = json::Value(catalog::processQueue(s.p(), bg(), "", true));
  // processed reports all 10 rows picked up. Only one is failed and none are sent, because the
  // first offline failure stops the sending.
  EXPECT_EQ(r1["processed"].asInt(), 10) << json::marshal(r1);
  EXPECT_EQ(r1["sent"].asInt(), 0);
  EXPECT_EQ(r1["failed"].asInt(), 1);
  EXPECT_EQ(r1["fiscalized"].asInt(), 0);
  // A second drain while still down leaves one ofd.offline audit, so it is written only on the
  // change of state.
  catalog::processQueue(s.p(), bg(), "", true);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "ofd.offline"), 1);
  // The audit details hold a null error for this 503 failure.
  EXPECT_EQ(s.value("SELECT details FROM audit_logs WHERE action = ?", "ofd.offline").asText(), R"({"error":null})");
  s.wk.failNext("/api/v4/check", Reply::json(503, "down"), 0);
  // After the script is cleared, one drain fiscalises all ten and writes a single ofd.online
  // audit.
  json::Value r3 = json::Value(catalog::processQueue(s.p(), bg(), "", true));
  EXPECT_EQ(r3["fiscalized"].asInt(), 10) << json::marshal(r3);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "ofd.online"), 1);
  EXPECT_EQ(s.wk.receipts().size(), 10u);
}

// A return queued before its sale fails on the first drain. That failure counts as failed without
// the offline stop: the sale row is still fiscalised and no ofd.offline is written. The next drain
// then sends the return.
TEST(FiscalQueue, AReturnWaitingForItsSaleLetsTheRestGo) {
  Store s;
  // The sale's own row is newer than its return's (a re-fiscalisation).
  const std::string sale = s.sale({{saletest::kWater, 1, 500, 500}}, {{"cash", 500}});
  const std::string item = s.value("SELECT id FROM sale_items WHERE sale_id = ?", sale).asText();
  zktest::insert(s.db(), "returns", {{"id", "cretw"}, {"sale_id", sale}, {"branch_id", s.branch()},
                                     {"user_id", s.shop->st.owner.id}, {"total_return", 500}});
  zktest::insert(s.db(), "return_items", {{"id", "criw"}, {"return_id", "cretw"}, {"sale_item_id", item},
                                          {"product_id", saletest::kWater}, {"qty", 1}, {"price", 500}, {"total", 500}});
  // The outbox rows are inserted directly, with created_at values one second apart, so the
  // return's row is the older of the two.
  zktest::insert(s.db(), "sync_outbox", {{"id", "orow1"}, {"branch_id", s.branch()}, {"table_name", "webkassa_return"},
                                         {"record_id", "cretw"}, {"operation", "create"}, {"payload", "{}"},
                                         {"queue_type", "fiscal"}, {"created_at", "2024-01-01 10:00:00.000"}});
  zktest::insert(s.db(), "sync_outbox", {{"id", "orow2"}, {"branch_id", s.branch()}, {"table_name", "webkassa_fiscalize"},
                                         {"record_id", sale}, {"operation", "create"}, {"payload", "{}"},
                                         {"queue_type", "fiscal"}, {"created_at", "2024-01-01 10:00:01.000"}});
  json::Value r1 = json::Value(catalog::processQueue(s.p(), bg(), "", true));
  EXPECT_EQ(r1["failed"].asInt(), 1) << json::marshal(r1);
  EXPECT_EQ(r1["fiscalized"].asInt(), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "ofd.offline"), 0);
  // On the second drain the sale has its check, so the return goes through.
  json::Value r2 = json::Value(catalog::processQueue(s.p(), bg(), "", true));
  EXPECT_EQ(r2["fiscalized"].asInt(), 1) << json::marshal(r2);
  EXPECT_EQ(s.count("SELECT is_fiscalized FROM returns WHERE id = ?", "cretw"), 1);
}

// A drain started while another is still in flight answers skipped with zero counts instead of
// processing rows.
TEST(FiscalQueue, OneDrainAtATime) {
  Store s;
  const std::string sale = s.sale({{saletest::kWater, 1, 500, 500}}, {{"cash", 500}});
  catalog::outboxFiscal(s.p(), bg(), catalog::dbtx(s.db()), s.branch(), "webkassa_fiscalize", sale, json::Map{});
  // A 503 delayed by 800 ms keeps the first drain busy inside its request.
  Reply slow = Reply::json(503, "slow");
  slow.delay = std::chrono::milliseconds(800);
  s.wk.failNext("/api/v4/check", slow, 1);
  auto first = std::async(std::launch::async, [&] { return catalog::processQueue(s.p(), bg(), "", true); });
  // Polls up to 200 × 10 ms = 2 s until the first request reaches the fake, so the second drain
  // starts while the first is mid-request.
  for (int i = 0; i < 200 && s.wk.count("/api/v4/check") == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  json::Value second = json::Value(catalog::processQueue(s.p(), bg(), s.branch(), true));
  EXPECT_EQ(json::marshal(second), R"({"failed":0,"fiscalized":0,"processed":0,"sent":0,"skipped":true})");
  // Waits for the first drain so it ends before the store is torn down.
  first.get();
}

// With provider "none", processQueue answers disabled without processing, and sendMoneyOperation
// refuses without queueing anything.
TEST(FiscalQueue, DisabledOperator) {
  Store s;
  s.shop->setting("ofd.provider", R"("none")");
  catalog::outboxFiscal(s.p(), bg(), catalog::dbtx(s.db()), s.branch(), "webkassa_fiscalize", "x", json::Map{});
  EXPECT_EQ(json::marshal(catalog::processQueue(s.p(), bg(), "", true)),
            R"({"disabled":true,"failed":0,"fiscalized":0,"processed":0,"sent":0})");
  EXPECT_EQ(json::marshal(catalog::sendMoneyOperation(s.p(), bg(), s.branch(), "in", 5.0, 5, nullptr)),
            R"({"disabled":true,"error":"ОФД выключен","skipped":true,"success":false})");
  // The refused money operation leaves no webkassa_money row, unlike the offline case.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'webkassa_money'"), 0);
}

}  // namespace

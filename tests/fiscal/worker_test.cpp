// The fiscal minute worker on an injected clock, the lost-receipt sweep and
// the automatic operator-shift close.
#include <gtest/gtest.h>

#include "catalog/core/dbtx.h"
#include "catalog/fiscal/fiscalqueue.h"
#include "catalog/fiscal/fiscalshift.h"
#include "catalog/fiscal/fiscalworker.h"
#include "catalog/dayclose/shiftclear.h"
#include "catalog/ofd/ofdstate.h"
#include "fiscal/store.h"
#include "platform/worker.h"

namespace {

using namespace std::chrono_literals;
using fakes::Reply;
using fiscaltest::Store;
using saletest::bg;
using Clock = std::chrono::system_clock;

// Formats a time point as the store's time text, so test rows can be dated relative to now or to a
// fixed start.
std::string at(Clock::time_point t) { return mysqldb::DBTime(t); }

// Runs the worker on a manual clock and records each task as "HH:MM name" in firing order; the
// expectations pin which tasks share a minute and the order they start in within it.
TEST(FiscalWorker, TicksStartTheirTasks) {
  // The schedule is judged in local time and this test builds no Store, so it sets the +06 zone
  // itself before the first localTime call.
  setenv("TZ", "<+06>-6", 1);
  tzset();
  // 2030-01-15 05:59:30 local (+06) is 23:59:30 UTC of the day before.
  const auto start = Clock::from_time_t(1894665570);
  // Guards that the start lies in the minute before 06:00 local, so the run crosses a full hour at
  // its first minute boundary.
  ASSERT_EQ(platform::localTime(start).hour, 5);
  ASSERT_EQ(platform::localTime(start).minute, 59);
  platform::ManualClock clock(start);
  // The start is 05:59:30 local, so 3h9min later is 09:08:30: the 09:08 tick still runs and
  // nothing is seen at 09:09.
  clock.stopAt(start + 3h + 9min);
  std::vector<std::string> seen;
  // Each task records the local minute of the time point the worker hands it, not the manual
  // clock's current time.
  auto rec = [&](const char* name) {
    return [&seen, name](const platform::Context&, Clock::time_point t) {
      auto lt = platform::localTime(t);
      char buf[16];
      snprintf(buf, sizeof buf, "%02d:%02d", lt.hour, lt.minute);
      seen.push_back(std::string(buf) + " " + name);
    };
  };
  catalog::OfdWorkerTasks tasks;
  tasks.drain = rec("drain");
  tasks.autoClose = rec("close");
  tasks.parcelAccept = rec("parcels");
  tasks.dropOrphans = rec("orphans");
  tasks.sweep = rec("sweep");
  tasks.capture = rec("capture");
  auto done = platform::Context::background().withCancel();
  // The runner calls each task inline, so the run is synchronous and seen is complete when
  // runOfdWorker returns.
  catalog::runOfdWorker(done, clock, tasks, [](std::function<void()> f) { f(); });
  // rfind with position 0 is a prefix test; substr(6) drops the five-character "HH:MM" and its
  // space, leaving the task name.
  auto ticks = [&](const std::string& hm) {
    std::vector<std::string> out;
    for (const auto& s : seen)
      if (s.rfind(hm + " ", 0) == 0) out.push_back(s.substr(6));
    return out;
  };
  // Orphans is recorded at the start minute, before any other task runs.
  EXPECT_EQ(seen.front(), "05:59 orphans");
  // Drain and close appear at every checked minute, orphans and sweep at 06:00 and 06:10 but not
  // 06:07, capture only at 06:00, and parcels only at 09:07.
  EXPECT_EQ(ticks("06:00"), (std::vector<std::string>{"drain", "close", "orphans", "sweep", "capture"}));
  EXPECT_EQ(ticks("06:10"), (std::vector<std::string>{"drain", "close", "orphans", "sweep"}));
  EXPECT_EQ(ticks("06:07"), (std::vector<std::string>{"drain", "close"}));
  EXPECT_EQ(ticks("09:07"), (std::vector<std::string>{"drain", "close", "parcels"}));
  EXPECT_EQ(ticks("09:08"), (std::vector<std::string>{"drain", "close"}));
  EXPECT_TRUE(ticks("09:09").empty());
}

// A context cancelled before the call makes runOfdWorker return on the real clock; the test passes
// by returning at all, and an empty task set is accepted.
TEST(FiscalWorker, ShutdownEndsTheWait) {
  auto done = platform::Context::background().withCancel();
  done.cancel();
  catalog::OfdWorkerTasks none;
  catalog::runOfdWorker(done, platform::systemClock(), none, [](std::function<void()> f) { f(); });
  SUCCEED();
}

// Six completed sales of different ages and shapes show which ones the sweep re-enqueues, which it
// reports for manual work and which it leaves alone.
TEST(FiscalSweep, LostReceipts) {
  Store s;
  // The sweep reports through the bridge's error-report operation; this reply lets those calls
  // succeed so their bodies can be read back.
  s.shop->bridge->reply("error-report", R"({"recorded":true})");
  const auto now = Clock::now();
  // At 3 minutes old the fresh sale is not counted; the 6-minute-old one is.
  const std::string fresh = s.sale({{saletest::kWater, 1, 500, 500}}, {{"cash", 500}}, at(now - 3min), "A-FRESH");
  const std::string lost = s.sale({{saletest::kWater, 1, 500, 500}}, {{"cash", 500}}, at(now - 6min), "A-LOST");
  const std::string old = s.sale({{saletest::kWater, 1, 500, 500}}, {{"cash", 500}}, at(now - 25h), "A-OLD");
  const std::string ret = s.sale({{saletest::kWater, 1, 500, 500, "returned"}}, {{"cash", 500}}, at(now - 1h), "A-RET");
  const std::string nopay = s.sale({{saletest::kWater, 1, 500, 500}}, {}, at(now - 1h), "A-NOPAY");
  const std::string queued = s.sale({{saletest::kWater, 1, 500, 500}}, {{"cash", 500}}, at(now - 3h), "A-Q");
  // This sale is already in the outbox; backdating its row by 3 hours makes it count as stuck
  // rather than lost.
  catalog::outboxFiscal(s.p(), bg(), catalog::dbtx(s.db()), s.branch(), "webkassa_fiscalize", queued, json::Map{});
  s.db().exec(bg(), "UPDATE sync_outbox SET created_at = ? WHERE record_id = ?", at(now - 3h), queued);
  json::Value r = json::Value(catalog::sweepLostFiscalization(s.p(), bg(), "", now));
  // Lost 3 is A-LOST, A-OLD (25h) and A-RET (a returned line); healed 1 is A-LOST, re-enqueued;
  // manual 2 is the other two. A-FRESH and A-NOPAY are not counted, and A-Q is the one stuck row.
  EXPECT_EQ(json::marshal(r), R"({"healed":1,"lost":3,"manual":2,"stuckQueue":1})");
  EXPECT_EQ(s.value("SELECT payload FROM sync_outbox WHERE record_id = ?", lost).asText(),
            R"({"receiptNo":"A-LOST","source":"sweep"})");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE record_id = ?", fresh), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE record_id = ?", nopay), 0);
  // Each re-enqueue leaves one audit row against the sale.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'fiscal.sweep_enqueue' AND entity_id = ?", lost), 1);
  // Two reports in order: the healed receipt first, then the manual ones with the branch and their
  // receipt numbers in the message.
  auto reports = s.shop->bridge->bodies("error-report");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["code"].asString(), "fiscal_lost_receipt");
  EXPECT_EQ(reports[1]["code"].asString(), "fiscal_lost_receipt_manual");
  EXPECT_EQ(reports[1]["branchId"].asString(), s.branch());
  EXPECT_NE(reports[1]["message"].asString().find("A-OLD"), std::string::npos);
  EXPECT_NE(reports[1]["message"].asString().find("A-RET"), std::string::npos);
  // The queued sale itself is then sent by the drain and fiscalised.
  catalog::processQueue(s.p(), bg(), "", true);
  // A fiscalised flag of 1 shows the row the sweep queued is one the drain can send as is.
  EXPECT_EQ(s.count("SELECT is_fiscalized FROM sales WHERE id = ?", lost), 1);
}

// Two outbox rows backdated 3 hours give one queue_stuck report carrying the counts as context,
// not one report per receipt; their sales are queued, so neither counts as lost.
TEST(FiscalSweep, StuckQueueIsReportedWithItsContext) {
  Store s;
  s.shop->bridge->reply("error-report", R"({"recorded":true})");
  const auto now = Clock::now();
  for (int i = 0; i < 2; i++) {
    const std::string id = s.sale({{saletest::kWater, 1, 500, 500}}, {{"cash", 500}}, at(now - 5h));
    catalog::outboxFiscal(s.p(), bg(), catalog::dbtx(s.db()), s.branch(), "webkassa_fiscalize", id, json::Map{});
  }
  // Without a WHERE clause this backdates every outbox row, here exactly the two just added.
  s.db().exec(bg(), "UPDATE sync_outbox SET created_at = ?", at(now - 3h));
  catalog::sweepTask(s.p(), bg(), now);
  auto reports = s.shop->bridge->bodies("error-report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["code"].asString(), "fiscal.queue_stuck");
  EXPECT_EQ(json::marshal(reports[0]["context"]), R"({"lost":0,"manual":0,"stuckQueue":2})");
  EXPECT_EQ(reports[0]["message"].asString(), "Очередь ОФД стоит: 2 чек(ов) ждут фискализации дольше положенного");
}

// Provider "none" answers disabled with zero counts; without the Webkassa environment the mock
// client is used and the sweep answers zeros without the disabled flag.
TEST(FiscalSweep, DisabledAndMock) {
  {
    Store s;
    s.shop->setting("ofd.provider", R"("none")");
    EXPECT_EQ(json::marshal(catalog::sweepLostFiscalization(s.p(), bg(), "", Clock::now())),
              R"({"disabled":true,"healed":0,"lost":0,"manual":0,"stuckQueue":0})");
  }
  {
    Store s(false);
    EXPECT_EQ(json::marshal(catalog::sweepLostFiscalization(s.p(), bg(), "", Clock::now())),
              R"({"healed":0,"lost":0,"manual":0,"stuckQueue":0})");
  }
}

// The automatic close on a fixed local day: the store's shift opened that
// morning, the operator's shift opened by a receipt.
struct Closing : Store {
  // Enables auto close at 23:55 and resolves the active operator adapter once, so every run uses
  // the same client.
  Closing() {
    shop->setting("webkassa.auto_close_enabled", "true");
    shop->setting("webkassa.auto_close_time", R"("23:55")");
    // Stored times read as UTC: 04:00 here is 10:00 local at +06, earlier that day than the due
    // time.
    db().exec(bg(), "UPDATE shifts SET opened_at = '2030-01-15 04:00:00.000' WHERE id = ?", saletest::kShift);
    shop->bridge->reply("error-report", R"({"recorded":true})");
    client = catalog::ofdActive(p(), bg());
  }
  // Passes the local time of day and the day text straight to autoCloseBranch, bypassing any
  // clock.
  void run(const std::string& tod, const std::string& day = "2030-01-15") {
    catalog::autoCloseBranch(p(), bg(), *client, branch(), tod, day);
  }
  std::string shiftStatus(const std::string& id = saletest::kShift) {
    return value("SELECT status FROM shifts WHERE id = ?", id).asText();
  }
  std::shared_ptr<catalog::OfdAdapter> client;
};

// 23:54 is before the due time, so no Z report is sent; at 23:55 one is sent, the shift closes
// with Z number 145, its POS sessions go, and the day is stored as the last auto close.
TEST(AutoClose, DueTimeStampAndStoreShift) {
  Closing c;
  c.wk.failNext("/api/v4/ZReport", Reply::json(200, R"({"Data":{"ShiftNumber":145},"Errors":[]})"));
  c.run("23:54");
  EXPECT_EQ(c.wk.count("/api/v4/ZReport"), 0u);
  c.run("23:55");
  EXPECT_EQ(c.wk.count("/api/v4/ZReport"), 1u);
  EXPECT_EQ(c.shiftStatus(), "closed");
  EXPECT_EQ(c.value("SELECT webkassa_z_report_id FROM shifts WHERE id = ?", saletest::kShift).asText(), "145");
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM pos_sessions WHERE shift_id = ?", saletest::kShift), 0);
  EXPECT_EQ(c.value("SELECT value FROM settings WHERE `key` = 'webkassa.last_auto_close'").asText(), R"("2030-01-15")");
  // With the day already stored as closed, later runs that day send nothing more.
  c.run("23:58");
  c.run("23:59");
  EXPECT_EQ(c.wk.count("/api/v4/ZReport"), 1u);
  // After local midnight the next day is not due before its own time.
  c.run("00:05", "2030-01-16");
  EXPECT_EQ(c.wk.count("/api/v4/ZReport"), 1u);
}

// Two crew members who joined and never left are both marked as leaving with source shift_close
// when the shift closes.
TEST(AutoClose, EndsTheCrew) {
  Closing c;
  for (const auto* who : {&c.shop->st.cashier, &c.shop->st.manager})
    zktest::insert(c.db(), "shift_crew", {{"id", mysqldb::NewID()}, {"branch_id", c.branch()}, {"user_id", who->id},
                                          {"joined_at", "2030-01-15 04:00:00.000"},
                                          {"created_at", "2030-01-15 04:00:00.000"}});
  c.wk.failNext("/api/v4/ZReport", Reply::json(200, R"({"Data":{"ShiftNumber":145},"Errors":[]})"));
  c.run("23:55");
  EXPECT_EQ(c.shiftStatus(), "closed");
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM shift_crew WHERE left_source = 'shift_close' AND branch_id = ?", c.branch()), 2);
}

TEST(AutoClose, FailedZIsReportedOnceAndRetried) {
  Closing c;
  // The first two Z calls answer 503. The failure is reported once, and the last auto close stays
  // unset, so a later run the same day tries again; with the 146 success that makes three calls in
  // total.
  c.wk.failNext("/api/v4/ZReport", Reply::json(503, "down"), 2);
  c.run("23:55");
  // The store shift closes anyway; a shift opened after the due time stays.
  EXPECT_EQ(c.shiftStatus(), "closed");
  EXPECT_TRUE(c.value("SELECT webkassa_z_report_id FROM shifts WHERE id = ?", saletest::kShift).isNull());
  // Stored 17:56 is 23:56 local, one minute after the 23:55 due time, so this shift is not closed.
  zktest::insert(c.db(), "shifts", {{"id", "cshiftnight"}, {"branch_id", c.branch()}, {"user_id", c.shop->st.owner.id},
                                    {"opened_at", "2030-01-15 17:56:00.000"}});
  c.run("23:57");
  EXPECT_EQ(c.shiftStatus("cshiftnight"), "open");
  EXPECT_EQ(c.shop->bridge->bodies("error-report").size(), 1u);
  EXPECT_EQ(c.shop->bridge->bodies("error-report")[0]["code"].asString(), "ofd_auto_close_failed");
  EXPECT_TRUE(c.value("SELECT value FROM settings WHERE `key` = 'webkassa.last_auto_close'").isNull());
  c.wk.failNext("/api/v4/ZReport", Reply::json(200, R"({"Data":{"ShiftNumber":146},"Errors":[]})"));
  c.run("23:58");
  EXPECT_EQ(c.value("SELECT value FROM settings WHERE `key` = 'webkassa.last_auto_close'").asText(), R"("2030-01-15")");
  EXPECT_EQ(c.wk.count("/api/v4/ZReport"), 3u);
}

// A receipt holding a line keeps the store shift and its two sessions open even though the Z
// report is sent; the reason goes to stderr under the autoclose tag.
TEST(AutoClose, BusyReceiptsKeepTheShift) {
  Closing c;
  const std::string open = c.shop->open();
  ASSERT_EQ(c.shop->add(open, json::Map{{"productId", saletest::kWater}, {"qty", 1}}).status, 200);
  c.wk.failNext("/api/v4/ZReport", Reply::json(200, R"({"Data":{"ShiftNumber":147},"Errors":[]})"));
  testing::internal::CaptureStderr();
  c.run("23:55");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.wk.count("/api/v4/ZReport"), 1u);
  EXPECT_EQ(c.shiftStatus(), "open");
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM pos_sessions WHERE shift_id = ?", saletest::kShift), 2);
  EXPECT_NE(log.find("[WEBKASSA autoclose]"), std::string::npos) << log;
  EXPECT_NE(log.find("Есть незавершённые чеки: 1"), std::string::npos) << log;
}

// Without the enabled setting no Z report is sent even when the due time has passed; with it
// enabled but the mock client in use, the shift stays open.
TEST(AutoClose, SwitchedOffMockAndNone) {
  {
    Store s;
    s.shop->setting("webkassa.auto_close_time", R"("00:00")");
    catalog::webkassaAutoClose(s.p(), bg(), Clock::now());
    EXPECT_EQ(s.wk.count("/api/v4/ZReport"), 0u);
  }
  {
    Store s(false);
    s.shop->setting("webkassa.auto_close_enabled", "true");
    s.shop->setting("webkassa.auto_close_time", R"("00:00")");
    catalog::webkassaAutoClose(s.p(), bg(), Clock::now());
    EXPECT_EQ(s.value("SELECT status FROM shifts WHERE id = ?", saletest::kShift).asText(), "open");
  }
}

// A receipt with a line blocks closing, and while it blocks, the empty receipt is kept too.
TEST(ShiftClear, BlockingEmptyAndOrphans) {
  Store s;
  auto& shop = *s.shop;
  const std::string busy = shop.open();
  ASSERT_EQ(shop.add(busy, json::Map{{"productId", saletest::kWater}, {"qty", 1}}).status, 200);
  const std::string empty = shop.open(saletest::kSession2);
  auto b = catalog::closeShiftSessions(s.p(), bg(), saletest::kShift, false);
  EXPECT_EQ(b.blocking, 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sales WHERE id = ?", empty), 1);
  // Seven busy receipts are counted in full but only the first five numbers are listed.
  EXPECT_EQ(catalog::busySalesMessage(7, {"1", "2", "3", "4", "5", "6", "7"}),
            "Есть незавершённые чеки: 7 (1, 2, 3, 4, 5) — закройте или отмените их (отложку верните в отложку), "
            "потом закрывайте смену");
  s.db().exec(bg(), "DELETE FROM sale_items WHERE sale_id = ?", busy);
  // With the last argument true nothing blocks, yet both sessions remain; the call with false then
  // removes every open receipt and the shift's sessions.
  b = catalog::closeShiftSessions(s.p(), bg(), saletest::kShift, true);
  EXPECT_EQ(b.blocking, 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM pos_sessions WHERE shift_id = ?", saletest::kShift), 2);
  b = catalog::closeShiftSessions(s.p(), bg(), saletest::kShift, false);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sales WHERE status = 'open'"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM pos_sessions WHERE shift_id = ?", saletest::kShift), 0);
  // Orphans: an open receipt of a closed shift without payments goes; one
  // with a payment stays.
  s.db().exec(bg(), "UPDATE shifts SET status = 'closed' WHERE id = ?", saletest::kShift2);
  zktest::insert(s.db(), "sales", {{"id", "cpaidorphan"}, {"branch_id", saletest::kBranch2}, {"shift_id", saletest::kShift2},
                                   {"user_id", shop.st.owner.id}, {"receipt_no", "B-PAID"}, {"status", "open"}});
  zktest::insert(s.db(), "sale_payments", {{"id", "cpp1"}, {"sale_id", "cpaidorphan"}, {"payment_type", "cash"}, {"amount", 5}});
  zktest::insert(s.db(), "sales", {{"id", "corphan2"}, {"branch_id", saletest::kBranch2}, {"shift_id", saletest::kShift2},
                                   {"user_id", shop.st.owner.id}, {"receipt_no", "B-EMPTY"}, {"status", "open"}});
  catalog::dropOrphanSales(s.p(), bg());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sales WHERE id = 'corphan2'"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sales WHERE id = 'cpaidorphan'"), 1);
}

}  // namespace

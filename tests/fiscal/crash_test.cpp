// A killed process neither loses nor repeats a receipt: the real binary is
// killed while the operator holds the answer to a receipt it has already
// registered; after a restart the queue sends the same external number, the
// operator recognises it, and the sale ends with the original receipt.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "fakes/binary.h"
#include "fakes/fake_webkassa.h"
#include "gateway/served.h"
#include "mysqldb/ids.h"
#include "sqlitedb/db.h"
#include "sqlitedb/helpers.h"

namespace {

using namespace std::chrono_literals;

platform::Context bg() { return platform::Context::background(); }

// Signs in as the seeded owner over HTTP and returns the access token used by the flush calls.
std::string login(const fakes::ServingCore& s) {
  auto a = gwtest::ask("http://" + s.addr, "", "POST", "/api/auth/login", R"({"login":"owner","password":"2468"})");
  return a.v["data"]["accessToken"].asString();
}

TEST(FiscalCrash, KilledBetweenSendAndRecord) {
  fakes::FakeWebkassa wk;
  // Points the real binary at the fake operator; TZ fixes the local time the fake prints on
  // receipts.
  fakes::ServingCore s = fakes::startServingStore({{"WEBKASSA_URL", wk.url()},
                                                  {"WEBKASSA_LOGIN", wk.login},
                                                  {"WEBKASSA_PASSWORD", wk.password},
                                                  {"WEBKASSA_CASHBOX_UNIQUE_NUMBER", wk.cashbox},
                                                  {"TZ", "<+06>-6"}});
  ASSERT_TRUE(fakes::waitServing(s)) << s.p->log();
  // Opens the binary's own store file so rows can be seeded directly and its results read back.
  sqlitedb::DB db = sqlitedb::Open(s.data + "/store.db");
  const std::string branch = (*db.queryRow(bg(), "SELECT id FROM branches LIMIT 1"))[0].asText();
  const std::string owner = (*db.queryRow(bg(), "SELECT id FROM users WHERE login = 'owner'"))[0].asText();
  const std::string sale = mysqldb::NewID();
  zktest::insert(db, "shifts", {{"id", "cshiftk"}, {"branch_id", branch}, {"user_id", owner}});
  zktest::insert(db, "products", {{"id", "pk1"}, {"branch_id", branch}, {"name", "Вода"}, {"price_out", 500},
                                  {"updated_at", "2024-01-01 00:00:00.000"}});
  zktest::insert(db, "sales", {{"id", sale}, {"branch_id", branch}, {"shift_id", "cshiftk"}, {"user_id", owner},
                               {"receipt_no", "A-K1"}, {"status", "completed"}, {"total_net", 500},
                               {"completed_at", mysqldb::DBTime(std::chrono::system_clock::now())}});
  zktest::insert(db, "sale_items", {{"id", mysqldb::NewID()}, {"sale_id", sale}, {"product_id", "pk1"}, {"qty", 1},
                                    {"price_out_base", 500}, {"price_out_actual", 500}, {"total", 500}});
  zktest::insert(db, "sale_payments", {{"id", mysqldb::NewID()}, {"sale_id", sale}, {"payment_type", "cash"}, {"amount", 500}});
  // The fiscal outbox row is the queued job whose record_id is the sale, so a flush will try to
  // fiscalise that sale.
  zktest::insert(db, "sync_outbox", {{"id", "crow1"}, {"branch_id", branch}, {"table_name", "webkassa_fiscalize"},
                                     {"record_id", sale}, {"operation", "create"}, {"payload", R"({"receiptNo":"A-K1"})"},
                                     {"queue_type", "fiscal"}, {"created_at", "2024-01-01 00:00:00.000"}});
  // The operator registers the receipt and holds its answer.
  fakes::Reply held = fakes::Reply::json(200, "{}");
  held.delay = 60s;
  // The receipt is registered first, and then its reply is held for 60 s, so the binary is still
  // waiting for it when it is killed.
  wk.failNext("/api/v4/check", held, 1, true);
  const std::string token = login(s);
  // Flush runs on a thread because it blocks on the held answer; its exception is ignored because
  // the connection dies with the process.
  std::thread flush([&] {
    try {
      gwtest::ask("http://" + s.addr, "", "POST", "/api/integrations/webkassa/flush", "{}", token);
    } catch (const std::exception&) {
    }
  });
  // Polls for up to 30 s (600 × 50 ms) until the operator holds the receipt.
  for (int i = 0; i < 600 && wk.receipts().empty(); i++) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(wk.receipts().size(), 1u);
  // SIGKILL gives the process no chance to record the answer.
  s.p->signal(SIGKILL);
  s.p->wait();
  flush.join();
  // Nothing was recorded before the kill: the sale is not fiscalised and the job is not marked
  // synced.
  EXPECT_EQ((*db.queryRow(bg(), "SELECT is_fiscalized FROM sales WHERE id = ?", sale))[0].asInt(), 0);
  EXPECT_TRUE((*db.queryRow(bg(), "SELECT synced_at FROM sync_outbox WHERE id = 'crow1'"))[0].isNull());

  fakes::startAgain(s);
  ASSERT_TRUE(fakes::waitServing(s)) << s.p->log();
  const std::string token2 = login(s);
  // Flushes up to 100 times, 100 ms apart, until the sale is fiscalised.
  for (int i = 0; i < 100; i++) {
    gwtest::ask("http://" + s.addr, "", "POST", "/api/integrations/webkassa/flush", "{}", token2);
    if ((*db.queryRow(bg(), "SELECT is_fiscalized FROM sales WHERE id = ?", sale))[0].asInt() == 1) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto original = wk.receipts().at(0);
  // Still one receipt: the resent check repeats the external number, so the operator adds no
  // second receipt.
  EXPECT_EQ(wk.receipts().size(), 1u);
  auto checks = wk.bodies("/api/v4/check");
  ASSERT_GE(checks.size(), 2u);
  // The external number sent on resend is the sale id, the same as on the first attempt.
  EXPECT_EQ(checks[1]["ExternalCheckNumber"].asString(), sale);
  auto row = db.queryRow(bg(), "SELECT is_fiscalized, webkassa_check_no, webkassa_reg_number FROM sales WHERE id = ?", sale);
  EXPECT_EQ((*row)[0].asInt(), 1) << s.p->log();
  // The sale ends up with the original receipt's check number and the fake's registration number.
  EXPECT_EQ((*row)[1].asText(), original.checkNumber);
  EXPECT_EQ((*row)[2].asText(), wk.regNumber);
  EXPECT_FALSE((*db.queryRow(bg(), "SELECT synced_at FROM sync_outbox WHERE id = 'crow1'"))[0].isNull());
  // SIGTERM stops the restarted binary in an orderly way before the test ends.
  s.p->signal(SIGTERM);
  s.p->wait();
}

}  // namespace

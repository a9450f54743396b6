// No log line and no result of the operator clients carries a password, a
// PIN, a partner key or a token, whatever the operator does.
#include <gtest/gtest.h>

#include "catalog/ofd/rekassa.h"
#include "catalog/ofd/webkassa.h"
#include "fakes/fake_rekassa.h"
#include "fakes/fake_webkassa.h"

namespace {

using fakes::Reply;

platform::Context bg() { return platform::Context::background(); }

// Builds a one-item cash sale of 10 paid in full, using the same text as both the external number
// and the receipt number so each call can be told apart.
catalog::FiscalDoc doc(const std::string& ext) {
  catalog::FiscalDoc d;
  d.External = ext;
  d.ReceiptNo = ext;
  catalog::FiscalItem it;
  it.Name = "x";
  it.Qty = 1;
  it.Price = 10;
  d.Items.push_back(it);
  d.Payments.push_back({"cash", 10});
  return d;
}

TEST(OfdSecrets, NoSecretInLogsOrResults) {
  // Retry pauses become a no-op so the failure loop below runs without real waiting; the hook is
  // reset to nullptr once the log is read.
  catalog::setOfdSleep([](std::chrono::milliseconds) {});
  fakes::FakeWebkassa wf;
  fakes::FakeRekassa rf;
  catalog::Webkassa wk({wf.url(), wf.login, wf.password, wf.cashbox, "wk-secret-api-key"});
  catalog::Rekassa rk({rf.url(), rf.apiKey, rf.number, rf.password, rf.pin, nullptr});
  std::string results;
  const auto keep = [&](const json::Map& r) { results += json::marshal(r) + "\n"; };
  testing::internal::CaptureStderr();
  // Accepted, then every kind of failure the fakes can give.
  keep(wk.fiscalizeSale(bg(), doc("a")));
  keep(rk.fiscalizeSale(bg(), doc("a")));
  // Each bad reply is tried against every operation of both clients. Any error path that echoes a
  // request, a header or a token therefore ends up in the captured log or the collected results.
  for (const Reply& bad : {Reply::json(500, "oops"), Reply::json(200, "{broken"), Reply::json(400, ""),
                           Reply::dropped(), Reply::cutShort(), Reply::json(503, "{}")}) {
    wf.failNext("/api/v4/check", bad);
    keep(wk.fiscalizeSale(bg(), doc("b")));
    // Three failures, so that each repeat of this read also meets the bad reply.
    wf.failNext("/api/v4/Ticket/PrintFormat", bad, 3);
    keep(wk.getPrintFormat(bg(), "a"));
    rf.failNext("POST /api/crs/*/tickets", bad);
    keep(rk.fiscalizeSale(bg(), doc("b")));
    rf.failNext("POST /api/crs/*/shifts/*/close", bad);
    keep(rk.closeShift(bg()));
    rf.failNext("POST /api/crs/*/cash", bad);
    keep(rk.moneyOperation(bg(), "in", 5, "m"));
  }
  // Sign-in failures, the reKassa one with the key in its query.
  rf.expireTokens();
  // Two failed sign-ins, so that a repeat of the sign-in fails as well.
  rf.failNext("POST /api/auth/login", Reply::dropped(), 2);
  keep(rk.getXReport(bg()));
  rf.failNext("POST /api/auth/login", Reply::json(401, R"({"code":"INVALID_LOGIN_PASSWORD","message":"no"})"), 2);
  keep(rk.getLastZReport(bg()));
  wf.expireTokens();
  wf.failNext("/api/v4/Authorize", Reply::cutShort());
  keep(wk.getXReport(bg()));
  wf.srv.stop();
  rf.srv.stop();
  keep(wk.closeShift(bg()));
  keep(rk.fiscalizeReturn(bg(), doc("c")));
  // Waits for reKassa's background work before stderr is read, so lines it logs late are searched
  // too.
  rk.waitBackground();
  const std::string log = testing::internal::GetCapturedStderr();
  catalog::setOfdSleep(nullptr);
  // Token prefixes are searched rather than whole tokens, so any token the fakes issued counts.
  for (const std::string& secret : {wf.password, std::string("wk-secret-api-key"), std::string("wk-token-"), rf.apiKey,
                                    rf.password, rf.pin, std::string("rk-token-")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
    EXPECT_EQ(results.find(secret), std::string::npos) << secret << " in a result:\n" << results;
  }
}

}  // namespace

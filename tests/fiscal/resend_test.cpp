// A receipt whose answer was lost is sent again under the same external
// number: reKassa recognises its request id and registers nothing new, and a
// drain beside a re-fiscalisation of the same sale registers it once.
#include <gtest/gtest.h>

#include <future>

#include "catalog/core/dbtx.h"
#include "catalog/fiscal/fiscalqueue.h"
#include "fakes/fake_rekassa.h"
#include "fiscal/store.h"

namespace {

using fakes::Reply;
using fiscaltest::Store;
using saletest::bg;

// The branch's operator is the reKassa fake (its PIN left out when asked).
void rekassaAt(Store& s, const fakes::FakeRekassa& rk, bool pin = true) {
  // Every setting is stored JSON-encoded through marshal. ofdApplied is then called for the branch
  // after all the keys are written.
  s.shop->setting("ofd.provider", R"("rekassa")");
  s.shop->setting("rekassa.url", json::marshal(json::Value(rk.url())));
  s.shop->setting("rekassa.number", json::marshal(json::Value(rk.number)));
  s.shop->setting("rekassa.password", json::marshal(json::Value(rk.password)));
  s.shop->setting("rekassa.api_key", json::marshal(json::Value(rk.apiKey)));
  // With pin false the PIN key is never written, which is what the close-shift refusal test relies
  // on.
  if (pin) s.shop->setting("rekassa.pin", json::marshal(json::Value(rk.pin)));
  catalog::ofdApplied(s.p(), bg(), s.branch(), true, true);
}

// Closing the shift without a stored PIN answers 502 with a message, and the fake records no
// close.
TEST(FiscalResend, RekassaCloseShiftWithoutPin) {
  Store s(false);
  fakes::FakeRekassa rk;
  rekassaAt(s, rk, false);
  // A receipt opens the operator's shift.
  const std::string sale = s.sale({{saletest::kWater, 1, 500, 500}}, {{"cash", 500}});
  // A fiscalised receipt first, so that the operator has an open shift to close.
  ASSERT_TRUE(s.bridge("fiscalize", json::Map{{"saleId", sale}, {"branchId", s.branch()}})["result"]["success"].asBool());
  auto a = s.shop->call("POST", "/api/integrations/webkassa/close-shift", s.shop->owner, "{}");
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_EQ(a.message(), "Не указан ПИН-код кассы reKassa — впишите его в Настройки → Касса ОФД");
  // closes() stays 0, so the refusal comes before any close request reaches the fake.
  EXPECT_EQ(rk.closes(), 0);
}

// A ticket the fake registers while its reply is cut short. Two drains then resend the same
// request id, and the fake registers nothing more.
TEST(FiscalResend, RekassaSameRequestIdNothingNew) {
  Store s(false);
  fakes::FakeRekassa rk;
  rekassaAt(s, rk);
  const std::string sale = s.sale({{saletest::kWater, 1, 500, 500}}, {{"cash", 500}});
  catalog::outboxFiscal(s.p(), bg(), catalog::dbtx(s.db()), s.branch(), "webkassa_fiscalize", sale, json::Map{});
  // The ticket is registered, its answer lost.
  rk.failNext("POST /api/crs/*/tickets", Reply::cutShort(), 1, true);
  // The lost answer leaves the sale unfiscalised on this drain, although the fake now holds one
  // ticket.
  json::Value r1(catalog::processQueue(s.p(), bg(), "", true));
  EXPECT_EQ(r1["fiscalized"].asInt(), 0) << json::marshal(r1);
  ASSERT_EQ(rk.tickets().size(), 1u);
  json::Value r2(catalog::processQueue(s.p(), bg(), "", true));
  EXPECT_EQ(r2["fiscalized"].asInt(), 0) << json::marshal(r2);
  auto sent = rk.requests("POST /api/crs/*/tickets");
  ASSERT_GE(sent.size(), 2u);
  // The first and last ticket requests carry the same X-Request-ID, which is how the fake
  // recognises the resend.
  EXPECT_EQ(sent[0].headers.get("X-Request-ID"), sent.back().headers.get("X-Request-ID"));
  EXPECT_EQ(rk.tickets().size(), 1u);
  // After both drains the row is still pending and the sale still unfiscalised, while the fake's
  // ticket count stays 1.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE record_id = ? AND synced_at IS NULL", sale), 1);
  EXPECT_EQ(s.count("SELECT is_fiscalized FROM sales WHERE id = ?", sale), 0);
}

// A queue drain and a bridge fiscalisation of the same sale run at the same time. The fake must
// end with exactly one receipt, and the stored check number must be that receipt's.
TEST(FiscalResend, DrainBesideARefiscalisationRegistersOnce) {
  Store s;
  const std::string sale = s.sale({{saletest::kWater, 1, 500, 500}}, {{"cash", 500}});
  catalog::outboxFiscal(s.p(), bg(), catalog::dbtx(s.db()), s.branch(), "webkassa_fiscalize", sale, json::Map{});
  auto drain = std::async(std::launch::async, [&] { return catalog::processQueue(s.p(), bg(), "", true); });
  auto again = std::async(std::launch::async, [&] {
    return s.bridge("fiscalize", json::Map{{"saleId", sale}, {"branchId", s.branch()}, {"markPayments", true}});
  });
  drain.get();
  json::Value a = again.get();
  EXPECT_TRUE(a["result"]["success"].asBool()) << json::marshal(a);
  // One receipt only, whichever of the two reached the operator first.
  EXPECT_EQ(s.wk.receipts().size(), 1u);
  EXPECT_EQ(s.count("SELECT is_fiscalized FROM sales WHERE id = ?", sale), 1);
  EXPECT_EQ(s.value("SELECT webkassa_check_no FROM sales WHERE id = ?", sale).asText(), s.wk.receipts()[0].checkNumber);
  // A further drain leaves no pending outbox row for the sale.
  catalog::processQueue(s.p(), bg(), "", true);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE record_id = ? AND synced_at IS NULL", sale), 0);
}

}  // namespace

// The order actions over HTTP: status pushes and their queue, accept,
// assembly, decline and issue, the waybill routes.
#include <gtest/gtest.h>

#include <thread>

#include "catalog/core/owns.h"
#include "catalog/varad/varadactions.h"
#include "catalog/varad/varadorders.h"
#include "catalog_varad/vshop.h"

namespace {

using fakes::FakeCloud;
using vartest::bg;
using vartest::kA;
using vartest::kB;
using vartest::line;
using vartest::Shop;

// The push clock stands a day ahead, so the gateway's own retry pass (on
// the system clock) leaves the queued pushes alone.
struct FixedClock {
  std::chrono::system_clock::time_point at =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours(24);
  FixedClock() {
    catalog::setVaradClock([t = at] { return t; });
  }
  ~FixedClock() { catalog::setVaradClock(nullptr); }
  double ms() const {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
  }
};

const json::Value kHeld = json::Map{{"items", json::Array{line("SKU-A", 2, 1000)}}};
const char* const kHeldRes = R"([{"productId":"pvarada","qty":2}])";

TEST(VaradPush, CloudAwayQueuesRefusalFailsAndCodesAreEncoded) {
  Shop s;
  FixedClock clock;
  s.connect(FakeCloud::refusedURL());
  s.stored("Q-1", "reserved", kHeld, kHeldRes);
  auto a = s.act("Q-1", "accept");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Заказ принят — Varad уведомлён");
  EXPECT_EQ(s.col("local_status", "Q-1"), "accepted");
  EXPECT_EQ(s.col("varad_status", "Q-1"), "APPROVED_BY_BANK");
  json::Value pp = s.payload("Q-1")["pendingPush"];
  EXPECT_EQ(json::marshal(pp["body"]), R"({"status":"ACCEPTED_BY_MERCHANT"})");
  EXPECT_EQ(pp["attempts"].asDouble(), 1);
  EXPECT_EQ(pp["nextAt"].asDouble(), clock.ms() + 60000);
  EXPECT_EQ(pp["lastError"].asString(), "Облако недоступно");

  // Assembling while the accept still waits: the new body takes its place,
  // the count goes on.
  s.st.db.exec(bg(), "UPDATE channel_orders SET varad_state = 'VARAD_DELIVERY' WHERE external_order_id = 'Q-1'");
  a = s.act("Q-1", "assemble", R"({"places":"3"})");
  ASSERT_EQ(a.status, 200) << a.body;
  pp = s.payload("Q-1")["pendingPush"];
  EXPECT_EQ(json::marshal(pp["body"]), R"({"numberOfSpace":3,"status":"ASSEMBLE"})");
  EXPECT_EQ(pp["attempts"].asDouble(), 2);
  EXPECT_EQ(pp["nextAt"].asDouble(), clock.ms() + 120000);
  EXPECT_EQ(s.col("varad_status", "Q-1"), "APPROVED_BY_BANK");
  EXPECT_EQ(s.col("local_status", "Q-1"), "assembled");

  // The cloud's answers: a refusal fails the action and stores nothing; a
  // server-side failure is queued.
  s.connect(s.cloud.url());
  struct Case {
    fakes::Reply reply;
    int status;
    std::string message;
    bool queued;
  };
  const std::vector<Case> cases = {
      {FakeCloud::failure(404, "X"), 404, "X", false},
      {FakeCloud::failure(409, "Заказ уже отменён"), 409, "Заказ уже отменён", false},
      {FakeCloud::failure(503, "пауза"), 200, "Заказ принят — Varad уведомлён", true},
      {FakeCloud::htmlPage(500), 200, "Заказ принят — Varad уведомлён", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string code = "Q-C" + std::to_string(++n);
    s.stored(code, "reserved", kHeld);
    s.varad.answers(code, {c.reply});
    a = s.act(code, "accept");
    EXPECT_EQ(a.status, c.status) << code << " " << a.body;
    EXPECT_EQ(a.message(), c.message) << code;
    EXPECT_EQ(s.col("local_status", code), c.queued ? "accepted" : "reserved") << code;
    EXPECT_EQ(s.payload(code)["pendingPush"].isAnyObject(), c.queued) << code;
  }

  s.stored("12/3 4", "received", kHeld);
  a = s.act("12/3 4", "accept");
  ASSERT_EQ(a.status, 200) << a.body;
  bool seen = false;
  for (const auto& q : s.cloud.requests())
    if (q.target == "/api/store/varad/orders/12%2F3%204/status") seen = true;
  EXPECT_TRUE(seen);
  EXPECT_EQ(s.varad.status("12/3 4"), "ACCEPTED_BY_MERCHANT");
}

TEST(VaradActions, AcceptAndAssembleTextsAndStatusRules) {
  Shop s;
  s.stored("B-1", "reserved", kHeld, kHeldRes, "PICKUP");
  auto a = s.act("B-1", "accept");
  ASSERT_EQ(a.status, 200) << a.body;
  a = s.act("B-1", "accept");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Заказ уже в состоянии «accepted»");
  a = s.act("B-1", "assemble");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "У самовывоза нет шага «Собран» — сразу нажмите «Выдать покупателю»");
  s.stored("B-2", "reserved", kHeld);
  a = s.act("B-2", "assemble");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Сначала примите заказ — Varad ждёт подтверждения до сборки");
  // Already accepted on the marketplace: no push.
  s.stored("B-3", "received", kHeld, "", "VARAD_DELIVERY", "ACCEPTED_BY_MERCHANT");
  a = s.act("B-3", "accept");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(s.varad.pushes("B-3").empty());
  // An assembler of another branch is ignored; a pushed assemble is not
  // pushed again.
  a = s.act("B-3", "assemble", R"({"assembledBy":"nobody","places":80})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(s.varad.pushes("B-3").back()["numberOfSpace"].asInt(), 50);
  EXPECT_EQ(s.col("assembler_id", "B-3"), "NULL");
  s.st.db.exec(bg(), "UPDATE channel_orders SET local_status = 'accepted' WHERE external_order_id = 'B-3'");
  a = s.act("B-3", "assemble", R"({"assembledBy":")" + s.st.cashier.id + R"("})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(s.varad.pushes("B-3").size(), 1u);
  EXPECT_EQ(s.col("assembler_id", "B-3"), s.st.cashier.id);
  EXPECT_EQ(s.col("varad_status", "B-3"), "ASSEMBLE");
  // Unknown or malformed ids are not this route's.
  auto other = s.call("POST", "/api/integrations/varad/orders/" + s.idOf("B-1") + "/ship", s.owner);
  EXPECT_NE(other.status, 200);
  EXPECT_FALSE(catalog::OwnsVaradOrders([&] {
    net::Request r;
    r.method = "POST";
    r.path = "/api/integrations/varad/orders/Abcdefghijklmnopqrst/accept";
    return r;
  }()));
  a = s.call("POST", "/api/integrations/varad/orders/czzzzzzzzzzzzzzzzzzzzzzzz/accept", s.owner);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.message(), "Заказ не найден");
}

TEST(VaradActions, PlacesAndProgress) {
  struct Case {
    json::Value in;
    bool present;
    int want;
  };
  const std::vector<Case> cases = {{json::Value("3"), true, 3}, {0.4, true, 1},  {0.5, true, 1},  {1.5, true, 2},
                                   {-7.0, true, 1},             {120.0, true, 50}, {2.5, true, 3},  {nullptr, true, 1},
                                   {nullptr, false, 1},         {"abc", true, 1}, {1e300, true, 50}};
  for (const auto& c : cases)
    EXPECT_EQ(catalog::assemblePlaces(c.present ? &c.in : nullptr), c.want) << json::marshal(c.in);

  Shop s;
  s.stored("P-1", "reserved", json::Map{{"items", json::Array{line("SKU-A", 2, 10), line("SKU-B", 1, 10)}}});
  auto a = s.act("P-1", "assembly", R"({"picked":{"SKU-A":5,"SKU-B":-1,"SKU-X":1}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]["assembly"]["picked"]), R"({"SKU-A":2,"SKU-B":0})");
  EXPECT_EQ(json::marshal(s.payload("P-1")["assembly"]["picked"]), R"({"SKU-A":2,"SKU-B":0})");
  s.st.db.exec(bg(), "UPDATE channel_orders SET local_status = 'assembled' WHERE external_order_id = 'P-1'");
  a = s.act("P-1", "assembly", R"({"picked":{}})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Сборка доступна только по принятому заказу");

  s.stored("P-2", "accepted", json::Map{});
  a = s.call("POST", "/api/integrations/varad/orders/assemble-all", s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["count"].asInt(), 1);
  EXPECT_EQ(a.message(), "В групповую сборку переведено заказов: 1");
  a = s.call("POST", "/api/integrations/varad/orders/assemble-all", s.owner);
  EXPECT_EQ(a.v["data"]["count"].asInt(), 0);
  EXPECT_EQ(a.message(), "Нет заказов в «Сборке» для групповой сборки");
}

TEST(VaradActions, TwoAcceptsAndTwoDeclinesAtOnceMoveOnce) {
  Shop s;
  for (int round = 0; round < 3; ++round) {
    const std::string acc = "R-A" + std::to_string(round), dec = "R-D" + std::to_string(round);
    s.stored(acc, "reserved", kHeld);
    s.stored(dec, "reserved", kHeld, kHeldRes);
    s.st.db.exec(bg(), "UPDATE products SET qty = qty - 2 WHERE id = ?", kA);  // held by R-D
    std::vector<int> accepts(2), declines(2);
    {
      std::vector<std::thread> ts;
      for (int i = 0; i < 2; ++i) {
        ts.emplace_back([&, i] { accepts[i] = s.act(acc, "accept").status; });
        ts.emplace_back([&, i] { declines[i] = s.act(dec, "decline").status; });
      }
      for (auto& t : ts) t.join();
    }
    std::sort(accepts.begin(), accepts.end());
    std::sort(declines.begin(), declines.end());
    EXPECT_EQ(accepts, (std::vector<int>{200, 409}));
    EXPECT_EQ(declines, (std::vector<int>{200, 409}));
    EXPECT_EQ(s.qty(kA), 5);  // the held 2 came back once
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM stock_moves WHERE reason = 'varad' AND doc_id = ?", dec), 1);
  }
}

TEST(VaradActions, DeclineRules) {
  Shop s;
  // The cloud paused: declined here, the push waits, the stock is back.
  s.stored("D-1", "reserved", kHeld, kHeldRes);
  s.st.db.exec(bg(), "UPDATE products SET qty = 3 WHERE id = ?", kA);
  s.varad.answers("D-1", {FakeCloud::failure(503, "Облако на паузе")});
  auto a = s.act("D-1", "decline");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Заказ отклонён, резерв возвращён на склад");
  EXPECT_EQ(s.col("local_status", "D-1"), "declined");
  EXPECT_EQ(s.col("decline_reason", "D-1"), "MERCHANT_OUT_OF_STOCK");
  EXPECT_EQ(s.col("reservations", "D-1"), "NULL");
  EXPECT_EQ(s.payload("D-1")["pendingPush"]["lastError"].asString(), "Облако на паузе");
  EXPECT_EQ(s.qty(kA), 5);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'varad_order.decline' AND entity_id = ?", "D-1"), 1);
  // Refused with 409: the cloud's answer, the hold stays.
  s.stored("D-2", "reserved", kHeld, kHeldRes);
  s.varad.answers("D-2", {FakeCloud::failure(409, "Поздно")});
  a = s.act("D-2", "decline");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Поздно");
  EXPECT_NE(s.col("reservations", "D-2"), "NULL");
  // Closed orders (a returned one too) and handed-over ones refuse.
  for (const char* st : {"declined", "canceled", "completed", "returned"}) {
    const std::string code = std::string("D-") + st;
    s.stored(code, st, kHeld, kHeldRes);
    a = s.act(code, "decline");
    EXPECT_EQ(a.status, 409) << st;
    EXPECT_EQ(a.message(), std::string("Заказ уже в состоянии «") + st + "»");
  }
  EXPECT_EQ(s.qty(kA), 5);
  s.stored("D-3", "accepted",
           json::Map{{"attributes", json::Map{{"varadDelivery", json::Map{{"courierTransmissionDate", 1}}}}}});
  a = s.act("D-3", "decline");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Заказ уже передан в доставку — отклонить нельзя");
  // A held product deleted since: the rest is released, the order moves on.
  s.stored("D-4", "reserved", kHeld, R"([{"productId":"gone","qty":1},{"productId":"pvaradb","qty":1}])");
  a = s.act("D-4", "decline");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(s.qty(kB), 5);
}

TEST(VaradActions, IssueSteps) {
  Shop s;
  s.stored("I-1", "completed", kHeld);
  auto a = s.act("I-1", "issue");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Заказ уже выдан");
  s.stored("I-2", "declined", kHeld);
  a = s.act("I-2", "issue");
  EXPECT_EQ(a.message(), "Заказ в состоянии «declined» — выдать нельзя");
  // A number goes as its text; a wrong code is not confirmed.
  s.stored("I-3", "accepted", kHeld, kHeldRes);
  s.varad.order("I-3", "77");
  a = s.act("I-3", "issue", R"({"securityCode":12})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Varad не подтвердил выдачу — проверьте код");
  EXPECT_EQ(s.varad.pushes("I-3").back()["securityCode"].asString(), "12");
  EXPECT_EQ(s.col("local_status", "I-3"), "accepted");
  // Confirmed without an open shift: completed, the sale waits.
  s.st.db.exec(bg(), "UPDATE shifts SET status = 'closed' WHERE branch_id = ?", s.st.branch);
  a = s.act("I-3", "issue", R"({"securityCode":77})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"completed":true,"pending":true})");
  EXPECT_EQ(a.message(), "Заказ выдан; чек будет создан при открытой смене");
  EXPECT_EQ(s.value("SELECT details FROM audit_logs WHERE action = 'varad_order.issue' AND entity_id = ?", s.idOf("I-3"))
                .asText(),
            R"({"saleId":null})");
  EXPECT_EQ(s.col("local_status", "I-3"), "completed");
  // A cloud refusal of the code step is the answer.
  s.stored("I-4", "assembled", kHeld);
  s.varad.answers("I-4", {FakeCloud::failure(404, "Заказ не найден в Varad")});
  a = s.act("I-4", "issue");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.message(), "Заказ не найден в Varad");
}

TEST(VaradActions, WaybillRoutes) {
  Shop s;
  s.stored("123/45", "assembled", kHeld);
  const std::string id = s.idOf("123/45");
  auto a = s.call("GET", "/api/integrations/varad/orders/" + id + "/waybill", s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Disposition"), "inline; filename=\"varad-waybill-123/45.pdf\"");
  bool seen = false;
  for (const auto& q : s.cloud.requests())
    if (q.target == "/api/store/varad/orders/123%2F45/waybill") seen = true;
  EXPECT_TRUE(seen);
  EXPECT_EQ(catalog::waybillFileName("a\"b\\c\r\nd"), "varad-waybill-a\\\"b\\\\cd.pdf");
  s.varad.waybillReply("123/45", FakeCloud::failure(404, "Накладной нет"));
  a = s.call("GET", "/api/integrations/varad/orders/" + id + "/waybill", s.owner);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.message(), "Накладной нет");
  s.varad.waybillReply("123/45", FakeCloud::htmlPage(500));
  a = s.call("GET", "/api/integrations/varad/orders/" + id + "/waybill", s.owner);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.message(), "Облако недоступно");
  s.connect(FakeCloud::refusedURL());
  a = s.call("GET", "/api/integrations/varad/orders/" + id + "/waybill", s.owner);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.message(), "Облако недоступно");

  for (int i = 1; i <= 3; ++i) {
    a = s.act("123/45", "waybill-reprint", "", i == 3 ? s.cashier : s.owner);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.v["data"]["reprints"].asInt(), i);
  }
  EXPECT_EQ(s.col("assembler_id", "123/45"), s.st.cashier.id);
  a = s.act("123/45", "waybill-printed");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"printed":true})");
  EXPECT_NE(s.col("waybill_printed_at", "123/45"), "NULL");
  a = s.call("POST", "/api/integrations/varad/orders/czzzzzzzzzzzzzzzzzzzzzzzz/waybill-printed", s.owner);
  EXPECT_EQ(a.status, 404);
}

}  // namespace

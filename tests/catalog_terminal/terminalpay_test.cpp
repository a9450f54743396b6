// The till's terminal routes over real HTTP on a real store with an open
// receipt, the fake Halyk and Varad terminals on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "catalog/core/products.h"
#include "catalog/terminal/terminalpay.h"
#include "catalog_sales/shop.h"
#include "fakes/fake_terminal.h"
#include "legacy/legacy.h"
#include "terminal/lanscan.h"
#include "terminal/service.h"
#include "terminal/timing.h"

namespace {

using json::Value;
using saletest::Answer;
using saletest::bg;
using saletest::kWater;
namespace ms_ = std::chrono;
using ms = std::chrono::milliseconds;

class TermShop : public saletest::Shop {
 public:
  // Probe and poll times are cut to milliseconds so waits and timeouts fit within a test. Pending
  // is emptied so no open operation carries over from an earlier test.
  TermShop() {
    terminal::Timing& t = terminal::timing();
    t.probeTimeout = ms(300);
    t.probePause = ms(10);
    t.varadPollInterval = ms(20);
    t.varadPollTimeout = ms(400);
    t.varadResumeLimit = ms(100);
    t.mockDelay = ms(0);
    terminal::Pending().reset();
    // Without ZENK_DEMO, a terminal with no address fails instead of taking a mock path.
    unsetenv("ZENK_DEMO");
    // The key that seals stored terminal tokens, checked in the registration test.
    setenv("ENCRYPTION_KEY", "term-test-key-0123456789abcdef0123456789", 1);
  }
  // An open receipt worth qty × 500.
  std::string receipt(int qty) {
    std::string id = open();
    Answer a = add(id, json::Map{{"productId", kWater}, {"qty", qty}});
    EXPECT_EQ(a.status, 200) << a.body;
    return id;
  }
  // The terminal list lives in the terminals.list setting, as raw JSON.
  void terminals(const std::string& listJson) { setting("terminals.list", listJson); }
  // id is inserted as raw JSON text, so a caller can pass a quoted string or a bare number.
  std::string halykEntry(const fakes::FakeHalyk& h, const std::string& id = "\"t1\"", const std::string& extra = "") {
    return R"({"id":)" + id + R"(,"name":"Касса-Х","type":"halyk","ip":"127.0.0.1","port":)" +
           std::to_string(h.port()) + R"(,"halykTerminalId":"777001")" + extra + "}";
  }
  // The owner's value is used when no token is given.
  Answer charge(const json::Map& body, const std::string& token = "") {
    return call("POST", "/api/payments/terminal", token.empty() ? owner : token, json::marshal(Value(body)));
  }
  std::string receiptNo(const std::string& id) { return value("SELECT receipt_no FROM sales WHERE id = ?", id).asText(); }
  int64_t rows(const std::string& sale) { return count("SELECT COUNT(*) FROM sale_payments WHERE sale_id = ?", sale); }
};

// The receipt totals 4 × 500 = 2000.
TEST(TerminalCharge, HalykApprovedIsRecorded) {
  TermShop s;
  fakes::FakeHalyk h;
  h.answer("purchase", R"({"data":{"result":0,"tagRRN":"508812760093","channel":5,"amount":"1 500,00 KZT"}})");
  s.terminals("[" + s.halykEntry(h) + "]");
  std::string sale = s.receipt(4);
  Answer a = s.charge({{"saleId", sale}, {"amount", 1500.5}, {"terminalId", "t1"}});
  ASSERT_EQ(a.status, 201) << a.body;
  // channel 5 is "halyk_card", a method of the built-in list ("Halyk Карта", type by wkType 1)
  EXPECT_EQ(a.message(), "Оплата через терминал (Halyk Карта) проведена");
  auto bodies = h.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["task"], Value("preResp"));
  // 1500.5 reaches the terminal as the text "1501", rounded to whole units. A preResp check goes
  // before the purchase.
  EXPECT_EQ(json::marshal(bodies[1]),
            R"({"task":"purchase","data":{"terminalId":"777001","amount":"1501","printFirstReceipt":false}})");
  EXPECT_EQ(s.rows(sale), 1);
  EXPECT_EQ(s.value("SELECT payment_type FROM sale_payments WHERE sale_id = ?", sale).asText(), "halyk");
  Value resp = json::parse(s.value("SELECT terminal_response FROM sale_payments WHERE sale_id = ?", sale).asText());
  EXPECT_EQ(resp["terminalId"], Value("t1"));
  EXPECT_EQ(resp["terminalName"], Value("Касса-Х"));
  EXPECT_EQ(a.v["data"]["transactionId"], Value("508812760093"));
  EXPECT_EQ(a.v["data"]["payment"]["commissionAmount"], Value("0"));
  // 2000 − 1500.5 = 499.5: the sale records the amount that was asked, not the rounded one.
  EXPECT_EQ(a.v["data"]["remaining"].asDouble(), 499.5);

  // a code that is no method at all: type "varad_qr", the code as method code and name
  h.answer("purchase", R"({"result":0,"tagRRN":"X2","channel":3})");
  Answer b = s.charge({{"saleId", sale}, {"amount", 100}, {"terminalId", "t1"}, {"methodCode", "own_code"}});
  ASSERT_EQ(b.status, 201) << b.body;
  EXPECT_EQ(b.message(), "Оплата через терминал (own_code) проведена");
  EXPECT_EQ(b.v["data"]["payment"]["paymentType"], Value("varad_qr"));
  EXPECT_EQ(b.v["data"]["payment"]["methodCode"], Value("own_code"));
}

// The lost purchase gets no answer at all.
TEST(TerminalCharge, LostAnswerNeverChargesTwice) {
  TermShop s;
  fakes::FakeHalyk h;
  h.silence("purchase");
  s.terminals("[" + s.halykEntry(h) + "]");
  std::string sale = s.receipt(4);
  Answer lost = s.charge({{"saleId", sale}, {"amount", 1500}, {"terminalId", "t1"}});
  ASSERT_EQ(lost.status, 402) << lost.body;
  // A purchase with no answer is reported as possibly delivered, and nothing is recorded.
  EXPECT_TRUE(lost.v["data"]["maybeDelivered"].asBool());
  EXPECT_EQ(s.rows(sale), 0);
  // the receipt is locked for new lines meanwhile
  EXPECT_EQ(s.add(sale, json::Map{{"productId", kWater}, {"qty", 1}}).status, 409);
  // the terminal still shows the operation from before: blocked
  Answer blocked = s.charge({{"saleId", sale}, {"amount", 1500}, {"terminalId", "t1"}});
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.message(), "Терминал ещё не ответил на предыдущую отправку (1500 ₸, чек " + s.receiptNo(sale) +
                                   "). Проверьте экран терминала.");
  Answer pending = s.call("GET", "/api/payments/terminal/pending", s.owner);
  ASSERT_EQ(pending.status, 200);
  ASSERT_EQ(pending.v["data"].size(), 1u);
  EXPECT_EQ(pending.v["data"][0]["terminalName"], Value("Касса-Х"));
  // a new RRN: the earlier payment is recorded, no second purchase
  h.answer("preResp", R"({"result":0,"tagRRN":"NEW1","amount":"1500","dateTime":"d1","channel":5})");
  // The 500 asked here is ignored. The RRN reported by preResp records the earlier 1500, and no
  // purchase is sent.
  Answer got = s.charge({{"saleId", sale}, {"amount", 500}, {"terminalId", "t1"}});
  ASSERT_EQ(got.status, 201) << got.body;
  EXPECT_EQ(got.message(), "Оплата через терминал (Halyk Карта) подтверждена");
  EXPECT_EQ(got.v["data"]["payment"]["amount"].asDouble(), 1500);
  EXPECT_EQ(h.bodies("purchase").size(), 1u);
  EXPECT_EQ(s.rows(sale), 1);

  // force: the open operation is dropped and the terminal charged anew
  std::string sale2 = s.receipt(2);
  h.answer("preResp", R"({"result":0,"tagRRN":"OLD","amount":"1","dateTime":"d2"})");
  // preResp reports an older operation while purchase is still silent, so this charge is lost as
  // well.
  EXPECT_EQ(s.charge({{"saleId", sale2}, {"amount", 1000}, {"terminalId", "t1"}}).status, 402);
  h.answer("purchase", R"({"result":0,"tagRRN":"F1","channel":5})");
  Answer forced = s.charge({{"saleId", sale2}, {"amount", 1000}, {"terminalId", "t1"}, {"force", true}});
  EXPECT_EQ(forced.status, 201) << forced.body;
  // 1 lost + 1 lost + 1 forced.
  EXPECT_EQ(h.bodies("purchase").size(), 3u);

  // two charges at once on one terminal: one purchase
  std::string sale3 = s.receipt(2);
  fakes::Reply slow = fakes::Reply::json(200, R"({"result":0,"tagRRN":"C1","channel":5})");
  // The first purchase is held for 500 ms, so the second charge, 150 ms later, finds the terminal
  // busy.
  slow.delay = ms(500);
  h.once("purchase", slow);
  Answer a1, a2;
  std::thread t1([&] { a1 = s.charge({{"saleId", sale3}, {"amount", 1000}, {"terminalId", "t1"}}); });
  std::this_thread::sleep_for(ms(150));
  std::thread t2([&] { a2 = s.charge({{"saleId", sale3}, {"amount", 1000}, {"terminalId", "t1"}}); });
  t1.join();
  t2.join();
  EXPECT_EQ(h.bodies("purchase").size(), 4u);
  EXPECT_EQ(a1.status, 201) << a1.body;
  EXPECT_EQ(a2.status, 409) << a2.body;
  // The terminal got one more purchase and the sale got one row.
  EXPECT_EQ(s.rows(sale3), 1);
}

TEST(TerminalCharge, NoAddressRecordsNothingOutsideTheDemo) {
  TermShop s;
  s.terminals(R"([{"id":"v1","name":"Без IP","type":"varad"}])");
  std::string sale = s.receipt(2);
  for (const json::Map& body : {json::Map{{"saleId", sale}, {"amount", 1000}},
                                json::Map{{"saleId", sale}, {"amount", 1000}, {"terminalId", "v1"}}}) {
    Answer a = s.charge(body);
    EXPECT_EQ(a.status, 402) << a.body;
    EXPECT_EQ(a.message(), "Не указан IP терминала");
  }
  EXPECT_EQ(s.rows(sale), 0);
  // With ZENK_DEMO set, the same charge succeeds and its stored response is marked mock.
  setenv("ZENK_DEMO", "1", 1);
  Answer demo = s.charge({{"saleId", sale}, {"amount", 1000}});
  unsetenv("ZENK_DEMO");
  ASSERT_EQ(demo.status, 201) << demo.body;
  Value resp = json::parse(s.value("SELECT terminal_response FROM sale_payments WHERE sale_id = ?", sale).asText());
  EXPECT_TRUE(resp["mock"].asBool());
}

TEST(TerminalCharge, RefusalsInOrder) {
  TermShop s;
  fakes::FakeHalyk h;
  s.terminals("[" + s.halykEntry(h) + R"(,{"id":"v1","name":"Варад","type":"varad","ip":"127.0.0.1"}])");
  // The receipt totals 1000.
  std::string sale = s.receipt(2);  // 1000
  std::string closed = s.receipt(1);
  s.st.db.exec(bg(), "UPDATE sales SET status = 'completed' WHERE id = ?", closed);
  struct Row {
    json::Map body;
    int status;
    std::string message;
  } rows[] = {
      {{{"saleId", sale}, {"amount", "abc"}}, 400, "Сумма должна быть > 0"},
      {{{"saleId", sale}, {"amount", 0}}, 400, "Сумма должна быть > 0"},
      {{{"saleId", "nosuchsale"}, {"amount", 10}}, 404, "Чек не найден"},
      {{{"saleId", closed}, {"amount", 10}}, 400, "Чек уже закрыт"},
      {{{"saleId", sale}, {"amount", 600}, {"cashPart", 500}}, 400,
       "Сумма 600 + наличные 500 ₸ больше остатка по чеку (1000 ₸) — обновите экран"},
      {{{"saleId", sale}, {"amount", 1000.02}}, 400,
       "Сумма 1000.02 ₸ больше остатка по чеку (1000 ₸) — обновите экран"},
      {{{"saleId", sale}, {"amount", 10}, {"terminalId", "zz"}}, 400, "Терминал не найден"},
      {{{"saleId", sale}, {"amount", 10}, {"terminalId", "v1"}, {"methodCode", "HALYK_QR"}}, 400,
       "Способ «HALYK_QR» нельзя провести через терминал Varad («Варад»). Привяжите терминал Halyk в Настройки → "
       "Способы оплаты либо примите оплату вручную."},
  };
  for (const auto& r : rows) {
    Answer a = s.charge(r.body);
    EXPECT_EQ(a.status, r.status) << json::marshal(Value(r.body)) << a.body;
    EXPECT_EQ(a.message(), r.message);
  }
  // None of the refusals contacted the terminal.
  EXPECT_EQ(h.bodies().size(), 0u);
  EXPECT_EQ(s.rows(sale), 0);
  // no text saleId: handed to the back end (offline: its 404)
  EXPECT_NE(s.charge({{"amount", 10}}).status, 201);
  EXPECT_EQ(h.bodies().size(), 0u);
}

TEST(TerminalRoutes, ResolveInfoSettleRegister) {
  TermShop s;
  fakes::FakeHalyk h;
  // A varad-type terminal listening on another loopback address.
  fakes::FakeVarad v("127.0.0.51", true);
  s.terminals("[" + s.halykEntry(h) + R"(,{"id":1,"name":"Числовой","type":"halyk","ip":"127.0.0.1"},)" +
              R"({"id":"v1","name":"Варад","type":"varad","ip":"127.0.0.51"},{"id":"n1","name":"Без IP"}])");
  Answer r = s.call("POST", "/api/payments/terminal/resolve", s.owner, "{}");
  EXPECT_EQ(r.status, 200);
  // Resolving with an empty body clears and drops nothing.
  EXPECT_TRUE(r.v["data"]["cleared"].asBool());
  EXPECT_TRUE(r.v["data"]["dropped"].isNull());
  EXPECT_EQ(r.message(), "OK");
  Answer dropEmpty = s.call("POST", "/api/payments/terminal/resolve", s.owner, R"({"terminalId":"t1","drop":true})");
  EXPECT_EQ(dropEmpty.message(), "Ожиданий по терминалу уже нет");
  // Only one of the two resolve calls wrote an audit row.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "terminal.pending_cleared"), 1);

  // The entry with the numeric id 1 is not found by the text "1".
  EXPECT_EQ(s.call("GET", "/api/payments/terminal/info?terminalId=1", s.owner).message(), "Терминал не найден");
  EXPECT_EQ(s.call("GET", "/api/payments/terminal/info?terminalId=n1", s.owner).message(), "У терминала не указан IP");
  Answer info = s.call("GET", "/api/payments/terminal/info?terminalId=t1", s.owner);
  EXPECT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.message(), "Связь с терминалом установлена");
  EXPECT_EQ(info.v["data"]["terminalId"], Value("777001"));

  Answer varadSettle = s.call("POST", "/api/payments/terminal/settle", s.owner, R"({"terminalId":"v1"})");
  EXPECT_EQ(varadSettle.status, 400);
  EXPECT_EQ(varadSettle.message(), "Сверка по API доступна только для терминалов Halyk");
  Answer settle = s.call("POST", "/api/payments/terminal/settle", s.owner, R"({"terminalId":"t1","print":false})");
  EXPECT_EQ(settle.status, 200) << settle.body;
  EXPECT_EQ(settle.v["data"]["receiptInfo"], Value("Z-отчёт"));
  // "print":false is forwarded as printFirstReceipt false.
  EXPECT_EQ(h.bodies("settle").back()["data"]["printFirstReceipt"], Value(false));

  // registration keeps the token sealed in the settings
  Answer reg = s.call("POST", "/api/payments/terminal/register", s.owner, R"({"terminalId":"v1"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(reg.message(), "Касса зарегистрирована на терминале. Токен сохранён.");
  std::string stored = s.value("SELECT value FROM settings WHERE `key` = ?", "terminals.varad_tokens").asText();
  // The token is stored sealed with an enc:v1: prefix, never as plain text.
  EXPECT_NE(stored.find("enc:v1:"), std::string::npos);
  EXPECT_EQ(stored.find("tok1"), std::string::npos);
  // a Varad payment through the route uses that token
  v.statuses({R"({"status":"success","transactionId":"o1","chequeInfo":{"method":"qr"}})"});
  std::string sale = s.receipt(2);
  Answer paid = s.charge({{"saleId", sale}, {"amount", 1000}, {"terminalId", "v1"}});
  ASSERT_EQ(paid.status, 201) << paid.body;
  EXPECT_EQ(paid.v["data"]["transactionId"], Value("o1"));
  EXPECT_EQ(v.requests("/v2/payment").back().headers.get("accesstoken"), "tok1");
  // The payment used the stored token and did not register again.
  EXPECT_EQ(v.requests("/v2/register").size(), 1u);
}

TEST(TerminalRecording, TotalsAndRaces) {
  TermShop s;
  fakes::FakeHalyk h;
  s.terminals("[" + s.halykEntry(h) + "]");
  // a 400 payment arrives while the terminal works: 600.02 approved, not recordable
  std::string sale = s.receipt(2);
  fakes::Reply slow = fakes::Reply::json(200, R"({"result":0,"tagRRN":"R600","channel":5})");
  slow.delay = ms(600);
  h.once("purchase", slow);
  Answer late;
  std::thread t([&] { late = s.charge({{"saleId", sale}, {"amount", 600.02}, {"terminalId", "t1"}}); });
  std::this_thread::sleep_for(ms(250));
  EXPECT_EQ(s.pay(sale, 400, "cash").status, 201);
  t.join();
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_TRUE(late.v["data"]["approvedNotRecorded"].asBool());
  EXPECT_TRUE(late.v["data"]["settled"].asBool());
  EXPECT_EQ(late.message(),
            "⚠ Терминал ПРОВЁЛ оплату 600.02 ₸ (операция R600), а чек уже оплачен — это вторая оплата, в чек она не "
            "записана. Верните её покупателю на терминале.");
  EXPECT_EQ(s.rows(sale), 1);
  // The approved but unrecorded money leaves one audit row.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "terminal.approved_not_recorded"), 1);
  // 600.005 fits
  h.answer("purchase", R"({"result":0,"tagRRN":"R1","channel":5})");
  // An excess of half a hundredth over the 600 left is still accepted, while 0.02 was not.
  EXPECT_EQ(s.charge({{"saleId", sale}, {"amount", 600.005}, {"terminalId", "t1"}}).status, 201);
  EXPECT_EQ(s.rows(sale), 2);
  // 700 + cash 300: two rows
  std::string sale2 = s.receipt(2);
  Answer split = s.charge({{"saleId", sale2}, {"amount", 700}, {"cashPart", 300}, {"terminalId", "t1"}});
  ASSERT_EQ(split.status, 201) << split.body;
  EXPECT_EQ(s.rows(sale2), 2);
  EXPECT_EQ(s.value("SELECT method_code FROM sale_payments WHERE sale_id = ? AND payment_type = 'cash'", sale2).asText(),
            "cash");
  // 700 by terminal plus 300 cash fill the 1000.
  EXPECT_TRUE(split.v["data"]["fullyPaid"].asBool());
  // a configured method with 1.5 % on 333: commission 5, its type by wkType
  s.setting("payments.methods", R"([{"code":"halyk_card","name":"Карта Halyk","commission":1.5,"wkType":1}])");
  std::string sale3 = s.receipt(1);
  Answer c = s.charge({{"saleId", sale3}, {"amount", 333}, {"terminalId", "t1"}});
  ASSERT_EQ(c.status, 201) << c.body;
  // 333 × 1.5 % = 4.995, shown as 5.
  EXPECT_EQ(c.v["data"]["payment"]["commissionAmount"], Value("5"));
  EXPECT_EQ(c.v["data"]["payment"]["paymentType"], Value("halyk"));
  EXPECT_EQ(c.message(), "Оплата через терминал (Карта Halyk) проведена");
}

TEST(TerminalRecording, MethodFromResponse) {
  struct Row {
    const char* answer;
    const char* type;
    const char* want;
  } rows[] = {
      {R"({"channel":8,"rrn":"npk123"})", "halyk", "multi_qr"},
      {R"({"channel":8,"rrn":"123"})", "halyk", "halyk_qr"},
      {R"({"channel":9})", "halyk", "halyk_instalment"},
      {R"({"channel":3,"method":"NFC"})", "halyk", "halyk_card"},
      {R"({"channel":3})", "halyk", "fb"},
      {R"({"product":"credit"})", "varad", "varad_credit"},
      {R"({"product":"Red"})", "varad", "varad_red"},
      {R"({"product":"","loanTerm":12})", "varad", "varad_credit"},
      {R"({"method":"ALAQAN"})", "varad", "varad_qr"},
      {R"({"method":"карта"})", "varad", "varad_card"},
      {R"({})", "varad", "fb"},
  };
  // "fb" is the method returned when nothing in the answer decides one. A channel-8 RRN starting
  // with npk gives multi_qr, a varad answer with an empty product but a loanTerm gives credit, and
  // an unknown channel 3 with no NFC falls back.
  for (const auto& r : rows)
    EXPECT_EQ(catalog::methodFromResponse(json::parse(r.answer), r.type, "fb"), r.want) << r.answer;
}

TEST(TerminalRefunds, PlanRunsEveryRow) {
  TermShop s;
  fakes::FakeHalyk a, b, c;
  b.answer("refund", R"({"result":-1,"msg":"Отказ банка"})");
  std::string sale = s.receipt(2);
  auto row = [&](const fakes::FakeHalyk& h, const char* id, double amount) {
    return json::parse(R"({"salePaymentId":"sp)" + std::string(id) + R"(","paymentType":"halyk","terminalId":")" + id +
                       R"(","terminalName":"Т)" + id + R"(","amount":)" + std::to_string(amount) +
                       R"(,"transactionId":"RRN)" + id + R"(","channel":5,"term":)" + s.halykEntry(h, "\"" + std::string(id) + "\"") +
                       "}");
  };
  // Three halyk terminals, the second of which refuses its refund.
  json::Array plan{row(a, "1", 100), row(b, "2", 200), row(c, "3", 300)};
  std::string raw = s.s->g->legacyClient().BridgePostLong(
      bg(), "terminal-refunds", json::Map{{"branchId", s.st.branch}, {"saleId", sale}, {"plan", plan}});
  Value out = json::parse(raw);
  // Every plan row is run and answered, even after the middle one failed.
  ASSERT_EQ(out.size(), 3u) << raw;
  EXPECT_TRUE(out[0]["approved"].asBool());
  EXPECT_FALSE(out[1]["approved"].asBool());
  EXPECT_EQ(out[1]["error"], Value("Отказ банка"));
  EXPECT_TRUE(out[2]["approved"].asBool());
  // Only the two approved refunds are written, and the refusal gets one audit row.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM terminal_refunds WHERE sale_id = ?", sale), 2);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "terminal.refund_failed"), 1);
  // a plan row without an address refunds nothing
  json::Array noIp{json::parse(R"({"paymentType":"varad_qr","amount":50,"term":{"id":"x"}})")};
  Value none = json::parse(s.s->g->legacyClient().BridgePostLong(
      bg(), "terminal-refunds", json::Map{{"branchId", s.st.branch}, {"saleId", sale}, {"plan", noIp}}));
  EXPECT_FALSE(none[0]["approved"].asBool());
  EXPECT_EQ(none[0]["error"], Value("Не указан IP терминала"));
  // the native handler's body checks
  try {
    // A body with no plan is refused with 400.
    s.s->g->legacyClient().BridgePostLong(bg(), "terminal-refunds", json::Map{{"branchId", s.st.branch}});
    FAIL();
  } catch (const legacy::BridgeError& e) {
    EXPECT_EQ(e.Status, 400);
    EXPECT_EQ(e.Message, "Нет плана");
  }
}

TEST(TerminalRefunds, ApprovedButNotWrittenIsToldNotLost) {
  TermShop s;
  fakes::FakeHalyk h;
  std::string sale = s.receipt(2);
  // The trigger makes every insert into terminal_refunds fail, as on a full disk.
  s.st.db.exec(bg(), "CREATE TRIGGER refunds_full BEFORE INSERT ON terminal_refunds BEGIN "
                     "SELECT RAISE(ABORT, 'database or disk is full'); END");
  json::Array plan{json::parse(R"({"salePaymentId":"sp1","paymentType":"halyk","terminalId":"1","terminalName":"Т1",)"
                               R"("amount":100,"transactionId":"RRN1","channel":5,"term":)" +
                               s.halykEntry(h, "\"1\"") + "}")};
  std::string raw = s.s->g->legacyClient().BridgePostLong(
      bg(), "terminal-refunds", json::Map{{"branchId", s.st.branch}, {"saleId", sale}, {"plan", plan}});
  Value out = json::parse(raw);
  ASSERT_EQ(out.size(), 1u) << raw;
  // the bank gave the money back: approved, but the return is told it is not on file
  EXPECT_TRUE(out[0]["approved"].asBool()) << raw;
  ASSERT_NE(out[0].get("recorded"), nullptr) << raw;
  EXPECT_FALSE(out[0]["recorded"].asBool());
  EXPECT_EQ(h.bodies("refund").size(), 1u);  // the terminal is asked once, only the write is repeated
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM terminal_refunds WHERE sale_id = ?", sale), 0);
  // The lost write is audited with the sale id and the store's error text.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "terminal.refund_not_recorded"), 1);
  const std::string details =
      s.value("SELECT details FROM audit_logs WHERE action = ?", "terminal.refund_not_recorded").asText();
  EXPECT_NE(details.find(sale), std::string::npos) << details;
  EXPECT_NE(details.find("disk is full"), std::string::npos) << details;

  // written as soon as the store takes it again
  s.st.db.exec(bg(), "DROP TRIGGER refunds_full");
  out = json::parse(s.s->g->legacyClient().BridgePostLong(
      bg(), "terminal-refunds", json::Map{{"branchId", s.st.branch}, {"saleId", sale}, {"plan", plan}}));
  EXPECT_TRUE(out[0]["approved"].asBool());
  // Once the write succeeds, the answer carries no "recorded" key and the row exists.
  EXPECT_EQ(out[0].get("recorded"), nullptr);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM terminal_refunds WHERE sale_id = ?", sale), 1);
}

// One interface that is up, with a single IPv4 address and mask.
platform::NetInterface iface(std::string name, std::string ip, std::string mask) {
  platform::NetInterface i;
  i.name = std::move(name);
  i.up = true;
  i.ipv4 = {std::move(ip)};
  i.ipv4Masks = {std::move(mask)};
  return i;
}

TEST(TerminalFreeIPs, ReportAndRefusals) {
  TermShop s;
  // The list's ip is trimmed, and its bare 5 entry is skipped.
  s.terminals(R"([{"id":"a","ip":" 192.168.1.211 "},5])");
  std::vector<platform::NetInterface> ifs{iface("eth0", "192.168.1.37", "255.255.255.0")};
  catalog::setLanEnv([&] {
    terminal::LanEnv e;
    e.interfaces = [&] { return ifs; };
    e.routeTable = [](const platform::Context&) { return std::string("default via 192.168.1.1 dev eth0\n"); };
    e.arpTable = [](const platform::Context&) { return std::string(); };
    e.ping = [](const platform::Context&, const std::string&) { return std::string(); };
    return e;
  });
  Answer a = s.call("GET", "/api/payments/terminal/free-ips", s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["network"], Value("192.168.1.0/24"));
  // A /24 has 254 host addresses. The busy ones are the gateway .1, the till's own .37 and the
  // terminal's .211.
  EXPECT_EQ(a.v["data"]["scanned"].asDouble(), 254);
  EXPECT_EQ(a.v["data"]["suggested"][0], Value("192.168.1.210"));
  EXPECT_EQ(a.v["data"]["busy"].asDouble(), 3);
  ifs.clear();
  Answer none = s.call("GET", "/api/payments/terminal/free-ips", s.owner);
  // With no interface, the answer is 503.
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.message(), "Сеть кассы не найдена: компьютер не подключён к роутеру (кабель или Wi-Fi)");
  ifs = {iface("eth0", "8.8.8.37", "255.255.255.0")};
  // An address outside the private ranges counts as no till network.
  EXPECT_EQ(s.call("GET", "/api/payments/terminal/free-ips", s.owner).status, 503);
  // Restores the default LAN environment for later tests.
  catalog::setLanEnv(nullptr);
}

TEST(TerminalWake, TouchesActiveTerminals) {
  TermShop s;
  // a listener that counts the connections it is handed
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(fd, 8);
  const int port = ntohs(a.sin_port);
  setenv("BRANCH_ID", s.st.branch.c_str(), 1);
  auto products = catalog::NewProducts(s.st.db, &s.s->g->legacyClient(), nullptr, "");
  // NodeEnv reads the process environment, so the BRANCH_ID set above is found.
  products->NodeEnv = [](const std::string& k) {
    const char* v = getenv(k.c_str());
    return std::string(v ? v : "");
  };
  std::vector<std::pair<std::string, int>> dialled;
  auto record = [&](const std::string& ip, int p) { dialled.emplace_back(ip, p); };
  // no stored row: nothing
  catalog::terminalWakeTick(*products, bg(), record);
  EXPECT_TRUE(dialled.empty());
  s.terminals(R"([{"ip":"127.0.0.1","port":"9000"},{"ip":"192.168.1.50"},{"ip":"10.0.0.2","port":"x"},)"
              R"({"ip":"10.0.0.3","active":false},{"ip":"10.0.0.4","active":"no"},{"ip":""},7,{"ip":"fe80::1","port":8080}])");
  catalog::terminalWakeTick(*products, bg(), record);
  // Port 8080 is used when the port is missing or not a number. Only the boolean active:false is
  // skipped, while "no" is still dialled. Entries with an empty ip and non-objects are skipped,
  // and IPv6 is kept.
  EXPECT_EQ(dialled, (std::vector<std::pair<std::string, int>>{
                         {"127.0.0.1", 9000}, {"192.168.1.50", 8080}, {"10.0.0.2", 8080}, {"10.0.0.4", 8080}, {"fe80::1", 8080}}));
  // the real dial: connect and close
  s.terminals(R"([{"ip":"127.0.0.1","port":)" + std::to_string(port) + "}]");
  catalog::terminalWakeTick(*products, bg());
  int c = ::accept(fd, nullptr, nullptr);
  EXPECT_GE(c, 0);
  char buf[4];
  // The wake only connects and closes: the read sees end of stream with no bytes.
  EXPECT_EQ(::read(c, buf, sizeof buf), 0);  // closed at once, nothing sent
  ::close(c);
  ::close(fd);
  unsetenv("BRANCH_ID");
}

}  // namespace

// The terminal package against the fake Halyk and Varad terminals on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "fakes/fake_terminal.h"
#include "terminal/client.h"
#include "terminal/halyk.h"
#include "terminal/lanscan.h"
#include "terminal/service.h"
#include "terminal/timing.h"
#include "terminal/varad.h"

namespace {

using json::Value;
using namespace terminal;

platform::Context bg() { return platform::Context::background(); }

// Ordered objects keep members in source order, so entries built from text keep their layout.
Value parse(const std::string& s) {
  json::ParseOptions o;
  o.objects = json::Objects::Ordered;
  return json::parse(s, o);
}

// Shortens the shared timing settings so probing and polling finish within test time. It also
// empties the pending store and clears demo mode. Each test creates one first, and nothing
// restores the old values afterwards.
struct Fast {
  Fast() {
    Timing& t = timing();
    t.probeTimeout = ms(300);
    t.probePause = ms(10);
    t.varadPollInterval = ms(20);
    t.varadPollTimeout = ms(400);
    t.varadResumeLimit = ms(100);
    t.mockDelay = ms(0);
    Pending().reset();
    unsetenv("ZENK_DEMO");
  }
};

// Keeps the token record in memory behind a mutex; the tests read v directly to inspect what was
// pinned. sets counts calls to Set.
class MemTokens : public TokenStore {
 public:
  Value Get(const platform::Context&) override {
    std::lock_guard l(mu);
    return v;
  }
  void Set(const platform::Context&, const Value& x) override {
    std::lock_guard l(mu);
    v = x;
    ++sets;
  }
  std::mutex mu;
  Value v;
  int sets = 0;
};

TEST(TerminalValues, Conversions) {
  // An IPv6 host is bracketed before the port.
  EXPECT_EQ(Client("fe80::1", 8080, false, ms(1000)).addr(), "[fe80::1]:8080");
  // Null members are dropped, 1500.0 prints without a fraction, and booleans print as true.
  EXPECT_EQ(query({{"amount", 1500.0}, {"x", Value()}, {"owncheque", true}}), "amount=1500&owncheque=true");
  // A space becomes '+'. '/', '[' and ']' are percent-encoded, and 'ä' is encoded as its two UTF-8
  // bytes. ':', ',' and '$' stay as they are.
  EXPECT_EQ(encodeParam("a b/ä:,$[]"), "a+b%2F%C3%A4:,$%5B%5D");
  EXPECT_EQ(jsNum(-0.0), "0");
  EXPECT_EQ(jsNum(0.1), "0.1");
  // Neither very large nor very small numbers switch to exponent notation.
  EXPECT_EQ(jsNum(1e21), "1000000000000000000000");
  EXPECT_EQ(jsNum(1.5e-7), "0.00000015");
  // Surrounding spaces are ignored and an empty string counts as 0. Text or hex is NaN, true is 1,
  // and an object is NaN.
  EXPECT_EQ(number(Value(" 12.5 ")), 12.5);
  EXPECT_EQ(number(Value("")), 0);
  EXPECT_TRUE(std::isnan(number(Value("abc"))));
  EXPECT_TRUE(std::isnan(number(Value("0x10"))));
  EXPECT_EQ(number(Value(true)), 1);
  EXPECT_TRUE(std::isnan(number(Value(json::Map{}))));
  // Empty text and zero fall back to the given message; other values are printed.
  EXPECT_EQ(errMsg(Value(""), "f"), "f");
  EXPECT_EQ(errMsg(Value(0.0), "f"), "f");
  EXPECT_EQ(errMsg(Value(5.0), "f"), "5");
  EXPECT_EQ(jsString(Value(json::Map{{"a", 1}})), R"({"a":1})");
  // Halves round toward positive infinity, so -2.5 becomes -2, not -3.
  EXPECT_EQ(roundHalfUp(1500.5), 1501);
  EXPECT_EQ(roundHalfUp(799.49), 799);
  EXPECT_EQ(roundHalfUp(-2.5), -2);
  // The sign is dropped. Grouping spaces, a decimal comma and a currency suffix are handled, and
  // text that is no number gives an empty result.
  EXPECT_EQ(*parseAmount(Value("-200")), 200);
  EXPECT_FALSE(parseAmount(Value("abc")));
  EXPECT_EQ(*parseAmount(Value(1500.0)), 1500);
  EXPECT_EQ(*parseAmount(Value("1 500,00 KZT")), 1500);
}

TEST(TerminalClient, AnswersAndFailures) {
  fakes::FakeServer s;
  s.on("GET /empty", fakes::Reply::json(200, ""));
  s.on("GET /ok", fakes::Reply::json(200, "OK"));
  s.on("GET /more", fakes::Reply::json(200, "{} x"));
  s.on("GET /err", fakes::Reply::json(500, R"({"msg":"x"})"));
  fakes::Reply slow = fakes::Reply::json(200, "{}");
  // The 600 ms delay is well past the client's 200 ms timeout.
  slow.delay = ms(600);
  s.on("GET /slow", slow);
  Client c("127.0.0.1", s.port(), false, ms(200));
  // An empty body comes back as an empty string. "OK" and "{} x" are not one complete JSON value,
  // so they come back as the raw text.
  EXPECT_EQ(c.call("GET", "/empty", {}, {}, nullptr, ms(0)), Value(""));
  EXPECT_EQ(c.call("GET", "/ok", {}, {}, nullptr, ms(0)), Value("OK"));
  EXPECT_EQ(c.call("GET", "/more", {}, {}, nullptr, ms(0)), Value("{} x"));
  try {
    c.call("GET", "/err", {}, {}, nullptr, ms(0));
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 500);
    EXPECT_STREQ(e.what(), "Request failed with status code 500");
    EXPECT_EQ(jsString(member(e.data, "msg")), "x");
  }
  try {
    c.call("GET", "/slow", {}, {}, nullptr, ms(0));
    FAIL();
  } catch (const NetError& e) {
    EXPECT_STREQ(e.what(), "timeout of 200ms exceeded");
  }
  // The port is kept before stop so the refused-connection message can be matched.
  int port = s.port();
  s.stop();
  try {
    Client("127.0.0.1", port, false, ms(500)).call("GET", "/ok", {}, {}, nullptr, ms(0));
    FAIL();
  } catch (const NetError& e) {
    EXPECT_EQ(std::string(e.what()), "connect ECONNREFUSED 127.0.0.1:" + std::to_string(port));
  }
}

// Builds a Halyk terminal entry pointing at the fake's port. The extra text is inserted before the
// closing brace, so it must begin with a comma.
Value entryFor(const fakes::FakeHalyk& h, const std::string& extra = "") {
  return parse(R"({"id":"h1","type":"halyk","ip":"127.0.0.1","port":)" + std::to_string(h.port()) +
               R"(,"halykTerminalId":"777001")" + extra + "}");
}

TEST(Halyk, PurchaseRecordAndNormalised) {
  Fast f;
  fakes::FakeHalyk h;
  h.answer("purchase", R"({"data":{"result":0,"tagRRN":"508812760093","channel":5,"amount":"1 500,00 KZT"}})");
  Halyk t("127.0.0.1", entryFor(h));
  Value rc;
  // 1500.5 is rounded half up and sent as the string "1501". Channel 5 maps to the method card,
  // and the reply's "1 500,00 KZT" is read back as 1500.
  Value res = t.Charge(Value(1500.5), [&](const Value& c) { rc = c; });
  auto bodies = h.bodies("purchase");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(json::marshal(bodies[0]),
            R"({"task":"purchase","data":{"terminalId":"777001","amount":"1501","printFirstReceipt":false}})");
  // One preResp call precedes the purchase; its state is what the callback receives as "before".
  EXPECT_EQ(h.bodies("preResp").size(), 1u);
  EXPECT_TRUE(member(res, "approved").asBool());
  EXPECT_EQ(member(res, "transactionId"), Value("508812760093"));
  EXPECT_EQ(member(member(res, "response"), "method"), Value("card"));
  EXPECT_EQ(member(member(res, "response"), "amount").asDouble(), 1500);
  EXPECT_EQ(member(rc, "before"), Value("100000000001|d0|10,00"));

  // a refund of a gocard payment sends method 2 and no amount
  Halyk(  "127.0.0.1", entryFor(h)).Refund(RefundArgs{Value(500.0), Value("R1"), Value(6.0), {}, {}, {}, {}, {}});
  Value rb = h.bodies("refund").back();
  EXPECT_EQ(json::marshal(member(rb, "data")), R"({"terminalId":"777001","method":2,"printFirstReceipt":false,"tagRRN":"R1"})");

  // declined without a message; approved without an RRN
  Value d = normalizeHalyk(parse(R"({"result":-1})"));
  EXPECT_FALSE(member(d, "approved").asBool());
  EXPECT_EQ(member(d, "error"), Value("Платёж отклонён терминалом"));
  // The string "0" counts as success, and without tagRRN the result has no transactionId.
  Value a = normalizeHalyk(parse(R"({"result":"0"})"));
  EXPECT_TRUE(member(a, "approved").asBool());
  EXPECT_FALSE(has(a, "transactionId"));
}

TEST(Halyk, BusySilentAndResume) {
  Fast f;
  fakes::FakeHalyk h;
  // busy preResp and a failing echo: nothing is sent
  h.once("preResp", fakes::Reply::json(200, R"({"result":-255,"msg":"Busy"})"));
  h.once("echo", fakes::Reply::json(200, R"({"result":-1,"msg":"Другая транзакция"})"));
  Value busy = Halyk("127.0.0.1", entryFor(h)).Charge(Value(100.0), nullptr);
  EXPECT_TRUE(member(busy, "busy").asBool());
  EXPECT_EQ(h.bodies("purchase").size(), 0u);

  // a purchase never answered
  h.silence("purchase");
  Value lost = Halyk("127.0.0.1", entryFor(h)).Charge(Value(1500.0), nullptr);
  EXPECT_TRUE(member(lost, "maybeDelivered").asBool());
  EXPECT_TRUE(member(lost, "pendingPossible").asBool());
  EXPECT_EQ(member(lost, "error"), Value("Терминал не ответил на запрос оплаты"));
  Value rc = member(lost, "resumeCtx");
  Halyk t("127.0.0.1", entryFor(h));
  // still the operation from before
  EXPECT_EQ(member(t.Resume(rc), "error"), Value("Терминал не завершил операцию"));
  h.answer("preResp", R"({"result":0,"tagRRN":"NEW1","amount":"1500","dateTime":"d1","channel":5})");
  Value done = t.Resume(rc);
  EXPECT_TRUE(member(done, "approved").asBool());
  EXPECT_EQ(member(done, "transactionId"), Value("NEW1"));
  h.answer("preResp", R"({"result":0,"tagRRN":"NEW2","amount":"700","dateTime":"d2"})");
  EXPECT_EQ(member(t.Resume(rc), "error"), Value("Последняя операция терминала — на другую сумму"));
}

TEST(Halyk, OverHttps) {
  Fast f;
  // The fake serves HTTPS, and the entry's secure flag makes the client use it. Channel 7 maps to
  // qr.
  fakes::FakeHalyk h(true);
  h.answer("purchase", R"({"result":0,"tagRRN":"S1","channel":7})");
  Value res = Halyk("127.0.0.1", entryFor(h, R"(,"secure":true)")).Charge(Value(10.0), nullptr);
  EXPECT_TRUE(member(res, "approved").asBool()) << json::marshal(res);
  EXPECT_EQ(member(member(res, "response"), "method"), Value("qr"));
}

TEST(Varad, PaymentRefreshFailAndTimeout) {
  Fast f;
  // The fake listens on its own loopback address so each Varad test has a distinct host.
  fakes::FakeVarad v("127.0.0.41", true);
  MemTokens tokens;
  // Statuses are served in turn: one wait, then success, so Charge has to poll at least twice.
  v.statuses({R"({"status":"wait"})", R"({"status":"success","transactionId":"o1","chequeInfo":{"method":"qr","rrn":"r1"}})"});
  Varad t("127.0.0.41", Value("POS_1"), &tokens, true);
  Value pid;
  Value res = t.Charge(bg(), Value(1500.5), [&](const Value& p) { pid = p; });
  EXPECT_TRUE(member(res, "approved").asBool()) << json::marshal(res);
  EXPECT_EQ(member(res, "transactionId"), Value("o1"));
  EXPECT_EQ(member(member(res, "response"), "method"), Value("qr"));
  EXPECT_EQ(pid, Value("p1"));
  ASSERT_EQ(v.requests("/v2/payment").size(), 1u);
  // The amount is rounded half up to 1501 and owncheque is always sent as true in these cases.
  EXPECT_EQ(v.requests("/v2/payment")[0].query, "amount=1501&owncheque=true");
  EXPECT_EQ(v.requests("/v2/payment")[0].headers.get("accesstoken"), "tok1");
  EXPECT_EQ(member(tokens.v, "name"), Value("POS_1"));
  // A 64-character certSha256 matches a hex SHA-256 digest of the terminal's certificate, stored
  // with the cash name.
  EXPECT_EQ(member(tokens.v, "certSha256").asString().size(), 64u);

  // one 401: a refresh and one repeat
  v.unauthorizedOnce("/v2/payment");
  v.statuses({R"({"status":"fail","message":""})"});
  Value declined = Varad("127.0.0.41", Value("POS_1"), &tokens, true).Charge(bg(), Value(10.0), nullptr);
  EXPECT_EQ(member(declined, "error"), Value("Платёж отклонён"));
  EXPECT_EQ(v.requests("/v2/revoke").size(), 1u);
  EXPECT_EQ(v.requests("/v2/payment").size(), 3u);
  EXPECT_EQ(v.requests("/v2/payment")[2].headers.get("accesstoken"), "tok2");

  // the deadline
  v.statuses({R"({"status":"wait"})"});
  Value late = Varad("127.0.0.41", Value("POS_1"), &tokens, true).Charge(bg(), Value(10.0), nullptr);
  EXPECT_EQ(member(late, "error"), Value("Таймаут ожидания оплаты"));
  EXPECT_TRUE(member(late, "pendingPossible").asBool());
}

TEST(Varad, ChangedCertificateIsRefused) {
  Fast f;
  MemTokens tokens;
  {
    // The inner scope ends this fake before a second one binds the same address with a newly made
    // certificate.
    fakes::FakeVarad v("127.0.0.42", true);
    EXPECT_TRUE(has(Value(RegisterVarad(bg(), Value("127.0.0.42"), Value("POS_1"), &tokens, true)), "success"));
  }
  std::string pinned = member(tokens.v, "certSha256").asString();
  ASSERT_EQ(pinned.size(), 64u);
  // another host on the same address with another certificate
  fakes::FakeVarad fake("127.0.0.42", true);
  fake.statuses({R"({"status":"success","transactionId":"evil"})"});
  // The pinned digest no longer matches, so Charge refuses before any payment request. For the
  // same reason the result does not claim the payment may have been delivered.
  Value res = Varad("127.0.0.42", Value("POS_1"), &tokens, true).Charge(bg(), Value(10.0), nullptr);
  EXPECT_FALSE(member(res, "approved").asBool());
  EXPECT_EQ(member(res, "error"), Value(kCertChanged));
  EXPECT_FALSE(has(res, "maybeDelivered"));
  EXPECT_EQ(fake.requests("/v2/payment").size(), 0u);
  // registering again pins the new certificate
  json::Map reg = RegisterVarad(bg(), Value("127.0.0.42"), Value("POS_1"), &tokens, true);
  EXPECT_TRUE(reg.get("success")->asBool());
  EXPECT_NE(member(tokens.v, "certSha256").asString(), pinned);
  Value ok = Varad("127.0.0.42", Value("POS_1"), &tokens, true).Charge(bg(), Value(10.0), nullptr);
  EXPECT_TRUE(member(ok, "approved").asBool()) << json::marshal(ok);
}

TEST(TerminalService, NoAddressNeverApproves) {
  Fast f;
  Args a;
  a.PaymentType = "halyk";
  a.Amount = 1000.0;
  // Without a terminal entry a card charge is refused outright, never approved.
  Value r = Charge(bg(), a);
  EXPECT_EQ(json::marshal(r), R"({"approved":false,"error":"Не указан IP терминала"})");
  a.PaymentType = "varad_qr";
  EXPECT_EQ(json::marshal(Refund(bg(), a)), R"({"approved":false,"error":"Не указан IP терминала"})");
  a.PaymentType = "cash";
  EXPECT_EQ(member(Charge(bg(), a), "error"), Value("Этот тип оплаты не требует терминала"));
  // Demo mode approves a mock payment with an HLK- prefixed id even without an address; mockDelay
  // is zero here.
  setenv("ZENK_DEMO", "1", 1);
  a.PaymentType = "halyk";
  Value mock = Charge(bg(), a);
  unsetenv("ZENK_DEMO");
  EXPECT_TRUE(member(mock, "approved").asBool());
  EXPECT_TRUE(member(member(mock, "response"), "mock").asBool());
  EXPECT_EQ(member(mock, "transactionId").asString().rfind("HLK-", 0), 0u);
}

TEST(TerminalService, PendingResolveForceAndOneChargeAtATime) {
  Fast f;
  fakes::FakeHalyk h;
  Args a;
  a.PaymentType = "halyk";
  a.TerminalType = "halyk";
  a.Term = entryFor(h);
  a.Amount = 1500.0;
  a.SaleID = "s1";
  a.ReceiptNo = "K1-251214-0012";
  a.BranchID = "b1";
  a.TerminalID = "h1";
  // The lost purchase is recorded as pending under branch b1 and sale s1. Lookups match the key
  // exactly, so b10 finds nothing.
  h.silence("purchase");
  Value lost = Charge(bg(), a);
  EXPECT_TRUE(member(lost, "maybeDelivered").asBool());
  ASSERT_TRUE(Pending().ForSale("b1", "s1"));
  EXPECT_FALSE(Pending().ForSale("b10", "s1"));
  EXPECT_EQ(Pending().List("b1").size(), 1u);
  // the terminal still shows the operation from before
  Value blocked = Charge(bg(), a);
  EXPECT_EQ(member(blocked, "error"),
            Value("Терминал ещё не ответил на предыдущую отправку (1500 ₸, чек K1-251214-0012). Проверьте экран терминала."));
  EXPECT_EQ(h.bodies("purchase").size(), 1u);
  // the new RRN shows up: the earlier payment is the answer, no new purchase
  h.answer("preResp", R"({"result":0,"tagRRN":"NEW1","amount":"1500","dateTime":"d1","channel":5})");
  // A new RRN with the pending amount settles the earlier payment. The result names the sale, the
  // purchase count stays 1 and the pending entry is removed.
  Value resolved = Charge(bg(), a);
  EXPECT_TRUE(member(resolved, "approved").asBool());
  EXPECT_EQ(member(member(resolved, "resolvedPending"), "saleId"), Value("s1"));
  EXPECT_EQ(h.bodies("purchase").size(), 1u);
  EXPECT_FALSE(Pending().ForSale("b1", "s1"));

  // force charges anew
  h.answer("preResp", R"({"result":0,"tagRRN":"X","amount":"1","dateTime":"d9"})");
  // The purchase is still silenced, so this second purchase is lost and pending again. Force then
  // sends a third one despite it.
  Charge(bg(), a);  // lost again
  a.Force = true;
  h.answer("purchase", R"({"result":0,"tagRRN":"F1","channel":5})");
  Value forced = Charge(bg(), a);
  EXPECT_EQ(member(forced, "transactionId"), Value("F1"));
  EXPECT_EQ(h.bodies("purchase").size(), 3u);
  a.Force = false;

  // two charges at once on one terminal: one purchase
  fakes::Reply slow = fakes::Reply::json(200, R"({"result":0,"tagRRN":"C1","channel":5})");
  slow.delay = ms(400);
  // The slow reply keeps the first purchase in flight for 400 ms. The second thread starts 100 ms
  // in and is blocked, so only the fourth purchase reaches the fake.
  h.once("purchase", slow);
  Value r1, r2;
  std::thread t1([&] { r1 = Charge(bg(), a); });
  std::this_thread::sleep_for(ms(100));
  std::thread t2([&] { r2 = Charge(bg(), a); });
  t1.join();
  t2.join();
  EXPECT_EQ(h.bodies("purchase").size(), 4u);
  EXPECT_TRUE(member(r1, "approved").asBool());
  EXPECT_TRUE(member(r2, "blocked").asBool());
}

TEST(TerminalService, CashNameAndPendingExpiry) {
  Fast f;
  // The name "  Касса 1 " yields "1". An empty varadName falls back to POS_ plus the id, and with
  // neither present the suffix is "undefined".
  EXPECT_EQ(VaradCashName(parse(R"({"varadName":"  Касса 1 "})")), "1");
  EXPECT_EQ(VaradCashName(parse(R"({"varadName":"","id":3})")), "POS_3");
  EXPECT_EQ(VaradCashName(parse(R"({})")), "POS_undefined");
  double now = 1765690000000;
  // An injected clock lets the test move time without waiting; setClock(nullptr) afterwards
  // restores the real one.
  setClock([&] { return now; });
  Pending().Set("b1", Value(7.0), json::Map{{"saleId", "s9"}, {"amount", 5}});
  EXPECT_TRUE(Pending().Get("b1", Value("7")));  // 7 and "7" share a key
  // After 600001 ms the entry has expired and lookups miss it.
  now += 600001;
  EXPECT_FALSE(Pending().ForSale("b1", "s9"));
  setClock(nullptr);
}

// Builds an interface that is up by default, with one IPv4 address and its mask.
platform::NetInterface iface(std::string name, std::string ip, std::string mask, bool up = true) {
  platform::NetInterface i;
  i.name = std::move(name);
  i.up = up;
  i.ipv4 = {std::move(ip)};
  i.ipv4Masks = {std::move(mask)};
  return i;
}

TEST(LanScan, FreeAddressesOnAFixtureNetwork) {
  std::atomic<int> inFlight{0}, most{0};
  LanEnv env;
  // Two private networks are offered; the default route names eth0, and the scan takes eth0's /24.
  env.interfaces = [] { return std::vector<platform::NetInterface>{iface("vEthernet (WSL)", "172.20.0.5", "255.255.240.0"),
                                                                  iface("eth0", "192.168.1.37", "255.255.255.0")}; };
  env.routeTable = [](const platform::Context&) { return std::string("default via 192.168.1.1 dev eth0 proto dhcp\n"); };
  // The broadcast, multicast and other-subnet entries must not show up as used addresses.
  env.arpTable = [](const platform::Context&) {
    return std::string("192.168.1.255 ff:ff:ff:ff:ff:ff\n224.0.0.251 01:00:5e:00:00:fb\n10.0.0.9 aa:bb:cc:dd:ee:ff\n");
  };
  env.ping = [&](const platform::Context&, const std::string& host) {
    // Counts pings in flight and records the highest count seen. The 2 ms sleep makes overlapping
    // calls visible.
    int n = ++inFlight;
    int m = most.load();
    // On failure compare_exchange_weak reloads m, so the loop ends once most is at least n.
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
    std::this_thread::sleep_for(ms(2));
    --inFlight;
    return host == "192.168.1.1" ? std::string("64 bytes from 192.168.1.1: icmp_seq=1 ttl=64 time=0.3 ms") : std::string();
  };
  // The given address is trimmed and counted as used. Used holds the gateway that replied, the
  // machine's own address and 211 in address order, and suggestions are the free neighbours of
  // 211. A /24 has 254 host addresses, hence Scanned.
  FreeIPReport r = freeIPs(bg(), {" 192.168.1.211 "}, env);
  EXPECT_EQ(r.Network, "192.168.1.0/24");
  EXPECT_EQ(r.MyIP, "192.168.1.37");
  EXPECT_EQ(r.Gateway, "192.168.1.1");
  EXPECT_EQ(r.Scanned, 254);
  EXPECT_EQ(r.Used, (std::vector<std::string>{"192.168.1.1", "192.168.1.37", "192.168.1.211"}));
  EXPECT_EQ(r.Suggested,
            (std::vector<std::string>{"192.168.1.210", "192.168.1.212", "192.168.1.213", "192.168.1.214", "192.168.1.215"}));
  // Pings run in parallel but never beyond kPingSlots at once.
  EXPECT_LE(most.load(), kPingSlots);
  EXPECT_GT(most.load(), 1);

  // a public network is never scanned; no network at all
  env.allowed = [](const std::string& ip) { return ip.rfind("10.", 0) == 0; };
  EXPECT_EQ(freeIPs(bg(), {}, env).Network, "");
  env.allowed = nullptr;
  env.interfaces = [] { return std::vector<platform::NetInterface>{iface("eth0", "169.254.3.3", "255.255.0.0")}; };
  EXPECT_EQ(freeIPs(bg(), {}, env).Network, "");
}

TEST(LanScan, Readers) {
  // A table row with zero destination and mask yields the gateway and the interface address; a
  // "default via" line yields the gateway.
  EXPECT_EQ(parseDefaultGateway("  0.0.0.0  0.0.0.0  192.168.0.1  192.168.0.20  25\n"),
            (std::pair<std::string, std::string>{"192.168.0.1", "192.168.0.20"}));
  EXPECT_EQ(parseDefaultGateway("default via 10.1.1.1 dev wlan0").first, "10.1.1.1");
  // Both ARP layouts are read: the parenthesised address with colon MAC, and the column form with
  // dash MAC.
  EXPECT_EQ(parseARP("? (192.168.1.5) at AA:BB:CC:DD:EE:01 [ether]\n  192.168.1.6   aa-bb-cc-dd-ee-02   dynamic\n"),
            (std::set<std::string>{"192.168.1.5", "192.168.1.6"}));
  // Addresses compare by octet value, so .2 sorts before .10; other strings compare as text.
  EXPECT_TRUE(ipLess("10.0.0.2", "10.0.0.10"));
  EXPECT_TRUE(ipLess("a", "b"));
  // An unreachable reply sent from another address does not count as a reply from the target.
  EXPECT_FALSE(pingReplied("Reply from 192.168.1.1: Destination host unreachable.", "192.168.1.50"));
  EXPECT_TRUE(pingReplied("64 bytes from fe80::1: icmp_seq=1 time=0.1 ms", "fe80::1"));
  auto [net, hosts] = hostsOf(LanNet{(10u << 24) | 130, 0xFFFFFF80u});
  EXPECT_EQ(net, "10.0.0.128");
  EXPECT_EQ(hosts.size(), 126u);
  auto [net16, hosts16] = hostsOf(LanNet{(172u << 24) | (16u << 16) | (5u << 8) | 9, 0xFFFF0000u});
  EXPECT_EQ(net16, "172.16.5.0");
  EXPECT_EQ(hosts16.size(), 254u);
}

TEST(LanScan, RealPingOfTheLoopbackOnly) {
  LanEnv sys = systemLan();
  std::string out = sys.ping(bg().withTimeout(ms(1500)), "127.0.0.1");
  // The test is skipped where ping gives no output at all.
  if (out.empty()) GTEST_SKIP() << "no ping on this machine";
  EXPECT_TRUE(pingReplied(out, "127.0.0.1"));
  // A host string with a shell separator yields no output.
  EXPECT_EQ(sys.ping(bg(), "127.0.0.1; true"), "");  // never a command line
}

}  // namespace

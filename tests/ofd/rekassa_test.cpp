// The reKassa client against the fake partner API: sign-in and its texts,
// tickets and their request ids, the automatic shift close, cash, reports
// and the value encodings.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdlib.h>

#include <cmath>
#include <ctime>

#include "catalog/ofd/ofdendpoints.h"
#include "catalog/ofd/rekassa.h"
#include "fakes/fake_rekassa.h"

namespace {

using namespace std::chrono_literals;
using fakes::Reply;

platform::Context bg() { return platform::Context::background(); }

// A missing key gives false; otherwise the value must equal the boolean true.
bool isTrue(const json::Map& r, const char* k) {
  const json::Value* v = r.get(k);
  return v && *v == json::Value(true);
}

// The clock, the zone and the built-in addresses of these tests.
struct Env {
  Env() {
    setenv("TZ", "<+05>-5", 1);  // UTC+5, no summer time
    tzset();
    // The OFD clock reads env.now through this capture, so a test moves time by changing now. The
    // Env must outlive every client that reads the clock.
    catalog::setOfdNow([this] { return now; });
    // Sleeps become no-ops, so waits between retries cost the tests no time.
    catalog::setOfdSleep([](std::chrono::milliseconds) {});
  }
  // Clock, sleep and endpoints are set through free functions shared by every client. They are
  // reset here so that one test's fakes do not leak into the next.
  ~Env() {
    catalog::setOfdNow(nullptr);
    catalog::setOfdSleep(nullptr);
    catalog::resetOfdEndpoints();
  }
  // 2026-12-15 10:00:00 local (05:00 UTC).
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1797310800);
};

// Members are built in declaration order: env sets the clock before the client exists, and fake is
// up before rk reads its URL. fdos and mu collect what the client passes to the operator callback.
struct Rk {
  Env env;
  fakes::FakeRekassa fake;
  std::vector<json::Value> fdos;
  std::mutex mu;
  catalog::Rekassa rk{catalog::RkConfig{fake.url() + "/", fake.apiKey, fake.number, fake.password, fake.pin,
                                        [this](const json::Value& f) {
                                          // The callback may run from the client's background
                                          // work, so pushes are guarded by mu.
                                          std::lock_guard l(mu);
                                          fdos.push_back(f);
                                        }}};
  Rk() {
    // Copies the current endpoints and overrides only two. The rest keep their built-in values,
    // and the XTIN search goes to the fake.
    catalog::OfdEndpoints e = catalog::ofdEndpoints();
    e.nctSearch = fake.nctSearch();
    e.receiptViewHost = "receipt-view.test";
    catalog::setOfdEndpoints(e);
  }
  // Background work must finish before fdos, mu and the fake are destroyed, since it may still
  // call the callback or the server.
  ~Rk() { rk.waitBackground(); }
};

// A worked sale: 1.5 × 1000 = 1500, less the 100 discount, gives a total of 1400. The two cash
// payments merge into 400 taken in cash, and varad_qr 200 is sent as PAYMENT_MOBILE.
catalog::FiscalDoc sale() {
  catalog::FiscalDoc d;
  d.ReceiptNo = 12.0;
  d.External = "abc";
  catalog::FiscalItem it;
  it.Name = "Сыр";
  it.Qty = 1.5;
  it.Price = 1000;
  it.Discount = 100;
  it.GTIN = "4870001112223";
  d.Items.push_back(it);
  d.Payments = {{"cash", 300}, {"varad_qr", 200}, {"cash", 100}};
  return d;
}

TEST(Rekassa, SaleTicketAndItsRequestId) {
  Rk t;
  testing::internal::CaptureStderr();
  json::Map r = t.rk.fiscalizeSale(bg(), sale());
  // Waits for background work so its log lines and callback calls are in before the checks.
  t.rk.waitBackground();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(isTrue(r, "success")) << json::marshal(r) << log;
  auto posts = t.fake.requests("POST /api/crs/*/tickets");
  ASSERT_EQ(posts.size(), 1u);
  // The id is fixed by the External value: it equals rkRequestID("abc").
  EXPECT_EQ(posts[0].headers.get("X-Request-ID"), "632e1920-cac2-8a4d-aeff-bb9dbad46984");
  EXPECT_EQ(posts[0].path, "/partner/api/crs/4242/tickets");
  // Quantity is sent in thousandths (1.5 → 1500) and money as string bills plus numeric coins. The
  // item sum is before the discount, which follows as a separate item, and the date and time come
  // from the Env clock in the local zone.
  EXPECT_EQ(posts[0].body,
            R"({"amounts":{"change":{"bills":"0","coins":0},"taken":{"bills":"400","coins":0},)"
            R"("total":{"bills":"1400","coins":0}},"dateTime":{"date":{"day":15,"month":12,"year":2026},)"
            R"("time":{"hour":10,"minute":0,"second":0}},"domain":{"type":"DOMAIN_TRADING"},)"
            R"("items":[{"commodity":{"barcode":"4870001112223","measureUnitCode":"796","name":"Сыр",)"
            R"("price":{"bills":"1000","coins":0},"quantity":1500,"sectionCode":"1","sum":{"bills":"1500","coins":0}},)"
            R"("type":"ITEM_TYPE_COMMODITY"},{"discount":{"name":"Скидка","sum":{"bills":"100","coins":0}},)"
            R"("type":"ITEM_TYPE_DISCOUNT"}],"operation":"OPERATION_SELL","payments":[{"sum":{"bills":"400","coins":0},)"
            R"("type":"PAYMENT_CASH"},{"sum":{"bills":"200","coins":0},"type":"PAYMENT_MOBILE"}]})");
  const auto held = t.fake.tickets().at(0);
  EXPECT_EQ(r["checkNumber"], json::Value(held.number));
  EXPECT_EQ(r["fiscalSign"], json::Value(held.number));
  EXPECT_EQ(r["ticketId"], json::Value(held.id));
  EXPECT_EQ(r["regNumber"], json::Value(t.fake.regNumber));
  EXPECT_EQ(r["dateTime"], json::Value("2026-12-15T10:00:00"));
  // s carries the total 1400, and t the local time of the ticket in compact form.
  EXPECT_EQ(r["ticketUrl"], json::Value("https://ofd.test/t/?i=" + held.number + "&f=" + t.fake.regNumber +
                                        "&s=1400&t=20261215T100000"));
  EXPECT_EQ(t.fake.receiptsRegistered(), std::vector<std::string>{held.id});
  ASSERT_EQ(t.fdos.size(), 1u);
  EXPECT_EQ(t.fdos[0]["nameRu"], json::Value("Тестовый ОФД"));
  // One sign-in with the key in the query; the secrets never reach the log.
  auto logins = t.fake.requests("POST /api/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].query, "apiKey=rk-partner-key&format=json");
  EXPECT_EQ(logins[0].body, R"({"number":"RK-000777","password":"rk-password"})");
  for (const std::string secret : {"rk-partner-key", "rk-password", "rk-token", "2468"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << ": " << log;
}

TEST(Rekassa, SignInRefusalsAndTokenLife) {
  Rk t;
  // The wrong password with the same key and number: the fake refuses sign-in, and no ticket is
  // posted.
  catalog::Rekassa bad({t.fake.url(), t.fake.apiKey, t.fake.number, "wrong", "", nullptr});
  json::Map r = bad.fiscalizeSale(bg(), sale());
  EXPECT_EQ(r["success"], json::Value(false));
  // A refused sign-in is reported as offline, unlike the 401 refusal at the end of this test.
  EXPECT_EQ(r["offline"], json::Value(true));
  EXPECT_EQ(r["error"], json::Value("Неверный ЗНМ или пароль кассы"));
  EXPECT_TRUE(t.fake.tickets().empty());
  // Two requests within ten minutes sign in once; at ten minutes again.
  ASSERT_TRUE(isTrue(t.rk.moneyOperation(bg(), "in", 10, "m1"), "success"));
  t.env.now += 9min;
  ASSERT_TRUE(isTrue(t.rk.moneyOperation(bg(), "in", 10, "m2"), "success"));
  EXPECT_EQ(t.fake.requests("POST /api/auth/login").size(), 3u);  // 2 for the refused one, 1 here
  // At exactly ten minutes after the last sign-in the client signs in again, so the token's life
  // ends at the ten-minute mark.
  t.env.now += 1min;
  ASSERT_TRUE(isTrue(t.rk.moneyOperation(bg(), "in", 10, "m3"), "success"));
  EXPECT_EQ(t.fake.requests("POST /api/auth/login").size(), 4u);
  // An expired token: one forced sign-in and one repeat.
  t.fake.expireTokens();
  ASSERT_TRUE(isTrue(t.rk.moneyOperation(bg(), "in", 10, "m4"), "success"));
  EXPECT_EQ(t.fake.requests("POST /api/auth/login").size(), 5u);
  // Five cash posts for four operations: m4 was rejected for the expired token and repeated after
  // the forced sign-in.
  EXPECT_EQ(t.fake.requests("POST /api/crs/*/cash").size(), 5u);
  // 401 twice: a refusal, not offline.
  t.fake.failNext("POST /api/crs/*/cash", Reply::json(401, R"({"code":"ACCESS_DENIED"})"), 2);
  r = t.rk.moneyOperation(bg(), "in", 10, "m5");
  EXPECT_EQ(r["success"], json::Value(false));
  EXPECT_EQ(r["offline"], json::Value(false));
  EXPECT_EQ(r["errorCode"], json::Value("ACCESS_DENIED"));
}

TEST(Rekassa, RefusalTextsAndOffline) {
  Rk t;
  t.fake.failNext("POST /api/crs/*/tickets", Reply::json(400, ""));
  json::Map r = t.rk.fiscalizeSale(bg(), sale());
  // A 400 with an empty body has no error code, so the text reads "undefined" and raw is an empty
  // object.
  EXPECT_EQ(json::marshal(r), R"({"error":"Ошибка reKassa undefined","offline":false,"raw":{},"success":false})");
  // A 5xx answer counts as offline and keeps the generic status text.
  t.fake.failNext("POST /api/crs/*/tickets", Reply::json(502, "<html>bad gateway</html>"));
  r = t.rk.fiscalizeSale(bg(), sale());
  EXPECT_EQ(r["offline"], json::Value(true));
  EXPECT_EQ(r["error"], json::Value("Request failed with status code 502"));
  t.fake.failNext("POST /api/crs/*/tickets", Reply::json(200, "{not json"));
  r = t.rk.fiscalizeSale(bg(), sale());
  // A 2xx answer that is no ticket object is not an accepted receipt.
  EXPECT_EQ(r["success"], json::Value(false));
  EXPECT_EQ(r["offline"], json::Value(true));
  EXPECT_EQ(r["error"], json::Value("reKassa: ответ без данных чека"));
  // An error type in a 200 answer is mapped to its table text, joined to the error field with " ·
  // ", and returned as errorCode.
  t.fake.failNext("POST /api/crs/*/tickets", Reply::json(200, R"({"errorType":"BLOCKED","error":"x"})"));
  r = t.rk.fiscalizeSale(bg(), sale());
  EXPECT_EQ(r["success"], json::Value(false));
  EXPECT_EQ(r["error"], json::Value("Касса заблокирована · x"));
  EXPECT_EQ(r["errorCode"], json::Value("BLOCKED"));
  EXPECT_EQ(catalog::rkErrorMessage(nullptr, nullptr), "Ошибка reKassa undefined");
  json::Value c = "NOPE";
  // A code missing from the table is appended as it stands.
  EXPECT_EQ(catalog::rkErrorMessage(&c, nullptr), "Ошибка reKassa NOPE");
}

TEST(Rekassa, ShiftOverADayClosesAndRepostsWithTheSameId) {
  Rk t;
  ASSERT_TRUE(isTrue(t.rk.fiscalizeSale(bg(), sale()), "success"));
  // From here the fake treats the open shift as older than a day.
  t.fake.shiftOver24h();
  catalog::FiscalDoc d = sale();
  d.External = "second";
  testing::internal::CaptureStderr();
  json::Map r = t.rk.fiscalizeSale(bg(), d);
  t.rk.waitBackground();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(isTrue(r, "success")) << json::marshal(r);
  EXPECT_NE(log.find("[REKASSA RK-000777] смена >24ч — авто-закрытие и повтор"), std::string::npos) << log;
  EXPECT_EQ(t.fake.closes(), 1);
  auto posts = t.fake.requests("POST /api/crs/*/tickets");
  ASSERT_EQ(posts.size(), 3u);
  // Of the three posts, the first is the earlier sale, and the second and third are the refused
  // and repeated second sale. The repeat keeps its request id, so the fake can recognise it as the
  // same receipt.
  EXPECT_EQ(posts[1].headers.get("X-Request-ID"), posts[2].headers.get("X-Request-ID"));
  auto close = t.fake.requests("POST /api/crs/*/shifts/*/close").at(0);
  // The close carries the cash register PIN in this header.
  EXPECT_EQ(close.headers.get("cash-register-password"), "2468");
}

TEST(Rekassa, CloseShiftNeedsThePin) {
  Rk t;
  catalog::Rekassa noPin({t.fake.url(), t.fake.apiKey, t.fake.number, t.fake.password, "", nullptr});
  // Closed shift: already closed, even without a PIN.
  EXPECT_EQ(json::marshal(noPin.closeShift(bg())), R"({"alreadyClosed":true,"success":true})");
  ASSERT_TRUE(isTrue(t.rk.fiscalizeSale(bg(), sale()), "success"));
  json::Map r = noPin.closeShift(bg());
  EXPECT_EQ(r["success"], json::Value(false));
  EXPECT_EQ(r["error"], json::Value("Не указан ПИН-код кассы reKassa — впишите его в Настройки → Касса ОФД"));
  // Without a PIN the refusal comes before any close request is sent.
  EXPECT_TRUE(t.fake.requests("POST /api/crs/*/shifts/*/close").empty());
  const int shift = t.fake.shiftNumber();
  r = t.rk.closeShift(bg());
  EXPECT_TRUE(isTrue(r, "success")) << json::marshal(r);
  // The Z report id is the closed shift's number as a string.
  EXPECT_EQ(r["zReportId"], json::Value(std::to_string(shift)));
  auto close = t.fake.requests("POST /api/crs/*/shifts/*/close");
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0].path, "/partner/api/crs/4242/shifts/" + std::to_string(shift) + "/close");
  // With no external number the id has the 36-character UUID layout with '4' at position 14.
  EXPECT_EQ(close[0].headers.get("X-Request-ID").size(), 36u);
  EXPECT_EQ(close[0].headers.get("X-Request-ID")[14], '4');
}

TEST(Rekassa, CashPlacements) {
  Rk t;
  ASSERT_TRUE(isTrue(t.rk.moneyOperation(bg(), "in", 6000, "c1"), "success"));
  json::Map r = t.rk.moneyOperation(bg(), "out", 5000.5, "c2");
  ASSERT_TRUE(isTrue(r, "success")) << json::marshal(r);
  auto posts = t.fake.requests("POST /api/crs/*/cash");
  ASSERT_EQ(posts.size(), 2u);
  // 5000.5 is split into bills "5000" and coins 50.
  EXPECT_EQ(posts[1].body,
            R"({"datetime":{"date":{"day":15,"month":12,"year":2026},"time":{"hour":10,"minute":0,"second":0}},)"
            R"("operation":"MONEY_PLACEMENT_WITHDRAWAL","sum":{"bills":"5000","coins":50}})");
  EXPECT_EQ(posts[1].headers.get("X-Request-ID"), catalog::rkRequestID("c2"));
  // The answer of a placement is lost; sent again it is refused as a
  // repeat, which means it was taken: success, and the cash counted once.
  t.fake.failNext("POST /api/crs/*/cash", Reply::cutShort(), 1, true);
  r = t.rk.moneyOperation(bg(), "in", 100, "c3");
  EXPECT_EQ(r["success"], json::Value(false));
  EXPECT_EQ(r["offline"], json::Value(true));
  // The same external "c3" gives the same request id. The fake answers INVALID_RETRY_REQUEST,
  // which the client reports as a successful duplicate.
  r = t.rk.moneyOperation(bg(), "in", 100, "c3");
  EXPECT_EQ(json::marshal(r), R"({"duplicate":true,"errorCode":"INVALID_RETRY_REQUEST","success":true})");
  // 6000 − 5000.5 + 100 = 1099.5: the lost-answer placement is counted once.
  EXPECT_DOUBLE_EQ(t.fake.cash(), 6000 - 5000.5 + 100);
  // Not enough cash: the table's text, not offline.
  r = t.rk.moneyOperation(bg(), "out", 1e6, "c4");
  EXPECT_EQ(r["error"], json::Value("В кассе недостаточно наличных для изъятия"));
  EXPECT_EQ(r["offline"], json::Value(false));
  // Without an external number the id follows the clock.
  t.rk.moneyOperation(bg(), "in", 1, nullptr);
  t.env.now += 1ms;
  // One millisecond later the clock-based id differs.
  t.rk.moneyOperation(bg(), "in", 1, nullptr);
  posts = t.fake.requests("POST /api/crs/*/cash");
  EXPECT_NE(posts[posts.size() - 1].headers.get("X-Request-ID"), posts[posts.size() - 2].headers.get("X-Request-ID"));
}

TEST(Rekassa, ReportsInTheWebkassaShape) {
  Rk t;
  json::Map r = t.rk.getXReport(bg());
  EXPECT_EQ(json::marshal(r), R"({"error":"Смена ОФД не открыта","success":false})");
  ASSERT_TRUE(isTrue(t.rk.fiscalizeSale(bg(), sale()), "success"));
  r = t.rk.getXReport(bg());
  ASSERT_TRUE(isTrue(r, "success")) << json::marshal(r);
  EXPECT_EQ(json::marshal(r["data"]),
            R"({"PutMoneySum":0,"ReturnSell":{"Count":0,"PaymentsByTypesApiModel":[],"TotalCount":0},)"
            R"("Sell":{"Count":1,"PaymentsByTypesApiModel":[{"PaymentType":0,"Sum":1400,"Type":0}],"TotalCount":1},)"
            R"("ShiftNumber":42,"StartOn":"2026-12-15T03:00:00","SumInCashbox":400,"TakeMoneySum":0})");
  // Closed shifts 7, 9 and 8: the last Z report is shift 9, the highest number, not the last
  // listed entry; total counts all three.
  t.fake.setClosedShifts(json::Array{json::Map{{"shiftNumber", 7}}, json::Map{{"shiftNumber", 9}, {"openTime", "o9"}},
                                     json::Map{{"shiftNumber", 8}}});
  r = t.rk.getLastZReport(bg());
  EXPECT_EQ(r["data"]["shiftNumber"], json::Value(9.0));
  EXPECT_EQ(r["total"], json::Value(3.0));
  // With the flag false, the first entry comes back although a later one has a higher number;
  // total still counts both.
  t.fake.setClosedShifts(json::Array{json::Map{{"x", 1}}, json::Map{{"shiftNumber", 9}}}, false);
  r = t.rk.getLastZReport(bg());
  EXPECT_EQ(json::marshal(r["data"]), R"({"x":1})");
  EXPECT_EQ(r["total"], json::Value(2.0));
  t.fake.setClosedShifts(json::Array{});
  // No closed shifts: success with null data and total 0.
  EXPECT_EQ(json::marshal(t.rk.getLastZReport(bg())), R"({"data":null,"success":true,"total":0})");
}

TEST(Rekassa, ReturnAndTicketLookup) {
  Rk t;
  ASSERT_TRUE(isTrue(t.rk.fiscalizeSale(bg(), sale()), "success"));
  const auto held = t.fake.tickets().at(0);
  catalog::FiscalDoc d;
  d.ReturnID = "ret-1";
  catalog::FiscalItem it;
  it.Qty = 1;
  it.Price = 1120;
  // The XTIN goes to the commodity's ntin. The item has no name, so the default name is sent.
  it.XTIN = "0041234567890";
  d.Items.push_back(it);
  d.Payments = {{"cash", 1120}};
  // With 12% included, 1120 × 12 / 112 = 120 is sent as the tax sum, and the percent as 12000 in
  // thousandths.
  d.Vat = catalog::VatCfg{true, 12};
  // The stored date is dotted, day first, so day 5 month 1 appears in parentTicketDataTime. The
  // total 1400 becomes parentTicketTotal.
  d.Original = catalog::FiscalOrig{json::Value(held.number), "05.01.2024 10:30:00", nullptr, 1400, false};
  json::Map r = t.rk.fiscalizeReturn(bg(), d);
  ASSERT_TRUE(isTrue(r, "success")) << json::marshal(r);
  json::Value body = json::parse(t.fake.tickets().at(1).body.isNull() ? "{}" : json::marshal(t.fake.tickets().at(1).body));
  EXPECT_EQ(json::marshal(body["parentTicket"]),
            R"({"kgdKkmId":"620300012345","parentTicketDataTime":{"date":{"day":5,"month":1,"year":2024},)"
            R"("time":{"hour":10,"minute":30,"second":0}},"parentTicketIsOffline":false,"parentTicketNumber":")" +
                held.number + R"(","parentTicketTotal":{"bills":"1400","coins":0}})");
  EXPECT_EQ(json::marshal(body["taxes"]),
            R"([{"isInTotalSum":true,"percent":12000,"sum":{"bills":"120","coins":0},"taxType":100}])");
  EXPECT_EQ(body["items"][0]["commodity"]["ntin"], json::Value("0041234567890"));
  EXPECT_EQ(body["items"][0]["commodity"]["name"], json::Value("Товар"));
  EXPECT_EQ(t.fake.requests("POST /api/crs/*/tickets").at(1).headers.get("X-Request-ID"), catalog::rkRequestID("ret-1"));
  // Lookup by the stored ticket id.
  r = t.rk.verifyTicket(bg(), nullptr, json::Value(held.id));
  EXPECT_TRUE(isTrue(r, "found"));
  EXPECT_EQ(r["total"], json::Value(1400.0));
  // The slash is percent-encoded into the path as a%2Fb, as the search below checks.
  r = t.rk.verifyTicket(bg(), nullptr, "a/b");
  EXPECT_EQ(r["found"], json::Value(false));
  EXPECT_EQ(r["error"], json::Value("Чек не найден у оператора"));
  // The print form of the return may be fetched in the background at the
  // same time, so the lookup is found among the requests, not as the last.
  const auto seen = t.fake.srv.requests();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [](const auto& q) { return q.target == "/partner/api/crs/4242/tickets/a%2Fb"; }));
  // An id of 0 is not looked up; the answer is unsupported.
  r = t.rk.verifyTicket(bg(), nullptr, 0.0);
  EXPECT_TRUE(isTrue(r, "unsupported"));
  EXPECT_TRUE(isTrue(t.rk.getPrintFormat(bg(), "x"), "unsupported"));
}

TEST(Rekassa, XtinSearch) {
  Rk t;
  t.fake.knowXtin("4870001112223", "0041234567890");
  t.fake.knowXtin("111", "004123");
  t.fake.knowXtin("222", "0051234567890");
  // Dashes are stripped before the query, as the recorded query below shows.
  EXPECT_EQ(catalog::fetchXtin(bg(), "4870-0011-12223"), "0041234567890");
  EXPECT_EQ(t.fake.srv.requests().back().query, "code=4870001112223");
  EXPECT_EQ(catalog::fetchXtin(bg(), "111"), "");
  // Only the first mapping comes back. The short result and the one with another prefix both give
  // the empty string.
  EXPECT_EQ(catalog::fetchXtin(bg(), "222"), "");
  EXPECT_EQ(catalog::fetchXtin(bg(), "--"), "");
}

TEST(Rekassa, MockAndLite) {
  Env env;
  unsetenv("ZENK_LITE");
  // An empty URL without ZENK_LITE makes a mock client on the built-in test address. Its sale
  // answers with a check number and no server is involved.
  catalog::Rekassa m({"", "key", "n", "", "", nullptr});
  EXPECT_TRUE(m.isMock());
  EXPECT_EQ(m.url, catalog::ofdEndpoints().rekassaTest);
  EXPECT_EQ(m.fiscalizeSale(bg(), sale())["checkNumber"], json::Value("RK310800000"));
  setenv("ZENK_LITE", "1", 1);
  catalog::Rekassa lite({"", "key", "n", "", "", nullptr});
  EXPECT_FALSE(lite.isMock());
  // The flag is cleared so later tests see no lite mode.
  unsetenv("ZENK_LITE");
}

TEST(Rekassa, ValueEncodings) {
  Env env;
  using catalog::rkMoney;
  // 0.1 + 0.2 is slightly above 0.3 and still gives 30 coins. NaN encodes as zero.
  EXPECT_EQ(json::marshal(rkMoney(0.1 + 0.2)), R"({"bills":"0","coins":30})");
  EXPECT_EQ(json::marshal(rkMoney(std::nan(""))), R"({"bills":"0","coins":0})");
  EXPECT_EQ(json::marshal(rkMoney(250.75)), R"({"bills":"250","coins":75})");
  // Bills and coins recombine as 12 + 5 / 100 = 12.05; missing parts count as 0.
  EXPECT_EQ(catalog::rkMoneyToNum(json::Map{{"bills", "12"}, {"coins", 5.0}}), 12.05);
  EXPECT_EQ(catalog::rkMoneyToNum(json::Map{{"bills", nullptr}}), 0);
  EXPECT_EQ(catalog::rkRequestID("abc"), "632e1920-cac2-8a4d-aeff-bb9dbad46984");
  const auto local = [](const std::string& s) {
    const auto t = catalog::parseStoredDate(json::Value(s));
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  // A Z time of 10:30 is 15:30 at UTC+5.
  EXPECT_EQ(local("2024-01-15T10:30:00.000Z"), "2024-01-15 15:30:00");
  // A bare date is read as UTC midnight, hence 05:00 local.
  EXPECT_EQ(local("2024-01-15"), "2024-01-15 05:00:00");
  // +03:00 means 07:30 UTC, which is 12:30 local; a time without a zone is taken as local time.
  EXPECT_EQ(local("2024-01-15T10:30:00+03:00"), "2024-01-15 12:30:00");
  EXPECT_EQ(local("2024-01-15 10:30"), "2024-01-15 10:30:00");
  // Dotted dates are day first.
  EXPECT_EQ(local("05.01.2024 10:30"), "2024-01-05 10:30:00");
  EXPECT_EQ(local("15.01.2024 10:30:00"), "2024-01-15 10:30:00");
  EXPECT_EQ(local("5.1.2024"), "2024-01-05 00:00:00");
  // A dotted date is also found inside surrounding text.
  EXPECT_EQ(local("Чек от 15.01.2024 10:30:00 касса"), "2024-01-15 10:30:00");
  // An impossible day or month, or empty text, falls back to the Env clock; null returns it
  // exactly.
  EXPECT_EQ(local("13.13.2024"), "2026-12-15 10:00:00");  // not a date: now
  EXPECT_EQ(local(""), "2026-12-15 10:00:00");
  EXPECT_EQ(catalog::parseStoredDate(nullptr), env.now);
}

}  // namespace

// The Webkassa client against the fake operator: receipts, sign-in and its
// renewal, the automatic shift close, duplicates, reports and print forms.
#include <gtest/gtest.h>

#include "catalog/ofd/webkassa.h"
#include "fakes/fake_webkassa.h"

namespace {

using namespace std::chrono_literals;
using fakes::Reply;

platform::Context bg() { return platform::Context::background(); }

// A fixed clock the test moves, and pauses that are only counted.
struct Clock {
  // Installs the fixed clock and a recording sleep in the operator module, so token age and retry
  // pauses are checked without real time passing. The destructor restores both defaults.
  Clock() {
    catalog::setOfdNow([this] { return now; });
    catalog::setOfdSleep([this](std::chrono::milliseconds d) { pauses.push_back(d); });
  }
  ~Clock() {
    catalog::setOfdNow(nullptr);
    catalog::setOfdSleep(nullptr);
  }
  // The fixed start, 1765800000 seconds after the epoch; the mock fiscal sign in
  // ConstructionAndMock is built from it.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1765800000);
  // Every pause the client asked for, in call order.
  std::vector<std::chrono::milliseconds> pauses;
};

struct Wk {
  // Declared first, so the clock is installed before the fake and the client are built and removed
  // only after both are destroyed.
  Clock clock;
  fakes::FakeWebkassa fake;
  // The URL carries a trailing slash, which the client trims.
  catalog::Webkassa wk{catalog::WkConfig{fake.url() + "/", fake.login, fake.password, fake.cashbox, "wk-api-key"}};
};

// Two items at 500 with a discount of 100, so 900 is paid in cash, with 12% VAT included. The name
// holds angle brackets to check their escaping.
catalog::FiscalDoc saleDoc(const std::string& external) {
  catalog::FiscalDoc d;
  d.ReceiptNo = 17.0;
  d.External = external;
  d.Vat = catalog::VatCfg{true, 12};
  catalog::FiscalItem it;
  it.Name = "Чай <зелёный>";
  it.Qty = 2;
  it.Price = 500;
  it.Discount = 100;
  it.NTIN = "0212345678901";
  d.Items.push_back(it);
  d.Payments.push_back({"cash", 900});
  return d;
}

// True only when the key exists and holds the boolean true, not merely a truthy value.
bool isTrue(const json::Map& r, const char* k) {
  const json::Value* v = r.get(k);
  return v && *v == json::Value(true);
}

TEST(Webkassa, SaleAndReturnBodiesByteForByte) {
  Wk t;
  testing::internal::CaptureStderr();
  json::Map r = t.wk.fiscalizeSale(bg(), saleDoc("S-1"));
  ASSERT_TRUE(isTrue(r, "success")) << json::marshal(r);
  auto checks = t.fake.srv.requests("POST /api/v4/check");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].body,
            R"({"CashboxUniqueNumber":"SWK00012345","Change":0,"ExternalCheckNumber":"S-1","OperationType":2,)"
            R"("Payments":[{"PaymentType":0,"Sum":900}],"Positions":[{"Count":2,"Discount":100,"Markup":0,)"
            R"("NTIN":"0212345678901","PositionName":"Чай \u003cзелёный\u003e","Price":500,"Tax":96.43,)"
            R"("TaxPercent":12,"TaxType":100}],"RoundType":0,"Token":"wk-token-1"})");
  EXPECT_EQ(checks[0].headers.get("X-Api-Key"), "wk-api-key");
  auto held = t.fake.receipts();
  ASSERT_EQ(held.size(), 1u);
  // The result repeats the attributes of the receipt the fake registered, and ticketUrl equals
  // fiscalSign.
  EXPECT_EQ(r["checkNumber"], json::Value(held[0].checkNumber));
  EXPECT_EQ(r["dateTime"], json::Value(held[0].dateTime));
  EXPECT_EQ(r["regNumber"], json::Value(t.fake.regNumber));
  EXPECT_EQ(r["ticketUrl"], r["fiscalSign"]);
  EXPECT_EQ(r["offline"], json::Value(false));
  EXPECT_EQ(r["raw"]["ShiftNumber"], json::Value(double(held[0].shift)));

  catalog::FiscalDoc ret = saleDoc("R-1");
  ret.Items[0].Discount = 0;
  // A null name goes out as a fixed placeholder. The original receipt's number, time and total
  // fill returnBasisDetails.
  ret.Items[0].Name = nullptr;
  ret.Original = catalog::FiscalOrig{json::Value(held[0].checkNumber), json::Value(held[0].dateTime), nullptr, 900, false};
  r = t.wk.fiscalizeReturn(bg(), ret);
  ASSERT_TRUE(isTrue(r, "success")) << json::marshal(r);
  // A return result carries neither fiscalSign nor dateTime.
  EXPECT_FALSE(r.contains("fiscalSign"));
  EXPECT_FALSE(r.contains("dateTime"));
  checks = t.fake.srv.requests("POST /api/v4/check");
  ASSERT_EQ(checks.size(), 2u);
  // Without the discount the tax is 1000 × 12 / 112 = 107.14. The original's registration number,
  // null here, goes out as an empty string.
  EXPECT_EQ(checks[1].body,
            R"({"CashboxUniqueNumber":"SWK00012345","Change":0,"ExternalCheckNumber":"R-1","OperationType":3,)"
            R"("Payments":[{"PaymentType":0,"Sum":900}],"Positions":[{"Count":2,"Discount":0,"Markup":0,)"
            R"("NTIN":"0212345678901","PositionName":"Товар","Price":500,"Tax":107.14,"TaxPercent":12,"TaxType":100}],)"
            R"("RoundType":0,"Token":"wk-token-1","returnBasisDetails":{"CheckNumber":")" +
                held[0].checkNumber + R"(","DateTime":")" + held[0].dateTime +
                R"(","IsOffline":false,"RegistrationNumber":"","Total":900}})");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(t.fake.password), std::string::npos) << log;
  EXPECT_EQ(log.find("wk-token"), std::string::npos) << log;
}

TEST(Webkassa, VatOffLoyaltyAndPaymentTypes) {
  Wk t;
  catalog::FiscalDoc d = saleDoc("S-2");
  d.Vat.reset();
  d.Loyalty = 50;
  // halyk_qr maps to payment type 4. An unknown name and an empty one both fall back to type 1,
  // each with its own log line, and a zero payment is still sent.
  d.Payments = {{"halyk_qr", 400}, {"card", 450}, {"", 0}};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(isTrue(t.wk.fiscalizeSale(bg(), d), "success"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WEBKASSA] неизвестный тип оплаты «card» — в чек уйдёт «карта»"), std::string::npos) << log;
  EXPECT_NE(log.find("[WEBKASSA] тип оплаты не указан — в чек уйдёт «карта»"), std::string::npos) << log;
  json::Value b = t.fake.bodies("/api/v4/check").at(0);
  EXPECT_EQ(json::marshal(b["Payments"]),
            R"([{"PaymentType":4,"Sum":400},{"PaymentType":1,"Sum":450},{"PaymentType":1,"Sum":0}])");
  EXPECT_EQ(json::marshal(b["TicketModifiers"]),
            R"([{"Sum":50,"Tax":0,"TaxPercent":0,"TaxType":0,"Text":"Скидка лояльности","Type":1}])");
  EXPECT_EQ(b["Positions"][0]["Tax"], json::Value(0.0));
}

TEST(Webkassa, OneSignInUntilSixteenHours) {
  Wk t;
  ASSERT_TRUE(isTrue(t.wk.fiscalizeSale(bg(), saleDoc("A")), "success"));
  // 15 h 59 min after the first sign-in the token is still reused; one more minute, at 16 h, and
  // it counts as expired, so a second sign-in follows.
  t.clock.now += 15h + 59min;
  ASSERT_TRUE(isTrue(t.wk.fiscalizeSale(bg(), saleDoc("B")), "success"));
  EXPECT_EQ(t.fake.count("/api/v4/Authorize"), 1u);
  t.clock.now += 1min;
  ASSERT_TRUE(isTrue(t.wk.fiscalizeSale(bg(), saleDoc("C")), "success"));
  EXPECT_EQ(t.fake.count("/api/v4/Authorize"), 2u);
  auto auth = t.fake.bodies("/api/v4/Authorize");
  // Sign-in sends login and password in the body and the partner key in the X-Api-Key header.
  EXPECT_EQ(json::marshal(auth[0]), R"({"Login":"wk-login","Password":"wk-password"})");
  EXPECT_EQ(t.fake.srv.requests("POST /api/v4/Authorize")[0].headers.get("X-Api-Key"), "wk-api-key");
  // With true the call signs in once more, as the third token, wk-token-3, shows.
  EXPECT_EQ(t.wk.getToken(bg(), true), json::Value("wk-token-3"));
}

TEST(Webkassa, ExpiredTokenSignsInAgain) {
  // Both ways the fake can reject a token, HTTP 401 and code 2, lead to exactly one sign-in and
  // one repeat of the receipt. Each has its own log line, and neither line shows the token.
  for (auto how : {fakes::FakeWebkassa::Expiry::Http401, fakes::FakeWebkassa::Expiry::Code2}) {
    Wk t;
    ASSERT_TRUE(isTrue(t.wk.fiscalizeSale(bg(), saleDoc("A")), "success"));
    t.fake.expireTokens(how);
    // Clears the recorded requests so the counts below cover only the second sale.
    t.fake.srv.clear();
    testing::internal::CaptureStderr();
    json::Map r = t.wk.fiscalizeSale(bg(), saleDoc("B"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(isTrue(r, "success")) << json::marshal(r);
    EXPECT_EQ(t.fake.count("/api/v4/Authorize"), 1u);
    EXPECT_EQ(t.fake.count("/api/v4/check"), 2u);
    const std::string line = how == fakes::FakeWebkassa::Expiry::Http401
                                 ? "[WEBKASSA SWK00012345] токен недействителен (HTTP 401/code 2) — переавторизация и повтор"
                                 : "[WEBKASSA SWK00012345] сессия истекла (code 2) — переавторизация и повтор";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("wk-token"), std::string::npos) << log;
  }
}

TEST(Webkassa, SecondRefusedSignInIsAFailureNotASuccess) {
  Wk t;
  // Both the first check and its repeat after a fresh sign-in get 401. After two sign-ins and two
  // checks the client gives up with an offline failure, and nothing is registered.
  t.fake.failNext("/api/v4/check", Reply::json(401, "{}"), 2);
  json::Map r = t.wk.fiscalizeSale(bg(), saleDoc("A"));
  EXPECT_EQ(r["success"], json::Value(false));
  EXPECT_EQ(r["offline"], json::Value(true));
  EXPECT_EQ(r["error"], json::Value("Request failed with status code 401"));
  EXPECT_EQ(t.fake.count("/api/v4/Authorize"), 2u);
  EXPECT_EQ(t.fake.count("/api/v4/check"), 2u);
  EXPECT_TRUE(t.fake.receipts().empty());
}

TEST(Webkassa, ShiftOverADayClosesAndRetriesReceiptsOnly) {
  Wk t;
  ASSERT_TRUE(isTrue(t.wk.fiscalizeSale(bg(), saleDoc("A")), "success"));
  // Makes the fake refuse receipts as belonging to a shift older than a day.
  t.fake.shiftOver24h();
  testing::internal::CaptureStderr();
  json::Map r = t.wk.fiscalizeSale(bg(), saleDoc("B"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(isTrue(r, "success")) << json::marshal(r);
  // The refused check, one Z-report to close the shift, then the check again: three checks in all
  // for two sales.
  EXPECT_EQ(t.fake.count("/api/v4/ZReport"), 1u);
  EXPECT_EQ(t.fake.count("/api/v4/check"), 3u);
  EXPECT_NE(log.find("[WEBKASSA SWK00012345] смена >24ч — авто-закрытие и повтор"), std::string::npos) << log;
  // The X report gives the refusal back without closing anything.
  t.fake.failNext("/api/v4/XReport", Reply::json(200, R"({"Data":null,"Errors":[{"Code":11,"Text":"24"}]})"));
  r = t.wk.getXReport(bg());
  EXPECT_EQ(r["success"], json::Value(false));
  EXPECT_EQ(r["error"], json::Value("24"));
  EXPECT_EQ(t.fake.count("/api/v4/ZReport"), 1u);
  EXPECT_EQ(t.fake.count("/api/v4/XReport"), 1u);
}

TEST(Webkassa, DuplicateRecoveredFromThePrintForm) {
  Wk t;
  // The receipt is registered but its answer never arrives.
  t.fake.failNext("/api/v4/check", Reply::cutShort(), 1, true);
  json::Map r = t.wk.fiscalizeSale(bg(), saleDoc("S-9"));
  EXPECT_EQ(r["success"], json::Value(false));
  EXPECT_EQ(r["offline"], json::Value(true));
  EXPECT_EQ(r["error"], json::Value("socket hang up"));
  ASSERT_EQ(t.fake.receipts().size(), 1u);
  const auto held = t.fake.receipts()[0];
  // Sent again: code 14, and the earlier receipt's attributes from its form.
  testing::internal::CaptureStderr();
  // The same external number again draws code 14. The client reads the earlier receipt's print
  // form and returns its number, time, registration number and ticket link as a duplicate success.
  r = t.wk.fiscalizeSale(bg(), saleDoc("S-9"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(isTrue(r, "success")) << json::marshal(r);
  EXPECT_TRUE(isTrue(r, "duplicate"));
  EXPECT_EQ(r["errorCode"], json::Value(14));
  EXPECT_EQ(r["checkNumber"], json::Value(held.checkNumber));
  EXPECT_EQ(r["dateTime"], json::Value(held.dateTime));
  EXPECT_EQ(r["regNumber"], json::Value(t.fake.regNumber));
  EXPECT_EQ(r["ticketUrl"].asString().rfind("http://fake-ofd.test/consumer?i=", 0), 0u);
  EXPECT_EQ(r["error"], json::Value("Чек с таким внешним номером уже существует (дубль ExternalCheckNumber) · "
                                    "Чек с таким номером уже существует"));
  EXPECT_NE(log.find("[WEBKASSA] дубль ExternalCheckNumber S-9 (код 14) → исходный ФП " + held.checkNumber),
            std::string::npos)
      << log;
  EXPECT_EQ(t.fake.receipts().size(), 1u);
  // Without a print form the duplicate is not a success.
  t.fake.forgetPrintForms();
  r = t.wk.fiscalizeSale(bg(), saleDoc("S-9"));
  EXPECT_EQ(r["success"], json::Value(false));
  EXPECT_TRUE(isTrue(r, "duplicate"));
  EXPECT_TRUE(r["checkNumber"].isNull());
}

TEST(Webkassa, ReadsRetry503ThreeTimes) {
  Wk t;
  // A 503 on a read is tried three times with a 1500 ms pause between tries, so two pauses. A 500
  // is not repeated: one more request only.
  t.fake.failNext("/api/v4/Ticket/PrintFormat", Reply::json(503, "{}"), 3);
  json::Map r = t.wk.getPrintFormat(bg(), "S-1");
  EXPECT_EQ(t.fake.count("/api/v4/Ticket/PrintFormat"), 3u);
  EXPECT_EQ(t.clock.pauses, (std::vector<std::chrono::milliseconds>{1500ms, 1500ms}));
  EXPECT_EQ(r["success"], json::Value(false));
  EXPECT_EQ(r["offline"], json::Value(true));
  EXPECT_EQ(r["error"], json::Value("Request failed with status code 503"));
  t.fake.failNext("/api/v4/Ticket/PrintFormat", Reply::json(500, "{}"));
  t.wk.getPrintFormat(bg(), "S-1");
  EXPECT_EQ(t.fake.count("/api/v4/Ticket/PrintFormat"), 4u);
}

TEST(Webkassa, ZReportRefusedIsAFailure) {
  Wk t;
  // No shift open: code 12 is "already closed".
  json::Map r = t.wk.closeShift(bg());
  // With no shift open, the operator's refusal counts as already closed and as a success.
  EXPECT_EQ(json::marshal(r), R"({"alreadyClosed":true,"success":true})");
  ASSERT_TRUE(isTrue(t.wk.fiscalizeSale(bg(), saleDoc("A")), "success"));
  // Code 7 on the Z-report gives a failure: the known message followed by the operator's text, the
  // code, and no zReportId.
  t.fake.failNext("/api/v4/ZReport", Reply::json(200, R"({"Data":null,"Errors":[{"Code":7,"Text":"x"}]})"));
  testing::internal::CaptureStderr();
  r = t.wk.closeShift(bg());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r["success"], json::Value(false));
  EXPECT_EQ(r["error"], json::Value("Касса заблокирована · x"));
  EXPECT_EQ(r["errorCode"], json::Value(7.0));
  EXPECT_FALSE(r.contains("zReportId"));
  EXPECT_NE(log.find("[WEBKASSA] closeShift: Касса заблокирована · x"), std::string::npos) << log;
  // Accepted: the operator's shift number as text.
  const int shift = t.fake.shiftNumber();
  r = t.wk.closeShift(bg());
  EXPECT_TRUE(isTrue(r, "success"));
  EXPECT_EQ(r["zReportId"], json::Value(std::to_string(shift)));
}

TEST(Webkassa, ShiftHistoryAsksForTheLastEntry) {
  Wk t;
  // The first page request returns only the total, 37. The client then asks for the last entry
  // with Skip 36 (37 − 1) and Take 1.
  t.fake.failNext("/api/v4/Cashbox/ShiftHistory", Reply::json(200, R"({"Data":{"Total":37},"Errors":[]})"));
  json::Map r = t.wk.getLastZReport(bg());
  auto pages = t.fake.bodies("/api/v4/Cashbox/ShiftHistory");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1]["Skip"], json::Value(36.0));
  EXPECT_EQ(pages[1]["Take"], json::Value(1.0));
  EXPECT_EQ(r["total"], json::Value(37.0));
  EXPECT_FALSE(r.contains("data"));  // the fake holds no closed shift: an empty page
  // Nothing closed: one request, no data.
  t.fake.srv.clear();
  r = t.wk.getLastZReport(bg());
  EXPECT_EQ(json::marshal(r), R"({"data":null,"success":true,"total":0})");
  EXPECT_EQ(t.fake.count("/api/v4/Cashbox/ShiftHistory"), 1u);
}

TEST(Webkassa, CashAndReports) {
  Wk t;
  json::Map r = t.wk.moneyOperation(bg(), "in", 5000, "M-1");
  EXPECT_TRUE(isTrue(r, "success")) << json::marshal(r);
  // An upper-case OUT is taken as a deposit, type 0, and an external number of 0 is left out of
  // the body.
  r = t.wk.moneyOperation(bg(), "OUT", 100, 0.0);
  EXPECT_TRUE(isTrue(r, "success"));
  auto ops = t.fake.bodies("/api/v4/MoneyOperation");
  EXPECT_EQ(ops[0]["operationType"], json::Value(0.0));
  EXPECT_EQ(ops[0]["externalCheckNumber"], json::Value("M-1"));
  EXPECT_EQ(ops[1]["operationType"], json::Value(0.0));  // only "out" exactly withdraws
  EXPECT_FALSE(ops[1].get("externalCheckNumber"));
  // A withdrawal beyond the cash held fails with code 8, the operator's text appended to the known
  // message.
  r = t.wk.moneyOperation(bg(), "out", 1e6, nullptr);
  EXPECT_EQ(r["success"], json::Value(false));
  EXPECT_EQ(r["error"], json::Value("В кассе недостаточно наличных для изъятия · Недостаточно наличных"));
  EXPECT_EQ(r["errorCode"], json::Value(8.0));
  r = t.wk.getXReport(bg());
  EXPECT_TRUE(isTrue(r, "success"));
  EXPECT_EQ(r["data"]["ShiftNumber"], json::Value(double(t.fake.shiftNumber())));
  // An unreachable operator: offline, never success.
  t.fake.srv.stop();
  for (json::Map f : {t.wk.moneyOperation(bg(), "in", 1, nullptr), t.wk.getXReport(bg()), t.wk.closeShift(bg()),
                      t.wk.fiscalizeSale(bg(), saleDoc("Z")), t.wk.getLastZReport(bg())}) {
    EXPECT_EQ(f["success"], json::Value(false)) << json::marshal(f);
    EXPECT_EQ(f["offline"], json::Value(true)) << json::marshal(f);
    EXPECT_EQ(f["error"].asString().rfind("connect ECONNREFUSED 127.0.0.1:", 0), 0u) << json::marshal(f);
  }
}

TEST(Webkassa, PrintFormPositionsCodesAndTotal) {
  Wk t;
  ASSERT_TRUE(isTrue(t.wk.fiscalizeSale(bg(), saleDoc("S-1")), "success"));
  json::Map r = t.wk.getPrintFormat(bg(), "S-1");
  ASSERT_TRUE(isTrue(r, "success")) << json::marshal(r);
  // The total 900 and the position's NTIN are read back from the sale's print form, the name with
  // its brackets intact.
  EXPECT_EQ(r["total"], json::Value(900.0));
  EXPECT_EQ(r["ntin"], json::Value("0212345678901"));
  EXPECT_EQ(json::marshal(r["positions"]),
            R"([{"index":1,"name":"Чай \u003cзелёный\u003e","ntin":"0212345678901","xtin":null}])");
  // Print forms are requested with Accept-Language ru-RU.
  EXPECT_EQ(t.fake.srv.requests("POST /api/v4/Ticket/PrintFormat")[0].headers.get("Accept-Language"), "ru-RU");
  // verifyTicket reads the same form.
  json::Map v = t.wk.verifyTicket(bg(), "S-1", nullptr);
  EXPECT_TRUE(isTrue(v, "found"));
  v = t.wk.verifyTicket(bg(), "nope", nullptr);
  EXPECT_EQ(v["found"], json::Value(false));
  EXPECT_TRUE(isTrue(v, "success"));
  EXPECT_EQ(v["error"], json::Value("Чек не найден"));
}

TEST(Webkassa, PositionsAndTotalsOfAForm) {
  const std::string text =
      "NTIN: 0200000000001\n1. Хлеб  \n NTIN: 0212345678901\n NTIN: 0299999999999\n2. Молоко\n0041234567890\nИТОГО: 3,150,5\n";
  // Lines opening with a number and a dot start positions, and their names are trimmed. In this
  // text the NTIN before the first position is ignored, the first NTIN after a position is kept
  // and a later one dropped, and a bare digit line becomes xtin.
  EXPECT_EQ(json::marshal(catalog::parsePositions(text)),
            R"([{"index":1,"name":"Хлеб","ntin":"0212345678901","xtin":null},)"
            R"({"index":2,"name":"Молоко","ntin":null,"xtin":"0041234567890"}])");
  fakes::FakeWebkassa fake;
  catalog::Webkassa wk({fake.url(), fake.login, fake.password, fake.cashbox, ""});
  // A null line in the form is joined as an empty line. 7 980,50, with space grouping and a
  // decimal comma, reads as 7980.5.
  fake.failNext("/api/v4/Ticket/PrintFormat",
                Reply::json(200, R"({"Data":{"Lines":[{"Value":"A"},null,{"Value":"ИТОГО: 7 980,50"}]},"Errors":[]})"));
  json::Map r = wk.getPrintFormat(bg(), "x");
  EXPECT_EQ(r["text"], json::Value("A\n\nИТОГО: 7 980,50"));
  EXPECT_EQ(r["total"], json::Value(7980.5));
  // Form data given as a bare string is read too, and 3,150,5 reads as 3.15.
  fake.failNext("/api/v4/Ticket/PrintFormat", Reply::json(200, R"({"Data":"ИТОГО: 3,150,5","Errors":[]})"));
  EXPECT_EQ(wk.getPrintFormat(bg(), "x")["total"], json::Value(3.15));
}

TEST(Webkassa, ConstructionAndMock) {
  catalog::Webkassa a({"https://h//", "l", "", "c", ""});
  EXPECT_EQ(a.url, "https://h/");
  EXPECT_TRUE(a.isMock());
  catalog::Webkassa b({"https://h/", "l", "p", "c", ""});
  EXPECT_EQ(b.url, "https://h");
  EXPECT_FALSE(b.isMock());
  EXPECT_EQ(b.cashboxID(), "c");
  // The mock reads the clock: its fiscal sign is MOCK plus the time in milliseconds, 1765800000 s
  // giving 1765800000000.
  Clock clock;
  json::Map r = a.fiscalizeSale(bg(), saleDoc("x"));
  EXPECT_TRUE(isTrue(r, "success"));
  EXPECT_EQ(r["checkNumber"], json::Value("WK800000000"));
  EXPECT_EQ(r["fiscalSign"], json::Value("MOCK1765800000000"));
  // Mock shift operations succeed at once, with no operator behind them.
  EXPECT_EQ(json::marshal(a.closeShift(bg())), R"({"raw":{"mock":true},"success":true,"zReportId":"Z00000000"})");
  EXPECT_EQ(a.getToken(bg(), true), json::Value("KVBC-LJTYB"));
  EXPECT_EQ(json::marshal(a.openShift(bg())), R"({"auto":true,"success":true})");
}

TEST(Webkassa, ErrorMessages) {
  using catalog::wkErrorMessage;
  // A known code gives its message with the operator text after a middle dot, and an unknown code
  // gives a generic message with the number. No code, or a non-object, puts undefined in the
  // number's place. A null code with text gives the text alone, and the string 2 matches like the
  // number 2.
  EXPECT_EQ(wkErrorMessage(json::Map{{"Code", 11.0}, {"Text", "t"}}),
            "Смена превышает 24 часа — требуется закрытие смены (Z-отчёт) · t");
  EXPECT_EQ(wkErrorMessage(json::Map{{"Code", 99.0}}), "Ошибка Webkassa 99");
  EXPECT_EQ(wkErrorMessage(json::Map{{"Text", ""}}), "Ошибка Webkassa undefined");
  EXPECT_EQ(wkErrorMessage("x"), "Ошибка Webkassa undefined");
  EXPECT_EQ(wkErrorMessage(json::Map{{"Code", nullptr}, {"Text", "op"}}), "op");
  EXPECT_EQ(wkErrorMessage(json::Map{{"Code", "2"}}), "Сессия истекла — выполняется переавторизация");
}

}  // namespace

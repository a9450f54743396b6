// "zenk-core ofd-ticket" as the real binary: the refusals, the payment types
// and the operator's answer on standard output, exit status 0.
#include <gtest/gtest.h>

#include "fakes/binary.h"
#include "fakes/fake_webkassa.h"
#include "json/json.h"

namespace {

// Runs the ofd-ticket command as a child process with a fixed TZ and `in` as its input. It waits
// up to 60 seconds and returns the exit code with standard output.
std::pair<int, std::string> run(const std::string& in) {
  fakes::CoreProcess p({"ofd-ticket"}, {{"TZ", "<+06>-6"}}, in);
  const int code = p.wait(std::chrono::seconds(60));
  return {code, p.out()};
}

// Builds a request for the fake at url with one 500 item. payments is spliced in raw, and extra
// goes just before the closing brace, so it must start with a comma.
std::string ticket(const std::string& url, const std::string& payments, const std::string& extra = "") {
  return R"({"provider":"webkassa","webkassa":{"url":")" + url +
         R"(","login":"wk-login","password":"wk-password","cashbox":"SWK00012345"},"external":"sale-1","receiptNo":"A-1",)"
         R"("items":[{"NAME":"Вода","qty":1,"price":500,"discount":0}],"payments":)" +
         payments + extra + "}";
}

// Every refusal still exits 0 and prints a JSON error with success false. Empty input fails to
// parse. An empty items list is refused before the provider is looked at. "Webkassa" with a
// capital letter is not recognised. A webkassa block without url and cashbox is refused.
TEST(OfdTicket, Refusals) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"", R"({"error":"чек не разобран: unexpected end of JSON input","success":false})"},
           {R"({"external":"s","items":[],"payments":[{"amount":1}]})",
            R"({"error":"нет номера продажи, позиций или оплат","success":false})"},
           {R"({"provider":"Webkassa","external":"s","items":[{}],"payments":[{}]})",
            R"({"error":"ОФД у кассы не подключён","success":false})"},
           {R"({"provider":"webkassa","webkassa":{"login":"a","password":"b"},"external":"s","items":[{}],"payments":[{}]})",
            R"({"error":"нет данных кассы ОФД — обновите копию товаров при связи с компьютером","success":false})"},
       }) {
    // Each case runs a fresh process, and the input is streamed with the failure message.
    auto [code, out] = run(c.in);
    EXPECT_EQ(code, 0) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Four payments of 100 + 100 + 100 + 200 = 500, which matches the single item. Each one exercises
// a different way of choosing the operator's payment type.
TEST(OfdTicket, PaymentTypesAndTheAnswer) {
  fakes::FakeWebkassa wk;
  auto [code, out] = run(ticket(wk.url(),
                                R"([{"code":"varad_red","wkType":4,"amount":100},{"code":"card","wkType":4,"amount":100},)"
                                R"({"code":"card","amount":100},{"type":"transfer","code":"cash","amount":200}])"));
  EXPECT_EQ(code, 0);
  json::Value v = json::parse(out);
  EXPECT_TRUE(v["success"].asBool()) << out;
  EXPECT_EQ(v["checkNumber"].asString(), wk.receipts().at(0).checkNumber);
  const json::Value body = wk.bodies("/api/v4/check").at(0);
  EXPECT_EQ(body["Positions"][0]["PositionName"].asString(), "Вода");
  EXPECT_EQ(body["ExternalCheckNumber"].asString(), "sale-1");
  // varad_red → card (1), card with wkType 4 → varad_qr → 4, card → halyk → 1, transfer → 4.
  std::vector<int> kinds;
  // PaymentType is read as a double and cast to int before it is compared.
  for (const auto& p : body["Payments"].asArray()) kinds.push_back(int(p["PaymentType"].asDouble()));
  EXPECT_EQ(kinds, (std::vector<int>{1, 4, 1, 4})) << json::marshal(body["Payments"]);
}

// Three SHIFT_TIMEOUT_EXPIRED refusals in a row. The binary answers with its own shift message and
// success false, and still exits 0.
TEST(OfdTicket, ShiftOver24HoursIsRewritten) {
  fakes::FakeWebkassa wk;
  wk.failNext("/api/v4/check",
              fakes::Reply::json(200, R"({"Data":null,"Errors":[{"Code":77,"Text":"SHIFT_TIMEOUT_EXPIRED"}]})"), 3);
  auto [code, out] = run(ticket(wk.url(), R"([{"type":"cash","amount":500}])"));
  EXPECT_EQ(code, 0);
  json::Value v = json::parse(out);
  EXPECT_FALSE(v["success"].asBool()) << out;
  EXPECT_EQ(v["error"].asString(),
            "смена в ОФД открыта больше 24 часов — нужен Z-отчёт на компьютере; чек пробьёт компьютер")
      << out;
}

}  // namespace

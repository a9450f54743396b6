// The till's cash: float, handovers, register close, the drawer and the
// till cash reads.
#include <gtest/gtest.h>

#include <string>

#include "catalog/core/rowmaps.h"
#include "catalog/shifts/tillcash.h"
#include "catalog_shifts/till.h"

namespace {

using shifttest::Answer;
using shifttest::Till;
using saletest::bg;

// Walks a till's cash: setting the float, a handover between two tills of the shift, closing the
// register twice, and listing the reports.
TEST(TillCash, FloatHandoversAndClose) {
  Till t;
  auto& shop = t.shop();
  const std::string shift = t.openShift();
  // Till a is the owner's and till b the cashier's, so only the cashier may accept money sent to
  // b.
  const std::string a = t.session(shift), b = t.session(shift, shop.st.cashier.id);
  const std::string cashier = shop.s->access(shop.st.cashier);

  // The float is accepted as a numeric string.
  Answer r = t.call("PUT", "/api/pos/cash/opening", shop.owner, R"({"sessionId": ")" + a + R"(", "amount": "1500"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.message(), "Размен сохранён");
  EXPECT_EQ(t.value("SELECT opening_cash FROM pos_sessions WHERE id = ?", a).asDouble(), 1500);
  EXPECT_EQ(t.call("PUT", "/api/pos/cash/opening", shop.owner, R"({"sessionId": ")" + a + R"(", "amount": -1})").message(),
            "Размен не может быть отрицательным");
  EXPECT_EQ(t.call("PUT", "/api/pos/cash/opening", shop.owner, R"({"sessionId": "nosuch", "amount": 1})").status, 404);

  // The amount is pasted in unquoted, so fractions reach the server as JSON numbers.
  auto handover = [&](const std::string& from, const std::string& to, const std::string& amount) {
    return t.call("POST", "/api/pos/cash/handovers", shop.owner,
                  R"({"fromSessionId": ")" + from + R"(", "toSessionId": ")" + to + R"(", "amount": )" + amount + "}");
  };
  EXPECT_EQ(handover(a, a, "10").message(), "Нельзя передать деньги самому себе");
  // 0.004 rounds to 0.00 at two decimals, which counts as no sum.
  EXPECT_EQ(handover(a, b, "0.004").message(), "Укажите сумму");
  // The fixture's kSession3 is refused as the receiving till.
  EXPECT_EQ(handover(a, saletest::kSession3, "10").message(), "Касса-получатель не найдена");
  // Rounded to two decimals: 100.125 becomes 100.13.
  r = handover(a, b, "100.125");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.v["data"]["amount"], json::Value("100.13"));
  const std::string h = r.v["data"]["id"].asString();
  // A handover from a that is still pending blocks closing a.
  EXPECT_EQ(t.call("POST", "/api/pos/cash/close", shop.owner, R"({"sessionId": ")" + a + R"("})").message(),
            "Сначала завершите передачи денег (есть неподтверждённые)");
  r = t.call("POST", "/api/pos/cash/handovers/" + h + "/accept", shop.owner, "{}");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.message(), "Принять деньги может только кассир кассы-получателя");
  // The cashier of the receiving till b is the one allowed to accept.
  r = t.call("POST", "/api/pos/cash/handovers/" + h + "/accept", cashier, "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.v["data"]["status"].asString(), "accepted");
  // The accepted handover can no longer be cancelled: the answer is 404 and its status stays
  // accepted.
  EXPECT_EQ(t.call("POST", "/api/pos/cash/handovers/" + h + "/cancel", shop.owner, "{}").status, 404);
  EXPECT_EQ(t.value("SELECT status FROM cash_handovers WHERE id = ?", h).asText(), "accepted");

  // The drawer of A: the float less the handover.
  r = t.call("GET", "/api/pos/cash/summary?sessionId=" + a, shop.owner);
  ASSERT_EQ(r.status, 200) << r.body;
  // Expected cash is the 1500 float minus the 100.13 handed over, which is 1399.87.
  EXPECT_EQ(r.v["data"]["drawer"]["expectedCash"].asDouble(), 1399.87);
  EXPECT_EQ(r.v["data"]["drawer"]["moneyOut"].asDouble(), 100.13);

  // The count is 1449.87 against 1399.87 expected, giving +50.
  r = t.call("POST", "/api/pos/cash/close", shop.owner, R"({"sessionId": ")" + a + R"(", "actualCash": 1449.87})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.message(), "Касса закрыта — расхождение +50 ₸");
  EXPECT_EQ(r.v["data"]["expectedCash"], json::Value("1399.87"));
  // The register close resets the till's float to 0.
  EXPECT_EQ(t.value("SELECT opening_cash FROM pos_sessions WHERE id = ?", a).asDouble(), 0);
  // A second close right away answers 409 and writes no second report.
  r = t.call("POST", "/api/pos/cash/close", shop.owner, R"({"sessionId": ")" + a + R"(", "actualCash": 0})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM cash_register_reports WHERE pos_session_id = ?", a), 1);
  // 30 seconds later: a new window with a float of 0 (moved back, the
  // window holds the handover again).
  t.db().exec(bg(), "UPDATE cash_register_reports SET created_at = '2000-01-01 00:00:00.000'");
  // The new window has a float of 0 and again holds the 100.13 sent out, so expected cash is
  // −100.13 and counting −100.13 matches.
  r = t.call("POST", "/api/pos/cash/close", shop.owner, R"({"sessionId": ")" + a + R"(", "actualCash": -100.13})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.message(), "Касса закрыта — сходится");
  EXPECT_EQ(r.v["data"]["openingCash"], json::Value("0"));

  r = t.call("GET", "/api/pos/cash/reports", shop.owner);
  ASSERT_EQ(r.status, 200) << r.body;
  // Today's list holds only the second report.
  EXPECT_EQ(r.v["data"]["rows"].size(), 1u);  // the first report was moved to 2000
  r = t.call("GET", "/api/pos/cash/reports?date=2000-01-01", shop.owner);
  EXPECT_EQ(r.v["data"]["totals"]["diff"].asDouble(), 50);
  // The date must be zero-padded; a short form is refused.
  EXPECT_NE(t.call("GET", "/api/pos/cash/reports?date=2000-1-1", shop.owner).status, 200);
  // A cashier without the money right sees the float alone.
  t.allow("cashier", "cash.view_own_shift", false);
  r = t.call("GET", "/api/pos/cash/summary?sessionId=" + a, shop.s->access(shop.st.cashier));
  ASSERT_EQ(r.status, 200) << r.body;
  // The drawer shrinks to the float alone, and the reports are hidden.
  EXPECT_EQ(json::marshal(r.v["data"]["drawer"]), R"({"openingCash":0})");
  EXPECT_EQ(r.v["data"]["reports"].size(), 0u);
}

// Writes one row of each kind around session s and checks every term of its drawer.
TEST(TillCash, DrawerTerms) {
  Till t;
  auto& shop = t.shop();
  const std::string shift = t.openShift();
  const std::string owner = shop.st.owner.id, br = t.branch();
  const std::string s = t.session(shift), other = t.session(shift);
  const char* W = "2030-01-01 00:00:00.000";
  // The window starts at the session's created_at W, and the float is 100.
  t.db().exec(bg(), "UPDATE pos_sessions SET created_at = ?, opening_cash = 100 WHERE id = ?", W, s);
  // Every sale is created before the window, so only completed_at decides whether it falls inside.
  auto sale = [&](const char* id, const char* status, const char* at) {
    zktest::insert(t.db(), "sales", {{"id", id}, {"branch_id", br}, {"shift_id", shift}, {"pos_session_id", s},
                                     {"user_id", owner}, {"receipt_no", id}, {"status", status},
                                     {"completed_at", at}, {"created_at", "2029-12-31 00:00:00.000"}});
  };
  auto pay = [&](const char* sale, const char* type, double amount, bool pre) {
    zktest::insert(t.db(), "sale_payments", {{"id", mysqldb::NewID()}, {"sale_id", sale}, {"payment_type", type},
                                             {"amount", amount}, {"is_prepayment", pre}});
  };
  sale("sin", "completed", "2030-01-02 00:00:00.000");
  pay("sin", "cash", 500, false);
  pay("sin", "cash", 200, true);       // a prepayment: not counted
  pay("sin", "transfer", 900, false);  // not cash
  sale("sold", "completed", "2029-12-31 12:00:00.000");
  pay("sold", "cash", 4000, false);  // before the window
  sale("sret", "returned", "2030-01-02 00:00:00.000");
  pay("sret", "cash", 300, false);  // still counts
  zktest::insert(t.db(), "returns", {{"id", "ret1"}, {"sale_id", "sret"}, {"branch_id", br}, {"user_id", owner},
                                     {"total_return", 50}, {"created_at", "2030-01-03 00:00:00.000"}});
  zktest::insert(t.db(), "return_payments", {{"id", "rp1"}, {"return_id", "ret1"}, {"payment_type", "cash"}, {"amount", 50}});
  auto hand = [&](const char* id, const std::string& from, const std::string& to, double amount, const char* status) {
    zktest::insert(t.db(), "cash_handovers", {{"id", id}, {"branch_id", br}, {"shift_id", shift}, {"from_session_id", from},
                                              {"from_user_id", owner}, {"from_user_name", "x"}, {"to_session_id", to},
                                              {"amount", amount}, {"status", status},
                                              {"resolved_at", "2030-01-02 00:00:00.000"}});
  };
  // h1 brings 70 in and h2 sends 20 out. The pending h3 of 999 is ignored.
  hand("h1", other, s, 70, "accepted");
  hand("h2", s, other, 20, "accepted");
  hand("h3", other, s, 999, "pending");
  // The supplier row for the cash supplier payment of 40 below.
  zktest::insert(t.db(), "distributors", {{"id", "sup1"}, {"branch_id", br}, {"name", "Поставщик"}, {"updated_at", W}});
  zktest::insert(t.db(), "supplier_payments", {{"id", "spay1"}, {"branch_id", br}, {"supplier_id", "sup1"}, {"amount", 40},
                                               {"method", "cash"}, {"user_id", owner}, {"created_at", "2030-01-02 00:00:00.000"}});
  auto book = [&](const char* id, const char* type, const char* dir, double amount) {
    zktest::insert(t.db(), "cash_book", {{"id", id}, {"branch_id", br}, {"shift_id", shift}, {"user_id", owner},
                                         {"type", type}, {"direction", dir}, {"amount", amount},
                                         {"created_at", "2030-01-02 00:00:00.000"}});
  };
  // Only the expense row (cashTaken 10) and the debt_payment row (cashAdded 5) enter the drawer.
  // The owner_cash, encashment and shift_open rows change no term.
  book("cb1", "expense", "out", 10);
  book("cb2", "debt_payment", "in", 5);
  book("cb3", "owner_cash", "in", 1000);
  book("cb4", "encashment", "out", 300);
  book("cb5", "shift_open", "in", 700);
  auto row = catalog::one(bg(), t.db(), "SELECT * FROM pos_sessions WHERE id = ?", s);
  ASSERT_TRUE(row);
  auto d = catalog::computeDrawer(bg(), t.db(), br, *row);
  ASSERT_TRUE(d);
  // 100 float + 800 sales (500 + 300) − 50 refunds + 70 in − 20 out − 40 supplier + 5 added − 10
  // taken = 855.
  EXPECT_EQ(json::marshal(*d),
            R"({"cashAdded":5,"cashRefunds":50,"cashSales":800,"cashTaken":10,"expectedCash":855,"moneyIn":70,)"
            R"("moneyOut":20,"openingCash":100,"supplierPaid":40,"windowStart":"2030-01-01T00:00:00.000Z"})");
}

}  // namespace

// Manual cash entries and encashments over real HTTP with the Webkassa fake.
#include <gtest/gtest.h>

#include <string>

#include "catalog_shifts/till.h"

namespace {

using shifttest::Answer;
using shifttest::Till;
using saletest::bg;

// Each case posts one body as the cashier into a shift opened with 10000 cash and checks the
// status and, when given, the message. The expected messages show the order of checks: type and
// direction first, then a positive numeric amount ("x" counts as not positive), the direction's
// value, the type's value, the comment for an expense, and last the cashier's 500 limit.
TEST(CashEntry, ChecksLimitsAndPin) {
  Till t;
  auto& shop = t.shop();
  const std::string shift = t.openShift(R"({"cashStart": 10000})");
  // The cashier's credential is passed to every call below, so both the 500 limit and the PIN use
  // are judged for the cashier's role.
  const std::string cashier = shop.s->access(shop.st.cashier);
  // A null message means only the status is checked, as for the wrong PIN, whose wording the test
  // does not pin down.
  struct Case {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {R"({"direction": "out", "amount": 5})", 400, "Укажите тип и направление операции"},
      {R"({"type": "expense", "direction": "out", "amount": 0})", 400, "Сумма должна быть > 0"},
      {R"({"type": "expense", "direction": "out", "amount": "x"})", 400, "Сумма должна быть > 0"},
      {R"({"type": "expense", "direction": "side", "amount": 5})", 400, "Направление: in | out"},
      {R"({"type": "sale", "direction": "in", "amount": 5})", 400, "Тип операции: expense | other | salary"},
      {R"({"type": "expense", "direction": "out", "amount": 5})", 400, "Комментарий обязателен для расхода"},
      {R"({"type": "expense", "direction": "out", "amount": 501, "comment": "такси", "toOfd": false})", 403,
       "Расход свыше 500 ₸ требует PIN менеджера"},
      {R"({"type": "expense", "direction": "out", "amount": 501, "comment": "такси", "pin": "000000", "toOfd": false})",
       403, nullptr},
      {R"({"type": "expense", "direction": "out", "amount": 500, "comment": "  ", "toOfd": false})", 201,
       "Операция добавлена"},
      {R"({"type": "other", "direction": "in", "amount": 99999, "toOfd": false})", 201, "Операция добавлена"},
  };
  // The cases share one shift and one database, so the two accepted entries at the end stay for
  // the checks that follow.
  for (const auto& c : cases) {
    Answer a = t.call("POST", "/api/cash-book", cashier, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << a.body;
    if (c.message) {
      EXPECT_EQ(a.message(), c.message) << c.body;
    }
  }
  // The comment of two spaces passed the comment rule and is stored as sent, not trimmed. The
  // 'other' income sent no comment and stores NULL, so the comment rule holds only for expenses.
  EXPECT_EQ(t.value("SELECT comment FROM cash_book WHERE type = 'expense' AND amount = 500").asText(), "  ");
  EXPECT_TRUE(t.value("SELECT comment FROM cash_book WHERE type = 'other'").isNull());

  // A valid manager PIN lets the cashier above the limit, once.
  auto issued = t.bridge("issue-pin", json::Map{{"userId", shop.st.manager.id}, {"branchId", t.branch()}});
  // The PIN is issued through the test bridge for the manager on this branch; the same body is
  // then posted twice.
  const std::string pin = issued["pin"].asString();
  const std::string body = R"({"type": "expense", "direction": "out", "amount": 501, "comment": "ремонт", "toOfd": false, "pin": ")" + pin + R"("})";
  Answer a = t.call("POST", "/api/cash-book", cashier, body);
  ASSERT_EQ(a.status, 201) << a.body;
  // The entry keeps the amount, is bound to the shift opened above, and with toOfd false reports
  // that no operator call was made.
  EXPECT_EQ(a.v["data"]["amount"].asDouble(), 501);
  EXPECT_EQ(a.v["data"]["shiftId"].asString(), shift);
  EXPECT_FALSE(a.v["data"]["webkassa"].asBool());
  // The second use of the same PIN is refused, so one issued PIN covers one entry only.
  a = t.call("POST", "/api/cash-book", cashier, body);
  EXPECT_EQ(a.status, 403) << a.body;

  // The owner's limit is the manager's.
  a = t.call("POST", "/api/cash-book", shop.owner,
             R"({"type": "salary", "direction": "out", "amount": 5000, "comment": "аванс", "toOfd": false, "recipient": "   )" +
                 std::string(200, 'x') + R"("})");
  // For the owner 5000 passes with no PIN, where the cashier was stopped at 501.
  ASSERT_EQ(a.status, 201) << a.body;
  // The recipient, sent as three spaces and 200 x's, comes back as 160 x's: leading spaces are
  // dropped and the rest is cut to 160 characters.
  EXPECT_EQ(a.v["data"]["recipient"].asString(), std::string(160, 'x'));
  // Four entries have been created so far (the 500 expense, the 99999 income, the PIN expense and
  // this salary), and each wrote one audit row; the refused posts wrote none.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'cashbook.create'"), 4);
  a = t.call("POST", "/api/cash-book", shop.owner,
             R"({"type": "salary", "direction": "out", "amount": 5001, "comment": "аванс", "toOfd": false})");
  // 5001 is one over the owner's limit, and the message names that limit.
  EXPECT_EQ(a.message(), "Расход свыше 5000 ₸ требует PIN менеджера");
  // A recipient of an unsupported kind goes on unchanged.
  a = t.call("POST", "/api/cash-book", shop.owner, R"({"type": "other", "direction": "in", "amount": 5, "recipient": 1.5})");
  // A recipient given as a number is not accepted; the test asks only that the status is not 201.
  EXPECT_NE(a.status, 201);
}

// With toOfd left out, an entry goes to the fake operator; when the operator fails, the entry is
// kept and queued; a repeated Idempotency-Key gives back the first answer.
TEST(CashEntry, MoneyOperationAndReplay) {
  Till t;
  auto& shop = t.shop();
  t.openShift();
  // toOfd absent: the operator gets the money operation.
  Answer a = t.call("POST", "/api/cash-book", shop.owner, R"({"type": "other", "direction": "in", "amount": 300})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_TRUE(a.v["data"]["webkassa"].asBool()) << a.body;
  EXPECT_TRUE(a.v["data"]["toOfd"].asBool());
  // The fake counts the requests it got on this path: one for one entry.
  EXPECT_EQ(t.wk.count("/api/v4/MoneyOperation"), 1u);

  // The operator down: the entry stays, queued by its id.
  t.wk.failNext("/api/v4/MoneyOperation", fakes::Reply{503, "down"}, 5);
  // The next five MoneyOperation calls answer 503, so this entry cannot reach the operator, yet it
  // is still created with 201.
  a = t.call("POST", "/api/cash-book", shop.owner, R"({"type": "other", "direction": "in", "amount": 40})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_FALSE(a.v["data"]["webkassa"].asBool());
  const std::string id = a.v["data"]["id"].asString();
  // Exactly one outbox row under 'webkassa_money' carries the entry's id, for a later send.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'webkassa_money' AND record_id = ?", id), 1);

  // One key on both slash forms: one row, the same answer.
  net::Headers h;
  h.set("Idempotency-Key", "cash-entry-0001");
  const std::string body = R"({"type": "other", "direction": "in", "amount": 7, "toOfd": false})";
  // The two calls differ only by the trailing slash; both routes share the idempotency store.
  Answer first = t.call("POST", "/api/cash-book", shop.owner, body, h);
  Answer again = t.call("POST", "/api/cash-book/", shop.owner, body, h);
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(again.status, 201) << again.body;
  // The replay returns the stored entry's id, and only one row of amount 7 exists.
  EXPECT_EQ(again.v["data"]["id"], first.v["data"]["id"]);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM cash_book WHERE amount = 7"), 1);
}

// With no shift open, the checks run amount, then receiver present, then open shift; "nobody" gets
// "no open shift" because the shift check comes before the receiver lookup.
TEST(Encashment, TakesAtMostTheShiftCash) {
  Till t;
  auto& shop = t.shop();
  struct Case {
    const char* body;
    int status;
    const char* message;
  } none[] = {
      {R"({"amountTaken": 0, "receiverId": "x"})", 400, "Сумма инкассации должна быть > 0"},
      {R"({"amountTaken": 10})", 400, "Укажите принимающего"},
      {R"({"amountTaken": 10, "receiverId": "nobody"})", 400, "Нет открытой смены"},
  };
  for (const auto& c : none) {
    Answer a = t.call("POST", "/api/encashments", shop.owner, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << a.body;
    EXPECT_EQ(a.message(), c.message) << c.body;
  }
  // The shift starts with 1000 cash, the most an encashment can take below.
  const std::string shift = t.openShift(R"({"cashStart": 1000})");
  // An owner's cash does not raise what can be taken.
  zktest::insert(t.db(), "cash_book", {{"id", "cbowner1"}, {"branch_id", t.branch()}, {"shift_id", shift},
                                       {"user_id", shop.st.owner.id}, {"type", "owner_cash"}, {"direction", "in"},
                                       {"amount", 500}});
  // With the shift open, the same unknown receiver now reaches the lookup and is not found.
  Answer a = t.call("POST", "/api/encashments", shop.owner, R"({"amountTaken": 10, "receiverId": "nobody"})");
  EXPECT_EQ(a.message(), "Принимающий не найден");
  const std::string body1 = R"({"amountTaken": 1001, "receiverId": ")" + shop.st.manager.id + R"("})";
  a = t.call("POST", "/api/encashments/", shop.owner, body1);
  // The inserted owner_cash row of 500 is not counted, so 1001 is one over the 1000 on hand and is
  // refused, and nothing is written.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "В кассе только 1000 ₸");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM encashments"), 0);
  const std::string body2 = R"({"amountTaken": 1000, "receiverId": ")" + shop.st.manager.id + R"("})";
  a = t.call("POST", "/api/encashments", shop.owner, body2);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.message(), "Инкассация проведена");
  // Taking all 1000 leaves 0.
  EXPECT_EQ(a.v["data"]["amountLeft"].asDouble(), 0);
  EXPECT_EQ(a.v["data"]["amountTaken"].asDouble(), 1000);
  const std::string enc = a.v["data"]["id"].asString();
  // The encashment writes one outgoing cash_book row whose reference_id is the encashment's id and
  // whose comment names the receiver.
  auto row = t.db().queryRow(bg(), "SELECT type, direction, amount, comment FROM cash_book WHERE reference_id = ?", enc);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].asText(), "encashment");
  EXPECT_EQ((*row)[1].asText(), "out");
  EXPECT_EQ((*row)[3].asText(), "Инкассация, принял: Менеджер Анна");
  // A cashier lacks the right.
  EXPECT_EQ(t.call("POST", "/api/encashments", shop.s->access(shop.st.cashier), body2).status, 403);
}

}  // namespace

#include "catalog/shifts/salesdigest.h"

namespace {

// The digest is built once with no sources set by hand, then with two fake sources: one for the
// day's figures and one for a trailing note.
TEST(Digest, HookWithFakeSources) {
  shifttest::Till t;
  const auto now = std::chrono::system_clock::now();
  // The day's money summary is the store's own: the digest is made without
  // any source installed by hand.
  EXPECT_NE(catalog::SalesDigest(t.p(), saletest::bg(), now).find("Продажи"), std::string::npos);
  std::string asked;
  catalog::setDigestSources(
      [&](catalog::Products&, const platform::Context&, const std::string& branch, const std::string& day) {
        // The day source records which branch and day it was asked for.
        asked = branch + " " + day;
        return std::optional<json::Value>(json::Map{{"count", 1}, {"cashSales", 500}});
      },
      [](std::chrono::system_clock::time_point) { return std::string("Казпочта: проверено 2 посылки"); });
  const std::string text = catalog::SalesDigest(t.p(), saletest::bg(), now);
  // The sources are cleared before any ASSERT can stop the test, so a failure here cannot leave
  // the fakes set for later tests.
  catalog::setDigestSources({}, {});
  ASSERT_GT(asked.size(), 11u);
  // The string is "branch day"; the check expects the day to fill the last 10 characters after one
  // space.
  EXPECT_EQ(asked[asked.size() - 11], ' ') << asked;  // the default branch and the local day
  // count 1 and cashSales 500 from the fake appear as "500 ₸ (1 чек)".
  EXPECT_NE(text.find("Продажи: 500 ₸ (1 чек)"), std::string::npos) << text;
  // The note source's text comes last, after a blank line.
  EXPECT_EQ(text.substr(text.size() - std::string("\n\nКазпочта: проверено 2 посылки").size()),
            "\n\nКазпочта: проверено 2 посылки");
}

}  // namespace

// Opening and closing the shift over real HTTP with the Webkassa fake.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "catalog/shifts/cashbook.h"
#include "catalog/shifts/shiftwrite.h"
#include "catalog/staff/stafftime.h"
#include "catalog_shifts/till.h"

namespace {

using shifttest::Answer;
using shifttest::Till;
using saletest::bg;

// Walks one shift from open to close as the owner. The opening float goes to the cash book and a
// cash sale adds to it. An owner's cash row is left out. The close reports the difference and
// closes the shift at the Webkassa fake.
TEST(ShiftRoad, OpenSellCloseWithTheOperator) {
  Till t;
  auto& shop = t.shop();
  // The float and its coins are sent as JSON numbers but come back as decimal strings.
  Answer a = t.call("POST", "/api/shifts/open", shop.owner, R"({"cashStart": 3000, "cashStartCoins": 245})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.message(), "Смена открыта");
  EXPECT_EQ(a.v["data"]["cashStart"], json::Value("3000")) << a.body;
  EXPECT_EQ(a.v["data"]["cashStartCoins"], json::Value("245"));
  EXPECT_EQ(a.v["data"]["status"].asString(), "open");
  const std::string shift = a.v["data"]["id"].asString();
  auto row = t.db().queryRow(bg(), "SELECT type, direction, amount, comment FROM cash_book WHERE shift_id = ?", shift);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].asText(), "shift_open");
  EXPECT_EQ((*row)[1].asText(), "in");
  // The single shift_open row carries float and coins together: 3000 + 245 = 3245.
  EXPECT_EQ((*row)[2].asDouble(), 3245);
  EXPECT_EQ((*row)[3].asText(), "Остаток на начало смены");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'shift.open' AND entity_id = ?", shift), 1);

  // The path with a trailing slash reaches the same route, and the shift already open refuses a
  // second open with 409.
  a = t.call("POST", "/api/shifts/open/", shop.owner, "{}");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Смена уже открыта");

  // A cash sale in the shift: its cash row and a receipt at the operator.
  const std::string till = t.session(shift);
  const std::string sale = shop.open(till);
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", saletest::kWater}, {"qty", 1}}).status, 200);
  ASSERT_EQ(shop.pay(sale, 500, "cash").status, 201);
  ASSERT_EQ(shop.complete(sale).status, 200);
  // Only the 500 paid in cash is booked against the shift as 'sale'.
  EXPECT_EQ(t.value("SELECT SUM(amount) FROM cash_book WHERE shift_id = ? AND type = 'sale'", shift).asDouble(), 500);
  // An owner's cash never counts.
  zktest::insert(t.db(), "cash_book", {{"id", "cbowner1"}, {"branch_id", t.branch()}, {"shift_id", shift},
                                       {"user_id", shop.st.owner.id}, {"type", "owner_cash"}, {"direction", "in"},
                                       {"amount", 1000}});
  // This is read before the close, so the Z report id the close stores can be compared with the
  // operator shift number that the close ended.
  const int operatorShift = t.wk.shiftNumber();

  // The system expects the 3245 float plus the 500 sale, which is 3745, with the owner_cash 1000
  // left out. The count is 3895, so the difference is 3895 − 3745 = +150.
  a = t.call("PUT", "/api/shifts/" + shift + "/close", shop.owner, R"({"cashEndFact": 3895})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Смена закрыта с расхождением 150 ₸");
  EXPECT_EQ(a.v["data"]["cashEndSystem"], json::Value("3745"));
  EXPECT_EQ(a.v["data"]["cashDiff"], json::Value("150"));
  EXPECT_TRUE(a.v["data"]["zReport"]["success"].asBool()) << a.body;
  EXPECT_EQ(t.value("SELECT webkassa_z_report_id FROM shifts WHERE id = ?", shift).asText(),
            std::to_string(operatorShift));
  EXPECT_EQ(t.wk.closedShifts(), 1);
  // The close removes every till session of the shift.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM pos_sessions WHERE shift_id = ?", shift), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'shift.close' AND entity_id = ?", shift), 1);

  // A shift that is already closed answers 400, not the 409 of a double open, and an unknown id
  // answers 404.
  a = t.call("PUT", "/api/shifts/" + shift + "/close", shop.owner, "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "Смена уже закрыта");
  a = t.call("PUT", "/api/shifts/cnosuchshift000000000/close", shop.owner, "{}");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.message(), "Смена не найдена");
}

// Checks how the open reads a float that is no number, and that ten opens at once leave exactly
// one open shift.
TEST(ShiftRoad, FloatValuesAndSimultaneousOpens) {
  Till t;
  auto& shop = t.shop();
  struct Case {
    const char* body;
    int status;
    const char* stored;  // cash_start; null when the request went on
  } cases[] = {
      {R"({"cashStart": "abc"})", 201, "0"},
      {R"({"cashStart": []})", 201, "0"},
      {R"({"cashStart": {}})", 201, "0"},
      {R"({})", 201, "0"},
      {R"({"cashStart": "5000"})", 201, "5000"},
      {R"({"cashStart": "Infinity"})", 0, nullptr},
  };
  // Each case starts with no cash rows and no open shift. Without this reset, every case after the
  // first would be refused with 409.
  for (const auto& c : cases) {
    t.db().exec(bg(), "DELETE FROM cash_book");
    t.db().exec(bg(), "UPDATE shifts SET status = 'closed'");
    Answer a = t.call("POST", "/api/shifts/open", shop.owner, c.body);
    // "Infinity" is the only case with no stored value, and only the refusal and the absence of an
    // open shift are checked, not the exact status.
    if (!c.stored) {
      // Handed over to the back end unchanged: nothing opened here.
      EXPECT_NE(a.status, 201) << c.body;
      EXPECT_EQ(t.count("SELECT COUNT(*) FROM shifts WHERE status = 'open'"), 0);
      continue;
    }
    ASSERT_EQ(a.status, c.status) << c.body << a.body;
    EXPECT_EQ(a.v["data"]["cashStart"], json::Value(c.stored)) << c.body;
    // A zero float writes no cash row.
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM cash_book"), std::string(c.stored) == "0" ? 0 : 1) << c.body;
  }

  // Closes the last case's shift so the race starts with none open.
  t.db().exec(bg(), "UPDATE shifts SET status = 'closed'");
  std::atomic<int> opened{0}, refused{0};
  std::vector<std::thread> runs;
  // All ten threads share one Till and post at the same time, so the counters are atomic.
  for (int i = 0; i < 10; ++i)
    runs.emplace_back([&] {
      Answer a = t.call("POST", "/api/shifts/open", shop.owner, R"({"cashStart": 100})");
      if (a.status == 201) ++opened;
      if (a.status == 409) ++refused;
    });
  for (auto& r : runs) r.join();
  // One open wins and the nine others must get 409, not any other status. Only one float row is
  // written for the winner.
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(refused.load(), 9);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM shifts WHERE status = 'open' AND branch_id = ?", t.branch()), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM cash_book WHERE type = 'shift_open'"), 1);
}

// Covers the refusals to close, what a cashier without the money right sees, two closes at once,
// and how a missing or odd count is read.
TEST(ShiftRoad, CloseRefusalsVisibilityAndRaces) {
  Till t;
  auto& shop = t.shop();
  // The float is 1000, so the count of 10 sent later gives 10 − 1000 = −990.
  std::string shift = t.openShift(R"({"cashStart": 1000})");
  // An open receipt with a line blocks the close; an empty one goes with it.
  const std::string till = t.session(shift);
  const std::string busy = shop.open(till);
  ASSERT_EQ(shop.add(busy, json::Map{{"productId", saletest::kWater}, {"qty", 1}}).status, 200);
  const std::string empty = shop.open(t.session(shift));
  // Only the receipt with a line is listed, so the count is 1 and the empty receipt is not named.
  Answer a = t.call("PUT", "/api/shifts/" + shift + "/close", shop.owner, "{}");
  EXPECT_EQ(a.status, 409);
  const std::string no = t.value("SELECT receipt_no FROM sales WHERE id = ?", busy).asText();
  EXPECT_EQ(a.message(), "Есть незавершённые чеки: 1 (" + no +
                             ") — закройте или отмените их (отложку верните в отложку), потом закрывайте смену");
  EXPECT_EQ(t.value("SELECT status FROM shifts WHERE id = ?", shift).asText(), "open");
  // With its line gone the busy receipt is empty too, so the next close goes ahead and deletes
  // both empty receipts.
  t.db().exec(bg(), "DELETE FROM sale_items WHERE sale_id = ?", busy);

  // A cashier without the money right: no money keys, the plain message.
  t.allow("cashier", "cash.view_own_shift", false);
  const std::string cashier = shop.s->access(shop.st.cashier);
  // The close still computes and stores the difference. Only the answer drops the money keys and
  // the amount in the message.
  a = t.call("PUT", "/api/shifts/" + shift + "/close", cashier, R"({"cashEndFact": 10})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Смена закрыта");
  for (const char* k : {"cashEndSystem", "cashDiff", "cashStart", "cashStartCoins"})
    EXPECT_EQ(a.v["data"].get(k), nullptr) << k;
  EXPECT_EQ(a.v["data"]["cashEndFact"], json::Value("10"));
  // The stored difference is the count minus the float: 10 − 1000.
  EXPECT_EQ(t.value("SELECT cash_diff FROM shifts WHERE id = ?", shift).asDouble(), -990);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sales WHERE id = ?", empty), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sales WHERE id = ?", busy), 0);

  // Two closes at once: one closes, the other finds it closed.
  shift = t.openShift();
  std::atomic<int> ok{0}, closed{0};
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i)
    runs.emplace_back([&] {
      Answer r = t.call("PUT", "/api/shifts/" + shift + "/close", shop.owner, "{}");
      if (r.status == 200) ++ok;
      // The losing close must see the shift as closed rather than fail some other way. The single
      // audit row then shows that only one close ran.
      if (r.status == 400 && r.message() == "Смена уже закрыта") ++closed;
    });
  for (auto& r : runs) r.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'shift.close' AND entity_id = ?", shift), 1);

  // Without "cashEndFact": counted = system; null counts 0.
  shift = t.openShift(R"({"cashStart": 700})");
  // An explicit null counts as 0, so 0 − 700 = −700.
  a = t.call("PUT", "/api/shifts/" + shift + "/close", shop.owner, R"({"cashEndFact": null})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Смена закрыта с расхождением -700 ₸");
  shift = t.openShift(R"({"cashStart": 700})");
  // An empty body takes the counted cash to equal the system's, so the difference is 0 and the
  // message carries no amount.
  a = t.call("PUT", "/api/shifts/" + shift + "/close", shop.owner, "");
  EXPECT_EQ(a.message(), "Смена закрыта");
  EXPECT_EQ(a.v["data"]["cashDiff"], json::Value("0"));
  // A count that is no number goes on unchanged.
  shift = t.openShift();
  // Unlike the open's float, the close refuses a count that is no number and leaves the shift
  // open.
  a = t.call("PUT", "/api/shifts/" + shift + "/close", shop.owner, R"({"cashEndFact": "abc"})");
  EXPECT_NE(a.status, 200);
  EXPECT_EQ(t.value("SELECT status FROM shifts WHERE id = ?", shift).asText(), "open");
}

// The shift closes whatever the operator does. A failing Z report is reported as unsuccessful, and
// provider "none" skips the report.
TEST(ShiftRoad, OperatorNoneAndOperatorDown) {
  Till t;
  auto& shop = t.shop();
  // The operator refuses the Z report: the shift still closes.
  std::string shift = t.openShift();
  // Three 503 answers in a row from the fake's ZReport path, so the close never gets a successful
  // Z report.
  t.wk.failNext("/api/v4/ZReport", fakes::Reply{503, "down"}, 3);
  Answer a = t.call("PUT", "/api/shifts/" + shift + "/close", shop.owner, "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.v["data"]["zReport"]["success"].asBool()) << a.body;
  EXPECT_TRUE(t.value("SELECT webkassa_z_report_id FROM shifts WHERE id = ?", shift).isNull());

  // After the setting is changed, the settings-applied bridge event names the changed key for the
  // branch.
  shop.setting("ofd.provider", R"("none")");
  t.bridge("settings-applied", json::Map{{"branchId", t.branch()}, {"keys", json::Array{"ofd.provider"}}});
  shift = t.openShift();
  a = t.call("PUT", "/api/shifts/" + shift + "/close", shop.owner, "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  // With no operator the Z report comes back marked disabled, and the audit details hold only the
  // difference.
  EXPECT_EQ(json::marshal(a.v["data"]["zReport"]), R"({"disabled":true,"success":false})");
  auto details = t.value("SELECT details FROM audit_logs WHERE action = 'shift.close' AND entity_id = ?", shift);
  EXPECT_EQ(details.asText(), R"({"cashDiff":0})");
}

// Replaces the staff-time hooks with recorders. This checks which crew and timesheet steps the
// open and the close call, and in what order.
TEST(ShiftRoad, CrewAndTimesheetSteps) {
  Till t;
  auto& shop = t.shop();
  std::vector<std::string> calls;
  // The hooks are called while requests are handled and may run on other threads, so each push is
  // locked.
  std::mutex mu;
  catalog::StaffTime st;
  // Crew marks report as on for every branch.
  st.marksOn = [](catalog::Products&, const platform::Context&, const std::string&) { return true; };
  st.crewJoin = [&](catalog::Products&, const platform::Context&, const std::string&, const std::string& user,
                    const std::string& source, std::chrono::system_clock::time_point) {
    std::lock_guard l(mu);
    calls.push_back("join " + user + " " + source);
  };
  st.crewCloseAll = [&](catalog::Products&, const platform::Context&, const std::string& branch) {
    std::lock_guard l(mu);
    calls.push_back("closeAll " + branch);
  };
  st.tsMark = [&](catalog::Products&, const platform::Context&, const std::string&, const std::string& user,
                  const std::string& source, bool start) {
    std::lock_guard l(mu);
    calls.push_back(std::string(start ? "start " : "end ") + user + " " + source);
  };
  // Installed globally; the empty StaffTime set below puts the previous state back for later
  // tests.
  catalog::setStaffTime(st);
  const std::string cashier = shop.s->access(shop.st.cashier);
  Answer a = t.call("POST", "/api/shifts/open", cashier, "{}");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string shift = a.v["data"]["id"].asString();
  ASSERT_EQ(t.call("PUT", "/api/shifts/" + shift + "/close", cashier, "{}").status, 200);
  // The owner opens without joining the crew.
  ASSERT_EQ(t.call("POST", "/api/shifts/open", shop.owner, "{}").status, 201);
  catalog::setStaffTime({});
  const std::string c = shop.st.cashier.id, o = shop.st.owner.id;
  // The cashier's open marks the timesheet start and then joins the crew with source shift_open.
  // The close ends all the branch's crew before the timesheet end. The owner's open marks only the
  // start.
  EXPECT_EQ(calls, (std::vector<std::string>{"start " + c + " shift", "join " + c + " shift_open",
                                             "closeAll " + t.branch(), "end " + c + " shift",
                                             "start " + o + " shift"}));
}

// The shift's own crew calls, unfaked: the opener joins when crew marks are
// on, the close ends every membership at one instant.
TEST(ShiftRoad, OpenerJoinsTheCrewAndTheCloseEndsIt) {
  // Uses the real hooks to check that crew rows follow the timesheet.pos_marks setting.
  Till t;
  auto& shop = t.shop();
  const std::string cashier = shop.s->access(shop.st.cashier);
  auto crewRows = [&] { return t.value("SELECT COUNT(*) FROM shift_crew WHERE branch_id = ?", t.branch()).asInt(); };
  Answer a = t.call("POST", "/api/shifts/open", cashier, "{}");
  ASSERT_EQ(a.status, 201) << a.body;
  // With pos_marks not set, opening writes no crew rows.
  EXPECT_EQ(crewRows(), 0);  // marks off
  ASSERT_EQ(t.call("PUT", "/api/shifts/" + a.v["data"]["id"].asString() + "/close", cashier, "{}").status, 200);

  shop.setting("timesheet.pos_marks", "true");
  a = t.call("POST", "/api/shifts/open", cashier, "{}");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string shift = a.v["data"]["id"].asString();
  EXPECT_EQ(t.value("SELECT joined_source FROM shift_crew WHERE user_id = ? AND left_at IS NULL", shop.st.cashier.id)
                .asText(),
            "shift_open");
  // This manager row was inserted directly with an old join time and no left time, so the close
  // must also end a membership the open did not add.
  zktest::insert(t.db(), "shift_crew", {{"id", "cmmanager"}, {"branch_id", t.branch()}, {"user_id", shop.st.manager.id},
                                        {"joined_at", "2024-01-01 00:00:00.000"}, {"created_at", "2024-01-01 00:00:00.000"}});
  ASSERT_EQ(t.call("PUT", "/api/shifts/" + shift + "/close", cashier, "{}").status, 200);
  // A single distinct pair means every row got the same left time and the source shift_close.
  auto rows = t.db().query(bg(), "SELECT DISTINCT left_at, left_source FROM shift_crew WHERE branch_id = ?", t.branch());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1].asText(), "shift_close");
  EXPECT_EQ(t.value("SELECT COUNT(*) FROM shift_crew WHERE left_at IS NULL AND branch_id = ?", t.branch()).asInt(), 0);
}

// Checks which cash book rows count as the shift's cash under each rule, and the open shift
// lookup.
TEST(CashRules, WhatCountsAsCash) {
  Till t;
  auto& shop = t.shop();
  const std::string shift = t.openShift(R"({"cashStart": 100})");
  const std::string opened = t.value("SELECT opened_at FROM shifts WHERE id = ?", shift).asText();
  struct Row {
    const char* id;
    const char* shift;  // "S" the open shift, "" none
    const char* type;
    const char* direction;
    double amount;
    const char* at;  // "before" / "after" the opening
  } rows[] = {
      {"cb1", "S", "sale", "in", 500, "after"},
      {"cb2", "S", "expense", "out", 50, "after"},
      {"cb3", "S", "owner_cash", "in", 1000, "after"},
      {"cb4", "", "other", "in", 30, "after"},
      {"cb5", "", "other", "in", 7, "before"},
      {"cb6", "", "owner_cash", "in", 9, "after"},
  };
  // Rows marked "S" get the shift and the others a null shift. "after" is far in the future and
  // "before" far in the past, so each row falls clearly on one side of opened_at. The float of 100
  // is the open's shift_open row. The owner_cash rows cb3 and cb6 never count, and cb5 predates
  // the opening. So rule 1 gives 550, and rule 2 adds cb4's 30.
  for (const auto& r : rows)
    zktest::insert(t.db(), "cash_book",
                   {{"id", r.id}, {"branch_id", t.branch()},
                    {"shift_id", *r.shift ? sqlitedb::Arg(shift) : sqlitedb::Arg()},
                    {"user_id", shop.st.owner.id}, {"type", r.type}, {"direction", r.direction},
                    {"amount", r.amount},
                    {"created_at", std::string(r.at) == "after" ? "2999-01-01 00:00:00.000" : "2000-01-01 00:00:00.000"}});
  // Rule 1: the shift's rows only.
  EXPECT_EQ(catalog::shiftCash(bg(), t.db(), shift), 100 + 500 - 50);
  // Rule 2: and the shift-less rows since the opening.
  EXPECT_EQ(catalog::openShiftCash(bg(), t.db(), t.branch(), shift, opened), 100 + 500 - 50 + 30);
  EXPECT_EQ(catalog::openShift(t.p(), bg(), t.branch()), shift);
  EXPECT_EQ(catalog::openShift(t.p(), bg(), "cnobranch"), "");
  // Pins the number of known cash book types at 12.
  EXPECT_EQ(catalog::cashBookTypes().size(), 12u);
}

// Non-numbers read as 0 and still report ok. Only "Infinity" fails, the case the open refuses. A
// numeric string and a plain number are read as their value.
TEST(ShiftValues, NumOr0) {
  struct Case {
    json::Value v;
    double n;
    bool ok;
  } cases[] = {
      {json::Value("abc"), 0, true}, {json::Array{}, 0, true},          {json::Map{}, 0, true},
      {json::Value(), 0, true},      {json::Value("5000"), 5000, true}, {json::Value("Infinity"), 0, false},
      {json::Value(12.5), 12.5, true},
  };
  for (const auto& c : cases) {
    auto r = catalog::jsNumOr0(c.v);
    EXPECT_EQ(r.value, c.n) << json::marshal(c.v);
    EXPECT_EQ(r.ok, c.ok) << json::marshal(c.v);
  }
}

}  // namespace

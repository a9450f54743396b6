#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>

#include "catalog/auth/authsession.h"
#include "catalog/reports/reportrange.h"
#include "catalog/staff/crew.h"
#include "catalog/staff/stafftime.h"
#include "catalog_staff/staffshop.h"

namespace {

using namespace stafftest;

TEST(CrewNames, FirstJoinOrderOncePerPersonShortNames) {
  StaffShop shop;
  const std::string anna = shop.person("Анна (кассир)");
  const std::string boris = shop.person("  Борис (старший) Петров ");
  const std::string vera = shop.person("Вера");
  const std::string gone = shop.person("Старый");
  // Anna joins twice: listed once, at her first join.
  shop.member(anna, "2024-05-01 04:00:00.000", "2024-05-01 06:00:00.000");
  shop.member(boris, "2024-05-01 05:00:00.000");
  shop.member(anna, "2024-05-01 07:00:00.000");
  // Same millisecond as Boris: ties by name (Вера after Борис).
  shop.member(vera, "2024-05-01 05:00:00.000");
  // Outside the range, another branch, and a user row that is gone.
  shop.member(gone, "2024-04-30 18:59:59.999");
  shop.member(gone, "2024-05-01 19:00:00.000");
  shop.member(gone, "2024-05-01 08:00:00.000", "", saletest::kBranch2);
  shop.member("cnouser", "2024-05-01 08:00:00.000");

  const auto from = utc("2024-04-30 19:00:00.000"), to = utc("2024-05-01 18:59:59.999");
  EXPECT_EQ(catalog::crewNamesBetween(shop.p(), bg(), shop.st.branch, from, to),
            (std::vector<std::string>{"Анна", "Борис Петров", "Вера"}));
  // Both ends included.
  EXPECT_EQ(catalog::crewNamesBetween(shop.p(), bg(), shop.st.branch, utc("2024-04-30 18:59:59.999"),
                                      utc("2024-05-01 04:00:00.000")),
            (std::vector<std::string>{"Старый", "Анна"}));
  EXPECT_TRUE(catalog::crewNamesBetween(shop.p(), bg(), shop.st.branch, utc("2024-06-01 00:00:00.000"),
                                        utc("2024-06-02 00:00:00.000"))
                  .empty());
}

}  // namespace

namespace {

using catalog::localAt;

std::string stored(Clock::time_point t) {
  return sqlitedb::formatDateTime(std::chrono::time_point_cast<sqlitedb::Time::duration>(t));
}
Answer act(StaffShop& shop, const std::string& action, const json::Value& body, const std::string& token = "") {
  return shop.call("POST", "/api/crew/" + action, token.empty() ? shop.owner : token, json::marshal(body));
}
json::Value byPassword(const authtest::Staff& s, const std::string& password = "") {
  return json::Map{{"userId", s.id}, {"password", password.empty() ? s.password : password}};
}
int64_t openOf(StaffShop& shop, const std::string& user) {
  return shop.count("SELECT COUNT(*) FROM shift_crew WHERE user_id = ? AND left_at IS NULL", user);
}

TEST(CrewRoutes, IdentifyJoinLeave) {
  StaffShop shop;
  const auto& cashier = shop.st.cashier;  // "Кассир Борис", badge QWE123
  const auto& manager = shop.st.manager;  // "Менеджер Анна", badge MGR001
  // Refusals change nothing.
  struct Refusal {
    std::string body;
    int status;
    std::string message;
  } refusals[] = {
      {"{}", 400, "Отсканируйте бейдж или выберите имя и введите пароль"},
      {"nope", 400, "Некорректный запрос"},
      {R"({"code":"   "})", 400, "Отсканируйте бейдж или выберите имя и введите пароль"},
      {R"({"code":"NOSUCH"})", 400, "Бейдж не узнан — отсканируйте ещё раз или выберите имя и введите пароль"},
      {R"({"userId":")" + cashier.id + R"(","password":"wrong"})", 400, "Неверный пароль"},
      {R"({"userId":")" + cashier.id + R"("})", 400, "Отсканируйте бейдж или выберите имя и введите пароль"},
  };
  for (const auto& c : refusals) {
    Answer a = shop.call("POST", "/api/crew/join", shop.owner, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.message(), c.message) << c.body;
  }
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM shift_crew WHERE branch_id = ?", shop.st.branch), 0);

  // "who" by a badge typed on the Russian layout, any case: nothing written.
  Answer a = act(shop, "who", json::Map{{"code", "йцу123"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "");
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"name":"Кассир Борис","onShift":false,"userId":")" + cashier.id + "\"}");
  EXPECT_EQ(openOf(shop, cashier.id), 0);

  // Joins: by password, then by badge (a non-text code falls back to the
  // password), then again (no second membership, a second audit row).
  a = act(shop, "join", byPassword(manager));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Менеджер Анна на смене");
  EXPECT_FALSE(a.v["data"]["onShift"].asBool());
  a = act(shop, "join", json::Map{{"code", "ЙЦУ123"}});
  EXPECT_EQ(a.message(), "Кассир Борис на смене");
  json::Value numeric = byPassword(cashier);
  numeric["code"] = 12.0;
  a = act(shop, "join", numeric, shop.cashier);
  EXPECT_EQ(a.message(), "Кассир Борис на смене");
  EXPECT_TRUE(a.v["data"]["onShift"].asBool());
  EXPECT_EQ(openOf(shop, cashier.id), 1);
  EXPECT_EQ(shop.value("SELECT joined_source FROM shift_crew WHERE user_id = ?", manager.id).asText(), "password");
  EXPECT_EQ(shop.value("SELECT joined_source FROM shift_crew WHERE user_id = ?", cashier.id).asText(), "badge");
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'crew.join' AND entity_id = ?", cashier.id), 2);
  EXPECT_EQ(shop.value("SELECT details FROM audit_logs WHERE action = 'crew.join' AND entity_id = ?", manager.id).asText(),
            R"({"by":"password","name":"Менеджер Анна"})");

  // The crew screen: members in joining order, staff without the owner.
  a = shop.call("GET", "/api/crew", shop.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.v["data"];
  EXPECT_FALSE(d["enabled"].asBool());
  EXPECT_FALSE(d["marks"].asBool());
  ASSERT_EQ(d["members"].size(), 2u);
  EXPECT_EQ(d["members"][0]["userId"].asString(), manager.id);
  EXPECT_EQ(d["members"][1]["name"].asString(), "Кассир Борис");
  EXPECT_EQ(d["members"][0]["joinedAt"].asString().back(), 'Z');
  std::vector<std::string> names;
  for (const auto& s : d["staff"].asArray()) {
    EXPECT_NE(s["role"].asString(), "owner");
    EXPECT_EQ(s.size(), 3u);
    names.push_back(s["name"].asString());
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << a.body;
  EXPECT_NE(std::find(names.begin(), names.end(), "Менеджер Анна"), names.end());
  shop.setting("payroll.split_equal", "true");
  shop.setting("timesheet.pos_marks", R"("true")");
  a = shop.call("GET", "/api/crew", shop.cashier);
  EXPECT_TRUE(a.v["data"]["enabled"].asBool());
  EXPECT_TRUE(a.v["data"]["marks"].asBool());

  // Leaves: a member, then the same person again (answered, nothing open).
  a = act(shop, "leave", json::Map{{"code", "QWE123"}});
  EXPECT_EQ(a.message(), "Кассир Борис ушёл со смены");
  EXPECT_TRUE(a.v["data"]["onShift"].asBool());
  EXPECT_EQ(shop.value("SELECT left_source FROM shift_crew WHERE user_id = ?", cashier.id).asText(), "badge");
  a = act(shop, "leave", byPassword(cashier));
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.v["data"]["onShift"].asBool());
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'crew.leave' AND entity_id = ?", cashier.id), 2);

  // A deactivated person is not identified either way.
  shop.st.db.exec(bg(), "UPDATE users SET is_active = 0 WHERE id = ?", manager.id);
  EXPECT_EQ(act(shop, "who", json::Map{{"code", "MGR001"}}).message(),
            "Бейдж не узнан — отсканируйте ещё раз или выберите имя и введите пароль");
  EXPECT_EQ(act(shop, "who", byPassword(manager)).message(), "Неверный пароль");
}

TEST(CrewRoutes, MonthLog) {
  StaffShop shop;
  EXPECT_EQ(shop.call("GET", "/api/crew/log?ym=2024-05", shop.cashier).status, 403);
  for (const char* q : {"", "?ym=2024-13", "?ym=2024-5", "?ym=", "?ym=2024-05-01"}) {
    Answer a = shop.call("GET", std::string("/api/crew/log") + q, shop.owner);
    EXPECT_EQ(a.status, 400) << q;
    EXPECT_EQ(a.message(), "Укажите месяц: ym=ГГГГ-ММ") << q;
  }
  const std::string c = shop.st.cashier.id;
  // Local midnight of 1 May (UTC+5) is 30 April 19:00 UTC.
  shop.member(c, "2024-04-30 18:59:59.999", "2024-04-30 19:30:00.000");
  shop.member(c, "2024-04-30 19:00:00.000", "2024-05-01 10:00:00.500", "", "cm1");
  shop.member(shop.st.manager.id, "2024-05-31 18:59:59.999", "", "", "cm2");
  shop.member(c, "2024-05-31 19:00:00.000");
  Answer a = shop.call("GET", "/api/crew/log?ym=2024-05", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]),
            R"([{"joinedAt":"2024-04-30T19:00:00Z","joinedBy":"badge","leftAt":"2024-05-01T10:00:00.5Z","leftBy":"",)"
            R"("name":"Кассир Борис","userId":")" + c + R"("},{"joinedAt":"2024-05-31T18:59:59.999Z","joinedBy":"badge",)"
            R"("leftAt":null,"leftBy":"","name":"Менеджер Анна","userId":")" + shop.st.manager.id + "\"}]");
  a = shop.call("GET", "/api/crew/log?ym=2023-01", shop.owner);
  EXPECT_EQ(json::marshal(a.v["data"]), "[]");
}

TEST(CrewMarks, JoinAndLeaveMarkTheBusinessDay) {
  StaffShop shop;
  MarksInstalled marks;
  const std::string c = shop.st.cashier.id, b = shop.st.branch;
  auto& p = shop.p();
  // 03:00 local on 2 May is still the business day of 1 May (day start 5).
  const auto t1 = localAt(2024, 5, 2, 3), t2 = localAt(2024, 5, 2, 4), t3 = localAt(2024, 5, 2, 6);
  catalog::crewJoin(p, bg(), b, c, "badge", t1);
  catalog::crewJoin(p, bg(), b, c, "badge", t1 + std::chrono::minutes(1));  // already on: nothing
  marks->rows[c + " 2024-05-01"]["actualStart"] = "x";  // as saved
  catalog::crewLeave(p, bg(), b, c, "badge", t2);
  // The day resumes after a leave: the end goes, the start stays; a kind
  // other than work turns to work.
  marks->rows[c + " 2024-05-01"]["kind"] = "off";
  marks->rows[c + " 2024-05-01"]["actualEnd"] = "y";
  catalog::crewJoin(p, bg(), b, c, "password", t2 + std::chrono::minutes(5));
  // Joined while marked at work: no save.
  catalog::crewLeave(p, bg(), b, c, "badge", t2 + std::chrono::minutes(6));
  marks->rows[c + " 2024-05-01"]["actualEnd"] = json::Value();
  catalog::crewJoin(p, bg(), b, c, "badge", t2 + std::chrono::minutes(7));
  // A leave without a start: a day of zero length (the new business day).
  catalog::crewLeave(p, bg(), b, c, "badge", t3);
  using S = RecordingMarks::Save;
  auto at = [](Clock::time_point t) { return stored(t); };
  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> want = {
      {"2024-05-01", "actual_start = ?, start_source = 'crew', actual_end = NULL, end_source = NULL", {at(t1)}},
      {"2024-05-01", "actual_end = ?, end_source = 'crew'", {at(t2)}},
      {"2024-05-01", "actual_end = NULL, end_source = NULL, kind = 'work'", {}},
      {"2024-05-01", "actual_end = ?, end_source = 'crew'", {at(t2 + std::chrono::minutes(6))}},
      {"2024-05-02", "actual_end = ?, end_source = 'crew', actual_start = ?, start_source = 'crew'", {at(t3), at(t3)}},
  };
  ASSERT_EQ(marks->saves.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const S& s = marks->saves[i];
    EXPECT_EQ(s.user, c);
    EXPECT_EQ(s.day, std::get<0>(want[i])) << i;
    EXPECT_EQ(s.clause, std::get<1>(want[i])) << i;
    EXPECT_EQ(s.args, std::get<2>(want[i])) << i;
  }
  EXPECT_EQ(marks->ensured.size(), 6u);  // the repeated join marks nothing
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM shift_crew WHERE user_id = ?", c), 3);

  // Settings that are not valid: the day starts at midnight.
  marks->cfg = catalog::TsConfig{0, 0, 0, false};
  marks->cfg.dayStartHour = 5;
  catalog::crewJoin(p, bg(), b, shop.st.manager.id, "badge", t1);
  EXPECT_EQ(marks->ensured.back(), shop.st.manager.id + " 2024-05-02");
}

TEST(CrewMarks, UntilTheTimesheetIsHereNothingIsMarked) {
  StaffShop shop;
  const std::string c = shop.st.cashier.id;
  catalog::crewJoin(shop.p(), bg(), shop.st.branch, c, "badge", Clock::now());
  catalog::crewLeave(shop.p(), bg(), shop.st.branch, c, "badge", Clock::now());
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM shift_crew WHERE user_id = ? AND left_at IS NOT NULL", c), 1);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM timesheets WHERE user_id = ?", c), 0);
}

TEST(CrewJoin, ConcurrentJoinsGiveOneMembership) {
  StaffShop shop;
  MarksInstalled marks;
  const std::string c = shop.st.cashier.id;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] { catalog::crewJoin(shop.p(), bg(), shop.st.branch, c, "badge", Clock::now()); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(openOf(shop, c), 1);
  EXPECT_EQ(marks->saves.size(), 1u);
}

TEST(CrewDayEnd, ClosesWhatJoinedBeforeTheBusinessDay) {
  StaffShop shop;  // the built-in day start: 05:00
  struct Row {
    const char* id;
    Clock::time_point joined;
    bool closedAt0500;  // by the run at 05:00 on 2 May
  } rows[] = {
      {"cmeve", localAt(2024, 5, 1, 23), true},
      {"cmdawn", localAt(2024, 5, 2, 4, 30), true},
      {"cmedge", localAt(2024, 5, 2, 4, 59, 59, 999), true},
      {"cmday", localAt(2024, 5, 2, 5, 10), false},
      {"cmold", localAt(2024, 5, 1, 4, 0), true},
  };
  for (const auto& r : rows) shop.member(shop.person(r.id), stored(r.joined), "", "", r.id);
  shop.member(shop.person("other"), stored(localAt(2024, 4, 1)), "", saletest::kBranch2, "cmother");
  // The runs between midnight and 04:00 close only what joined before
  // 05:00 of the previous morning.
  catalog::CrewDayEnd(shop.p(), bg(), localAt(2024, 5, 2, 4));
  EXPECT_EQ(shop.value("SELECT left_source FROM shift_crew WHERE id = ?", "cmold").asText(), "day_end");
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM shift_crew WHERE branch_id = ? AND left_at IS NULL", shop.st.branch), 4);
  catalog::CrewDayEnd(shop.p(), bg(), localAt(2024, 5, 2, 5));
  for (const auto& r : rows) {
    auto left = shop.value("SELECT left_at FROM shift_crew WHERE id = ?", r.id);
    EXPECT_EQ(!left.isNull(), r.closedAt0500) << r.id;
  }
  EXPECT_EQ(shop.value("SELECT left_at FROM shift_crew WHERE id = ?", "cmeve").asText(),
            stored(localAt(2024, 5, 2, 5)));
  EXPECT_EQ(shop.value("SELECT left_source FROM shift_crew WHERE id = ?", "cmeve").asText(), "day_end");
  // The other branch closes by its own day.
  EXPECT_FALSE(shop.value("SELECT left_at FROM shift_crew WHERE id = ?", "cmother").isNull());
}

TEST(CrewLimiter, TwentyFailuresThenWait) {
  StaffShop shop;
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  const auto base = Clock::now();
  catalog::resetCrewFailures([now, base] { return base + std::chrono::seconds(now->load()); });
  const auto& cashier = shop.st.cashier;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(act(shop, "join", byPassword(cashier, "wrong")).status, 400) << i;
  Answer a = act(shop, "join", byPassword(cashier, "wrong"));
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.message(), "Слишком много попыток входа, подождите");
  EXPECT_FALSE(a.headers.get("Retry-After").empty());
  // The target user stays locked with the right password, from another
  // address too; the address is locked for a colleague and for badges.
  EXPECT_EQ(act(shop, "join", byPassword(cashier)).status, 429);
  EXPECT_EQ(act(shop, "who", byPassword(shop.st.manager)).status, 429);
  EXPECT_EQ(act(shop, "who", json::Map{{"code", "MGR001"}}).status, 429);
  shop.s->from = "127.0.0.2";
  EXPECT_EQ(act(shop, "join", byPassword(cashier)).status, 429);
  EXPECT_EQ(act(shop, "who", byPassword(shop.st.manager)).status, 200);
  EXPECT_EQ(openOf(shop, cashier.id), 0);
  // Ten minutes later both may try again.
  now->store(601);
  shop.s->from = "";
  a = act(shop, "join", byPassword(cashier));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(openOf(shop, cashier.id), 1);
  catalog::resetCrewFailures();
}

// The receipt completion's crew calls: booked on the cashier when on the
// crew, else on the member who joined last; the crew recorded only with the
// equal split on.
TEST(CrewSale, BookedOnTheLastJoinedMember) {
  StaffShop shop;
  shop.bridge->reply("fiscalize", R"({"result":{"success":true,"checkNumber":"CN-1"},"updated":null})");
  auto sell = [&](const std::string& token) {
    std::string sale = shop.open(saletest::kSession1, token);
    EXPECT_EQ(shop.add(sale, json::Map{{"productId", saletest::kWater}}, token).status, 200);
    EXPECT_EQ(shop.pay(sale, 500, "cash", token).status, 201);
    Answer a = shop.complete(sale, json::Map{}, token);
    EXPECT_EQ(a.status, 200) << a.body;
    return sale;
  };
  auto crewOf = [&](const std::string& sale) {
    std::vector<std::string> out;
    for (const auto& r : shop.st.db.query(bg(), "SELECT user_id FROM sale_crew WHERE sale_id = ? ORDER BY id", sale))
      out.push_back(r[0].asText());
    return out;
  };
  const std::string c = shop.st.cashier.id, m = shop.st.manager.id;
  // No crew: the cashier's own.
  std::string sale = sell(shop.owner);
  EXPECT_EQ(shop.value("SELECT user_id FROM sales WHERE id = ?", sale).asText(), shop.st.owner.id);
  shop.member(c, "2024-01-01 08:00:00.000");
  shop.member(m, "2024-01-01 08:00:00.000", "", "", "czzzlast");  // same moment, higher id: joined last
  sale = sell(shop.owner);
  EXPECT_EQ(shop.value("SELECT user_id FROM sales WHERE id = ?", sale).asText(), m);
  EXPECT_TRUE(crewOf(sale).empty());  // equal split off
  shop.setting("payroll.split_equal", "true");
  sale = sell(shop.cashier);
  EXPECT_EQ(shop.value("SELECT user_id FROM sales WHERE id = ?", sale).asText(), c);
  EXPECT_EQ(crewOf(sale), (std::vector<std::string>{c, m}));
  // The owner at the till: booked on the last member, with the crew.
  sale = sell(shop.owner);
  EXPECT_EQ(shop.value("SELECT user_id FROM sales WHERE id = ?", sale).asText(), m);
  EXPECT_EQ(crewOf(sale), (std::vector<std::string>{c, m}));
}

}  // namespace

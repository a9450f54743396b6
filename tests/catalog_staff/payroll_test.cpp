// The pay engine, the payroll reports, payslips and the financial report
// over a real store, the reports through the real gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "catalog/reports/reportrange.h"
#include "catalog/staff/crew.h"
#include "catalog/staff/financial.h"
#include "catalog/staff/payroll.h"
#include "catalog/staff/payslip.h"
#include "catalog_staff/staffshop.h"

namespace {

using namespace stafftest;
using catalog::localAt;

// Brings the clock's time point to sqlitedb::Time's duration, the type formatDateTime takes, then
// writes it in the text form the store keeps.
std::string stored(Clock::time_point t) {
  return sqlitedb::formatDateTime(std::chrono::time_point_cast<sqlitedb::Time::duration>(t));
}
// Noon local of a day in May 2024, as stored.
std::string may(int d, int h = 12) { return stored(localAt(2024, 5, d, h)); }
// May 2024 (after the shop has pinned the zone).
Clock::time_point mayFrom() { return localAt(2024, 5, 1); }
// The last millisecond of May 31 in local time. A sale stored at exactly this instant is expected
// on the May 31 row, so the period end is inclusive.
Clock::time_point mayTo() { return localAt(2024, 5, 31, 23, 59, 59, 999); }

// Searches the report rows in order by "userId". Returns a pointer into rows, or nullptr when the
// user has no row, which lets callers assert that someone is left out. The pointer is valid only
// while rows lives.
const json::Value* rowOf(const json::Array& rows, const std::string& user) {
  for (const auto& r : rows)
    if (r["userId"].asString() == user) return &r;
  return nullptr;
}

// The fixtures are one sale of 1000 for 10 items shared by a crew of three, one of 300 for 2 items
// with no crew, and one of 500 by the owner with a crew row. Each crew member is expected to get
// an equal net share of a crewed sale.
TEST(PayEngine, CrewSplitAndSellerShares) {
  StaffShop shop;
  const std::string a = shop.person("A"), b = shop.person("B"), c = shop.person("C"), seller = shop.person("S");
  const std::string shared = shop.sold(seller, 1000, 10, may(2), {a, b, c});
  const std::string own = shop.sold(seller, 300, 2, may(3));
  // The owner's sale keeps its crew rows out: the whole goes to the owner.
  const std::string owners = shop.sold(shop.st.owner.id, 500, 1, may(4), {a});
  // The empty user id selects every person's shares in May for the branch. The seller's own 2-item
  // sale comes back with 0 items when the flag is false, as below.
  auto all = catalog::paySales(shop.p(), bg(), shop.st.branch, mayFrom(), mayTo(), true, "");
  std::vector<std::tuple<std::string, std::string, double, int64_t>> got;
  // Flattened to tuples so that one EXPECT_EQ compares every field and the row order at once. The
  // engine's rows are expected in sale-id order.
  for (const auto& s : all) got.emplace_back(s.id, s.userID, s.net, s.items);
  // The net 1000 splits into three unrounded thirds. The 10 items split as whole counts 4, 3 and
  // 3, with the remainder going to the first crew member.
  std::vector<std::tuple<std::string, std::string, double, int64_t>> want = {
      {shared, a, 1000.0 / 3, 4}, {shared, b, 1000.0 / 3, 3}, {shared, c, 1000.0 / 3, 3},
      {own, seller, 300, 2},     {owners, shop.st.owner.id, 500, 1}};
  std::sort(want.begin(), want.end(), [](const auto& x, const auto& y) { return std::get<0>(x) < std::get<0>(y); });
  EXPECT_EQ(got, want);
  // Filtering by one member returns only that member's share of the crewed sale, here 3 of its 10
  // items.
  auto onlyB = catalog::paySales(shop.p(), bg(), shop.st.branch, mayFrom(), mayTo(), true, b);
  ASSERT_EQ(onlyB.size(), 1u);
  EXPECT_EQ(onlyB[0].items, 3);
  // The seller outside the crew gets nothing from the shared sale.
  auto mine = catalog::paySales(shop.p(), bg(), shop.st.branch, mayFrom(), mayTo(), false, seller);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].id, own);
  // With the flag false the item count is 0, although this sale had 2 items.
  EXPECT_EQ(mine[0].items, 0);
  // A return is charged to the sale's crew, on its own day.
  shop.gaveBack(shared, 3, 300, may(5));
  auto back = catalog::payReturns(shop.p(), bg(), shop.st.branch, mayFrom(), mayTo(), c);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_DOUBLE_EQ(back[0].total, 100);
  // Only the crewed sale has an entry. The owner's crew row is kept out and the seller's own sale
  // has none.
  EXPECT_EQ(catalog::saleCrew(bg(), shop.p(), {shared, owners, own}).size(), 1u);
}

// One earner paid 5000 per working day plus 10 % of sales. Every figure in the day rows below
// follows from those two rates.
TEST(PayEngine, DayRows) {
  StaffShop shop;
  const std::string u = shop.earner("Ира", {{"salary_per_shift", 5000}, {"salary_percent", 10}});
  shop.person("Нет", "cashier", false);
  const std::string sale = shop.sold(u, 1000, 2, may(2));
  // A sale already marked "returned" still counts on its day: the May 2 row has 2 sales, 3 items
  // and 3000 sold.
  shop.sold(u, 2000, 1, may(2, 15), {}, "returned");
  shop.gaveBack(sale, 1, 200, may(3));  // a return alone: not a working day
  shop.member(u, may(4));               // a crew join alone: a working day
  shop.sold(u, 100, 1, stored(mayTo()));    // at the very end of the period
  // Two till reports for the earner, a shortage of 150.5 and a surplus of 20. Only the shortage
  // becomes cashPenalty; the surplus is not credited.
  for (auto [diff, at] : {std::pair{-150.5, may(2)}, std::pair{20.0, may(3)}})
    zktest::insert(shop.st.db, "cash_register_reports",
                   {{"id", mysqldb::NewID()}, {"branch_id", shop.st.branch}, {"shift_id", saletest::kShift},
                    {"user_id", u}, {"user_name", "Ира"}, {"diff", diff},
                    {"created_at", at}});
  // The empty user id asks for every person, and the owner is expected to have no row.
  auto rows = catalog::payrollRows(shop.p(), bg(), shop.st.branch, mayFrom(), mayTo(), "");
  const json::Value* r = rowOf(rows, u);
  ASSERT_TRUE(r);
  EXPECT_FALSE(rowOf(rows, shop.st.owner.id));
  // Days appear in date order, and only days with some activity. May 2: 5000 for the day plus 10 %
  // of 3000 = 5300. May 3: the 200 return gives salesSum -200 and percent -20, with no day wage.
  // May 4: the crew join alone earns 5000. May 31: 100 sold adds 10, so 5010.
  EXPECT_EQ(json::marshal((*r)["byDay"]),
            R"([{"date":"2024-05-02","dayTotal":5300,"itemsCount":3,"percentAmount":300,"returnsSum":0,)"
            R"("salesCount":2,"salesSum":3000,"shiftWage":5000,"varadAmount":0,"varadCount":0,"varadSum":0},)"
            R"({"date":"2024-05-03","dayTotal":-20,"itemsCount":0,"percentAmount":-20,"returnsSum":200,)"
            R"("salesCount":0,"salesSum":-200,"shiftWage":0,"varadAmount":0,"varadCount":0,"varadSum":0},)"
            R"({"date":"2024-05-04","dayTotal":5000,"itemsCount":0,"percentAmount":0,"returnsSum":0,)"
            R"("salesCount":0,"salesSum":0,"shiftWage":5000,"varadAmount":0,"varadCount":0,"varadSum":0},)"
            R"({"date":"2024-05-31","dayTotal":5010,"itemsCount":1,"percentAmount":10,"returnsSum":0,)"
            R"("salesCount":1,"salesSum":100,"shiftWage":5000,"varadAmount":0,"varadCount":0,"varadSum":0}])");
  // The working days are May 2, 4 and 31. May 3 had only a return.
  EXPECT_EQ((*r)["workingDays"].asInt(), 3);
  EXPECT_EQ((*r)["totalItems"].asInt(), 4);
  // Net sales are 3000 - 200 + 100 = 2900, and 10 % of that is the 290 expected below.
  EXPECT_EQ((*r)["totalSales"].asDouble(), 2900);
  EXPECT_EQ((*r)["totalReturns"].asDouble(), 200);
  // 3 working days × 5000.
  EXPECT_EQ((*r)["wageShifts"].asDouble(), 15000);
  EXPECT_EQ((*r)["wagePercent"].asDouble(), 290);
  EXPECT_EQ((*r)["cashPenalty"].asDouble(), 150.5);
  // 15000 in shift wages + 290 percent - 150.5 shortage = 15139.5.
  EXPECT_EQ((*r)["totalSalary"].asDouble(), 15139.5);
  // Asking for the owner alone yields no rows. Asking for the earner alone yields exactly one.
  EXPECT_EQ(catalog::payrollRows(shop.p(), bg(), shop.st.branch, mayFrom(), mayTo(), shop.st.owner.id).size(), 0u);
  EXPECT_EQ(catalog::payrollRows(shop.p(), bg(), shop.st.branch, mayFrom(), mayTo(), u).size(), 1u);
}

// V earns 10 % of marketplace ("varad") sales, 100 per parcel and 1000 per assembly day. W earns
// only 10 % of sales.
TEST(PayEngine, Marketplace) {
  StaffShop shop;
  const std::string v = shop.earner("Варя", {{"varad_percent", 10}, {"varad_per_parcel", 100}, {"varad_per_assembly_day", 1000}});
  const std::string w = shop.earner("Витя", {{"salary_percent", 10}});
  // Writes a channel order straight into the store. An empty sale, assembler or assembly time is
  // stored as NULL.
  auto order = [&](const std::string& sale, const std::string& assembler, const std::string& at, double total) {
    zktest::insert(shop.st.db, "channel_orders",
                   {{"id", mysqldb::NewID()}, {"branch_id", shop.st.branch}, {"channel", "varad"},
                    {"external_order_id", mysqldb::NewID()}, {"payload", sqlitedb::RawJson{"{}"}},
                    {"updated_at", "2024-05-01 00:00:00.000"},
                    {"sale_id", sale.empty() ? sqlitedb::Arg() : sqlitedb::Arg(sale)},
                    {"assembler_id", assembler.empty() ? sqlitedb::Arg() : sqlitedb::Arg(assembler)},
                    {"assembled_at", at.empty() ? sqlitedb::Arg() : sqlitedb::Arg(at)}, {"total_price", total}});
  };
  order(shop.sold(v, 1000, 1, may(2)), "", "", 1000);   // no assembler: the seller's marketplace sale
  order(shop.sold(v, 700, 1, may(2)), w, may(6), 700);  // assembled by somebody else: counts, no sums
  order(shop.sold(w, 400, 1, may(3)), v, may(6), 400);  // W keeps it in the percent base
  // An order with no sale, assembled by V on the same day as W's order, worth 300.
  order("", v, may(6, 14), 300);
  shop.sold(v, 500, 1, may(2));  // ordinary: no percent rate
  auto rows = catalog::payrollRows(shop.p(), bg(), shop.st.branch, mayFrom(), mayTo(), "");
  const json::Value& rv = *rowOf(rows, v);
  // On May 2 three of V's sales are counted, but only the ordinary 500 enters salesSum. The 1000
  // marketplace sale pays 10 % = 100 plus one parcel at 100, so varadAmount is 200.
  EXPECT_EQ(json::marshal(rv["byDay"][0]),
            R"({"date":"2024-05-02","dayTotal":200,"itemsCount":3,"percentAmount":0,"returnsSum":0,"salesCount":3,)"
            R"("salesSum":500,"shiftWage":0,"varadAmount":200,"varadCount":1,"varadSum":1000})");
  // Two assemblies on one day: one day amount, two parcels.
  EXPECT_EQ(json::marshal(rv["byDay"][1]),
            R"({"date":"2024-05-06","dayTotal":1270,"itemsCount":0,"percentAmount":0,"returnsSum":0,"salesCount":0,)"
            R"("salesSum":0,"shiftWage":0,"varadAmount":1270,"varadCount":2,"varadSum":700})");
  const json::Value& rw = *rowOf(rows, w);
  // W's percent base keeps the 400 sale that V assembled: 10 % = 40. W has no marketplace rates.
  EXPECT_EQ(rw["wagePercent"].asDouble(), 40);
  EXPECT_EQ(rw["wageVarad"].asDouble(), 0);

  // The summary report: the same people, the assembler paid through the
  // orders, fixed pay whole and closed-shift shortages.
  shop.st.db.exec(bg(), "UPDATE users SET salary_fixed = 90000 WHERE id = ?", w);
  // Closed shifts for W. Only the 500 shortage inside May becomes deductions; the 200 surplus and
  // the June shortage of 70 do not count.
  for (auto [diff, closed] : {std::pair{-500.0, may(10)}, std::pair{200.0, may(11)}, std::pair{-70.0, std::string("2024-06-05 00:00:00.000")}})
    zktest::insert(shop.st.db, "shifts",
                   {{"id", mysqldb::NewID()}, {"branch_id", shop.st.branch}, {"user_id", w}, {"status", "closed"},
                    {"closed_at", closed}, {"cash_diff", diff}});
  Answer a = shop.call("GET", "/api/reports/payroll?from=2024-05-01&to=2024-05-31", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Array& pay = a.v["data"]["payroll"].asArray();
  const json::Value& sv = *rowOf(pay, v);
  EXPECT_EQ(sv["revenue"].asDouble(), 500);
  EXPECT_EQ(sv["varadRevenue"].asDouble(), 1700);  // 400 + 300 assembled, 1000 sold
  // One order V sold plus two V assembled.
  EXPECT_EQ(sv["varadCount"].asInt(), 3);
  // Both assemblies fell on May 6, so one assembly day at 1000.
  EXPECT_EQ(sv["varadDays"].asInt(), 1);
  EXPECT_EQ(sv["varadDayAmount"].asDouble(), 1000);
  EXPECT_EQ(sv["varadAmount"].asDouble(), 1270 + 200);
  const json::Value& sw = *rowOf(pay, w);
  EXPECT_EQ(sw["revenue"].asDouble(), 400);
  EXPECT_EQ(sw["varadRevenue"].asDouble(), 700);  // assembled, at zero rates
  EXPECT_EQ(sw["varadAmount"].asDouble(), 0);
  EXPECT_EQ(sw["deductions"].asDouble(), 500);
  // 90000 fixed + 40 percent - 500 deductions.
  EXPECT_EQ(sw["total"].asDouble(), 90000 + 40 - 500);
  EXPECT_FALSE(rowOf(pay, shop.st.owner.id));
  // Local midnight of May 1, in the UTC+5 zone the shop pins, is 19:00 UTC the day before.
  EXPECT_EQ(a.v["data"]["range"]["from"].asString(), "2024-04-30T19:00:00.000Z");
  // The detailed report for one person, and for an owner (no rows).
  a = shop.call("GET", "/api/reports/payroll-detailed?from=2024-05-01&to=2024-05-31&userId=" + w, shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["rows"].size(), 1u);
  a = shop.call("GET", "/api/reports/payroll-detailed?from=2024-05-01&to=2024-05-31&userId=" + shop.st.owner.id,
                shop.owner);
  // The owner has no pay rows, so the detailed report is an empty array rather than an error.
  EXPECT_EQ(json::marshal(a.v["data"]["rows"]), "[]");
  // A cashier is refused the summary report.
  EXPECT_EQ(shop.call("GET", "/api/reports/payroll", shop.cashier).status, 403);
}

TEST(Payslip, FixedPartAndAmounts) {
  // Feb 10–19 is 10 of February 2024's 29 days: 150000 × 10 / 29 = 51724.14. Jan 25–Feb 5 is 12
  // days, expected as 150000 × 12 / 31. A span covering two whole months expects the full salary.
  // 2024-02-30 to 2024-03-01 expects one day out of 31. A zero or NaN salary expects 0.
  struct Fixed {
    double salary;
    const char *from, *to;
    double want;
  } fixed[] = {
      {150000, "2024-02-10", "2024-02-19", 51724.14},
      {150000, "2024-01-25", "2024-02-05", 58064.52},
      {150000, "2024-01-01", "2024-02-29", 150000},
      {150000, "2024-02-30", "2024-03-01", 150000.0 / 31},
      {0, "2024-01-01", "2024-01-31", 0},
      {NAN, "2024-01-01", "2024-01-31", 0},
  };
  // Sets the zone to UTC+5 before the dates are prorated, the same zone StaffShop pins. In POSIX
  // form the name is "+05" and -5 means east of UTC.
  setenv("TZ", "<+05>-5", 1);
  tzset();
  for (const auto& f : fixed)
    EXPECT_NEAR(catalog::fixedFor(f.salary, f.from, f.to), f.want, 0.006) << f.from << " " << f.to;
  // Missing, negative, unreadable and empty texts all read as 0 and stay servable. Exponent and
  // hex forms are read (1e3 = 1000, 0x10 = 16). "Infinity" is not servable, while "-Infinity"
  // reads as 0.
  struct Amount {
    const char* text;  // nullptr: missing
    double value;
    bool servable;
  } amounts[] = {{nullptr, 0, true}, {"-500", 0, true}, {"abc", 0, true},   {"", 0, true},
                 {"1e3", 1000, true}, {"0x10", 16, true}, {"Infinity", 0, false}, {"-Infinity", 0, true}};
  for (const auto& a : amounts) {
    // A fresh query per case. A null text leaves the key out entirely, which is the "missing"
    // case.
    std::map<std::string, std::string> q;
    if (a.text) q["deductions"] = a.text;
    auto n = catalog::queryNumber(q, "deductions");
    EXPECT_EQ(n.value, a.value) << (a.text ? a.text : "missing");
    EXPECT_EQ(n.servable, a.servable) << (a.text ? a.text : "missing");
  }
}

// An earner with 150000 fixed, 1000 per shift and 10 % of sales, who sells 1000 on each day from
// February 10 to 14.
TEST(Payslip, Routes) {
  StaffShop shop;
  const std::string u = shop.earner("Ира", {{"salary_fixed", 150000}, {"salary_per_shift", 1000}, {"salary_percent", 10}});
  for (int d : {10, 11, 12, 13, 14}) shop.sold(u, 1000, 1, stored(localAt(2024, 2, d, 12)));
  auto path = [&](const std::string& q) { return "/api/payroll/slip?userId=" + u + "&" + q; };
  Answer a = shop.call("GET", path("from=2024-02-10&to=2024-02-19&deductions=-500&advance=1e3"), shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& s = a.v["data"];
  EXPECT_EQ(s.size(), 16u);
  // 10 of February's 29 days of 150000.
  EXPECT_EQ(s["fixedPart"].asDouble(), 51724.14);
  // Without a timesheet the five selling days count as shifts: 5 × 1000 = 5000 in shift wages, and
  // 10 % of 5000 = 500.
  EXPECT_EQ(s["shifts"].asInt(), 5);
  EXPECT_FALSE(s["timesheetUsed"].asBool());
  EXPECT_EQ(s["wageShifts"].asDouble(), 5000);
  EXPECT_EQ(s["wagePercent"].asDouble(), 500);
  // The -500 deduction reads as 0, and 1e3 reads as an advance of 1000.
  EXPECT_EQ(s["deductions"].asDouble(), 0);
  EXPECT_EQ(s["advance"].asDouble(), 1000);
  // 51724.14 + 5000 + 500 - 0 - 1000 = 56224.14.
  EXPECT_DOUBLE_EQ(s["total"].asDouble(), 56224.14);
  EXPECT_EQ(json::marshal(s["sales"]), R"({"count":5,"items":5,"sum":5000})");
  EXPECT_EQ(json::marshal(s["period"]), R"({"from":"2024-02-10","to":"2024-02-19"})");
  // Three checked-in work days in the timesheet win over five selling days.
  for (int d : {10, 11, 12})
    zktest::insert(shop.st.db, "timesheets",
                   {{"id", mysqldb::NewID()}, {"branch_id", shop.st.branch}, {"user_id", u},
                    {"date", "2024-02-" + std::to_string(d) + " 00:00:00.000"}, {"kind", "work"},
                    {"actual_start", "2024-02-10 04:00:00.000"}, {"worked_min", 450}, {"late_min", d == 11 ? 5 : 0},
                    {"updated_at", "2024-02-10 04:00:00.000"}});
  a = shop.call("GET", path("from=2024-02-10&to=2024-02-19"), shop.owner);
  EXPECT_EQ(a.v["data"]["shifts"].asInt(), 3);
  EXPECT_TRUE(a.v["data"]["timesheetUsed"].asBool());
  // 3 days × 450 minutes = 1350 minutes = 22.5 hours. Only day 11 has late minutes, so lateCount
  // is 1.
  EXPECT_EQ(a.v["data"]["hours"].asDouble(), 22.5);
  EXPECT_EQ(a.v["data"]["lateCount"].asInt(), 1);
  // Refusals and hand-overs (the offline back end answers those 404).
  struct Case {
    std::string path;
    int status;
    std::string message;
  } cases[] = {
      {path("from=2024-02-19&to=2024-02-10"), 400, "Период в виде ГГГГ-ММ-ДД, начало не позже конца"},
      {path("from=2024-5-1&to=2024-05-10"), 400, "Период в виде ГГГГ-ММ-ДД, начало не позже конца"},
      {"/api/payroll/slip?userId=cnosuch&from=2024-02-10&to=2024-02-19", 400, "Сотрудник не найден"},
      {path("from=2024-02-10&to=2024-02-19&deductions=Infinity"), 404, "Запись не найдена"},
      {"/api/payroll/slip?all=true", 404, "Запись не найдена"},
      {"/api/payroll/slip?from=2024-02-10", 404, "Запись не найдена"},
  };
  // A reversed period and an unpadded date share one message, and an unknown user gives 400. The
  // 404 cases are: an Infinity deduction, all=true instead of all=1, and a request without userId
  // or to.
  for (const auto& c : cases) {
    Answer x = shop.call("GET", c.path, shop.owner);
    EXPECT_EQ(x.status, c.status) << c.path << x.body;
    EXPECT_EQ(x.message(), c.message) << c.path;
  }
  // Everybody but the owner, accountants included.
  a = shop.call("GET", "/api/payroll/slip?all=1&from=2024-02-10&to=2024-02-19", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.v["data"]["slips"].get(u));
  EXPECT_TRUE(a.v["data"]["slips"].get(shop.st.cashier.id));
  EXPECT_FALSE(a.v["data"]["slips"].get(shop.st.owner.id));
  // An unreadable date with all=1 is refused with 400, not handed on.
  EXPECT_EQ(shop.call("GET", "/api/payroll/slip?all=1&from=x", shop.owner).status, 400);
}

TEST(PayrollSheets, ListAndMine) {
  StaffShop shop;
  const std::string c = shop.st.cashier.id, m = shop.st.manager.id;
  // Stores a sheet of 1000 whose details have "b" before "a". The expected JSON elsewhere in these
  // files lists keys alphabetically, so getting "b" first back shows the stored text was passed
  // through as it is.
  auto sheet = [&](const std::string& user, const char* start, const char* end) {
    const std::string id = mysqldb::NewID();
    zktest::insert(shop.st.db, "payroll",
                   {{"id", id}, {"branch_id", shop.st.branch}, {"user_id", user},
                    {"period_start", std::string(start) + " 00:00:00.000"},
                    {"period_end", std::string(end) + " 00:00:00.000"}, {"total", 1000},
                    {"details", sqlitedb::RawJson{R"({"b":1,"a":2})"}}});
    return id;
  };
  const std::string april = sheet(c, "2024-04-20", "2024-05-01"), june = sheet(c, "2024-06-01", "2024-06-15"),
                    mine = sheet(m, "2024-05-01", "2024-05-31");
  // Collects the sheet ids in answer order.
  auto ids = [](const Answer& a) {
    std::vector<std::string> out;
    for (const auto& r : a.v["data"].asArray()) out.push_back(r["id"].asString());
    return out;
  };
  // With only from given, the April sheet, which ends on May 1, is still listed. Sheets are
  // expected with the latest period start first: June 1, May 1, April 20.
  Answer a = shop.call("GET", "/api/payroll?from=2024-05-01", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(ids(a), (std::vector<std::string>{june, mine, april}));
  const json::Value& first = a.v["data"][0];
  // Each sheet has 16 fields, the period start as a plain date, and the user's name.
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(first["periodStart"].asString(), "2024-06-01");
  EXPECT_EQ(first["name"].asString(), "Кассир Борис");
  EXPECT_NE(a.body.find(R"("details":{"b":1,"a":2})"), std::string::npos) << a.body;  // as stored
  // The trailing slash is accepted. A closed May range drops the June sheet.
  EXPECT_EQ(ids(shop.call("GET", "/api/payroll/?from=2024-05-01&to=2024-05-31", shop.owner)),
            (std::vector<std::string>{mine, april}));
  EXPECT_EQ(ids(shop.call("GET", "/api/payroll?userId=" + c, shop.owner)), (std::vector<std::string>{june, april}));
  // /my answers only the caller's own sheets: the manager gets the manager's sheet even though the
  // query names the cashier.
  EXPECT_EQ(ids(shop.call("GET", "/api/payroll/my?userId=" + c, shop.manager)), (std::vector<std::string>{mine}));
  EXPECT_EQ(shop.call("GET", "/api/payroll?a=1&a=2", shop.owner).status, 404);  // handed over
}

TEST(Financial, Report) {
  StaffShop shop;
  // 10 000 for 2 units costing 1 500 each, paid 4 000 cash and 6 000 by card.
  const std::string sale = shop.sold(shop.st.cashier.id, 10000, 2, may(2));
  // 1500 per unit × 2 units = a cost of 3000.
  shop.st.db.exec(bg(), "UPDATE sale_items SET cost_in = 1500 WHERE sale_id = ?", sale);
  auto pay = [&](const std::string& s, const char* type, const char* name, double amount) {
    zktest::insert(shop.st.db, "sale_payments",
                   {{"id", mysqldb::NewID()}, {"sale_id", s}, {"payment_type", type},
                    {"method_name", name ? sqlitedb::Arg(name) : sqlitedb::Arg()}, {"method_code", type},
                    {"amount", amount}});
  };
  pay(sale, "cash", nullptr, 4000);
  pay(sale, "card", "Карта", 6000);
  // 44 one-item sales of 100 on May 3, one minute apart from 08:00 local time. The newest, at
  // 08:43 local, is 03:43 UTC.
  for (int i = 0; i < 44; ++i) shop.sold(shop.st.cashier.id, 100, 1, stored(localAt(2024, 5, 3, 8) + std::chrono::minutes(i)));
  // These sales cost nothing, so all cost comes from the first sale.
  shop.st.db.exec(bg(), "UPDATE sale_items SET cost_in = 0 WHERE sale_id <> ?", sale);
  // A fixed-salary earner with no sales and no working days.
  shop.earner("Фикс", {{"salary_fixed", 90000}});
  const std::string q = "/api/reports/financial?from=2024-05-01&to=2024-05-10";
  Answer a = shop.call("GET", q + "&limit=20&page=0", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.v["data"];
  // The report has 27 fields. Checks are paged, while checksTotal counts all 1 + 44 of them.
  EXPECT_EQ(d.size(), 27u);
  EXPECT_EQ(d["checksTotal"].asInt(), 45);
  ASSERT_EQ(d["checks"].size(), 20u);
  EXPECT_EQ(d["checks"][0]["time"].asString(), "2024-05-03T03:43:00.000Z");  // newest first
  // Turnover is 10000 + 44 × 100 = 14400, and tax at 3 % is 432.
  EXPECT_EQ(d["turnover"].asDouble(), 14400);
  EXPECT_EQ(d["cost"].asDouble(), 3000);
  EXPECT_EQ(d["taxRate"].asDouble(), 3);
  EXPECT_EQ(d["tax"].asDouble(), 432);
  const json::Array& types = d["byPaymentType"].asArray();
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0]["name"].asString(), "Карта");
  // Card's 6000 is 60 % of the sale, so it carries 60 % of 2 items (1.2) and 60 % of the 3000 cost
  // (1800). Profit is 6000 - 1800 = 4200.
  EXPECT_EQ(types[0]["itemsCount"].asDouble(), 1);  // 1.2 rounded
  EXPECT_EQ(types[0]["profit"].asDouble(), 4200);
  EXPECT_EQ(types[1]["name"].asString(), "cash");
  // Cash pays the other 40 %: 4000 - 1200 = 2800. With no method name, the row is named by its
  // type.
  EXPECT_EQ(types[1]["profit"].asDouble(), 2800);
  const json::Value* fixedRow = nullptr;
  for (const auto& r : d["salaryBy"].asArray())
    if (r["name"].asString() == "Фикс") fixedRow = &r;
  ASSERT_TRUE(fixedRow);
  // 30000 of the 90000 for May 1–10. With no working days, the total is the fixed part alone.
  EXPECT_EQ((*fixedRow)["fixedAmount"].asDouble(), 30000);
  EXPECT_EQ((*fixedRow)["days"].asInt(), 0);
  EXPECT_EQ((*fixedRow)["total"].asDouble(), 30000);
  // A sale paid by two payment types is marked "mixed".
  for (const auto& r : d["checks"].asArray())
    if (r["id"].asString() == sale) EXPECT_EQ(r["payKind"].asString(), "mixed");
  // 45 checks at 20 a page: page 3 holds the last 5 and page 4 is empty, so pages count from 1.
  EXPECT_EQ(shop.call("GET", q + "&limit=20&page=3", shop.owner).v["data"]["checks"].size(), 5u);
  EXPECT_EQ(shop.call("GET", q + "&limit=20&page=4", shop.owner).v["data"]["checks"].size(), 0u);
  // An unreadable limit is handed on and answered with 404.
  EXPECT_EQ(shop.call("GET", q + "&limit=2x", shop.owner).status, 404);
  // The tax setting: stored texts and values.
  struct Tax {
    const char* raw;
    int status;
    double rate;
  } taxes[] = {{R"("5")", 200, 5}, {R"("")", 200, 3}, {"null", 200, 3}, {R"("abc")", 200, 3},
               {"true", 200, 1},   {"0", 200, 0},     {R"({"a":1})", 404, 0}};
  for (const auto& t : taxes) {
    shop.setting("tax.rate", t.raw);
    Answer x = shop.call("GET", q, shop.owner);
    EXPECT_EQ(x.status, t.status) << t.raw;
    if (t.status == 200) EXPECT_EQ(x.v["data"]["taxRate"].asDouble(), t.rate) << t.raw;
  }
}

}  // namespace

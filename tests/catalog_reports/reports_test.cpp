// The period reports with the server and the fixtures in one UTC+5 zone
// (Asia/Almaty since March 2024): periods, the shared summary, the sales,
// daily, product, staff, comparison and cash-flow reports, their guard.
#include <gtest/gtest.h>

#include <cmath>
#include <stdlib.h>
#include <time.h>

#include "catalog/core/products.h"
#include "catalog/reports/reportrange.h"
#include "catalog/reports/reports.h"
#include "catalog_reports/reportshop.h"
#include "mysqldb/ids.h"

namespace reporttest {
namespace {

using catalog::localAt;


// resolveRange cases against 3 March 2025 at noon. A malformed value is refused and the range
// falls back to today. An explicit from outranks a period. Period names are case-sensitive.
TEST(ReportRange, PeriodsOfTheQuery) {
  ReportShop sh;  // pins the zone
  struct Case {
    catalog::ReportValues q;
    catalog::RTime now;
    bool ok;
    catalog::RTime from, to;
  };
  // Each range ends at the last millisecond of its end day in local time.
  auto end = [](int y, int m, int d) { return localAt(y, m, d, 23, 59, 59, 999); };
  const auto now = day(2025, 3, 3);
  // A lone to earlier than today keeps from at today, giving a reversed range. A quarter subtracts
  // three months and lets the day overflow forward. In 2025, 31 May becomes 31 February, which
  // rolls to 3 March. In leap 2024 it rolls to 2 March.
  const Case cases[] = {
      {{}, now, true, day(2025, 3, 3, 0), end(2025, 3, 3)},
      {{{"from", "2025-03-01"}}, now, true, day(2025, 3, 1, 0), end(2025, 3, 3)},
      {{{"to", "2025-03-01"}}, now, true, day(2025, 3, 3, 0), end(2025, 3, 1)},
      {{{"from", "2025-03-01 08:00"}}, now, true, day(2025, 3, 1, 0), end(2025, 3, 3)},
      {{{"from", "2025-03-01T08:00:00.000Z"}}, now, false, day(2025, 3, 3, 0), end(2025, 3, 3)},
      {{{"from", "2025-3-1"}}, now, false, day(2025, 3, 3, 0), end(2025, 3, 3)},
      {{{"from", "2025-02-30"}}, now, false, day(2025, 3, 3, 0), end(2025, 3, 3)},
      {{{"to", "T"}}, now, false, day(2025, 3, 3, 0), end(2025, 3, 3)},
      {{{"from", "2025-03-01"}, {"period", "week"}}, now, true, day(2025, 3, 1, 0), end(2025, 3, 3)},
      {{{"period", "week"}}, now, true, day(2025, 2, 25, 0), end(2025, 3, 3)},
      {{{"period", "Week"}}, now, true, day(2025, 3, 3, 0), end(2025, 3, 3)},
      {{{"period", "month"}}, day(2025, 3, 10), true, day(2025, 3, 1, 0), end(2025, 3, 10)},
      {{{"period", "quarter"}}, day(2025, 5, 31), true, day(2025, 3, 3, 0), end(2025, 5, 31)},
      {{{"period", "quarter"}}, day(2024, 5, 31), true, day(2024, 3, 2, 0), end(2024, 5, 31)},
      {{{"period", "year"}}, now, true, day(2025, 1, 1, 0), end(2025, 3, 3)},
      {{{"period", "yesterday"}}, day(2026, 1, 1), true, day(2025, 12, 31, 0), end(2025, 12, 31)},
  };
  for (const auto& c : cases) {
    auto r = catalog::resolveRange(c.q, c.now);
    std::string q;
    // Builds a key=value label of the query so a failing case can be identified in the output.
    for (const auto& [k, v] : c.q) q += k + "=" + v + " ";
    EXPECT_EQ(r.ok, c.ok) << q;
    EXPECT_EQ(catalog::rangeOut(r.from, r.to), catalog::rangeOut(c.from, c.to)) << q;
  }
  const json::Map ten = catalog::rangeOut(day(2025, 3, 10, 0), end(2025, 3, 10));
  // Local midnight at UTC+5 is 19:00 UTC on the day before, and the local day ends at 18:59:59.999
  // UTC.
  EXPECT_EQ(json::marshal(ten), R"({"from":"2025-03-09T19:00:00.000Z","to":"2025-03-10T18:59:59.999Z"})");
  EXPECT_EQ(catalog::periodDays(day(2025, 3, 3, 0), end(2025, 3, 3)), 1);
  EXPECT_EQ(catalog::periodDays(day(2025, 3, 1, 0), end(2025, 3, 10)), 10);
  // A range whose end comes before its start still counts as one day.
  EXPECT_EQ(catalog::periodDays(day(2025, 3, 5, 0), end(2025, 3, 1)), 1);
}

// fixedExpenses spreads active expense rows over the period. 36500 yearly is 100 a day over 365
// days. 3000 monthly is 100 a day over 30 days. The inactive row is ignored, so 7 days cost 1400.
TEST(ReportRange, FixedExpensesShareOfAPeriod) {
  ReportShop sh;
  auto p = catalog::NewProducts(sh.st.db, &sh.s->g->legacyClient(), nullptr, "");
  // The store's seeded expense rows are removed so that only the rows added here count.
  sh.st.db.exec(bg(), "DELETE FROM expenses_config");
  auto add = [&](double amount, const char* period, bool active) {
    insert(sh.st.db, "expenses_config",
           {{"id", mysqldb::NewID()}, {"branch_id", sh.st.branch}, {"name", "x"}, {"amount", amount}, {"period", period},
            {"is_active", active}});
  };
  auto week = [&] {
    return catalog::fixedExpenses(*p, bg(), sh.st.branch, day(2025, 3, 1, 0), localAt(2025, 3, 7, 23, 59, 59, 999));
  };
  EXPECT_EQ(json::marshal(week().summary), R"({"days":7,"perDay":0,"total":0})");
  add(36500, "yearly", true);
  add(3000, "monthly", true);
  add(99999, "yearly", false);
  EXPECT_EQ(json::marshal(week().summary), R"({"days":7,"perDay":200,"total":1400})");
  // The period match is case-sensitive, so "Yearly" is divided by 30 as a monthly amount. The
  // total is rounded to cents.
  add(3650, "Yearly", true);  // not exactly "yearly": counted by the month
  EXPECT_EQ(week().total, std::round(7 * (100 + 100 + 3650.0 / 30) * 100) / 100);
}

TEST(ReportRange, ChangePercent) {
  struct Case {
    double current, previous, want;
  };
  // With a zero previous value the result is 100 for a positive current and 0 otherwise. A
  // negative previous divides by its absolute value, so −100 against −200 gives 100 / 200 = 50 %.
  const Case cases[] = {{500, 0, 100}, {0, 0, 0}, {-200, 0, 0}, {150, 200, -25}, {20, 25, -20}, {-100, -200, 50}};
  for (const auto& c : cases) EXPECT_EQ(catalog::changePercent(c.current, c.previous), c.want) << c.current << " " << c.previous;
}

// The marketplace sale stays out of net, checks and payments and is reported under varadShop. It
// still counts in byDay, so the 10th shows 1000 + 500.
TEST(Reports, SalesReportKeepsMarketplaceSalesOutOfTheSummary) {
  ReportShop sh;
  sh.sold(day(2025, 3, 10, 10), 1000, "cash");
  sh.sold(day(2025, 3, 10, 23), 500, "varad_shop");  // 18:00 UTC, still the 10th locally
  sh.sold(day(2025, 3, 11, 0), 250, "cash");          // 19:00 UTC on the 10th, the 11th locally
  Answer a = sh.get("/api/reports/sales?from=2025-03-10&to=2025-03-11");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.v["data"];
  EXPECT_EQ(d["summary"]["net"].asDouble(), 1250);
  EXPECT_EQ(d["summary"]["checksCount"].asInt(), 2);
  EXPECT_EQ(d["summary"]["varadShop"]["checks"].asInt(), 1);
  EXPECT_EQ(d["summary"]["varadShop"]["total"].asDouble(), 500);
  EXPECT_EQ(d["summary"]["byPayment"]["cash"].asDouble(), 1250);
  EXPECT_EQ(d["byDay"]["2025-03-10"].asDouble(), 1500);
  EXPECT_EQ(d["byDay"]["2025-03-11"].asDouble(), 250);
  // All sales come from one device, so byDevice has a single entry.
  EXPECT_EQ(d["byDevice"].size(), 1u);
  EXPECT_EQ(d["range"]["from"].asString(), "2025-03-09T19:00:00.000Z");

  // The daily report's net takes only the cash sale of the 10th. The cashier count of 2 includes
  // the marketplace receipt.
  Answer daily = sh.get("/api/reports/daily?from=2025-03-10&to=2025-03-10");
  ASSERT_EQ(daily.status, 200) << daily.body;
  EXPECT_EQ(daily.v["data"]["sales"]["net"].asDouble(), 1000);
  EXPECT_EQ(daily.v["data"]["cashiers"][0]["count"].asInt(), 2);
  EXPECT_EQ(daily.v["data"]["flags"]["notFiscalized"].asInt(), 0);

  // An empty period still returns the varadShop block with every field zero.
  Answer empty = sh.get("/api/reports/sales?from=2020-01-01&to=2020-01-01");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(json::marshal(empty.v["data"]["byDay"]), "{}");
  EXPECT_EQ(json::marshal(empty.v["data"]["summary"]["varadShop"]),
            R"({"checks":0,"returnsCount":0,"returnsTotal":0,"total":0})");
}

// Both returns happen on 10 March. One belongs to a February sale of 300, the other to the March
// sale of 100.
TEST(Reports, ReturnsInTheSummaryAndTheStaffReport) {
  ReportShop sh;
  const std::string last = sh.sold(day(2025, 2, 10), 300, "cash", 3, saletest::kWater, "", 100.0);
  const std::string now = sh.sold(day(2025, 3, 10), 100, "cash", 1, saletest::kWater, "", 100.0);
  sh.returned(last, 1, 10.25, day(2025, 3, 10, 14));
  sh.returned(now, 1, 5.125, day(2025, 3, 10, 15));
  Answer s = sh.get("/api/reports/sales?from=2025-03-10&to=2025-03-10");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.v["data"]["summary"]["returnsCount"].asInt(), 2);
  // 10.25 + 5.125 = 15.375, rounded to 15.38.
  EXPECT_EQ(s.v["data"]["summary"]["returnsTotal"].asDouble(), 15.38);
  EXPECT_EQ(s.v["data"]["summary"]["netSold"].asDouble(), 94.88);  // only the period's own sale's return
  Answer feb = sh.get("/api/reports/sales?from=2025-02-10&to=2025-02-10");
  // The February return of 10.25 is taken off February's sale, giving 300 − 10.25 = 289.75, even
  // though the return was made in March.
  EXPECT_EQ(feb.v["data"]["summary"]["netSold"].asDouble(), 289.75);

  Answer staff = sh.get("/api/reports/staff?from=2025-03-10&to=2025-03-10");
  ASSERT_EQ(staff.status, 200) << staff.body;
  ASSERT_EQ(staff.v["data"]["staff"].size(), 1u);
  const json::Value& o = staff.v["data"]["staff"][0];
  // Both returns of the day land on the one staff member, though one belongs to a February sale.
  EXPECT_EQ(o["returns"].asDouble(), 15.38);
  EXPECT_EQ(o["revenue"].asDouble(), 84.63);  // 100 − 15.375
  EXPECT_EQ(o["count"].asInt(), 1);

  Answer prod = sh.get("/api/reports/products?from=2025-03-10&to=2025-03-10");
  ASSERT_EQ(prod.status, 200) << prod.body;
  EXPECT_EQ(prod.v["data"]["totalSoldProducts"].asInt(), 1);
  const json::Value& w = prod.v["data"]["topByQty"][0];
  // The March sale's one unit was given back, so it nets to zero units sold and no days-left
  // estimate is made.
  EXPECT_EQ(w["qtySold"].asDouble(), 0);
  EXPECT_TRUE(w["daysLeft"].isNull());
  EXPECT_GT(prod.v["data"]["notSoldTotal"].asInt(), 0);
}

// March sold 150 and February 200, so the change is (150 − 200) / 200 = −25 %. Each period echoes
// its from date as plain text.
TEST(Reports, ComparisonAndCashFlow) {
  ReportShop sh;
  sh.sold(day(2025, 3, 5), 150);
  sh.sold(day(2025, 2, 5), 200);
  Answer c = sh.get("/api/reports/comparison?from1=2025-03-01&to1=2025-03-31&from2=2025-02-01&to2=2025-02-28");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.v["data"]["changePercent"]["net"].asDouble(), -25);
  EXPECT_EQ(c.v["data"]["period1"]["range"]["from"].asString(), "2025-03-01");
  // A date with a time part in from1 is handed over with 404.
  EXPECT_EQ(sh.get("/api/reports/comparison?from1=2025-03-01T00:00&to1=2025-03-31&from2=2025-02-01&to2=2025-02-28").status,
            404);

  // Writes a cash-book row at noon on 10 March for the given direction, type and amount.
  auto cash = [&](const char* dir, const char* type, double amount) {
    insert(sh.st.db, "cash_book",
           {{"id", mysqldb::NewID()}, {"branch_id", sh.st.branch}, {"user_id", sh.st.owner.id}, {"type", type}, {"direction", dir}, {"amount", amount},
            {"created_at", stored(day(2025, 3, 10))}});
  };
  cash("in", "sale", 1000);
  cash("out", "return", 200);
  cash("out", "expense", 300);
  Answer f = sh.get("/api/reports/cash-flow?from=2025-03-10&to=2025-03-10");
  ASSERT_EQ(f.status, 200) << f.body;
  // byType keys join direction and type with a colon. Outflows 200 + 300 give totalOut 500 and net
  // 1000 − 500.
  EXPECT_EQ(json::marshal(f.v["data"]["byType"]), R"({"in:sale":1000,"out:expense":300,"out:return":200})");
  EXPECT_EQ(f.v["data"]["totalIn"].asDouble(), 1000);
  EXPECT_EQ(f.v["data"]["totalOut"].asDouble(), 500);
  EXPECT_EQ(f.v["data"]["net"].asDouble(), 500);
}

TEST(Reports, HandOverAndGuard) {
  ReportShop sh;
  // A full ISO timestamp in from is not one of the accepted forms, so the request is handed over
  // as not found.
  Answer t = sh.get("/api/reports/sales?from=2025-03-01T08:00:00.000Z");
  EXPECT_EQ(t.status, 404) << t.body;
  EXPECT_EQ(t.v["message"].asString(), "Запись не найдена");
  // A repeated period parameter is handed over too.
  EXPECT_EQ(sh.get("/api/reports/sales?period=week&period=month").status, 404);
  // The cashier keeps own-sales rights but loses daily and analytics. Every period report on the
  // list then answers 403 with the same message.
  sh.grantCashier("reports.own_sales", true);
  sh.grantCashier("reports.daily", false);
  sh.grantCashier("reports.analytics", false);
  for (const char* path : {"/api/reports/sales", "/api/reports/daily", "/api/reports/products", "/api/reports/staff",
                           "/api/reports/cash-flow",
                           "/api/reports/comparison?from1=2025-03-01&to1=2025-03-31&from2=2025-02-01&to2=2025-02-28"}) {
    Answer a = sh.get(path, sh.cashier);
    EXPECT_EQ(a.status, 403) << path << " " << a.body;
    EXPECT_EQ(a.v["message"].asString(), "Недостаточно прав для этой операции") << path;
  }
}

}  // namespace
}  // namespace reporttest

// The economics report, its period and pay rules, and the recalculation.
#include <gtest/gtest.h>

#include "catalog/varad/varadeconomics.h"
#include "catalog/varad/varadorders.h"
#include "catalog_varad/vshop.h"

namespace {

using vartest::bg;
using vartest::kA;
using vartest::line;
using vartest::Shop;

// Constructing the shop builds the category tree first, so the report's rows can use category
// data.
struct EconShop : Shop {
  EconShop() {
    withCategoryTree();
  }
};

// Both ends of the period, the pay rules per line and per assembler, and payout grouping are
// checked as pure functions, with no shop behind them.
TEST(VaradEconomics, PeriodSplitsAndPay) {
  // The POSIX zone "<+05>-5" means UTC+5. Setting it process-wide and calling tzset makes
  // local-day boundaries fixed. With it, the last instant of 31 March local time, 23:59:59.999, is
  // 18:59:59.999Z.
  setenv("TZ", "<+05>-5", 1);
  tzset();
  auto p = catalog::econPeriod("2024-03-01", "2024-03-31", true, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(catalog::jsISO(p->from), "2024-03-01T00:00:00.000Z");
  EXPECT_EQ(catalog::jsISO(p->to), "2024-03-31T18:59:59.999Z");
  // The dates are checked as real calendar dates in strict form: 30 February, an unpadded month or
  // day, and month 13 each give an empty result.
  EXPECT_FALSE(catalog::econPeriod("2024-02-30", "", true, false));
  EXPECT_FALSE(catalog::econPeriod("2024-1-5", "", true, false));
  EXPECT_FALSE(catalog::econPeriod("", "2024-13-01", false, true));
  EXPECT_TRUE(catalog::econPeriod("", "", true, true));  // empty values: the defaults

  // Builds order lines that carry only a "total", which is all splitByValue is given here.
  auto lines = [](std::vector<double> totals) {
    json::Array a;
    for (double t : totals) a.push_back(json::Map{{"total", t}});
    return a;
  };
  // With all totals zero, the amount is split evenly in cents and the remainder goes to the last
  // line: 100 / 3 gives 33.33 + 33.33 + 33.34. With equal non-zero totals the result is the same.
  EXPECT_EQ(catalog::splitByValue(lines({0, 0, 0}), 100), (std::vector<double>{33.33, 33.33, 33.34}));
  EXPECT_EQ(catalog::splitByValue(lines({1, 1, 1}), 100), (std::vector<double>{33.33, 33.33, 33.34}));
  // With unequal totals the split is proportional: 300 of 400 takes 75 of the 100, and 100 of 400
  // takes 25.
  EXPECT_EQ(catalog::splitByValue(lines({300, 100}), 100), (std::vector<double>{75, 25}));
  EXPECT_EQ(catalog::splitByValue(lines({}), 100), std::vector<double>{});

  // The assembler earns 1.5% of 25000, which is 375, plus the 3000 day rate shared by the 3 orders
  // that "counts" records for that assembler and local day. That is 3000 / 3 = 1000, so the total
  // is 1375.
  const json::Value user = json::Map{{"varadPercent", 1.5}, {"varadPerParcel", 0.0}, {"varadPerAssemblyDay", 3000.0}};
  const json::Value order = json::Map{{"totalPrice", 25000.0}, {"assemblerId", "u1"},
                                      {"assembledAt", "2024-02-29T21:00:00.000Z"}};  // 1 March, 02:00 at UTC+5
  // The key joins the assembler id and the local day with "|". The day comes from assembledAt
  // through localDayKey, so 21:00Z on 29 February falls on 1 March.
  const std::map<std::string, int64_t> counts{{"u1|2024-03-01", 3}};
  EXPECT_DOUBLE_EQ(catalog::assemblyCost(order, user, counts), 1375);
  EXPECT_EQ(catalog::localDayKey("2024-02-29T21:00:00.000Z"), "2024-03-01");
  // A time that cannot be parsed gives an empty day key instead of an error.
  EXPECT_EQ(catalog::localDayKey("nope"), "");
  // The payout day is the UTC date; a row without a time is 1970-01-01.
  auto days = catalog::groupPayouts(json::Array{
      json::Map{{"date", "2024-02-29T21:00:00.000Z"}, {"revenue", 100.0}, {"commission", 10.0}, {"delivery", 5.0}},
      json::Map{{"date", nullptr}, {"revenue", 1.0}}});
  // Days come out in ascending order, so the row with no time sorts first as 1970-01-01. Net is
  // revenue less commission and delivery: 100 − 10 − 5 = 85.
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0]["date"].asString(), "1970-01-01");
  EXPECT_EQ(json::marshal(days[1]),
            R"({"commission":10,"date":"2024-02-29","delivery":5,"net":85,"orders":1,"revenue":100})");
}

TEST(VaradEconomics, ReportAndReapply) {
  EconShop s;
  // With no orders the report still answers 200, with an empty row list and zero totals.
  auto a = s.call("GET", "/api/integrations/varad/economics", s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]["rows"]), "[]");
  EXPECT_EQ(json::marshal(a.v["data"]["payoutsTotal"]), R"({"net":0})");
  EXPECT_EQ(a.v["data"]["totals"]["orders"].asInt(), 0);
  // A bad "from" date in the query is refused rather than replaced by a default.
  for (const char* q : {"?from=2024-02-30", "?from=2024-1-5"}) {
    a = s.call("GET", std::string("/api/integrations/varad/economics") + q, s.owner);
    EXPECT_NE(a.status, 200) << q;
  }

  // One sale of 2 units for 1000, one returned.
  s.stored("EC-1", "completed", json::Map{{"items", json::Array{}}, {"economics", json::Map{{"commissionPct", 10.0},
                                                                                           {"deliveryCost", 100.0}}}});
  zktest::insert(s.st.db, "sales", {{"id", "sec1"}, {"branch_id", s.st.branch}, {"shift_id", saletest::kShift},
                                    {"user_id", s.st.owner.id}, {"receipt_no", "A-1"}, {"status", "partial_returned"},
                                    {"total_net", 1000}, {"completed_at", "2099-01-01 00:00:00.000"}});
  zktest::insert(s.st.db, "sale_items", {{"id", "siec1"}, {"sale_id", "sec1"}, {"product_id", kA}, {"qty", 2},
                                         {"total", 1000}, {"cost_in", 100}, {"price_out_base", 500}, {"price_out_actual", 500}});
  zktest::insert(s.st.db, "returns", {{"id", "rec1"}, {"sale_id", "sec1"}, {"branch_id", s.st.branch},
                                      {"user_id", s.st.owner.id}, {"total_return", 500}});
  zktest::insert(s.st.db, "return_items", {{"id", "riec1"}, {"return_id", "rec1"}, {"sale_item_id", "siec1"},
                                           {"product_id", kA}, {"qty", 1}, {"price", 500}, {"total", 500}});
  // Ties the stored channel order to the sale, which is how the report finds its sale figures.
  s.st.db.exec(bg(), "UPDATE channel_orders SET sale_id = 'sec1' WHERE external_order_id = 'EC-1'");
  a = s.call("GET", "/api/integrations/varad/economics?from=2098-12-31&to=2099-01-02", s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.v["data"]["rows"].size(), 1u) << a.body;
  const json::Value& row = a.v["data"]["rows"][0];
  // Of 1000 sold, 500 is returned, so revenue is 500. Commission is 10% of that, 50. The one unit
  // kept costs 100. Margin is 500 − 50 − 100 − 100 of delivery = 250.
  EXPECT_EQ(row["revenue"].asDouble(), 500);
  EXPECT_EQ(row["commission"].asDouble(), 50);
  EXPECT_EQ(row["cost"].asDouble(), 100);
  EXPECT_EQ(row["margin"].asDouble(), 250);
  EXPECT_TRUE(row["returned"].asBool());
  EXPECT_FALSE(row["fullyReturned"].asBool());
  // A partly returned order is counted under "returned" and not under "orders".
  EXPECT_EQ(a.v["data"]["totals"]["returned"].asInt(), 1);
  EXPECT_EQ(a.v["data"]["totals"]["orders"].asInt(), 0);

  // Reapply: only the economics change; a push queued meanwhile stays.
  s.setting("varad.commission_pct", "12");
  // The settings give the new base and installment percentages that reapply writes into each
  // order's economics.
  s.setting("varad.commission_credit_pct", "3");
  // A push is queued inside the payload before reapply. It is checked afterwards to show that
  // reapply rewrites only the economics key.
  s.st.db.exec(bg(), "UPDATE channel_orders SET payload = json_set(payload, '$.pendingPush', json('{\"attempts\":1}')) "
                     "WHERE external_order_id = 'EC-1'");
  // The null and empty ids are skipped without error. Only "sec1" is recalculated, and the message
  // names both percentages.
  a = s.call("POST", "/api/integrations/varad/economics/reapply", s.owner, R"({"saleIds":[null,"","sec1"]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Пересчитано заказов: 1 (комиссия 12% + рассрочка 3%)");
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"basePct":12,"creditPct":3,"updated":1})");
  EXPECT_EQ(s.payload("EC-1")["economics"]["commissionPct"].asDouble(), 12);
  EXPECT_EQ(s.payload("EC-1")["pendingPush"]["attempts"].asDouble(), 1);
  // An empty list finds no order and says so rather than failing.
  a = s.call("POST", "/api/integrations/varad/economics/reapply", s.owner, R"({"saleIds":[]})");
  EXPECT_EQ(a.message(), "Заказов для пересчёта не нашлось");
  // A non-string id in the list makes the whole request fail.
  a = s.call("POST", "/api/integrations/varad/economics/reapply", s.owner, R"({"saleIds":["sec1",5]})");
  EXPECT_NE(a.status, 200);
  // Without ids, orders are picked by the same date window as the report.
  a = s.call("POST", "/api/integrations/varad/economics/reapply", s.owner, R"({"from":"2098-12-31","to":"2099-01-02"})");
  EXPECT_EQ(a.v["data"]["updated"].asInt(), 1) << a.body;
  // With the installment percentage set to 0, the message leaves out the installment part. 12.5
  // prints without trailing zeros.
  s.setting("varad.commission_credit_pct", "0");
  s.setting("varad.commission_pct", "12.5");
  a = s.call("POST", "/api/integrations/varad/economics/reapply", s.owner, R"({"saleIds":["sec1"]})");
  EXPECT_EQ(a.message(), "Пересчитано заказов: 1 (комиссия 12.5%)");
  // The spreadsheet of the same report is served.
  auto x = s.call("GET", "/api/integrations/varad/economics.xlsx?from=2098-12-31&to=2099-01-02", s.owner);
  // The spreadsheet route takes the same period query as the report.
  EXPECT_EQ(x.status, 200) << x.body.substr(0, 200);
}

}  // namespace

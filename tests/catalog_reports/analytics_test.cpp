// The analytics dashboard and the revenue forecast over real HTTP, zone
// pinned to UTC+5.
#include <gtest/gtest.h>

#include "catalog/reports/analytics.h"
#include "catalog_reports/reportshop.h"

namespace reporttest {
namespace {

using catalog::localAt;

// The channel value "Hall" is not taken as given, and the answer reports "all". An empty day still
// yields the full dashboard skeleton.
TEST(Analytics, EmptyPeriod) {
  ReportShop sh;
  Answer a = sh.get("/api/reports/analytics?from=2020-01-01&to=2020-01-01&channel=Hall");
  ASSERT_EQ(a.status, 200) << a.body;  // no category tree file in this install: store categories only
  const json::Value& d = a.v["data"];
  EXPECT_EQ(d["channel"].asString(), "all");
  // With both the period and its comparison period empty, every card is 0 and its changePercent is
  // null rather than a number.
  for (const char* c : {"revenue", "profit", "margin", "checks", "avgCheck", "returns"}) {
    EXPECT_EQ(d["cards"][c]["value"].asDouble(), 0) << c;
    EXPECT_TRUE(d["cards"][c]["changePercent"].isNull()) << c;
  }
  for (const char* k : {"A", "B", "C"}) {
    EXPECT_EQ(d["abc"][k]["count"].asInt(), 0);
    EXPECT_EQ(json::marshal(d["abc"][k]["items"]), "[]");
  }
  EXPECT_EQ(json::marshal(d["belowCost"]), R"({"count":0,"items":[],"loss":0})");
  // The peak-hours chart always has 24 hourly buckets, even when nothing was sold.
  EXPECT_EQ(d["charts"]["peakHours"].size(), 24u);
  EXPECT_EQ(json::marshal(d["charts"]["categories"]), "[]");
  EXPECT_TRUE(d["charts"]["byAttr"].isNull());
  EXPECT_TRUE(d["charts"]["attrFilter"].isNull());
}

TEST(Analytics, AbcClassesBelowCostAndAttributes) {
  ReportShop sh;
  // Water's attributes hold a material list with a null element plus a numeric key, n. The list is
  // what the attrValue filter below must match.
  sh.st.db.exec(bg(), "UPDATE products SET attributes = ? WHERE id = ?",
                sqlitedb::RawJson{R"({"material":["хлопок",null,"лён"],"n":5})"}, saletest::kWater);
  sh.st.db.exec(bg(), "UPDATE products SET size = 'M' WHERE id = ?", saletest::kCigs);
  // Three sales fall on the 10th: water 50, cigarettes 30 and cheese 20 through the marketplace,
  // for 100 in all. A fourth sale of 40 sits on the 9th, which is the comparison day.
  sh.sold(day(2025, 3, 10, 9), 50, "cash", 1, saletest::kWater);     // price_in 300: below cost
  sh.sold(day(2025, 3, 10, 14), 30, "cash", 1, saletest::kCigs);
  sh.sold(day(2025, 3, 10, 23), 20, "varad_shop", 1, saletest::kCheese);
  sh.sold(day(2025, 3, 9, 10), 40, "cash", 1, saletest::kCigs);       // the previous day
  // The escaped filter value equals the rendered material list. The null element becomes an empty
  // piece between the commas.
  Answer a = sh.get("/api/reports/analytics?from=2025-03-10&to=2025-03-10&attr=material&attrValue=" +
                    net::queryEscape("хлопок, , лён"));
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.v["data"];
  // A holds water at 50 % and then cigarettes, which bring the running share to 80 %. Cheese's 20
  // % lands in C, and B stays empty.
  ASSERT_EQ(d["abc"]["A"]["items"].size(), 2u) << json::marshal(d["abc"]);
  EXPECT_EQ(d["abc"]["A"]["items"][0]["id"].asString(), saletest::kWater) << json::marshal(d["abc"]);
  EXPECT_EQ(d["abc"]["A"]["items"][0]["name"].asString(), "Вода");
  EXPECT_EQ(d["abc"]["A"]["items"][1]["id"].asString(), saletest::kCigs);
  EXPECT_EQ(d["abc"]["B"]["count"].asInt(), 0);
  EXPECT_EQ(d["abc"]["C"]["items"][0]["id"].asString(), saletest::kCheese);
  EXPECT_EQ(d["abc"]["A"]["share"].asDouble(), 80);
  // All three lines of the 10th sold under their purchase price. The items are ordered by loss,
  // largest first.
  EXPECT_EQ(d["belowCost"]["count"].asInt(), 3);
  EXPECT_EQ(d["belowCost"]["items"][0]["id"].asString(), saletest::kCheese);  // 800 − 20, the largest loss
  // The varad_shop sale lands in the varad channel. The hall channel keeps the two cash checks of
  // the 10th.
  EXPECT_EQ(d["byChannel"]["varad"]["revenue"].asDouble(), 20);
  EXPECT_EQ(d["byChannel"]["hall"]["checks"].asInt(), 2);
  EXPECT_EQ(d["cards"]["revenue"]["value"].asDouble(), 100);
  EXPECT_EQ(d["cards"]["revenue"]["changePercent"].asDouble(), 150);  // against 40 the day before
  // The cheese sale at 23:00 local time is counted in hour 23, not in a UTC hour.
  EXPECT_EQ(d["charts"]["peakHours"][23]["count"].asInt(), 1);
  EXPECT_EQ(d["charts"]["byAttr"][0]["value"].asString(), "хлопок, , лён");
  // Products with no material at all are grouped under the placeholder value.
  EXPECT_EQ(d["charts"]["byAttr"][1]["value"].asString(), "Не указано");
  // Only water's line matches the filter, so the filter reports a single line. The category chart
  // is then built from that line alone.
  EXPECT_EQ(d["charts"]["attrFilter"]["lines"].asInt(), 1);
  ASSERT_EQ(d["charts"]["categories"].size(), 1u);  // only the filtered line
  EXPECT_EQ(d["charts"]["categories"][0]["category"].asString(), "Без категории");

  // "Size" does not name the size column, so every product reads as unset.
  Answer size = sh.get("/api/reports/analytics?from=2025-03-10&to=2025-03-10&attr=Size");
  EXPECT_EQ(size.v["data"]["charts"]["byAttr"][0]["value"].asString(), "Не указано") << size.body;  // "ize" in the JSON
  // Lowercase "size" reads the products.size column, so cigarettes show up with M.
  Answer col = sh.get("/api/reports/analytics?from=2025-03-10&to=2025-03-10&attr=size");
  bool m = false;
  for (const auto& x : col.v["data"]["charts"]["byAttr"].asArray()) m = m || x["value"].asString() == "M";
  EXPECT_TRUE(m) << col.body;
  // A prototype key cannot be rendered natively: handed over.
  EXPECT_EQ(sh.get("/api/reports/analytics?from=2025-03-10&to=2025-03-10&attr=constructor").status, 404);
}

// attrString renders strings, numbers and booleans as text. It joins a flat array with ", " and
// turns null elements into empty pieces. A nested array, a map or a number as large as 1e21 gives
// no text at all.
TEST(Analytics, AttributeTexts) {
  struct Case {
    json::Value v;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {json::Value("M"), true, "M"},
      {json::Value(5.0), true, "5"},
      {json::Value(true), true, "true"},
      {json::Value(json::Array{"a", nullptr, "b"}), true, "a, , b"},
      {json::Value(json::Array{json::Array{"a"}}), false, ""},
      {json::Value(1e21), false, ""},
      {json::Value(json::Map{{"a", 1}}), false, ""},
  };
  for (const auto& c : cases) {
    auto t = catalog::attrString(c.v);
    EXPECT_EQ(t.has_value(), c.ok) << json::marshal(c.v);
    if (c.ok) EXPECT_EQ(*t, c.text);
  }
}

// forecastRange turns a period into the span to forecast. A week runs from Monday to the end of
// Sunday. A quarter is the calendar quarter holding the current day, here April to June for 15
// May. An explicit from with month keeps the given range.
TEST(Forecast, RangesAndProjection) {
  ReportShop sh;
  catalog::ReportValues week{{"period", "week"}};
  // Sunday 16 March 2025: Monday 10 to Sunday 16.
  auto r = catalog::forecastRange(week, day(2025, 3, 10, 0), day(2025, 3, 16), day(2025, 3, 16));
  EXPECT_EQ(catalog::rangeOut(r.from, r.to), catalog::rangeOut(day(2025, 3, 10, 0), localAt(2025, 3, 16, 23, 59, 59, 999)));
  catalog::ReportValues quarter{{"period", "quarter"}};
  r = catalog::forecastRange(quarter, day(2025, 2, 15, 0), day(2025, 5, 15), day(2025, 5, 15));
  EXPECT_EQ(catalog::rangeOut(r.from, r.to), catalog::rangeOut(day(2025, 4, 1, 0), localAt(2025, 6, 30, 23, 59, 59, 999)));
  catalog::ReportValues month{{"period", "month"}, {"from", "2025-05-01"}};
  r = catalog::forecastRange(month, day(2025, 5, 1, 0), day(2025, 5, 15), day(2025, 5, 15));
  EXPECT_EQ(catalog::rangeOut(r.from, r.to), catalog::rangeOut(day(2025, 5, 1, 0), day(2025, 5, 15)));

  // Two days of 100 make the whole two-day period, so the realistic forecast equals the 200
  // already sold. Last year's 50 on the same date gives (200 − 50) / 50 = 300 %.
  sh.sold(day(2025, 3, 10), 100);
  sh.sold(day(2025, 3, 11), 100);
  sh.sold(day(2024, 3, 10), 50, "cash");
  Answer a = sh.get("/api/reports/forecast?from=2025-03-10&to=2025-03-11");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.v["data"];
  EXPECT_EQ(d["elapsedDays"].asInt(), 2);
  EXPECT_EQ(d["totalDays"].asInt(), 2);
  EXPECT_EQ(d["soFar"].asDouble(), 200);
  EXPECT_EQ(d["forecast"]["realistic"].asDouble(), 200);
  EXPECT_EQ(d["forecast"]["trend"].asString(), "flat");
  EXPECT_EQ(d["lastYear"]["net"].asDouble(), 50);
  EXPECT_EQ(d["lastYear"]["changePercent"].asDouble(), 300);
}

// A cashier who may see own sales but not analytics is refused both the dashboard and the
// forecast.
TEST(Analytics, Guard) {
  ReportShop sh;
  sh.grantCashier("reports.own_sales", true);
  sh.grantCashier("reports.analytics", false);
  for (const char* path : {"/api/reports/analytics", "/api/reports/forecast"})
    EXPECT_EQ(sh.get(path, sh.cashier).status, 403) << path;
}

}  // namespace
}  // namespace reporttest

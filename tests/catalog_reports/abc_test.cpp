// ABC/XYZ analysis over real HTTP, zone pinned to UTC+5.
#include <gtest/gtest.h>

#include "catalog/reports/productabc.h"
#include "catalog_reports/reportshop.h"

namespace reporttest {
namespace {

// Scans data.items for the entry whose productId equals id. When nothing matches it returns a
// reference to a static null Value, so a caller can keep subscripting a missing product and read
// null fields.
const json::Value& item(const Answer& a, const std::string& id) {
  // Static so that the reference handed back still lives after the function returns.
  static const json::Value none;
  for (const auto& it : a.v["data"]["items"].asArray())
    if (it["productId"].asString() == id) return it;
  return none;
}

// A January with no sales gives an empty item list and a summary whose shape stays fixed.
TEST(ProductAbc, EmptyPeriod) {
  ReportShop sh;
  Answer a = sh.get("/api/products/abc?from=2025-01-01&to=2025-01-31");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]["items"]), "[]");
  const json::Value& s = a.v["data"]["summary"];
  EXPECT_EQ(s["from"].asString(), "2024-12-31T19:00:00.000Z");  // local midnight of 1 January
  EXPECT_EQ(s["metric"].asString(), "profit");
  EXPECT_EQ(s["metricLabel"].asString(), "прибыль");
  // Twelve cells come back even with no data, and every advice is null. Cell 0 is AX, and cells 3
  // and 11 carry the dash class, so the cells run group by group, four per group.
  ASSERT_EQ(s["matrix"].size(), 12u);
  for (const auto& c : s["matrix"].asArray()) EXPECT_TRUE(c["advice"].isNull());
  EXPECT_EQ(s["matrix"][3]["xyz"].asString(), "—");
  // All three warning counters appear as zeros, with keys in sorted order.
  EXPECT_EQ(json::marshal(s["warnings"]), R"({"aOutOfStock":0,"newcomers":0,"outOfStock":0})");
  // An unknown metric such as margin falls back to profit. The path with a trailing slash is
  // answered the same way.
  EXPECT_EQ(sh.get("/api/products/abc/?metric=margin&from=2025-01-01&to=2025-01-31").v["data"]["summary"]["metric"].asString(),
            "profit");
  EXPECT_EQ(sh.get("/api/products/abc?from=2020-13-01").status, 404);  // not a date: handed over
}

// Water sells 1000 a week for 13 weeks, which is 13000. Cigarettes sell 2000 in each of 3 weeks,
// which is 6000. Cheese sells 1000 once. The total is 20000, so the shares are 65 %, 30 % and 5 %.
TEST(ProductAbc, ClassesAndDemand) {
  ReportShop sh;
  const auto now = std::chrono::system_clock::now();
  // Water: 10 a week for 13 weeks; cigarettes: 10 in 3 of them; cheese once.
  for (int k = 0; k < 13; ++k) {
    // Each sale is placed k weeks and one extra hour before now. Even the k = 0 sale is therefore
    // already in the past, and all 13 land inside the default window.
    const auto t = now - std::chrono::hours(24 * 7 * k + 1);
    sh.sold(t, 1000, "cash", 10, saletest::kWater, "", 0.0);
    if (k < 3) sh.sold(t, 2000, "cash", 10, saletest::kCigs, "", 0.0);
  }
  // A single cheese sale leaves too few points to judge demand. Cheese gets the rare-sales hint
  // and falls into C, after the running share has passed 95 %.
  sh.sold(now - std::chrono::hours(2), 1000, "cash", 1, saletest::kCheese, "", 0.0);
  Answer a = sh.get("/api/products/abc?metric=revenue");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& water = item(a, saletest::kWater);
  EXPECT_EQ(water["xyz"].asString(), "X");
  EXPECT_EQ(water["xyzHint"].asString(), "спрос ровный");
  EXPECT_EQ(water["group"].asString(), "A");  // 65 %
  EXPECT_EQ(water["share"].asDouble(), 65);
  // Cigarettes sell in only 3 of the 13 weeks, so their demand is uneven and they are classed Z.
  EXPECT_EQ(item(a, saletest::kCigs)["xyz"].asString(), "Z");
  EXPECT_EQ(item(a, saletest::kCigs)["group"].asString(), "B");  // 65 + 30: exactly 95 %
  EXPECT_EQ(item(a, saletest::kCigs)["accShare"].asDouble(), 95);
  EXPECT_EQ(item(a, saletest::kCheese)["group"].asString(), "C");
  EXPECT_EQ(item(a, saletest::kCheese)["xyzHint"].asString(), "редкие продажи");
  // Items come back ordered by share, largest first, so water at 65 % leads.
  EXPECT_EQ(a.v["data"]["items"][0]["productId"].asString(), saletest::kWater);
  EXPECT_EQ(a.v["data"]["summary"]["positions"].asInt(), 3);
  EXPECT_EQ(a.v["data"]["summary"]["totals"]["revenue"].asDouble(), 20000);
  // Water is the only product that is both A and X, so the AX cell counts exactly one position.
  const json::Value& ax = a.v["data"]["summary"]["matrix"][0];
  EXPECT_EQ(ax["group"].asString() + ax["xyz"].asString(), "AX");
  EXPECT_EQ(ax["positions"].asInt(), 1);
  EXPECT_EQ(ax["advice"].asString(), catalog::abcCellAdvice("AX"));
  EXPECT_EQ(a.v["data"]["summary"]["groups"][0]["share"].asDouble(), 65);
  // The last cell has no real XYZ class, and its advice says there are too few sales to judge
  // demand.
  EXPECT_EQ(a.v["data"]["summary"]["matrix"][11]["advice"].asString(), "Продаж слишком мало, чтобы судить о спросе");
  // A cashier token gets whatever status the owner gets on this endpoint.
  EXPECT_EQ(sh.get("/api/products/abc", sh.cashier).status, sh.get("/api/products/abc").status);
}

}  // namespace
}  // namespace reporttest

// The partner report workbook read back by LibreOffice.
#include <gtest/gtest.h>

#include "catalog_clients/clientshop.h"
#include "xlsx/localc.h"

namespace clienttest {
namespace {

TEST(PartnerBook, ProfitColumnOnlyWithTheRight) {
  NEED_SOFFICE(soffice);
  ClientShop sh;
  const std::string a = sh.card("77020000051", "ИП Гамма", true);
  sh.card("77020000052", "Убранный", true, 0, false);
  sh.sale(a, 1500, "completed", hoursAgo(0.2));
  sh.grantCashier("reports.daily", true);
  Answer plain = sh.get("/api/client-groups/report.xlsx?from=2020-01-01", sh.cashier);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_NE(plain.headers.get("Content-Disposition").find("partners-2020-01-01-"), std::string::npos);
  auto o = localc::open(soffice, plain.body, "partners12");
  ASSERT_EQ(o.csv.count("Партнёры"), 1u) << o.log;
  auto rows = localc::parseCSV(o.csv["Партнёры"]);
  ASSERT_GE(rows.size(), 7u) << o.csv["Партнёры"];
  EXPECT_EQ(rows[0][0].v, "Покупки партнёров");
  EXPECT_EQ(rows[4].size(), 12u);
  EXPECT_EQ(rows[4][0].v, "Партнёр");
  EXPECT_EQ(rows[5][0].v, "ИП Гамма");
  EXPECT_EQ(rows[5][1].v, "+77020000051");
  EXPECT_EQ(rows[6][0].v, "Итого партнёров: 1");

  Answer full = sh.get("/api/client-groups/report.xlsx?from=2020-01-01");
  auto o13 = localc::open(soffice, full.body, "partners13");
  auto rows13 = localc::parseCSV(o13.csv["Партнёры"]);
  ASSERT_GE(rows13.size(), 5u) << o13.log;
  EXPECT_EQ(rows13[4].size(), 13u);
  EXPECT_EQ(rows13[4][10].v, "Прибыль");
}

}  // namespace
}  // namespace clienttest

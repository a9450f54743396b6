#include <gtest/gtest.h>

#include "catalog/staff/crew.h"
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

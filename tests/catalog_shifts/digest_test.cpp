// The sales digest texts and the money and count formatters.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "catalog/shifts/salesdigest.h"

namespace {

// Builds a local time; tm_isdst -1 lets mktime choose daylight saving, and the result depends on
// TZ, which Texts sets first.
std::chrono::system_clock::time_point at(int y, int mo, int d, int h, int mi) {
  std::tm t{};
  t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

// tenge rounds to whole tenge with halves away from zero (999.5 gives 1 000, -2.5 gives −3),
// groups thousands, and shows -0.4 as 0 with no sign.
TEST(Digest, TengeAndPlural) {
  struct Money {
    double v;
    const char* text;
  } money[] = {{0, "0 ₸"},        {999.5, "1 000 ₸"}, {2500000, "2 500 000 ₸"}, {-2.5, "−3 ₸"},
               {-0.4, "0 ₸"},     {1000, "1 000 ₸"},  {-1000, "−1 000 ₸"},      {123, "123 ₸"}};
  for (const auto& m : money) EXPECT_EQ(catalog::tenge(m.v), m.text) << m.v;
  struct Count {
    double n;
    const char* text;
  } counts[] = {{1, "1 чек"},      {3, "3 чека"},  {11, "11 чеков"}, {21, "21 чек"},
                {112, "112 чеков"}, {2.9, "2 чека"}, {0, "0 чеков"},  {-1, "-1 чеков"}};
  // plural picks the form from the number: 1 and 21 take the first form, 3 and 2.9 the second (2.9
  // prints as 2), 11, 112, 0 and -1 the third.
  for (const auto& c : counts) EXPECT_EQ(catalog::plural("чек", "чека", "чеков", c.n), c.text) << c.n;
}

TEST(Digest, Texts) {
  // TZ is set before at is called, so 21:05 is Almaty local time in the header.
  setenv("TZ", "Asia/Almaty", 1);
  tzset();
  const auto now = at(2026, 11, 5, 21, 5);
  // An empty day map and no branch name still print every money line as zero.
  EXPECT_EQ(catalog::salesDigestText(json::Map{}, "", now),
            "Продажи за 05.11, на 21:05\n\nПродажи: 0 ₸ (0 чеков)\n• наличными: 0 ₸\n• безналом: 0 ₸");
  json::Array sellers;
  // Six sellers with totals 6000 down to 1000; the text lists only the first five, and shows
  // returns only for the seller that has them.
  for (int i = 1; i <= 6; ++i)
    sellers.push_back(json::Map{{"name", "П" + std::to_string(i)}, {"count", i}, {"total", 1000 * (7 - i)},
                                {"returns", i == 1 ? 500 : 0}});
  json::Value day = json::Map{{"count", 21},
                              {"cashSales", 15000},
                              {"nonCashSales", "6000.4"},
                              {"returnsToday", 0},
                              {"returnsPrior", 700},
                              {"totalSales", 20300},
                              {"varadShop", json::Map{{"count", 2}, {"total", 4000}}},
                              {"bySeller", sellers}};
  EXPECT_EQ(catalog::salesDigestText(day, "Лавка", now),
            "Продажи за 05.11 — Лавка, на 21:05\n\n"
            "Продажи: 21 000 ₸ (21 чек)\n• наличными: 15 000 ₸\n• безналом: 6 000 ₸\n"
            "Возвраты: −700 ₸\nИтого с вычетом возвратов: 20 300 ₸\n"
            "Varad магазин: 4 000 ₸ (2 заказа)\n\n"
            "Продавцы:\n• П1: 6 000 ₸ (1 чек, возвраты 500 ₸)\n• П2: 5 000 ₸ (2 чека)\n• П3: 4 000 ₸ (3 чека)\n"
            "• П4: 3 000 ₸ (4 чека)\n• П5: 2 000 ₸ (5 чеков)");
  // A crew of one shows the sellers; two show the crew.
  day["crewNames"] = json::Array{"Анна"};
  // A single crew name keeps the seller list.
  EXPECT_NE(catalog::salesDigestText(day, "", now).find("Продавцы:"), std::string::npos);
  day["crewNames"] = json::Array{"Анна", "Борис"};
  const std::string crew = catalog::salesDigestText(day, "", now);
  EXPECT_EQ(crew.find("Продавцы:"), std::string::npos);
  // Two crew names replace the seller list with the crew line.
  EXPECT_NE(crew.find("\n\nНа смене: Анна, Борис — продажи общие, проценты поровну"), std::string::npos) << crew;
}

}  // namespace

// Each seller's pay of the closed day: the message text, the rows of a day
// and their delivery through the recording WhatsApp sender.
#include <gtest/gtest.h>

#include "catalog/dayclose/sellerpay.h"
#include "catalog_dayclose/dayshop.h"

namespace {

using daytest::DayShop;
using saletest::bg;
using zktest::insert;

TEST(SellerPayText, Lines) {
  struct Case {
    const char* name;
    const char* row;
    const char* day;
    const char* store;
    const char* want;
  } cases[] = {
      {"per shift only", R"({"name":"Айгуль","total":5000,"wageShifts":5000,"with":[]})", "2024-05-10", "Магазин",
       "Айгуль, ваша зарплата за 10.05.2024 — *5 000 ₸*\nвыход 5 000 ₸\nМагазин"},
      {"every part and the crew",
       R"({"name":"Борис","total":6349.5,"wageShifts":5000,"wagePercent":1500,"wageVarad":100,"cashPenalty":150.5,)"
       R"("totalSales":30000,"with":["Анна","Вера"]})",
       "2024-05-10", "",
       "Борис, ваша зарплата за 10.05.2024 — *6 350 ₸*\nвыход 5 000 ₸ · % с продаж 1 500 ₸ · Varad 100 ₸ · недостача "
       "−151 ₸\nСегодня вы работали вместе с: Анна, Вера — продажи делились поровну. Ваша доля продаж — 30 000 ₸."},
      {"no parts, a day that is no date", R"({"name":5,"total":0,"totalSales":100,"with":[1]})", "вчера", "Лавка",
       ", ваша зарплата за вчера — *0 ₸*\nЛавка"},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::sellerPayText(json::parse(c.row), c.day, c.store), c.want) << c.name;
}

}  // namespace

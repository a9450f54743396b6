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

void joined(DayShop& s, const std::string& user) {
  insert(s.db(), "shift_crew",
         {{"id", mysqldb::NewID()}, {"branch_id", s.branch()}, {"user_id", user},
          {"joined_at", sqlitedb::formatDateTime(std::chrono::time_point_cast<sqlitedb::Time::duration>(
                            daytest::Clock::now()))}});
}

TEST(SellerPay, TheCloseSendsEachSellerTheirDay) {
  DayShop s;
  const authtest::Staff aigul = s.shop->st.add("aigul", "aigul-pass", "cashier", "Айгуль", "87011112233");
  s.db().exec(bg(), "UPDATE users SET salary_per_shift = 5000 WHERE id = ?", aigul.id);
  s.db().exec(bg(), "UPDATE branches SET name = 'Магазин' WHERE id = ?", s.branch());
  joined(s, aigul.id);
  s.wk.failNext("/api/v4/ZReport", fakes::Reply::json(200, R"({"Data":{"ShiftNumber":2741},"Errors":[]})"));
  auto a = s.call("POST", "/api/reports/daily-close", "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& pay = a.v["data"]["payToday"];
  ASSERT_EQ(pay.size(), 1u) << a.body;  // the others had no day, no sales and no pay
  EXPECT_EQ(json::marshal(pay[0]),
            R"({"cashPenalty":0,"name":"Айгуль","total":5000,"totalSales":0,"userId":")" + aigul.id +
                R"(","wagePercent":0,"wageShifts":5000,"wageVarad":0,"with":[]})");
  auto sent = s.wa->waitForPhones(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "77011112233");
  const std::string day = catalog::localYMD(daytest::Clock::now());
  EXPECT_EQ(sent[0].second, "Айгуль, ваша зарплата за " + day.substr(8, 2) + "." + day.substr(5, 2) + "." +
                                day.substr(0, 4) + " — *5 000 ₸*\nвыход 5 000 ₸\nМагазин");
}

TEST(SellerPay, CrewMatesWhenSplittingEqually) {
  DayShop s;
  const authtest::Staff aigul = s.shop->st.add("aigul", "aigul-pass", "cashier", "Айгуль", "87011112233");
  for (const auto& who : {aigul.id, s.shop->st.cashier.id, s.shop->st.manager.id}) joined(s, who);
  const std::string day = catalog::localYMD(daytest::Clock::now());
  auto withOf = [&](const json::Array& rows, const std::string& id) {
    for (const auto& r : rows)
      if (r["userId"].asString() == id) return json::marshal(r["with"]);
    return std::string("(none)");
  };
  json::Array off = catalog::sellerPayDay(s.p(), bg(), s.branch(), day);
  EXPECT_EQ(off.size(), 3u);
  EXPECT_EQ(withOf(off, aigul.id), "[]");
  s.setting("payroll.split_equal", "true");
  json::Array on = catalog::sellerPayDay(s.p(), bg(), s.branch(), day);
  EXPECT_EQ(withOf(on, aigul.id), R"(["Кассир Борис","Менеджер Анна"])");
  EXPECT_EQ(withOf(on, s.shop->st.manager.id), R"(["Айгуль","Кассир Борис"])");
  EXPECT_EQ(on[0]["phone"].isString(), true);
}

}  // namespace

// The receipt journal and the daily closes list over real HTTP.
#include <gtest/gtest.h>

#include "catalog/dayclose/journal.h"
#include "catalog_dayclose/dayshop.h"

namespace {

using daytest::DayShop;
using daytest::kHandedOver;
using daytest::local;
using saletest::bg;
using zktest::insert;

const json::Value* rowOf(const json::Value& data, const std::string& id) {
  for (const auto& r : data["rows"].asArray())
    if (r["id"].asString() == id) return &r;
  return nullptr;
}

TEST(Journal, RowsFlagsAndTheSummary) {
  DayShop s;
  s.shiftOpenedAt(local(2024, 5, 10, 8));
  const std::string mixed =
      s.sale(local(2024, 5, 10, 10), 1000,
             {{"cash", 300}, {"card", 700, "card", "Halyk Bank", R"({"terminalId":12,"terminalName":"POS-1"})"}});
  const std::string text12 = s.sale(local(2024, 5, 10, 11), 500, {{"card", 500, "card", "Kaspi", R"({"terminalId":"12"})"}});
  const std::string shop = s.sale(local(2024, 5, 10, 12), 800, {{"transfer", 800, "varad_shop", "Varad магазин"}});
  const std::string plain = s.sale(local(2024, 5, 10, 13), 200, {{"card", 200, "card", "Карта"}}, saletest::kShift,
                                   "returned");
  s.giveBack(plain, 200, local(2024, 5, 10, 14), "card");
  s.db().exec(bg(), "UPDATE sales SET webkassa_check_no = 'WK-1', fiscal_skipped = 1, price_mode = 'wholesale' WHERE id = ?",
              mixed);

  auto a = s.get("/api/reports/journal?date=2024-05-10");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.v["data"];
  EXPECT_EQ(d["date"].asString(), "2024-05-10");
  ASSERT_EQ(d["rows"].size(), 4u);
  EXPECT_EQ(d["rows"][0]["id"].asString(), plain);  // completion time descending

  const json::Value& m = *rowOf(d, mixed);
  EXPECT_EQ(m["payKind"].asString(), "mixed");
  EXPECT_EQ(json::marshal(m["methods"]), R"(["cash","Halyk Bank"])");
  EXPECT_EQ(json::marshal(m["brands"]), R"(["Halyk"])");
  EXPECT_EQ(json::marshal(m["terminals"]), "[12]");
  EXPECT_TRUE(m["fiscalized"].asBool());
  EXPECT_FALSE(m["fiscalSkipped"].asBool());
  EXPECT_TRUE(m["wholesale"].asBool());
  EXPECT_FALSE(m["hasReturn"].asBool());
  EXPECT_EQ(m["qty"].asInt(), 1);
  EXPECT_EQ(json::marshal(m["returnedItems"]), "[]");

  const json::Value& t = *rowOf(d, text12);
  EXPECT_EQ(json::marshal(t["terminals"]), R"(["12"])");  // the journal keeps the kinds apart
  EXPECT_EQ(json::marshal(t["brands"]), "[]");
  EXPECT_EQ(t["payKind"].asString(), "cashless");

  const json::Value& v = *rowOf(d, shop);
  EXPECT_TRUE(v["varadShop"].asBool());
  EXPECT_EQ(json::marshal(v["brands"]), "[]");
  EXPECT_EQ(json::marshal(v["terminals"]), "[]");

  const json::Value& r = *rowOf(d, plain);
  EXPECT_TRUE(r["hasReturn"].asBool());
  EXPECT_TRUE(r["fullyReturned"].asBool());
  EXPECT_EQ(json::marshal(r["returnedItems"]), R"([{"name":"Вода","qty":1}])");
  EXPECT_EQ(json::marshal(r["terminals"]), R"(["Карта"])");

  // The summary groups terminal 12 and "12" together.
  const json::Value& sum = d["summary"];
  ASSERT_EQ(sum["byTerminal"].size(), 2u) << json::marshal(sum["byTerminal"]);
  EXPECT_EQ(sum["byTerminal"][0]["key"].asString(), "12");
  EXPECT_EQ(sum["byTerminal"][0]["sum"].asDouble(), 1200);
  EXPECT_EQ(sum["varadShop"]["total"].asDouble(), 800);
  ASSERT_EQ(d["shifts"].size(), 1u);
  EXPECT_EQ(d["shifts"][0]["summary"]["count"].asInt(), 3);
}

TEST(Journal, TodayAndHandOver) {
  DayShop s;
  auto a = s.get("/api/reports/journal");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["date"].asString(), catalog::localYMD(daytest::Clock::now()));
  EXPECT_EQ(json::marshal(a.v["data"]["rows"]), "[]");
  EXPECT_EQ(s.get("/api/reports/journal?date=").v["data"]["date"], a.v["data"]["date"]);
  for (const char* q : {"date=2024-02-30", "date=2024-5-1", "date=a&date=b", "a[b]=1"})
    EXPECT_EQ(s.get(std::string("/api/reports/journal?") + q).status, kHandedOver) << q;
  // Through the offline gateway a handed-over day is the back end's 404.
  auto off = s.shop->call("GET", "/api/reports/journal?date=2024-02-30", s.owner);
  EXPECT_EQ(off.status, 404) << off.body;
  EXPECT_EQ(off.message(), "Запись не найдена");
}

TEST(Journal, ReportDay) {
  DayShop s;
  struct Case {
    json::Value in;
    json::Value want;
  } cases[] = {
      {"2024-05-01", "2024-04-30T19:00:00.000Z"},
      {"2024-05-01 10:00:00", "2024-04-30T19:00:00.000Z"},
      {"2024-05-01T00:00:00.000Z", "2024-05-01T00:00:00.000Z"},
      {"2024-02-30", "2024-02-30"},
      {"2024-5-1", "2024-5-1"},
      {5.0, 5.0},
      {json::Value(), json::Value()},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::reportDay(c.in), c.want) << json::marshal(c.in);
}

TEST(Journal, DailyClosesList) {
  DayShop s;
  auto add = [&](const std::string& id, const std::string& branch, const std::string& created, sqlitedb::Arg data) {
    insert(s.db(), "daily_reports",
           {{"id", id}, {"branch_id", branch}, {"user_id", s.shop->st.owner.id}, {"report_date", "2024-05-01"},
            {"cash_counted", 990.5}, {"mode", "hard"}, {"data", data}, {"created_at", created}});
  };
  add("crep1", s.branch(), local(2024, 5, 1, 20), sqlitedb::Arg());
  add("crep2", s.branch(), local(2024, 5, 2, 20),
      sqlitedb::RawJson{R"({"userName":"Анна","webkassaShiftNumber":41,"count":3})"});
  add("crep3", s.branch(), local(2024, 5, 3, 20), sqlitedb::RawJson{"0"});
  add("crep4", saletest::kBranch2, local(2024, 5, 4, 20), sqlitedb::Arg());

  auto a = s.get("/api/reports/daily-closes");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.v["data"];
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0]["id"].asString(), "crep3");
  EXPECT_EQ(json::marshal(d[0]["data"]), "{}");
  EXPECT_EQ(d[1]["userName"].asString(), "Анна");
  EXPECT_EQ(d[1]["webkassaShiftNumber"].asInt(), 41);
  EXPECT_EQ(d[1]["data"]["count"].asInt(), 3);
  EXPECT_TRUE(d[2]["userName"].isNull());
  EXPECT_TRUE(d[2]["webkassaShiftNumber"].isNull());
  EXPECT_EQ(d[2]["reportDate"].asString(), "2024-04-30T19:00:00.000Z");
  EXPECT_EQ(d[2]["cashCounted"].asDouble(), 990.5);
  EXPECT_EQ(d[2]["expectedCash"].asDouble(), 0);

  struct Case {
    const char* limit;
    int status;
    size_t rows;
  } cases[] = {{"0", 200, 3}, {"2", 200, 2}, {"500", 200, 3}, {"-1", kHandedOver, 0}, {"1.5", kHandedOver, 0},
               {"%201", kHandedOver, 0}, {"1234567890", kHandedOver, 0}};
  for (const auto& c : cases) {
    auto l = s.get(std::string("/api/reports/daily-closes?limit=") + c.limit);
    EXPECT_EQ(l.status, c.status) << c.limit;
    if (c.status == 200) EXPECT_EQ(l.v["data"].size(), c.rows) << c.limit;
  }
}

}  // namespace

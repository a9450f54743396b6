// The edit and the delete of a stored daily close over real HTTP.
#include <gtest/gtest.h>

#include "catalog/dayclose/dailyclose.h"
#include "catalog_dayclose/dayshop.h"

namespace {

using daytest::DayShop;
using daytest::kHandedOver;
using daytest::local;
using saletest::bg;
using zktest::insert;

const char* const kStored =
    R"({"source":"cabinet","count":5,"shiftClosed":{"zReportId":"7","cashDiff":0},"userName":"Анна",)"
    R"("ofd":{"fiscalCash":1,"fiscalNonCash":2,"sent":true,"sumInCashbox":3,"takeOut":4},)"
    R"("terminalActual":{"old":1},"methods":["old"]})";

void stored(DayShop& s, const std::string& id, const std::string& branch, const std::string& created,
            sqlitedb::Arg data = sqlitedb::RawJson{kStored}, const std::string& day = "2024-03-01") {
  insert(s.db(), "daily_reports",
         {{"id", id}, {"branch_id", branch}, {"user_id", s.shop->st.owner.id}, {"report_date", day},
          {"cash_counted", 1000}, {"mode", "hard"}, {"note", "старая"}, {"data", data}, {"created_at", created}});
}

json::Value dataOf(DayShop& s, const std::string& id) {
  return json::parse(s.value("SELECT data FROM daily_reports WHERE id = ?", id).asText());
}

TEST(DailyCloseEdit, EmptyBodyRecomputesAndKeepsTheStoredMembers) {
  DayShop s;
  stored(s, "crep10000000000000000001", s.branch(), local(2024, 3, 1, 21));
  s.sale(local(2024, 3, 1, 10), 300, {{"cash", 300}});
  auto a = s.call("PUT", "/api/reports/daily-closes/crep10000000000000000001", "");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Закрытый отчёт изменён");
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"nextCoins":0,"nextOpening":0,"reportId":"crep10000000000000000001"})");
  const json::Value d = dataOf(s, "crep10000000000000000001");
  EXPECT_EQ(d["source"].asString(), "cabinet");
  EXPECT_EQ(d["count"].asInt(), 5);
  EXPECT_EQ(json::marshal(d["shiftClosed"]), R"({"cashDiff":0,"zReportId":"7"})");
  EXPECT_EQ(d["ofd"]["takeOut"].asDouble(), 4);  // kept from the stored document
  EXPECT_EQ(json::marshal(d["terminalActual"]), "{}");
  EXPECT_EQ(json::marshal(d["methods"]), "[]");
  EXPECT_EQ(d["userName"].asString(), "Анна");
  EXPECT_EQ(d["editedBy"].asString(), "Владелец");
  EXPECT_TRUE(d["editedAt"].isString());
  EXPECT_EQ(d["prihod"].asDouble(), 300);
  EXPECT_TRUE(s.value("SELECT note FROM daily_reports WHERE id = ?", "crep10000000000000000001").isNull());
  EXPECT_EQ(s.value("SELECT cash_sales FROM daily_reports WHERE id = ?", "crep10000000000000000001").asDouble(), 300);
  EXPECT_EQ(s.value("SELECT report_date FROM daily_reports WHERE id = ?", "crep10000000000000000001").asText(), "2024-03-01");
  // The branch's latest report moves the next float.
  EXPECT_EQ(s.settingText("cash.opening_balance"), "0");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'daily.close_edit'"), 1);
}

TEST(DailyCloseEdit, AnOlderReportLeavesTheFloatAndAnotherDayIsRecomputed) {
  DayShop s;
  stored(s, "crep10000000000000000001", s.branch(), local(2024, 3, 1, 21));
  stored(s, "crep10000000000000000002", s.branch(), local(2024, 3, 2, 21));
  s.setting("cash.opening_balance", "777");
  s.sale(local(2024, 3, 2, 10), 450, {{"cash", 450}});
  auto a = s.call("PUT", "/api/reports/daily-closes/crep10000000000000000001",
                  R"({"cashCounted": 5000, "date": "2024-03-02", "note": "исправлено"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(s.settingText("cash.opening_balance"), "777");
  EXPECT_EQ(s.value("SELECT cash_sales FROM daily_reports WHERE id = ?", "crep10000000000000000001").asDouble(), 450);
  EXPECT_EQ(s.value("SELECT report_date FROM daily_reports WHERE id = ?", "crep10000000000000000001").asText(), "2024-03-01");
  EXPECT_EQ(s.value("SELECT note FROM daily_reports WHERE id = ?", "crep10000000000000000001").asText(), "исправлено");
  EXPECT_EQ(s.value("SELECT next_opening FROM daily_reports WHERE id = ?", "crep10000000000000000001").asDouble(), 5000);
}

TEST(DailyCloseEdit, HandOversAndOtherBranches) {
  DayShop s;
  stored(s, "crep10000000000000000001", s.branch(), local(2024, 3, 1, 21), sqlitedb::RawJson{"[]"});
  stored(s, "crep10000000000000000002", saletest::kBranch2, local(2024, 3, 1, 21));
  stored(s, "crep10000000000000000003", s.branch(), local(2024, 3, 1, 20));
  EXPECT_EQ(s.call("PUT", "/api/reports/daily-closes/crep10000000000000000001", "{}").status, kHandedOver);
  for (const char* body : {R"({"cashCounted": {}})", R"({"date": 5})", R"({"date": "2024-02-30"})",
                           R"({"perevody": [1]})", R"({"ofd": {"takeOut": "Infinity"}})"})
    EXPECT_EQ(s.call("PUT", "/api/reports/daily-closes/crep10000000000000000003", body).status, kHandedOver) << body;
  EXPECT_EQ(s.value("SELECT note FROM daily_reports WHERE id = ?", "crep10000000000000000003").asText(), "старая");
  for (const char* method : {"PUT", "DELETE"}) {
    auto a = s.call(method, "/api/reports/daily-closes/crep10000000000000000002", "{}");
    EXPECT_EQ(a.status, 404) << method;
    EXPECT_EQ(a.message(), "Отчёт не найден") << method;
  }
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM daily_reports WHERE id = ?", "crep10000000000000000002"), 1);
  // Paths that are not the feature's go to the fallback.
  EXPECT_EQ(s.call("PUT", "/api/reports/daily-closes/short", "{}").status, kHandedOver);
  EXPECT_EQ(s.call("GET", "/api/reports/daily-close").status, kHandedOver);
}

TEST(DailyCloseEdit, Delete) {
  DayShop s;
  stored(s, "crep10000000000000000001", s.branch(), local(2024, 3, 1, 21));
  auto a = s.call("DELETE", "/api/reports/daily-closes/crep10000000000000000001");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Отчёт удалён");
  EXPECT_EQ(a.v["data"]["deleted"].asString(), "crep10000000000000000001");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM daily_reports"), 0);
  EXPECT_EQ(s.value("SELECT details FROM audit_logs WHERE action = 'daily.delete'").asText(), R"({"reportDate":"2024-03-01"})");
}

TEST(DailyCloseEdit, CloseDay) {
  DayShop s;  // the zone at UTC+5
  struct Case {
    json::Value in;
    const char* want;
  } cases[] = {{"2024-03-01T00:00:00.000Z", "2024-03-01"}, {"2024-02-29T20:00:00Z", "2024-03-01"},
               {" 2024-03-01 ", "2024-03-01"},           {"2024-03-01 10:00:00", "2024-03-01"},
               {"abc", "abc"},                             {5.0, ""}};
  for (const auto& c : cases) EXPECT_EQ(catalog::closeDay(c.in), c.want) << json::marshal(c.in);
}

}  // namespace

// The daily close over real HTTP with the Webkassa fake as the operator:
// the shift close and its Z report, the refusal while receipts are open,
// the next float, the cash count, the stored report, the hand-overs and one
// close of a branch at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "catalog/dayclose/dailyclose.h"
#include "catalog/ofd/ofdstate.h"
#include "catalog_dayclose/dayshop.h"

namespace {

using daytest::Answer;
using daytest::DayShop;
using daytest::kHandedOver;
using fakes::Reply;
using saletest::bg;
using zktest::insert;

const char* const kZ2741 = R"({"Data":{"ShiftNumber":2741,"SumInCashbox":0},"Errors":[]})";

Answer closeDay(DayShop& s, const std::string& body = "{}", const std::string& token = "") {
  return s.call("POST", "/api/reports/daily-close", body, token);
}

std::string shiftStatus(DayShop& s) { return s.value("SELECT status FROM shifts WHERE id = ?", saletest::kShift).asText(); }
int64_t reports(DayShop& s) { return s.count("SELECT COUNT(*) FROM daily_reports"); }
json::Value reportData(DayShop& s, const std::string& id) {
  return json::parse(s.value("SELECT data FROM daily_reports WHERE id = ?", id).asText());
}

TEST(DailyClose, WithoutAnOpenShift) {
  DayShop s;
  s.db().exec(bg(), "UPDATE shifts SET status = 'closed', closed_at = UTC_TIMESTAMP(3) WHERE id = ?", saletest::kShift);
  auto a = closeDay(s, R"({"cashCounted": 1500, "coinsCounted": 35.5, "note": "Всё сошлось"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Отчёт сдан. Открытой смены не было.");
  const json::Value& d = a.v["data"];
  EXPECT_TRUE(d["shiftClosed"].isNull());
  EXPECT_EQ(json::marshal(d["payToday"]), "[]");
  EXPECT_EQ(d["mode"].asString(), "hard");
  EXPECT_EQ(d["nextOpening"].asDouble(), 1500);
  EXPECT_EQ(s.settingText("cash.opening_balance"), "1500");
  EXPECT_EQ(s.settingText("cash.opening_coins"), "35.5");
  EXPECT_EQ(s.wk.count("/api/v4/XReport"), 1u);  // the X report is still asked for
  EXPECT_EQ(s.wk.count("/api/v4/ZReport"), 0u);
  const std::string id = d["reportId"].asString();
  EXPECT_EQ(s.value("SELECT note FROM daily_reports WHERE id = ?", id).asText(), "Всё сошлось");
  EXPECT_EQ(s.value("SELECT mode FROM daily_reports WHERE id = ?", id).asText(), "hard");
  const json::Value doc = reportData(s, id);
  EXPECT_EQ(doc.asMap().size(), 25u) << json::marshal(doc);
  EXPECT_EQ(doc["source"].asString(), "store");
  EXPECT_EQ(doc["userName"].asString(), "Владелец");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'daily.close' AND entity_id = ?", id), 1);
  EXPECT_NE(json::marshal(d["cloudSync"]), "null");
}

TEST(DailyClose, OpenReceiptWithALineRefuses) {
  DayShop s;
  const std::string open = s.shop->open();
  ASSERT_EQ(s.shop->add(open, json::Map{{"productId", saletest::kWater}, {"qty", 1}}).status, 200);
  const std::string empty = s.shop->open(saletest::kSession2);
  const std::string no = s.value("SELECT receipt_no FROM sales WHERE id = ?", open).asText();
  auto a = closeDay(s, R"({"cashCounted": 100})");
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(a.message(), "Есть незавершённые чеки: 1 (" + no +
                             ") — закройте или отмените их (отложку верните в отложку), потом закрывайте смену");
  EXPECT_EQ(shiftStatus(s), "open");
  EXPECT_EQ(s.settingText("cash.opening_balance"), "");
  EXPECT_EQ(reports(s), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sales WHERE id = ?", empty), 1);
  EXPECT_EQ(s.wk.count("/api/v4/ZReport"), 0u);
}

TEST(DailyClose, ZReportClosesTheShift) {
  DayShop s;
  const std::string empty = s.shop->open();  // opened and never used: goes with the shift
  s.wk.failNext("/api/v4/ZReport", Reply::json(200, kZ2741));
  auto a = closeDay(s, R"({"cashCounted": -500, "coinsCounted": -20, "ofd": "yes", "result": {"methods": [1]}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Отчёт сдан, смена закрыта (Z-отчёт № 2741). Для новых продаж откройте смену.");
  const json::Value& d = a.v["data"];
  EXPECT_EQ(d["nextOpening"].asDouble(), 0);
  EXPECT_EQ(d["nextCoins"].asDouble(), -20);
  EXPECT_EQ(json::marshal(d["webkassaShiftNumber"]), "2741");
  EXPECT_EQ(json::marshal(d["shiftClosed"]), R"({"cashDiff":-520,"zReportId":"2741"})");
  EXPECT_EQ(s.settingText("cash.opening_balance"), "0");
  EXPECT_EQ(s.settingText("cash.opening_coins"), "-20");
  EXPECT_EQ(shiftStatus(s), "closed");
  EXPECT_EQ(s.value("SELECT webkassa_shift_number FROM shifts WHERE id = ?", saletest::kShift).asInt(), 2741);
  EXPECT_EQ(s.value("SELECT webkassa_z_report_id FROM shifts WHERE id = ?", saletest::kShift).asText(), "2741");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM pos_sessions WHERE shift_id = ?", saletest::kShift), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sales WHERE id = ?", empty), 0);
  const std::string id = d["reportId"].asString();
  EXPECT_EQ(s.value("SELECT cash_counted FROM daily_reports WHERE id = ?", id).asDouble(), -500);
  const json::Value doc = reportData(s, id);
  EXPECT_EQ(json::marshal(doc["ofd"]), R"({"fiscalCash":0,"fiscalNonCash":0,"sent":false,"sumInCashbox":0,"takeOut":0})");
  EXPECT_EQ(json::marshal(doc["methods"]), "[1]");
  EXPECT_EQ(json::marshal(doc["shiftClosed"]), json::marshal(d["shiftClosed"]));

  // A second close of the day finds no open shift.
  EXPECT_EQ(closeDay(s).message(), "Отчёт сдан. Открытой смены не было.");
}

TEST(DailyClose, RefusedOrLostZReportWarns) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  } cases[] = {
      {"refused", Reply::json(200, R"({"Data":null,"Errors":[{"Code":3,"Text":"Касса заблокирована"}]})"), ""},
      {"no answer", Reply::dropped(), ""},
  };
  for (auto& c : cases) {
    DayShop s;
    s.wk.failNext("/api/v4/ZReport", c.reply, 3);
    auto a = closeDay(s);
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    const std::string m = a.message();
    EXPECT_EQ(m.rfind("Отчёт сдан, смена закрыта. Для новых продаж откройте смену. ВНИМАНИЕ: Z-отчёт в ОФД не снят — ", 0),
              0u)
        << c.name << ": " << m;
    const std::string tail = ". Снимите его ещё раз (Чеки и ОФД), иначе через 24 часа ОФД перестанет принимать чеки.";
    EXPECT_EQ(m.substr(m.size() - tail.size()), tail) << c.name;
    EXPECT_TRUE(a.v["data"]["shiftClosed"]["ofdZError"].isString()) << c.name;
    EXPECT_EQ(shiftStatus(s), "closed") << c.name;
    EXPECT_TRUE(s.value("SELECT webkassa_z_report_id FROM shifts WHERE id = ?", saletest::kShift).isNull()) << c.name;
  }
}

TEST(DailyClose, OperatorNoneHasNoWarning) {
  DayShop s(false);
  s.setting("ofd.provider", R"("none")");
  catalog::ofdApplied(s.p(), bg(), s.branch(), true, true);
  auto a = closeDay(s);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Отчёт сдан, смена закрыта. Для новых продаж откройте смену.");
  EXPECT_EQ(json::marshal(a.v["data"]["shiftClosed"]), R"({"cashDiff":0,"zReportId":null})");
  EXPECT_TRUE(a.v["data"]["webkassaShiftNumber"].isNull());
}

TEST(DailyClose, CashCountAgainstExpected) {
  DayShop s;
  s.wk.failNext("/api/v4/ZReport", Reply::json(200, kZ2741));
  auto a = closeDay(s, R"({"openingBalance": 1000, "cashCounted": 990})");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id = a.v["data"]["reportId"].asString();
  EXPECT_EQ(s.value("SELECT expected_cash FROM daily_reports WHERE id = ?", id).asDouble(), 1000);
  EXPECT_EQ(s.value("SELECT actual_cash FROM daily_reports WHERE id = ?", id).asDouble(), 990);
  EXPECT_EQ(s.value("SELECT cash_diff FROM daily_reports WHERE id = ?", id).asDouble(), -10);
  EXPECT_EQ(reportData(s, id)["prihod"].asDouble(), 1000);
}

TEST(DailyClose, ReconcileCashSums) {
  const json::Value summary = json::parse(
      R"({"cashSales":5000,"cashRefunds":300,"layaway":{"cash":200},"debtRepaid":{"cash":100},)"
      R"("cashOps":{"income":50,"expense":120},"supplierPaid":{"total":700}})");
  auto r = catalog::reconcileCash(json::parse(R"({"openingBalance":"1000","openingCoins":20.004,"perevody":null,)"
                                              R"("summary":{"perevody":400.555}})"),
                                  summary, 3000, 15, 1000);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.expected, 6070);
  EXPECT_EQ(r.actual, 5235.56);
  EXPECT_EQ(r.difference, -834.44);
  EXPECT_EQ(r.transfers, 400.56);
  EXPECT_FALSE(catalog::reconcileCash(json::parse(R"({"perevody":{"a":1}})"), summary, 0, 0, 0).ok);
  EXPECT_FALSE(catalog::reconcileCash(json::parse(R"({"openingBalance":[1]})"), summary, 0, 0, 0).ok);
}

TEST(DailyClose, HandedOverBeforeAnythingIsWritten) {
  const char* bodies[] = {
      R"({"perevody": {"a": 1}})",
      R"({"summary": {"perevody": [1, 2]}})",
      R"({"cashCounted": {}})",
      R"({"cashCounted": "1e999"})",
      R"({"date": "2024-02-30"})",
      R"({"date": "2024-5-1"})",
      R"({"date": 5})",
      R"({"shiftId": 7})",
      R"({"shiftNumber": "abc"})",
      R"({"ofd": {"fiscalCash": {}}})",
      R"({"note": {"a": 1}})",
      R"({"openingBalance": [1, 2]})",
      R"({"source": "cabinet", "acceptedByName": 1.5})",
      "not json",
  };
  DayShop s;
  for (const char* b : bodies) {
    auto a = closeDay(s, b);
    EXPECT_EQ(a.status, kHandedOver) << b << ": " << a.body;
  }
  EXPECT_EQ(shiftStatus(s), "open");
  EXPECT_EQ(s.settingText("cash.opening_balance"), "");
  EXPECT_EQ(reports(s), 0);
  EXPECT_EQ(s.wk.count("/api/v4/ZReport"), 0u);
  EXPECT_EQ(s.wk.count("/api/v4/XReport"), 0u);
}

TEST(DailyClose, BodyReaders) {
  DayShop s;
  s.db().exec(bg(), "UPDATE shifts SET status = 'closed' WHERE id = ?", saletest::kShift);
  // shiftNumber "" is 0 and no X report is asked for; cabinet without a name.
  auto a = closeDay(s, R"({"shiftNumber": "", "source": "cabinet", "date": "", "terminalActual": {"k": 1}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]["webkassaShiftNumber"]), "0");
  EXPECT_EQ(s.wk.count("/api/v4/XReport"), 0u);
  const json::Value doc = reportData(s, a.v["data"]["reportId"].asString());
  EXPECT_EQ(doc["userName"].asString(), "Владелец (кабинет)");
  EXPECT_EQ(doc["source"].asString(), "cabinet");
  EXPECT_EQ(json::marshal(doc["terminalActual"]), R"({"k":1})");
  EXPECT_TRUE(doc["ofd"].isNull());

  struct Case {
    json::Value in;
    double value;
    bool ok;
  } cases[] = {{json::Value(), 0, true},    {true, 1, true},          {"12,5", 0, true}, {"", 0, true},
               {" 7 ", 7, true},            {"Infinity", 0, false},   {json::Map{}, 0, false},
               {json::Array{}, 0, false},   {-3.5, -3.5, true}};
  for (const auto& c : cases) {
    auto n = catalog::jsNum0(c.in);
    EXPECT_EQ(n.ok, c.ok) << json::marshal(c.in);
    EXPECT_EQ(n.value, c.value) << json::marshal(c.in);
  }
}

TEST(DailyClose, OneCloseOfABranchAtATime) {
  DayShop s;
  // The operator holds the first close's Z report until the second close
  // has been answered.
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> zs{0};
  s.shop->bridge->on("ofd-shift", [&](const json::Value& body) {
    if (body["step"].asString() != "close-shift") return std::string(R"({"shiftNumber":null})");
    if (zs++ == 0) {
      entered.set_value();
      go.wait();
    }
    return std::string(R"({"success":true,"zReportId":"2741"})");
  });
  Answer first;
  std::thread t([&] { first = closeDay(s); });
  entered.get_future().wait();
  Answer second = closeDay(s);
  release.set_value();
  t.join();
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(second.message(), "Закрытие дня уже идёт — дождитесь его окончания");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(zs.load(), 1);
  EXPECT_EQ(reports(s), 1);
}

TEST(DailyClose, Permissions) {
  DayShop s;
  for (const char* key : {"pos.close_shift", "reports.daily"})
    insert(s.db(), "user_permissions",
           {{"id", mysqldb::NewID()}, {"user_id", s.shop->st.cashier.id}, {"permission_key", key}, {"is_allowed", false}});
  catalog::resetPermsCache();
  EXPECT_EQ(closeDay(s, "{}", s.cashier).status, 403);
  EXPECT_EQ(shiftStatus(s), "open");
}

}  // namespace

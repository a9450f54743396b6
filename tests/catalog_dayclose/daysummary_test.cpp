// The day summary: the split of one scope's receipts and returns into
// cash, non-cash, terminals, sellers and the marketplace shop, the shift of
// a moment, and the money summary of a local day read from a real store.
#include <gtest/gtest.h>

#include <limits>

#include "catalog/dayclose/daysummary.h"
#include "catalog_dayclose/dayshop.h"

namespace {

using catalog::DayCtx;
using catalog::DayReturn;
using catalog::DaySale;
using catalog::DayTime;
using daytest::DayShop;
using daytest::local;
using saletest::bg;
using zktest::insert;

// Builds a millisecond UTC moment on 2024-05-10 at h:mi. A negative hour reaches back across
// midnight, so at(-1) is 2024-05-09 23:00, which falls before ctx().from.
DayTime at(int h, int mi = 0) {
  using namespace std::chrono;
  return time_point_cast<milliseconds>(sys_days{year{2024} / 5 / 10} + hours{h} + minutes{mi});
}

// Sets code, name and terminal answer only when they are non-empty, so an omitted one is absent
// from the map rather than an empty string. The terminal text goes in as raw JSON, so its ids keep
// their JSON types.
json::Value pay(const char* type, double amount, const char* code = "", const char* name = "",
                const char* terminal = "", bool prepay = false) {
  json::Map m{{"paymentType", type}, {"amount", amount}, {"isPrepayment", prepay}};
  if (*code) m.set("methodCode", code);
  if (*name) m.set("methodName", name);
  if (*terminal) m.set("terminalResponse", json::Value::raw(terminal));
  return m;
}

// The check number is set only when given. In the tests below, only receipts carrying one are
// counted as fiscal.
DaySale sale(double total, std::vector<json::Value> pays, const char* seller = "Анна (кассир)",
             const char* check = "") {
  json::Map m{{"totalNet", total}, {"userName", seller}, {"fiscalSkipped", false}};
  if (*check) m.set("webkassaCheckNo", check);
  return DaySale{m, json::Array(pays.begin(), pays.end())};
}

// The scope runs from 00:00 to 23:59 of the test day, with "now" at 20:00. An open shift in
// shiftAtTime ends at now, which is why at(20) matches the open shift and at(20, 1) matches
// nothing.
DayCtx ctx() {
  DayCtx c;
  c.from = at(0);
  c.to = at(23, 59);
  c.now = at(20);
  return c;
}

TEST(DaySummarize, Empty) {
  DayCtx c = ctx();
  // With no receipts and no returns, every section is still present, with zero sums and empty
  // lists, and nothing is flagged weird.
  const json::Value s = c.summarize({}, {});
  EXPECT_EQ(json::marshal(s),
            R"({"byMethod":{},"bySeller":[],"byTerminal":[],"cashRefunds":0,"cashSales":0,"count":0,)"
            R"("fiscalCount":0,"grossSales":0,"nonCashRefunds":0,"nonCashRefundsOffTerminal":0,"nonCashSales":0,)"
            R"("notFiscalCount":0,"returnsPrior":0,"returnsToday":0,"totalSales":0,"transfers":0,)"
            R"("varadShop":{"count":0,"fiscalCount":0,"notFiscalCount":0,"returns":0,"total":0}})");
  EXPECT_FALSE(c.weird);
}

TEST(DaySummarize, TerminalGroupsBrandsAndPrepayments) {
  DayCtx c = ctx();
  // Terminal ids 12 and "12" fall into one group (1000 + 500 = 1500), which takes its name and id
  // from the first receipt. Brand names become the keys "Varad" and "Halyk". A card payment with
  // no method falls back to its type, "card". The receipt with no payments still counts toward
  // count 8.
  const std::vector<DaySale> sales{
      sale(1000, {pay("card", 1000, "card", "Kaspi", R"({"terminalId":12,"terminalName":"T-12"})")}, "Анна (кассир)", "WK1"),
      sale(500, {pay("card", 500, "card", "Kaspi", R"({"terminalId":"12"})")}),
      sale(300, {pay("card", 300, "card", "VARAD pay")}),
      sale(200, {pay("card", 200, "card", "Халык")}),
      sale(100, {pay("card", 100, "", "", "")}),
      sale(700, {pay("cash", 400), pay("transfer", 300, "transfer", "Перевод")}),
      sale(900, {pay("cash", 900, "", "", "", true)}),
      sale(50, {}),
  };
  const json::Value s = c.summarize(sales, {});
  EXPECT_EQ(json::marshal(s["byTerminal"]),
            R"([{"key":"12","name":"T-12","sum":1500,"terminalId":12},)"
            R"({"key":"Varad","name":"Varad","sum":300,"terminalId":null},)"
            R"({"key":"Halyk","name":"Halyk","sum":200,"terminalId":null},)"
            R"({"key":"card","name":"card","sum":100,"terminalId":null}])");
  EXPECT_EQ(s["count"].asInt(), 8);
  EXPECT_EQ(s["cashSales"].asDouble(), 400);
  // 2400 = 1000 + 500 + 300 + 200 + 100 card plus the 300 transfer. cashSales is 400 because the
  // 900 prepayment is left out of it.
  EXPECT_EQ(s["nonCashSales"].asDouble(), 2400);
  EXPECT_EQ(s["transfers"].asDouble(), 300);
  EXPECT_EQ(s["byMethod"]["cash"].asDouble(), 1300);  // the prepayment counts here only
  EXPECT_EQ(s["fiscalCount"].asInt(), 1);
  EXPECT_EQ(s["notFiscalCount"].asInt(), 7);
  // The seller name loses its "(кассир)" part, and the total sums every receipt: 1000 + 500 + 300
  // + 200 + 100 + 700 + 900 + 50 = 3750.
  EXPECT_EQ(json::marshal(s["bySeller"]), R"([{"count":8,"name":"Анна","returns":0,"total":3750}])");
  EXPECT_FALSE(c.weird);

  // A payment without a method name or type groups under "Терминал".
  DayCtx e = ctx();
  json::Map bare{{"amount", 10.0}};
  EXPECT_EQ(e.summarize({DaySale{json::Map{{"totalNet", 10.0}}, json::Array{bare}}}, {})["byTerminal"][0]["key"].asString(),
            "Терминал");
}

TEST(DaySummarize, KeysThatCannotBeTextsAreWeird) {
  // An object, 1e21 and an array are terminal ids that jsKey cannot turn into text, and each of
  // them flags the scope weird.
  for (const char* t : {R"({"terminalId":{"a":1}})", R"({"terminalId":1e21})", R"({"terminalId":[1]})"}) {
    DayCtx c = ctx();
    c.summarize({sale(10, {pay("card", 10, "card", "Kaspi", t)})}, {});
    EXPECT_TRUE(c.weird) << t;
  }
  DayCtx c = ctx();
  c.summarize({sale(10, {pay("card", 10, "card", "Kaspi", R"({"terminalId":0,"terminalName":true})")})}, {});
  EXPECT_FALSE(c.weird);  // a falsy id gives way to the name, and true is a key
}

TEST(DaySummarize, ReturnsVaradShopAndSellerOrder) {
  DayCtx c = ctx();
  std::vector<DaySale> sales{
      sale(100, {pay("cash", 100)}, "Борис"),
      sale(100, {pay("cash", 100)}, "42"),
      sale(300, {pay("card", 300, "card", "Kaspi", R"({"terminalId":7})")}, "Вера"),
      sale(800, {pay("transfer", 800, "varad_shop")}, "Вера", "WK9"),
  };
  // salePays are the original sale's payments. The return is matched to a terminal group or to the
  // marketplace shop through them, not through its own refund payments.
  auto ret = [&](double total, std::optional<DayTime> completed, json::Array pays, json::Array salePays,
                 const char* user) {
    DayReturn r;
    r.total = total;
    r.saleCompleted = completed;
    r.pays = std::move(pays);
    r.salePays = std::move(salePays);
    r.saleUser = user;
    return r;
  };
  const json::Value card7 = pay("card", 300, "card", "Kaspi", R"({"terminalId":7})");
  const json::Value card8 = pay("card", 60, "card", "Kaspi", R"({"terminalId":8})");
  // A sale completed exactly at from counts as today's, and one completed before from or with no
  // time counts as prior. The 30 return of a varad_shop sale is excluded from both: returnsToday
  // 50, returnsPrior 60 + 20 = 80.
  std::vector<DayReturn> rets{
      ret(50, at(0), {pay("card", 50)}, {card7}, "Вера"),              // matches terminal 7, sold at from: today
      ret(60, at(-1), {pay("card", 60)}, {card8}, "Галя (стажёр)"),    // no group 8 here: off terminal, prior
      ret(20, std::nullopt, {pay("cash", 20)}, {pay("cash", 20)}, ""),  // no sale time: prior
      ret(30, at(9), {pay("transfer", 30)}, {pay("transfer", 30, "varad_shop")}, "Вера"),  // the shop's
  };
  const json::Value s = c.summarize(sales, rets);
  EXPECT_EQ(s["returnsToday"].asDouble(), 50);
  EXPECT_EQ(s["returnsPrior"].asDouble(), 80);
  EXPECT_EQ(s["cashRefunds"].asDouble(), 20);
  // The non-cash refunds are 50 + 60 = 110; the shop's 30 transfer is not among them. Only the 60
  // matches no terminal group here, since group 7 exists and group 8 does not.
  EXPECT_EQ(s["nonCashRefunds"].asDouble(), 110);
  EXPECT_EQ(s["nonCashRefundsOffTerminal"].asDouble(), 60);
  // Terminal 7 nets its 300 sale minus the 50 refunded through it.
  EXPECT_EQ(s["byTerminal"][0]["sum"].asDouble(), 250);
  // 370 = the 500 in non-shop sales minus 130 in today's and prior returns. The 800 shop sale and
  // its 30 return stay out of it.
  EXPECT_EQ(s["totalSales"].asDouble(), 370);
  // The shop section keeps the 800 sale with check WK9 as fiscal, plus its 30 return.
  EXPECT_EQ(json::marshal(s["varadShop"]), R"({"count":1,"fiscalCount":1,"notFiscalCount":0,"returns":30,"total":800})");
  // 300 first; of the two at 100 the digits-only name first; then the
  // seller who only had a return (count 0, a negative total).
  EXPECT_EQ(json::marshal(s["bySeller"]),
            R"([{"count":1,"name":"Вера","returns":50,"total":250},{"count":1,"name":"42","returns":0,"total":100},)"
            R"({"count":1,"name":"Борис","returns":0,"total":100},{"count":0,"name":"—","returns":20,"total":-20},)"
            R"({"count":0,"name":"Галя","returns":60,"total":-60}])");
}

// Shift a (08:00–14:00) and the open shift b overlap from 13:00. Both ends count as inside, and at
// 13:30 the earlier shift a wins. Before 08:00 and after now, the answer is empty.
TEST(DayShiftAtTime, EndsIncludedFirstOpenedWins) {
  DayCtx c = ctx();
  c.shifts = {{"a", at(8), at(14)}, {"b", at(13), std::nullopt}};
  struct Case {
    DayTime t;
    const char* want;
  } cases[] = {{at(8), "a"}, {at(14), "a"}, {at(13, 30), "a"}, {at(14, 1), "b"}, {at(20), "b"}, {at(7), ""},
               {at(20, 1), ""}};
  for (const auto& k : cases) EXPECT_EQ(c.shiftAtTime(k.t), k.want);
}

// ---- the day read from a store

TEST(DaySummaryStore, BoundsShiftsAndSections) {
  // The day asked for is 2024-05-10 in UTC+5. The shift opened on the previous day at 09:00 and is
  // still open.
  DayShop s;
  catalog::Products& p = s.p();
  s.shiftOpenedAt(local(2024, 5, 9, 9));
  // The last millisecond of the local day is inside it, and the next midnight is outside it.
  s.sale(local(2024, 5, 10, 23, 59, 59, 999), 100, {{"cash", 100}});
  s.sale(local(2024, 5, 11, 0), 200, {{"cash", 200}});
  // A receipt whose status is "open" is not counted as a sale.
  s.sale(local(2024, 5, 10, 10), 300, {{"cash", 300}}, saletest::kShift, "open");
  const std::string ret = s.sale(local(2024, 5, 10, 11), 400, {{"cash", 400}}, saletest::kShift, "partial_returned");
  s.giveBack(ret, 40, local(2024, 5, 10, 12));
  s.cashBook("other", "in", 1000, local(2024, 5, 10, 8), saletest::kShift, "Остаток на начало смены");
  s.cashBook("other", "out", 70, local(2024, 5, 10, 8), saletest::kShift, "Остаток на начало смены");
  // This expense row has no shift, yet it still reaches the shift's summary through its time.
  s.cashBook("expense", "out", 30, local(2024, 5, 10, 9), "");
  s.cashBook("owner_cash", "out", 500, local(2024, 5, 10, 9));
  s.setting("payroll.split_equal", "true");

  auto d = catalog::computeDaySummary(p, bg(), s.branch(), "2024-05-10");
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.sales.size(), 2u);  // 23:59:59.999 and the partly returned one; not the open one or the next day's
  EXPECT_EQ(d.sales[0].m["totalNet"].asDouble(), 100);
  // 100 + 400 = 500 cash; the open receipt's 300 and the next day's 200 stay out.
  EXPECT_EQ(d.summary["cashSales"].asDouble(), 500);
  EXPECT_EQ(d.summary["cashRefunds"].asDouble(), 40);
  EXPECT_EQ(d.summary["cashOps"]["count"].asInt(), 2);  // the opening float row "in" is left out
  // The expense sum includes the 70 "other" out row alongside the 30 expense: 70 + 30 = 100. The
  // owner cash row goes to ownerCash instead.
  EXPECT_EQ(d.summary["cashOps"]["expense"].asDouble(), 100);
  EXPECT_EQ(d.summary["ownerCash"]["total"].asDouble(), 500);
  EXPECT_EQ(d.summary["supplierPaid"]["count"].asInt(), 0);
  EXPECT_EQ(d.summary.get("crewNames"), nullptr);  // no crew
  // The shift opened the day before and still open is listed, with the
  // cash-book row without a shift.
  ASSERT_EQ(d.shifts.size(), 1u);
  EXPECT_EQ(d.shifts[0]["shiftId"].asString(), saletest::kShift);
  EXPECT_EQ(d.shifts[0]["summary"]["cashOps"]["count"].asInt(), 2);
  EXPECT_TRUE(d.shifts[0]["closedAt"].isNull());

  // "2024-02-30" passes the loose pattern, yet computeDaySummary still rejects it as a day.
  for (const char* bad : {"2024-02-30", "2024-5-10", "10.05.2024"})
    EXPECT_FALSE(catalog::computeDaySummary(p, bg(), s.branch(), bad).ok) << bad;
}

// With the payroll split setting on, crewNames appears only once the crew holds two people.
TEST(DaySummaryStore, CrewNamesWithTwoOrMore) {
  DayShop s;
  s.setting("payroll.split_equal", "true");
  auto crew = [&](const authtest::Staff& who, const std::string& at) {
    insert(s.db(), "shift_crew",
           {{"id", mysqldb::NewID()}, {"branch_id", s.branch()}, {"user_id", who.id}, {"joined_at", at}});
  };
  crew(s.shop->st.manager, daytest::local(2024, 5, 10, 9));
  s.shiftOpenedAt(local(2024, 5, 10, 8));
  EXPECT_EQ(catalog::computeDaySummary(s.p(), bg(), s.branch(), "2024-05-10").summary.get("crewNames"), nullptr);
  crew(s.shop->st.cashier, daytest::local(2024, 5, 10, 10));
  auto d = catalog::computeDaySummary(s.p(), bg(), s.branch(), "2024-05-10");
  ASSERT_TRUE(d.ok);
  // The names come in the order the two joined, the manager at 09:00 before the cashier at 10:00.
  EXPECT_EQ(json::marshal(d.summary["crewNames"]), R"(["Менеджер Анна","Кассир Борис"])");
  ASSERT_EQ(d.shifts.size(), 1u);
  EXPECT_EQ(d.shifts[0]["summary"]["crewNames"], d.summary["crewNames"]);
}

TEST(DaySummaryStore, ReturnsAndPrepaymentsFollowTheShiftOfTheirMoment) {
  DayShop s;
  // Shift A (closed) 08:00–12:00, then the open shift from 13:00.
  insert(s.db(), "shifts",
         {{"id", "cshifta"}, {"branch_id", s.branch()}, {"user_id", s.shop->st.owner.id}, {"status", "closed"},
          {"opened_at", local(2024, 5, 10, 8)}, {"closed_at", local(2024, 5, 10, 12)}});
  s.shiftOpenedAt(local(2024, 5, 10, 13));
  // The closed shift a runs 08:00–12:00 and the open shift starts at 13:00. Returns and
  // prepayments are assigned by the shift running at their own moment.
  const std::string soldInA = s.sale(local(2024, 5, 10, 9), 500, {{"cash", 500}}, "cshifta");
  s.giveBack(soldInA, 100, local(2024, 5, 10, 14));  // while the open shift ran: counts there
  const std::string other = s.sale(local(2024, 5, 10, 10), 200, {{"cash", 200}}, "cshifta");
  s.giveBack(other, 50, local(2024, 5, 10, 12, 30));  // between the shifts: its sale's shift
  s.sale(local(2024, 5, 10, 12, 40), 0, {{"cash", 70, "", "", "", true}}, "cshifta", "open");  // a prepayment outside every shift

  auto d = catalog::computeDaySummary(s.p(), bg(), s.branch(), "2024-05-10");
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.shifts.size(), 2u);
  EXPECT_EQ(d.shifts[0]["shiftId"].asString(), "cshifta");
  EXPECT_EQ(d.shifts[0]["summary"]["cashRefunds"].asDouble(), 50);
  EXPECT_EQ(d.shifts[1]["summary"]["cashRefunds"].asDouble(), 100);
  // The open shift has no sales of its own, only the 100 refund made while it ran.
  EXPECT_EQ(d.shifts[1]["summary"]["count"].asInt(), 0);
  // The 70 prepayment at 12:40 falls in no shift, so it appears in the day's layaway and in
  // neither shift's.
  EXPECT_EQ(d.summary["layaway"]["count"].asInt(), 1);
  EXPECT_EQ(d.summary["layaway"]["cash"].asDouble(), 70);
  EXPECT_EQ(d.shifts[0]["summary"]["layaway"]["count"].asInt(), 0);
  EXPECT_EQ(d.shifts[1]["summary"]["layaway"]["count"].asInt(), 0);
}

TEST(DaySummaryStore, SupplierCashOnlyForTheCashMethods) {
  DayShop s;
  insert(s.db(), "distributors", {{"id", "dist1"}, {"branch_id", s.branch()}, {"name", "Оптовик"}, {"updated_at", local(2024, 1, 1)}});
  auto paid = [&](const char* method, double amount) {
    insert(s.db(), "supplier_payments",
           {{"id", mysqldb::NewID()}, {"branch_id", s.branch()}, {"supplier_id", "dist1"}, {"amount", amount},
            {"method", method}, {"user_id", s.shop->st.owner.id}, {"created_at", local(2024, 5, 10, 10)}});
  };
  paid("cash", 300);
  paid("cash_unaccounted", 200);
  paid("card", 1000);
  auto d = catalog::computeDaySummary(s.p(), bg(), s.branch(), "2024-05-10");
  ASSERT_TRUE(d.ok);
  // Only the cash and cash_unaccounted methods count as supplier cash (300 + 200 = 500, two rows),
  // grouped by the distributor's name. The 1000 card payment is left out.
  EXPECT_EQ(json::marshal(d.summary["supplierPaid"]), R"({"bySupplier":{"Оптовик":500},"count":2,"total":500})");
}

}  // namespace

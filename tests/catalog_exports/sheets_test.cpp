// The inventory sheet, the offline-work act and the two marketplace
// workbooks, each fed by a stand-in for the feature that owns its data, and
// the hand-over to the fallback while no source is bound.
#include <gtest/gtest.h>

#include <mutex>

#include "catalog/core/errors.h"
#include "catalog/core/rowmaps.h"
#include "catalog/exports/xlsxanswer.h"
#include "catalog_exports/shop.h"
#include "xlsx/localc.h"

namespace {

using extest::cellText;
using extest::Shop;

// Parses inline JSON fixtures so each test source can hold its whole answer as one literal.
json::Value doc(const char* text) { return json::parse(text); }

// Callers must pass a timestamp that parseRFC3339 accepts, because the optional result is
// dereferenced without a check.
catalog::SysTime at(const char* rfc) { return *catalog::parseRFC3339(rfc); }

// ---------------------------------------------------------------- inventory

struct Inventories : catalog::InventoryDocs {
  // Answers only for inventory inv1 in branch b1. Every other id or branch gets nullopt, which the
  // route turns into the JSON 404 checked further down.
  std::optional<json::Value> document(catalog::Products&, const platform::Context&, const std::string& id,
                                      const std::string& branch) override {
    if (id != "inv1" || branch != "b1") return std::nullopt;
    // The second item has a null name, null qtyFact and null diff, so the sheet's empty-cell paths
    // are exercised. The summary numbers come back in rows 3 and 4.
    return doc(R"({"inventory":{"id":"inv1","type":"partial","createdAt":"2026-03-05T04:07:09.000Z","confirmedAt":null},
      "summary":{"counted":1,"totalPositions":2,"matched":0,"shortageQty":1.5,"shortageValue":750,"surplusQty":0,"surplusValue":0},
      "items":[{"name":"Молоко","barcode":"4870001","size":null,"color":"","qtySystem":5,"qtyFact":3.5,"sold":1,"diff":-1.5,"priceIn":500,"counted":true},
               {"name":null,"barcode":"4870002","size":"42","color":"синий","qtySystem":2,"qtyFact":null,"sold":0,"diff":null,"priceIn":100,"counted":false}]})");
  }
};

// The inventory counts' own document: a real count in the store.
TEST(XlsxSheets, InventoryFromTheCount) {
  Shop s;
  // inventories.user_id needs an existing user, so the seeded owner's id is read back from the
  // store.
  const std::string owner = s.scalar("SELECT id FROM users WHERE role = 'owner' LIMIT 1");
  zktest::insert(s.st.db, "products", {{"id", "p1"}, {"branch_id", "b1"}, {"name", "Молоко"}, {"barcode", "4870001"},
                                       {"qty", 5}, {"price_in", 500}, {"updated_at", "2024-01-01 00:00:00.000"}});
  zktest::insert(s.st.db, "inventories", {{"id", "inv9"}, {"branch_id", "b1"}, {"user_id", owner}, {"type", "full"},
                                          {"created_at", "2026-03-05 04:07:09.000"}});
  zktest::insert(s.st.db, "inventory_items", {{"id", "ii1"}, {"inventory_id", "inv9"}, {"product_id", "p1"},
                                              {"qty_system", 5}, {"qty_fact", 4}, {"counted", true}});
  // No inventory source is bound yet, so this export is built from the store's own inventories and
  // inventory_items rows.
  auto a = s.get("/api/inventory/inv9/export");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Disposition"), "attachment; filename=\"inventory_inv9.xlsx\"");
  auto sh = catalog::readXlsx(a.body);
  EXPECT_EQ(cellText(sh, 1, 1), "Инвентаризация (полная)");
  // created_at is stored as 04:07:09, and Shop sets TZ to +05, so the sheet shows 09:07:09.
  EXPECT_EQ(cellText(sh, 2, 1), "Начата: 05.03.2026, 09:07:09");
  // No confirmation time is stored, so the count is reported as still running.
  EXPECT_EQ(cellText(sh, 2, 2), "Статус: идёт");
  // Item rows start at row 7, below the title, date, summary and header rows.
  EXPECT_EQ(cellText(sh, 7, 1), "Молоко");
  EXPECT_EQ(cellText(sh, 7, 5), "5");
  EXPECT_EQ(cellText(sh, 7, 6), "4");
  EXPECT_EQ(cellText(sh, 7, 10), "посчитан");
  // A count that is not in the store answers 404 rather than an empty workbook.
  EXPECT_EQ(s.get("/api/inventory/inv8/export").status, 404);
}

TEST(XlsxSheets, InventoryCount) {
  Shop s;
  // The inventory counts' own document: no such count in the branch.
  EXPECT_EQ(s.get("/api/inventory/inv1/export").status, 404);
  // Binding a source makes the route read the count from it instead of from the store tables.
  s.sources().inventory = std::make_shared<Inventories>();

  // The trailing-slash form of the path is served the same way.
  auto a = s.get("/api/inventory/inv1/export/");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Disposition"), "attachment; filename=\"inventory_inv1.xlsx\"");
  auto sh = catalog::readXlsx(a.body);
  EXPECT_EQ(cellText(sh, 1, 1), "Инвентаризация (частичная)");
  EXPECT_EQ(cellText(sh, 2, 1), "Начата: 05.03.2026, 09:07:09");
  EXPECT_EQ(cellText(sh, 2, 2), "Статус: идёт");
  // Built from summary.counted (1) and summary.totalPositions (2).
  EXPECT_EQ(cellText(sh, 3, 1), "Посчитано SKU: 1 из 2");
  EXPECT_EQ(cellText(sh, 3, 2), "Сошлось: 0");
  // shortageQty 1.5 and shortageValue 750 are written as given, with no rounding.
  EXPECT_EQ(cellText(sh, 4, 1), "Недостача: 1.5 шт (750 ₸)");
  EXPECT_EQ(cellText(sh, 4, 2), "Излишек: 0 шт (0 ₸)");
  EXPECT_EQ(cellText(sh, 6, 7), "Продано с начала счёта");
  EXPECT_EQ(cellText(sh, 7, 1), "Молоко");
  EXPECT_EQ(cellText(sh, 7, 6), "3.5");
  EXPECT_EQ(cellText(sh, 7, 8), "-1.5");
  EXPECT_EQ(cellText(sh, 7, 10), "посчитан");
  // A null name leaves the cell empty rather than writing the text "null".
  EXPECT_EQ(sh.cell(8, 1).kind, 0);  // a name that is not text: no cell value
  EXPECT_EQ(cellText(sh, 8, 3), "42");
  // For an item that is not counted, the fact, sold and diff columns are all blank, even though
  // its sold is 0.
  for (int c : {6, 7, 8}) EXPECT_EQ(cellText(sh, 8, c), "") << c;
  EXPECT_EQ(cellText(sh, 8, 9), "100");
  EXPECT_EQ(cellText(sh, 8, 10), "не посчитан");

  // Another branch's inventory (or none): a JSON 404, not a file.
  a = s.get("/api/inventory/inv2/export");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"message\":\"Инвентаризация не найдена\",\"success\":false}\n");
  EXPECT_EQ(a.headers.get("Content-Disposition"), "");
  // A viewer token is refused before any data is read.
  EXPECT_EQ(s.get("/api/inventory/inv1/export", "viewer").status, 403);

  // A closed count of a type without a label.
  auto closed = doc(R"({"inventory":{"id":"x","type":"blind","createdAt":"2026-03-05T04:07:09Z","confirmedAt":"2026-03-06T10:00:00.5Z"},
                        "summary":{},"items":[]})");
  // inventoryBook is called directly, without the route, and its bytes are read back as a
  // workbook.
  sh = catalog::readXlsx(catalog::inventoryBook(closed).bytes());
  // A type with no Russian label is shown as it stands, in parentheses.
  EXPECT_EQ(cellText(sh, 1, 1), "Инвентаризация (blind)");
  // confirmedAt 10:00:00.5Z becomes 15:00:00 at +05. The fraction of a second is dropped, and the
  // status switches to closed with that time.
  EXPECT_EQ(cellText(sh, 2, 2), "Закрыта: 06.03.2026, 15:00:00");

  // The checks below need a LibreOffice binary located by NEED_SOFFICE.
  NEED_SOFFICE(soffice);
  // localc::open gives every sheet as CSV plus the flat ODS text, so layout can be checked as well
  // as values.
  auto o = localc::open(soffice, s.get("/api/inventory/inv1/export").body, "inventory");
  ASSERT_EQ(o.csv.count("Инвентаризация"), 1u) << o.log;
  // A null name gives an empty first CSV field, and the blank fact, sold and diff cells become
  // three empty fields.
  EXPECT_NE(o.csv["Инвентаризация"].find("\n\"Молоко\",\"4870001\",,,5,3.5,1,-1.5,500,\"посчитан\"\n,\"4870002\","
                                        "\"42\",\"синий\",2,,,,100,\"не посчитан\"\n"),
            std::string::npos)
      << o.csv["Инвентаризация"];
  // Column A 34 characters wide, B to J 14 (LibreOffice gives inches).
  EXPECT_NE(o.fods.find("style:column-width=\"3.3055in\""), std::string::npos);
  // A width of 14 characters, repeated for the nine columns B to J.
  EXPECT_NE(o.fods.find("style:column-width=\"1.361in\""), std::string::npos);
  EXPECT_NE(o.fods.find("table:number-columns-repeated=\"9\""), std::string::npos);
  EXPECT_NE(o.fods.find("fo:background-color=\"#e8f0fe\""), std::string::npos);
}

// ---------------------------------------------------------------- offline act

struct Periods : catalog::ReportPeriods {
  // A period of March 1 to 5 at +05, unless from=bad, where nullopt makes the act route hand the
  // request to the fallback.
  std::optional<catalog::Period> period(catalog::Products&, const net::Request& r) override {
    if (r.query("from") == "bad") return std::nullopt;
    return catalog::Period{at("2026-03-01T00:00:00+05:00"), at("2026-03-05T23:59:59.999+05:00")};
  }
};

// Returns the preset answer for branch b1 only. Any other branch throws ErrUnsupported.
struct Offline : catalog::OfflineWork {
  json::Value answer;
  json::Value data(catalog::Products&, const platform::Context&, const std::string& branch,
                   const catalog::Period&) override {
    if (branch != "b1") throw catalog::ErrUnsupported();
    return answer;
  }
};

// The first interval has a receipt with no receiptNo and no check number, and a total of 1500.456.
// The pending total is 300.005. These check rounding and empty cells in the act.
const char* kLate = R"({"intervals":[
  {"from":"2026-03-02T05:00:00Z","to":"2026-03-02T05:40:00Z","fFrom":"2026-03-02T07:00:00Z","fTo":"2026-03-02T07:01:00Z",
   "count":2,"total":1500.456,"receipts":[
     {"receiptNo":"101","kind":"sale","soldAt":"2026-03-02T05:00:00Z","fiscalizedAt":"2026-03-02T07:00:00Z","delayMin":120,"total":1000,"webkassaCheckNo":"WK-1"},
     {"kind":"return","soldAt":"2026-03-02T05:40:00Z","fiscalizedAt":"2026-03-02T07:01:00Z","delayMin":81,"total":500.456}]},
  {"from":"2026-03-04T10:00:00Z","to":"2026-03-04T10:00:00Z","fFrom":"2026-03-04T11:00:00Z","fTo":"2026-03-04T11:00:00Z",
   "count":1,"total":10,"receipts":[{"receiptNo":"7","kind":"sale","soldAt":"2026-03-04T10:00:00Z","fiscalizedAt":"2026-03-04T11:00:00Z","delayMin":60,"total":10,"webkassaCheckNo":null}]}],
  "pendingCount":2,"pendingTotal":300.005})";

TEST(XlsxSheets, OfflineWorkAct) {
  Shop s;
  // Without its sources (the day journal binds them) the act is handed over.
  s.sources().periods = nullptr;
  s.sources().offline = nullptr;
  EXPECT_EQ(s.get("/api/reports/offline-work/act.xlsx").status, 299);
  auto off = std::make_shared<Offline>();
  off->answer = doc(kLate);
  s.sources().periods = std::make_shared<Periods>();
  s.sources().offline = off;
  // A period the source rejects is also handed over. The fallback has now been called twice, once
  // for each of these requests.
  EXPECT_EQ(s.get("/api/reports/offline-work/act.xlsx?from=bad").status, 299);
  EXPECT_EQ(s.fb.calls, 2);

  auto a = s.get("/api/reports/offline-work/act.xlsx");
  ASSERT_EQ(a.status, 200) << a.body;
  // The file name takes the local dates of the period: 2026-03-01 to 2026-03-05.
  EXPECT_EQ(a.headers.get("Content-Disposition"), "attachment; filename=\"offline-work-2026-03-01-2026-03-05.xlsx\"");
  EXPECT_EQ(s.get("/api/reports/offline-work/act.xlsx", "viewer").status, 403);

  NEED_SOFFICE(soffice);
  auto o = localc::open(soffice, a.body, "act");
  ASSERT_EQ(o.csv.count("Акт"), 1u) << o.log;
  // The heading comes from branch b1's card, with the city and address joined by a comma. Times
  // such as 05:00Z show as 10:00 at +05. Interval totals are rounded to 1500.46, but receipt
  // totals keep 500.456. A missing receiptNo gives an empty first field. The pending sum 300.005
  // is shown as 300.01.
  EXPECT_EQ(o.csv["Акт"],
            "\"Магазин на Абая\"\n"
            "\"Алматы, Абая, 10\"\n"
            "\"БИН/ИИН: 123456789012\"\n"
            "\"Тел: +77010000000\"\n"
            "\n"
            "\"Акт о работе кассы без доступа к сети\"\n"
            "\"Период: 01.03.2026, 00:00 — 05.03.2026, 23:59\"\n"
            "\n"
            "\"В период(ы) 02.03.2026, 10:00 — 02.03.2026, 10:40; 04.03.2026, 15:00 — 04.03.2026, 15:00 касса "
            "работала без связи с ОФД; чеки сохранены в кассе и переданы в ОФД после восстановления связи: "
            "02.03.2026, 12:00 — 02.03.2026, 12:01; 04.03.2026, 16:00 — 04.03.2026, 16:00.\"\n"
            "\n"
            "\"Начало\",\"Конец\",\"Чеков\",\"Сумма\",\"Переданы с\",\"по\"\n"
            "\"02.03.2026, 10:00\",\"02.03.2026, 10:40\",2,1500.46,\"02.03.2026, 12:00\",\"02.03.2026, 12:01\"\n"
            "\"04.03.2026, 15:00\",\"04.03.2026, 15:00\",1,10,\"04.03.2026, 16:00\",\"04.03.2026, 16:00\"\n"
            "\n"
            "\"№ чека\",\"Вид\",\"Время продажи\",\"Время передачи в ОФД\",\"Задержка, мин\",\"Сумма\","
            "\"№ фискального чека\"\n"
            "\"101\",\"продажа\",\"02.03.2026, 10:00\",\"02.03.2026, 12:00\",120,1000,\"WK-1\"\n"
            ",\"возврат\",\"02.03.2026, 10:40\",\"02.03.2026, 12:01\",81,500.456\n"
            "\"7\",\"продажа\",\"04.03.2026, 15:00\",\"04.03.2026, 16:00\",60,10\n"
            "\n"
            "\"Ещё ждут передачи в ОФД (связь не восстановлена): 2 чек(ов) на сумму 300.01 ₸.\"\n"
            "\n"
            "\n"
            "\"Руководитель ____________________\",,,\"Бухгалтер ____________________\"\n");
  // The summary sentence spans columns A through G, and the sheet sets a top vertical alignment.
  EXPECT_NE(o.fods.find("table:number-columns-spanned=\"7\""), std::string::npos) << "the sentence is merged A:G";
  EXPECT_NE(o.fods.find("style:vertical-align=\"top\""), std::string::npos);
}

TEST(XlsxSheets, OfflineActWithoutDelays) {
  // An empty shop name and a branch card with only a phone exercise the header rows that get
  // skipped.
  auto book = catalog::offlineActBook(doc(R"({"name":"","phone":"+7"})"), at("2026-03-01T00:00:00+05:00"),
                                      at("2026-03-01T23:59:59+05:00"), doc(R"({"intervals":[],"pendingCount":1,"pendingTotal":5})"));
  auto sh = catalog::readXlsx(book.bytes());
  // An empty name falls back to the generic word for shop.
  EXPECT_EQ(cellText(sh, 1, 1), "Магазин");
  EXPECT_EQ(cellText(sh, 2, 1), "Тел: +7");  // no address row, no BIN row
  // The title moves up to row 4 because the missing rows are not left blank.
  EXPECT_EQ(cellText(sh, 4, 1), "Акт о работе кассы без доступа к сети");
  // With no intervals, a single sentence replaces both tables and cites the 15-minute threshold.
  EXPECT_EQ(cellText(sh, 7, 1), "За указанный период касса передавала чеки в ОФД без задержек (порог — 15 минут).");
  EXPECT_EQ(cellText(sh, 9, 1), "Ещё ждут передачи в ОФД (связь не восстановлена): 1 чек(ов) на сумму 5 ₸.");
  // The signature row still puts the accountant in column 4, as in the full act.
  EXPECT_EQ(cellText(sh, 12, 4), "Бухгалтер ____________________");
}

// ---------------------------------------------------------------- marketplace

struct Economics : catalog::VaradEconomics {
  // Guards seen and report_, since the test reads seen under the same lock.
  std::mutex mu;
  json::Value report_;
  std::vector<std::string> seen;
  // Reads the raw query map. from=x yields nullopt, so that export goes to the fallback. Every
  // other query gets all of March at +05.
  std::optional<catalog::Period> period(const std::map<std::string, std::string>& q) override {
    auto f = q.find("from");
    if (f != q.end() && f->second == "x") return std::nullopt;
    return catalog::Period{at("2026-03-01T00:00:00+05:00"), at("2026-03-31T23:59:59+05:00")};
  }
  // Records "branch dateBy" for each call, then throws while no report is set. The failing request
  // comes back as 502, so fail was passed 500 and remapped.
  json::Value report(catalog::Products&, const platform::Context&, const std::string& branch, const catalog::Period&,
                     const std::string& dateBy) override {
    std::lock_guard l(mu);
    seen.push_back(branch + " " + dateBy);
    if (report_.isNull()) throw std::runtime_error("кабинет молчит");
    return report_;
  }
  // Replaces any payout grouping with one "regrouped" row whose order count is the number of rows
  // passed in. This shows when payouts are rebuilt from filtered orders.
  json::Array payouts(const json::Array& rows) override {
    return json::Array{json::Value(json::Map{{"date", "regrouped"}, {"orders", double(rows.size())}, {"net", 1.0}})};
  }
  // Maps 500 to 502 and writes the exception text as the body. Any other status passes through
  // unchanged.
  void fail(catalog::Products&, net::ResponseWriter& w, net::Request&, const std::exception& e, int status) override {
    w.writeHeader(status == 500 ? 502 : status);
    w.write(e.what());
  }
};

// A1 is prepaid and partly returned, with receiptNo 0. A2 is on credit and fully returned, with a
// null issue date, no seller and one item with an empty category. Its revenue and margin end in
// .005 to test rounding of the totals.
const char* kOrders = R"({"rows":[
  {"orderCode":"A1","createdDate":"2026-03-02T05:00:00Z","date":"2026-03-03T05:00:00Z","receiptNo":0,"paymentMode":"PREPAID",
   "creditTerm":null,"soldBy":"Айгуль","revenue":1000,"commissionPct":12,"commission":120,"delivery":50,"cost":400,"assembly":30,
   "margin":400,"returned":true,"fullyReturned":false,"items":[{"categoryId":"c1"}]},
  {"orderCode":"A2","createdDate":"2026-03-04T05:00:00Z","date":null,"receiptNo":17,"paymentMode":"PAY_WITH_CREDIT",
   "creditTerm":12,"soldBy":"","revenue":2000.005,"commissionPct":10,"commission":200,"delivery":0,"cost":900,"assembly":0,
   "margin":900.005,"returned":true,"fullyReturned":true,"items":[{"categoryId":""},{"categoryId":"c2"}]}],
  "payouts":[{"date":"2026-03-03","orders":1,"revenue":1000,"commission":120,"delivery":50,"net":830}]})";

TEST(XlsxSheets, MarketplaceEconomics) {
  Shop s;
  // With no economics source bound, the export is handed to the fallback.
  s.sources().economics = nullptr;  // the marketplace orders install the real one
  EXPECT_EQ(s.get("/api/integrations/varad/economics.xlsx").status, 299);
  auto econ = std::make_shared<Economics>();
  s.sources().economics = econ;
  EXPECT_EQ(s.get("/api/integrations/varad/economics.xlsx?from=x").status, 299);
  // A repeated category parameter is not accepted, so the request is handed over too.
  EXPECT_EQ(s.get("/api/integrations/varad/economics.xlsx?category=a&category=b").status, 299);
  // report_ is still null here, so this call throws. It is also the first recorded report call,
  // made with the default dateBy.
  EXPECT_EQ(s.get("/api/integrations/varad/economics.xlsx").status, 502);  // the marketplace error answer
  EXPECT_EQ(s.get("/api/integrations/varad/economics.xlsx", "viewer").status, 403);

  NEED_SOFFICE(soffice);
  // No orders: both sheets, headers and totals of zeros.
  econ->report_ = doc(R"({"rows":[],"payouts":[]})");
  auto a = s.get("/api/integrations/varad/economics.xlsx?dateBy=created");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Disposition"),
            "attachment; filename=\"varad-economics-2026-03-01-2026-03-31.xlsx\"");
  auto o = localc::open(soffice, a.body, "econ0");
  EXPECT_EQ(o.csv["Заказы"],
            "\"№ заказа\",\"Дата оформления\",\"Дата выдачи\",\"Чек\",\"Способ оплаты\",\"Срок кредита, мес\","
            "\"Собирал\",\"Выручка\",\"Комиссия, %\",\"Комиссия\",\"Доставка\",\"Себестоимость\",\"Сборка\","
            "\"Маржа\",\"Возврат\"\n"
            "\"Итого\",,,,,,,0,,0,0,0,0,0\n")
      << o.log;
  EXPECT_EQ(o.csv["Выплаты по дням"],
            "\"Дата выдачи\",\"Заказов\",\"Выручка\",\"Комиссия\",\"Доставка\",\"К получению\"\n"
            "\"Итого\",,,,,0\n");

  econ->report_ = doc(kOrders);
  // No dateBy is given, so the source sees "completed".
  o = localc::open(soffice, s.get("/api/integrations/varad/economics.xlsx").body, "econ");
  // The header line is skipped. Revenue totals 1000 + 2000.005 = 3000.005, shown as 3000.01, and
  // margin totals 400 + 900.005, shown as 1300.01. receiptNo 0, a null date and an empty seller
  // give empty cells.
  EXPECT_EQ(o.csv["Заказы"].substr(o.csv["Заказы"].find('\n') + 1),
            "\"A1\",\"02.03.2026, 10:00\",\"03.03.2026, 10:00\",,\"безнал\",,\"Айгуль\",1000,12,120,50,400,30,400,"
            "\"частичный возврат\"\n"
            "\"A2\",\"04.03.2026, 10:00\",,17,\"рассрочка/кредит\",12,,2000.005,10,200,0,900,0,900.005,\"возврат\"\n"
            "\"Итого\",,,,,,,3000.01,,320,50,1300,30,1300.01\n");
  EXPECT_EQ(o.csv["Выплаты по дням"],
            "\"Дата выдачи\",\"Заказов\",\"Выручка\",\"Комиссия\",\"Доставка\",\"К получению\"\n"
            "\"2026-03-03\",1,1000,120,50,830\n"
            "\"Итого\",,,,,830\n");

  // "none" keeps the orders with an item without a category; the payout days
  // are regrouped from them.
  o = localc::open(soffice, s.get("/api/integrations/varad/economics.xlsx?category=none").body, "econnone");
  // "none" keeps only orders with an item whose categoryId is empty. A1's only item has c1, so it
  // is dropped.
  EXPECT_EQ(o.csv["Заказы"].find("\"A1\""), std::string::npos);
  EXPECT_NE(o.csv["Заказы"].find("\"A2\""), std::string::npos);
  // One filtered order gives orders 1. The test source sets only date, orders and net, so revenue,
  // commission and delivery are 0 and net is 1.
  EXPECT_NE(o.csv["Выплаты по дням"].find("\"regrouped\",1,0,0,0,1\n"), std::string::npos) << o.csv["Выплаты по дням"];
  {
    std::lock_guard l(econ->mu);
    // The first entry is from the failing request without dateBy. The second is from the empty
    // report fetched with dateBy=created.
    EXPECT_EQ(econ->seen.front(), "b1 completed");
    EXPECT_EQ(econ->seen[1], "b1 created");
  }

  // An order code that is not text: the whole request is the fallback's.
  econ->report_ = doc(R"({"rows":[{"orderCode":5}],"payouts":[]})");
  // The row fails to read, so nothing partial is sent and the fallback answers instead.
  EXPECT_EQ(s.get("/api/integrations/varad/economics.xlsx").status, 299);
}

struct Bot : catalog::PriceBot {
  bool decline = false;
  json::Value settings(catalog::Products&, const platform::Context&, const std::string&) override {
    // A shop-wide strategy that the per-link column leaves blank when the link has none of its
    // own.
    return doc(R"({"varad.bot.strategy":"balanced"})");
  }
  json::Value shopTable(catalog::Products&, const platform::Context&) override { return doc(R"({"default":12})"); }
  // Returns nullopt while decline is set. Otherwise it uses varadPrice when positive, else
  // priceOut, with commission 12 and floor 900 for every link.
  std::optional<json::Value> calc(const json::Value&, const json::Value& link, double, double priceOut,
                                  const json::Value&) override {
    if (decline) return std::nullopt;
    const double price = catalog::num(link["varadPrice"]) > 0 ? catalog::num(link["varadPrice"]) : priceOut;
    json::Map m{{"price", price}, {"commissionPct", 12.0}, {"floor", 900.0}};
    return json::Value(std::move(m));
  }
};

TEST(XlsxSheets, PriceBotParameters) {
  Shop s;
  // p1 has both prices, p2 has only a sale price, and p3 belongs to branch b2.
  zktest::insert(s.st.db, "products", {{"id", "p1"}, {"branch_id", "b1"}, {"name", "Кроссовки"}, {"price_in", 800},
                                       {"price_out", 1500}, {"updated_at", "2024-01-01 00:00:00.000"}});
  zktest::insert(s.st.db, "products", {{"id", "p2"}, {"branch_id", "b1"}, {"name", "Кеды"}, {"price_out", 1200},
                                       {"updated_at", "2024-01-01 00:00:00.000"}});
  zktest::insert(s.st.db, "products", {{"id", "p3"}, {"branch_id", "b2"}, {"name", "Чужой"},
                                       {"updated_at", "2024-01-01 00:00:00.000"}});
  // l1 has bot_enabled, an empty strategy, a minimum of 1000 and a step of 5, but no varad_price
  // or auto_raise.
  zktest::insert(s.st.db, "varad_product_links",
                 {{"id", "l1"}, {"branch_id", "b1"}, {"product_id", "p1"}, {"varad_sku", "SKU-1"},
                  {"varad_category", "Обувь"}, {"bot_enabled", true}, {"strategy", ""}, {"min_price", 1000},
                  {"step_price", 5}, {"updated_at", "2026-03-01 00:00:00.000"}});
  // l2 has a varad_price of 1700, its own strategy and auto_raise false, and is the more recently
  // updated link.
  zktest::insert(s.st.db, "varad_product_links",
                 {{"id", "l2"}, {"branch_id", "b1"}, {"product_id", "p2"}, {"varad_sku", "SKU-2"},
                  {"varad_price", 1700}, {"strategy", "aggressive"}, {"auto_raise", false},
                  {"updated_at", "2026-03-02 00:00:00.000"}});
  zktest::insert(s.st.db, "varad_product_links", {{"id", "l3"}, {"branch_id", "b2"}, {"product_id", "p3"},
                                                  {"updated_at", "2026-03-03 00:00:00.000"}});
  // While no bot is bound, the export is handed to the fallback.
  EXPECT_EQ(s.get("/api/products/varad/links/bot-params.xlsx").status, 299);
  auto bot = std::make_shared<Bot>();
  s.sources().bot = bot;
  auto a = s.get("/api/products/varad/links/bot-params.xlsx");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Disposition"), "attachment; filename=\"varad-bot-params.xlsx\"");
  auto sh = catalog::readXlsx(a.body);
  EXPECT_EQ(cellText(sh, 1, 17), "Автоповышение");
  EXPECT_EQ(cellText(sh, 2, 9), "");
  EXPECT_EQ(cellText(sh, 2, 10), "можно менять при загрузке; пусто — не трогать, «-» — сбросить на «как у магазина»");
  // Most recently changed first.
  EXPECT_EQ(cellText(sh, 3, 1), "SKU-2");
  // l2 has varad_price 1700, so calc prices it at 1700 rather than at its price_out of 1200.
  EXPECT_EQ(cellText(sh, 3, 5), "1700");
  // l2 sets no bot_enabled and shows "нет".
  EXPECT_EQ(cellText(sh, 3, 10), "нет");
  EXPECT_EQ(cellText(sh, 3, 11), "aggressive");
  EXPECT_EQ(cellText(sh, 3, 12), "");  // the store's setting
  EXPECT_EQ(cellText(sh, 3, 17), "нет");
  EXPECT_EQ(cellText(sh, 4, 1), "SKU-1");
  EXPECT_EQ(cellText(sh, 4, 2), "Кроссовки");
  EXPECT_EQ(cellText(sh, 4, 3), "800");
  EXPECT_EQ(cellText(sh, 4, 4), "1500");
  // l1 has no varad_price, so calc falls back to price_out 1500.
  EXPECT_EQ(cellText(sh, 4, 5), "1500");
  EXPECT_EQ(cellText(sh, 4, 6), "Обувь");
  // The commission and floor columns come from calc's commissionPct 12 and floor 900.
  EXPECT_EQ(cellText(sh, 4, 7), "12");
  EXPECT_EQ(cellText(sh, 4, 8), "900");
  EXPECT_EQ(cellText(sh, 4, 9), "");   // no ceiling
  EXPECT_EQ(cellText(sh, 4, 10), "да");
  EXPECT_EQ(cellText(sh, 4, 11), "");  // its own strategy is empty
  EXPECT_EQ(cellText(sh, 4, 12), "1000");
  EXPECT_EQ(cellText(sh, 4, 16), "5");
  EXPECT_EQ(cellText(sh, 4, 17), "");  // autoRaise null: empty, not "нет"
  // The empty value is still written as a string cell, so the cell is not absent.
  EXPECT_EQ(sh.cell(4, 17).kind, 's');
  EXPECT_EQ(cellText(sh, 5, 1), "");   // the other branch's link is not listed

  bot->decline = true;
  // One declined calculation hands the whole export to the fallback instead of leaving gaps.
  EXPECT_EQ(s.get("/api/products/varad/links/bot-params.xlsx").status, 299);
  // A cashier is refused before any link is read.
  EXPECT_EQ(s.get("/api/products/varad/links/bot-params.xlsx", "cashier").status, 403);
}

}  // namespace

// The integrations API through the real gateway: status, queue list and
// removal, reconciliation, receipt check, operator actions, reports.
#include <gtest/gtest.h>

#include "catalog/core/dbtx.h"
#include "catalog/fiscal/fiscalqueue.h"
#include "fakes/fake_cloud.h"
#include "fiscal/store.h"

namespace {

using fakes::Reply;
using fiscaltest::Store;
using saletest::bg;

// The status route is reachable by a cashier. With this store setup it reports mock, unconfigured
// operator and terminals, and an empty queue.
TEST(Integrations, PredicateAndStatus) {
  Store s(false);
  auto& shop = *s.shop;
  auto a = shop.call("GET", "/api/integrations/status/", shop.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]["webkassa"]),
            R"({"configured":false,"disabled":false,"mock":true,"provider":"webkassa","queuePending":0})");
  EXPECT_EQ(json::marshal(a.v["data"]["terminals"]),
            R"({"halyk":{"configured":false,"mock":true},"varad":{"configured":false,"mock":true}})");
  // Two trailing slashes and other methods are not this module's.
  EXPECT_NE(shop.call("GET", "/api/integrations/status//", shop.owner).status, 200);
  EXPECT_NE(shop.call("POST", "/api/integrations/status", shop.owner, "{}").status, 200);
  shop.setting("ofd.provider", R"("none")");
  // The new provider shows in the status only after settings-applied is sent for the key, which
  // then reports disabled and not mock.
  s.bridge("settings-applied", json::Map{{"branchId", s.branch()}, {"keys", json::Array{"ofd.provider"}}});
  a = shop.call("GET", "/api/integrations/status", shop.owner);
  EXPECT_EQ(json::marshal(a.v["data"]["webkassa"]),
            R"({"configured":false,"disabled":true,"mock":false,"provider":"none","queuePending":0})");
}

// Five fiscal rows in different states plus one non-fiscal row. The list must carry the five with
// their reason and stuck flag, and removal must respect the row's kind and the caller's role.
TEST(Integrations, QueueListAndRemoval) {
  Store s;
  auto& shop = *s.shop;
  const std::string done = s.sale({{saletest::kWater, 1, 500, 500}}, {{"cash", 500}});
  s.db().exec(bg(), "UPDATE sales SET is_fiscalized = 1 WHERE id = ?", done);
  // The fifth field marks the line's status as "returned", which makes the queued row stuck.
  const std::string returned = s.sale({{saletest::kWater, 1, 500, 500, "returned"}}, {{"cash", 500}});
  const std::string waiting = s.sale({{saletest::kWater, 2, 500, 1000}}, {{"cash", 1000}});
  auto q = [&](const std::string& kind, const std::string& id, json::Value payload) {
    catalog::outboxFiscal(s.p(), bg(), catalog::dbtx(s.db()), s.branch(), kind, id, std::move(payload));
  };
  q("webkassa_fiscalize", done, json::Map{{"receiptNo", "X"}});
  q("webkassa_fiscalize", returned, json::Map{});
  q("webkassa_fiscalize", waiting, json::Map{});
  // "cgone" is not a sale at all, so its entry is keyed by the receiptNo in its payload.
  q("webkassa_fiscalize", "cgone", json::Map{{"receiptNo", "R-GONE"}});
  q("webkassa_money", "m1", json::Map{{"sum", 5}, {"type", "in"}});
  // No queue_type is set, so this row is not a fiscal one. It stays out of the list, and deleting
  // it answers 404.
  zktest::insert(s.db(), "sync_outbox", {{"id", "ccloudrow"}, {"branch_id", s.branch()}, {"table_name", "sales"},
                                         {"record_id", "x"}, {"operation", "create"}, {"payload", "{}"}});
  auto a = shop.call("GET", "/api/integrations/webkassa/queue", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  std::map<std::string, std::pair<std::string, bool>> byRecord;
  // Entries are keyed by receiptNo, or by kind when receiptNo is null; the money row is keyed as
  // "money".
  for (const auto& e : a.v["data"].asArray()) byRecord[e["receiptNo"].isNull() ? e["kind"].asString() : e["receiptNo"].asString()] = {e["reason"].asString(), e["stuck"].asBool()};
  EXPECT_EQ(a.v["data"].size(), 5u) << a.body;
  const std::string rn = s.value("SELECT receipt_no FROM sales WHERE id = ?", waiting).asText();
  EXPECT_EQ(byRecord[rn], (std::pair<std::string, bool>{"ожидает связи с Webkassa", false}));
  EXPECT_EQ(byRecord["R-GONE"], (std::pair<std::string, bool>{"чек удалён", true}));
  EXPECT_EQ(byRecord[s.value("SELECT receipt_no FROM sales WHERE id = ?", done).asText()],
            (std::pair<std::string, bool>{"уже фискализирован", false}));
  EXPECT_EQ(byRecord[s.value("SELECT receipt_no FROM sales WHERE id = ?", returned).asText()],
            (std::pair<std::string, bool>{"возвращён после постановки в очередь — снимите вручную", true}));
  EXPECT_EQ(byRecord["money"], (std::pair<std::string, bool>{"наличная операция", false}));

  const std::string row = s.value("SELECT id FROM sync_outbox WHERE record_id = ?", waiting).asText();
  // A cashier may not remove queue rows.
  EXPECT_EQ(shop.call("DELETE", "/api/integrations/webkassa/queue/" + row, shop.cashier).message(),
            "Нет доступа для вашей роли");
  auto none = shop.call("DELETE", "/api/integrations/webkassa/queue/nosuchrow", shop.owner);
  EXPECT_EQ(none.status, 404) << none.body;
  auto cloud = shop.call("DELETE", "/api/integrations/webkassa/queue/ccloudrow", shop.owner);
  EXPECT_EQ(cloud.status, 404);
  EXPECT_EQ(cloud.message(), "Запись очереди не найдена");
  // The non-fiscal row is still there after the refused delete.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE id = 'ccloudrow'"), 1);
  // The trailing slash is accepted on delete. The answer carries the remaining pending count, and
  // an unqueue audit is written.
  a = shop.call("DELETE", "/api/integrations/webkassa/queue/" + row + "/", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Снято с очереди");
  EXPECT_EQ(a.v["data"]["pending"].asInt(), 3);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'webkassa.unqueue'"), 1);
}

// An X report answer of the fake: sales by type, returns, cash.
std::string xReport(const std::string& sell, double cash, const std::string& more = "") {
  // sell is spliced in raw as the sale payments by type. more goes inside Data, so it must start
  // with a comma. std::to_string gives the cash with six decimals, which is still a valid JSON
  // number.
  return R"({"Data":{"ShiftNumber":58,"ReportNumber":3,"DocumentCount":4,"SumInCashbox":)" + std::to_string(cash) +
         R"(,"Sell":{"Count":2,"PaymentsByTypesApiModel":)" + sell +
         R"(},"ReturnSell":{"PaymentsByTypesApiModel":[]})" + more + R"(},"Errors":[]})";
}

// Reconcile compares the store's fiscalised sales by payment type and its cash book against the
// operator's X report. It also covers a detailed mode that never calls the operator, and the
// answer with no open shift.
TEST(Integrations, Reconcile) {
  Store s;
  auto& shop = *s.shop;
  auto rec = [&] { return shop.call("GET", "/api/integrations/webkassa/reconcile", shop.owner); };
  // Locally, 1000 is paid in cash and 500 by halyk, and both sales are flagged fiscalised. The
  // cash book holds 1000 in.
  const std::string a1 = s.sale({{saletest::kWater, 2, 500, 1000}}, {{"cash", 1000}});
  const std::string a2 = s.sale({{saletest::kWater, 1, 500, 500}}, {{"halyk", 500}});
  s.db().exec(bg(), "UPDATE sales SET is_fiscalized = 1 WHERE id IN (?, ?)", a1, a2);
  zktest::insert(s.db(), "cash_book", {{"id", "ccb1"}, {"branch_id", s.branch()}, {"shift_id", saletest::kShift},
                                       {"user_id", shop.st.owner.id}, {"type", "sale"}, {"direction", "in"},
                                       {"amount", 1000}});
  struct Case {
    std::string sell;
    double cash;
    bool ok;
    size_t discrepancies;
  };
  // An exact match is ok, a 0.01 difference is still ok, and a 0.02 difference fails with two
  // discrepancies.
  for (const Case& c : std::vector<Case>{
           {R"([{"Type":0,"Sum":1000},{"Type":1,"Sum":500}])", 1000, true, 0},
           {R"([{"Type":0,"Sum":1000.01},{"Type":1,"Sum":500}])", 1000, true, 0},
           {R"([{"Type":0,"Sum":1000.02},{"Type":1,"Sum":500}])", 1000, false, 2},
       }) {
    s.wk.failNext("/api/v4/XReport", Reply::json(200, xReport(c.sell, c.cash)));
    auto a = rec();
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.v["data"]["ok"].asBool(), c.ok) << a.body;
    EXPECT_EQ(a.v["data"]["discrepancies"].size(), c.discrepancies) << a.body;
  }
  // A type only the operator reports follows the local ones.
  s.wk.failNext("/api/v4/XReport",
                Reply::json(200, xReport(R"([{"Type":0,"Sum":1000},{"Type":1,"Sum":500},{"Type":2,"Sum":7}])", 1000)));
  auto a = rec();
  const json::Value& types = a.v["data"]["checks"]["byPaymentType"];
  ASSERT_EQ(types.size(), 3u) << a.body;
  EXPECT_EQ(types[0]["label"].asString(), "Оплата: Наличные");
  EXPECT_EQ(types[1]["label"].asString(), "Оплата: Карта");
  EXPECT_EQ(types[2]["label"].asString(), "Оплата: 2");
  EXPECT_EQ(types[2]["ours"].asDouble(), 0);
  EXPECT_EQ(a.v["data"]["shiftNumber"].asInt(), 58);

  // Detailed: no operator call, one row per sale of today.
  const size_t xCalls = s.wk.count("/api/v4/XReport");
  auto d = shop.call("GET", "/api/integrations/webkassa/reconcile-detailed", shop.owner);
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.v["data"]["summary"]["count"].asInt(), 2) << d.body;
  // fiscalCount is 0 because the sales were flagged by SQL without any check number stored.
  EXPECT_EQ(d.v["data"]["summary"]["fiscalCount"].asInt(), 0);  // no check numbers stored
  EXPECT_EQ(s.wk.count("/api/v4/XReport"), xCalls);
  // A month of 13 makes the from parameter invalid, which answers 404.
  EXPECT_EQ(shop.call("GET", "/api/integrations/webkassa/reconcile-detailed?from=2024-13-01", shop.owner).status, 404);
  // A day with no sales, a reversed range and the date parameter each answer 200 with no rows.
  for (const char* q : {"?from=2030-01-01", "?from=2030-01-02&to=2030-01-01", "?date=2030-01-01"}) {
    auto e = shop.call("GET", std::string("/api/integrations/webkassa/reconcile-detailed") + q, shop.owner);
    ASSERT_EQ(e.status, 200) << q << e.body;
    EXPECT_EQ(e.v["data"]["rows"].size(), 0u) << q;
  }
  auto one = shop.call("GET", "/api/integrations/webkassa/reconcile-detailed?from=2030-01-01", shop.owner);
  // With only from given, to defaults to the same day.
  EXPECT_EQ(one.v["data"]["to"].asString(), "2030-01-01");

  // No open shift.
  s.db().exec(bg(), "UPDATE shifts SET status = 'closed' WHERE id = ?", saletest::kShift);
  a = rec();
  EXPECT_EQ(a.message(), "Сверка: есть расхождения/предупреждения");
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"ok":false,"reason":"Нет открытой смены для сверки"})");
}

// The mock store and the "none" provider each answer reconcile without an X report, with mock or
// disabled set.
TEST(Integrations, ReconcileMockAndNone) {
  {
    Store s(false);
    auto a = s.shop->call("GET", "/api/integrations/webkassa/reconcile", s.shop->owner);
    EXPECT_EQ(json::marshal(a.v["data"]), R"({"mock":true,"ok":false,"reason":"Webkassa в режиме МОК — сверка недоступна"})") << a.body;
  }
  {
    Store s;
    s.shop->setting("ofd.provider", R"("none")");
    auto a = s.shop->call("GET", "/api/integrations/webkassa/reconcile", s.shop->owner);
    EXPECT_TRUE(a.v["data"]["disabled"].asBool()) << a.body;
  }
}

// verify-check before and after fiscalisation, then closing the shift twice, a queued cash-in and
// its refusals, and the connection test.
TEST(Integrations, VerifyCloseMoneyAndConnection) {
  Store s;
  auto& shop = *s.shop;
  const std::string sale = s.sale({{saletest::kWater, 2, 500, 1000}}, {{"cash", 1000}});
  auto v = shop.call("GET", "/api/integrations/webkassa/verify-check/" + sale, shop.owner);
  // Before fiscalisation the sale is not found at the operator, and the answer carries the store's
  // total of 1000.
  EXPECT_EQ(json::marshal(v.v["data"]), R"({"fiscalized":false,"found":false,"ourTotal":1000,"saleId":")" + sale + "\"}");
  s.bridge("fiscalize", json::Map{{"saleId", sale}, {"branchId", s.branch()}});
  // The operator holds 1000.4 against the store's 1000.
  s.wk.failNext("/api/v4/Ticket/PrintFormat",
                Reply::json(200, R"({"Data":{"Lines":[{"Value":"ИТОГО: 1000.4","Style":0}]},"Errors":[]})"), 5);
  v = shop.call("GET", "/api/integrations/webkassa/verify-check/" + sale, shop.owner);
  ASSERT_EQ(v.status, 200) << v.body;
  EXPECT_TRUE(v.v["data"]["fiscalized"].asBool()) << v.body;
  EXPECT_EQ(v.v["data"]["match"], json::Value(true)) << v.body;

  auto c = shop.call("POST", "/api/integrations/webkassa/close-shift", shop.owner, "{}");
  // The first close reports the Z number, which equals the fake's shift number. The second close
  // reports that the shift was already closed.
  EXPECT_EQ(c.message(), "Смена ОФД закрыта (Z-отчёт № " + std::to_string(s.wk.shiftNumber()) + ")") << c.body;
  c = shop.call("POST", "/api/integrations/webkassa/close-shift", shop.owner, "{}");
  EXPECT_EQ(c.message(), "Смена уже была закрыта") << c.body;

  // With the fake answering 502, a cash-in whose sum is the text "1500" is accepted and queued,
  // with webkassa false.
  s.wk.failNext("/api/v4/MoneyOperation", Reply::json(502, "down"), 10);
  auto m = shop.call("POST", "/api/integrations/webkassa/money-operation", shop.owner, R"({"type":"in","sum":"1500"})");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.message(), "ОФД недоступен — операция в очереди, дошлётся автоматически");
  EXPECT_TRUE(m.v["data"]["queued"].asBool());
  EXPECT_FALSE(m.v["data"]["webkassa"].asBool());
  // A zero sum, non-numeric text and "Infinity" are each refused with 400 and the same message.
  for (const char* bad : {R"({"sum":0})", R"({"sum":"abc"})", R"({"sum":"Infinity"})"}) {
    auto b = shop.call("POST", "/api/integrations/webkassa/money-operation", shop.owner, bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.message(), "Сумма должна быть > 0") << bad;
  }
  // A cashier may not perform money operations, even with an empty body.
  EXPECT_EQ(shop.call("POST", "/api/integrations/webkassa/money-operation", shop.cashier, "{}").message(),
            "Нет доступа для вашей роли");

  // A successful connection test names the fake's cashbox in its message.
  auto t = shop.call("POST", "/api/integrations/webkassa/test-connection", shop.owner, "{}");
  EXPECT_EQ(t.message(), "Связь есть, авторизация успешна (касса " + s.wk.cashbox + ")") << t.body;
}

// Port 9 on the loopback address refuses the connection, and the message carries the system error
// text.
TEST(Integrations, TestConnectionToAClosedPort) {
  Store s;
  s.shop->setting("webkassa.url", R"("http://127.0.0.1:9")");
  auto t = s.shop->call("POST", "/api/integrations/webkassa/test-connection", s.shop->owner, "{}");
  EXPECT_EQ(t.message(), "Ошибка связи: connect ECONNREFUSED 127.0.0.1:9") << t.body;
  EXPECT_FALSE(t.v["data"]["ok"].asBool());
}

// The X report and last Z report routes give the same disabled answer while the provider is
// "none".
TEST(Integrations, ReportsWhileSwitchedOff) {
  Store s;
  s.shop->setting("ofd.provider", R"("none")");
  for (const char* path : {"/api/integrations/webkassa/xreport", "/api/integrations/webkassa/last-zreport"}) {
    auto a = s.shop->call("GET", path, s.shop->owner);
    EXPECT_EQ(json::marshal(a.v["data"]),
              R"j({"available":false,"disabled":true,"reason":"ОФД выключен (магазин работает со своей кассой)"})j")
        << path << a.body;
  }
}

// Locally one fiscalised sale of 20 × 500 = 10000. The operator reports 10000.4 for type 0, 0 for
// type 2, and 1 in an entry without Type, which yields a sales diff of exactly 1.
TEST(Integrations, XReportBesideTheStore) {
  Store s;
  const std::string sale = s.sale({{saletest::kWater, 20, 500, 10000}}, {{"cash", 10000}});
  s.db().exec(bg(), "UPDATE sales SET webkassa_check_no = '1', is_fiscalized = 1 WHERE id = ?", sale);
  s.wk.failNext("/api/v4/XReport",
                Reply::json(200, xReport(R"([{"Type":0,"Sum":10000.4},{"Type":2,"Sum":0},{"Sum":1}])", 10000)));
  auto a = s.shop->call("GET", "/api/integrations/webkassa/xreport", s.shop->owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["diff"]["salesSum"].asDouble(), 1) << a.body;
  EXPECT_EQ(a.v["data"]["ours"]["salesCount"].asInt(), 1);
  const json::Value& types = a.v["data"]["webkassa"]["byType"];
  // Type 2 is labelled with its number. The entry without Type gets the literal label with
  // "undefined".
  EXPECT_EQ(types[1]["type"].asString(), "тип 2");
  EXPECT_EQ(types[2]["type"].asString(), "тип undefined");
}

}  // namespace

// The sale of an issued order, its economics, and the returns of orders.
#include <gtest/gtest.h>

#include <thread>

#include "catalog/core/answers.h"
#include "catalog/varad/varadorders.h"
#include "catalog_varad/vshop.h"

namespace {

using vartest::bg;
using vartest::kA;
using vartest::kB;
using vartest::line;
using vartest::Shop;

// Builds a Products service on the shop's database and legacy client. Its fallback handler answers
// 404, and NodeEnv reads the process environment. The destructor clears the cached commission
// table so one test's table does not reach the next.
struct Sales {
  explicit Sales(Shop& s)
      : shop(s),
        p(catalog::NewProducts(s.st.db, &s.s->g->legacyClient(), [](net::ResponseWriter& w, net::Request& r) {
          net::notFound(w, r);
        }, s.st.install)) {
    // An unset variable reads as an empty string.
    p->NodeEnv = [](const std::string& k) {
      const char* v = getenv(k.c_str());
      return std::string(v ? v : "");
    };
  }
  ~Sales() { catalog::resetVaradShopTable(); }
  // Runs the order-to-sale step directly, for the order found by its external code.
  json::Value complete(const std::string& code) {
    return catalog::completeOrderToSale(*p, bg(), shop.st.branch, shop.idOf(code));
  }
  // Loads the order by id within the shop's branch.
  catalog::KOrder order(const std::string& code) { return catalog::orderOrFail(*p, bg(), shop.idOf(code), shop.st.branch); }
  // The commission table of the marketplace as the bridge gives it.
  void table(const std::string& raw) {
    // The new table is served by the bridge, and the cache is cleared so the next lookup reads it.
    shop.bridge->reply("varad-commission-table", raw);
    catalog::resetVaradShopTable();
  }
  Shop& shop;
  std::shared_ptr<catalog::Products> p;
};

json::Value items(json::Array a) { return json::Map{{"items", std::move(a)}}; }

// Builds a line linked to the product, with the SKU "X-<product>", taking any JSON quantity.
json::Value linked(const std::string& product, const json::Value& qty, double price) {
  json::Value l = line("X-" + product, qty, price);
  l["productId"] = product;
  return l;
}

// For an order with no reservation, the quantity rules, the comment written on the sale, the
// repeat call and the refusals before a shift check are all checked.
TEST(VaradSale, LinesQuantitiesAndTheSecondCall) {
  Shop s;
  Sales sales(s);
  // Unreserved quantities: "2" → 2, 0 → 1, 1.5 and −2 unreadable.
  struct Case {
    json::Value qty;
    // want is the sale quantity expected, with 0 meaning completion must throw ErrUnsupported.
    int64_t want;  // 0: unreadable
  };
  int n = 0;
  // "2" reads as 2 and 0 as 1, while 1.5 and −2 cannot be read.
  for (const auto& c : std::vector<Case>{{json::Value("2"), 2}, {0.0, 1}, {1.5, 0}, {-2.0, 0}}) {
    const std::string code = "U-" + std::to_string(++n);
    // No reservation is given, so each order is one sold before the till was connected.
    s.stored(code, "completed", items({linked(kB, c.qty, 500)}));
    if (!c.want) {
      EXPECT_THROW(sales.complete(code), catalog::ErrUnsupported) << code;
      continue;
    }
    json::Value r = sales.complete(code);
    const std::string sale = r["saleId"].asString();
    ASSERT_FALSE(sale.empty()) << json::marshal(r);
    EXPECT_EQ(s.count("SELECT qty FROM sale_items WHERE sale_id = ?", sale), c.want) << code;
    EXPECT_EQ(s.value("SELECT comment FROM sales WHERE id = ?", sale).asText(),
              "Заказ Varad № " + code + " — продан до подключения кассы, склад не списывался");
    EXPECT_DOUBLE_EQ(s.value("SELECT cost_in FROM sale_items WHERE sale_id = ?", sale).asDouble(), 50);
    EXPECT_TRUE(s.payload(code)["stockUntouched"].asBool());
    // A second completion makes no new sale and returns the first sale's id with "already".
    json::Value again = sales.complete(code);
    EXPECT_EQ(json::marshal(again), json::marshal(json::Map{{"already", true}, {"saleId", sale}}));
  }
  // kB stock and batch bvb1 both stay at 4 after all these sales.
  EXPECT_EQ(s.qty(kB), 4);  // no stock taken for unreserved orders
  EXPECT_EQ(s.count("SELECT qty_remaining FROM product_batches WHERE id = ?", "bvb1"), 4);
  // Unlinked items of an unreserved order: refused even without a shift.
  s.stored("U-9", "completed", items({line("SKU-Z", 1.0, 10)}));
  // With the shift closed, the unlinked line is still refused with 409, so that check comes before
  // the shift.
  s.st.db.exec(bg(), "UPDATE shifts SET status = 'closed' WHERE branch_id = ?", s.st.branch);
  try {
    sales.complete("U-9");
    ADD_FAILURE() << "no refusal";
  } catch (const catalog::KErr& e) {
    EXPECT_EQ(e.status, 409);
    EXPECT_EQ(e.msg, "Не все позиции привязаны к товарам — привяжите и чек уйдёт в ОФД");
  }
  // A held order with an empty item list makes zero-priced lines.
  s.stored("U-10", "completed", items({}), R"([{"productId":"pvarada","qty":1}])");
  EXPECT_EQ(json::marshal(sales.complete("U-10")), R"({"pending":true})");
  s.st.db.exec(bg(), "UPDATE shifts SET status = 'open' WHERE id = ?", saletest::kShift);
  json::Value r = sales.complete("U-10");
  EXPECT_DOUBLE_EQ(s.value("SELECT total_net FROM sales WHERE id = ?", r["saleId"].asString()).asDouble(), 0);
}

// The commission percent per line comes from the marketplace table by category title, plus the
// installment percent when the order is paid by installment.
TEST(VaradSale, EconomicsCases) {
  Shop s;
  Sales sales(s);
  // The table's default is 12.5. "Тест" maps to 8 at level 1 and "чай" to 7 at leaf level. The
  // settings give a base of 12 and an installment rate of 3.
  sales.table(R"({"defaultPct":12.5,"level1":{"Тест":8,"Второй":9},"leaf":{"чай":7}})");
  s.setting("varad.commission_pct", "12");
  s.setting("varad.commission_credit_pct", "3");
  json::Value credit = json::Map{{"paymentMode", "PAY_WITH_CREDIT"}, {"deliveryCostForSeller", "250"}};
  auto payload = [&](json::Array lines, json::Value attributes) {
    json::Value p = items(std::move(lines));
    if (!attributes.isNull()) p["attributes"] = attributes;
    return p;
  };
  struct Case {
    const char* name;
    json::Value payload;
    double total;
    std::string want;
  };
  // The cases trace as follows. "Тест" gives 8 + 3 installment = 11% of 10000 = 1100. When the
  // items, 10000, differ from the total, 10002, base 12 + 3 = 15% of the total is used, 1500.3. "
  // Чай " matches the leaf "чай", giving 7% with no installment.
  const std::vector<Case> cases = {
      {"credit, table 8", payload({line("SKU-A", 1.0, 10000, "Тест")}, credit), 10000,
       R"({"commission":1100,"commissionPct":11,"deliveryCost":250,"paymentMode":"PAY_WITH_CREDIT"})"},
      {"items off the total", payload({line("SKU-A", 1.0, 10000, "Тест")}, credit), 10002,
       R"({"commission":1500.3,"commissionPct":15,"deliveryCost":250,"paymentMode":"PAY_WITH_CREDIT"})"},
      {"leaf, object title, no credit",
       payload({line("SKU-A", 1.0, 1000, json::Map{{"title", " Чай "}})}, json::Map{{"paymentMode", "CASH"}}), 1000,
       R"({"commission":70,"commissionPct":7,"deliveryCost":0,"paymentMode":"CASH"})"},
      {"unknown title: default; none: base", payload({line("SKU-A", 1.0, 1000, "Нет такой"), line("SKU-B", 1.0, 1000)}, nullptr),
       2000, R"({"commission":245,"commissionPct":12.25,"deliveryCost":0,"paymentMode":null})"},
      {"no items, no total", payload({}, nullptr), 0,
       R"({"commission":0,"commissionPct":12,"deliveryCost":0,"paymentMode":null})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string code = "E-" + std::to_string(++n);
    s.stored(code, "completed", c.payload, "", "VARAD_DELIVERY", "COMPLETED", c.total);
    EXPECT_EQ(json::marshal(catalog::orderEconomics(*sales.p, bg(), s.st.branch, sales.order(code))), c.want) << c.name;
  }
  // The percentages are read back from the settings, 12 and 3.
  auto pcts = catalog::varadPcts(*sales.p, bg(), s.st.branch);
  EXPECT_EQ(pcts.base, 12);
  EXPECT_EQ(pcts.credit, 3);
  // The table's level-1 part must be an object; the failure is not kept.
  sales.table(R"({"defaultPct":1,"level1":[1]})");
  // A level-1 part that is an array makes the table read throw.
  EXPECT_THROW(catalog::varadShopTable(*sales.p, bg()), std::runtime_error);
  // The bridge reply is replaced without clearing the cache, and the next read succeeds, so the
  // earlier failure was not cached.
  sales.shop.bridge->reply("varad-commission-table", R"({"defaultPct":1,"level1":{},"leaf":{}})");
  EXPECT_EQ(catalog::varadShopTable(*sales.p, bg())->defaultPct, 1);
}

// Covers the user a sale is made for, a sale whose fiscal outbox insert fails, and two completions
// of the same order at once.
TEST(VaradSale, SaleUserFiscalQueueFailureAndRaces) {
  Shop s;
  Sales sales(s);
  // The assembler sells; else the setting's user; else the shift's.
  s.stored("F-1", "completed", json::Map{{"items", json::Array{linked(kB, 1.0, 500)}}, {"assembledBy", s.st.cashier.id}});
  // assembledBy wins. Without it, the sale_user setting decides, and "ask" falls back to the
  // shift's user.
  EXPECT_EQ(catalog::resolveVaradSaleUser(*sales.p, bg(), s.st.branch, sales.order("F-1"), "shiftuser"), s.st.cashier.id);
  s.stored("F-2", "completed", items({linked(kB, 1.0, 500)}));
  EXPECT_EQ(catalog::resolveVaradSaleUser(*sales.p, bg(), s.st.branch, sales.order("F-2"), "shiftuser"), "shiftuser");
  s.setting("varad.sale_user", json::marshal(json::Value(s.st.manager.id)));
  EXPECT_EQ(catalog::resolveVaradSaleUser(*sales.p, bg(), s.st.branch, sales.order("F-2"), "shiftuser"), s.st.manager.id);
  s.setting("varad.sale_user", R"("ask")");
  EXPECT_EQ(catalog::resolveVaradSaleUser(*sales.p, bg(), s.st.branch, sales.order("F-2"), "shiftuser"), "shiftuser");

  // The fiscal queue refuses the row: the sale stands, the order notes it.
  s.st.db.exec(bg(),
               "CREATE TRIGGER no_fiscal BEFORE INSERT ON sync_outbox WHEN NEW.table_name = 'webkassa_fiscalize' "
               "BEGIN SELECT RAISE(ABORT, 'очередь закрыта'); END");
  // The trigger makes the fiscal outbox insert fail. The sale is still made for the assembler, and
  // the error is kept on the order with a 24-character ISO time.
  json::Value r = sales.complete("F-1");
  ASSERT_FALSE(r["saleId"].asString().empty()) << json::marshal(r);
  EXPECT_EQ(s.value("SELECT user_id FROM sales WHERE id = ?", r["saleId"].asString()).asText(), s.st.cashier.id);
  json::Value note = s.payload("F-1")["fiscalQueueError"];
  EXPECT_NE(note["message"].asString().find("очередь закрыта"), std::string::npos);
  EXPECT_EQ(note["at"].asString().size(), 24u);
  // The economics are stored even though the fiscal queue refused the row.
  EXPECT_TRUE(s.payload("F-1")["economics"].isAnyObject());
  s.st.db.exec(bg(), "DROP TRIGGER no_fiscal");

  // Two completions at once: one sale.
  for (int round = 0; round < 3; ++round) {
    // Each round races two completions. There must be one sale, both calls must return its id, and
    // exactly one call must report "already".
    const std::string code = "F-R" + std::to_string(round);
    s.stored(code, "completed", items({linked(kB, 1.0, 500)}));
    std::vector<json::Value> got(2);
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i) ts.emplace_back([&, i] { got[i] = sales.complete(code); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM sales WHERE comment LIKE ?", "%№ " + code + " %"), 1) << code;
    EXPECT_EQ(got[0]["saleId"].asString(), got[1]["saleId"].asString());
    EXPECT_NE(got[0]["already"].asBool(), got[1]["already"].asBool());
  }
}

// Covers returns of orders with and without a sale, a return already partly made at the till, and
// orders not waiting for a return.
TEST(VaradReturns, ReturnsOfSoldAndUnsoldOrders) {
  Shop s;
  Sales sales(s);
  // A line of 3 for 1000: 999.99 comes back, restocked as a batch of 1970.
  s.stored("V-1", "completed", items({linked(kA, 3.0, 1000.0 / 3)}), R"([{"productId":"pvarada","qty":3}])");
  // Setting qty to 2 stands for the 3 held units already taken from 5.
  s.st.db.exec(bg(), "UPDATE products SET qty = 2 WHERE id = ?", kA);
  json::Value sale = sales.complete("V-1");
  const std::string saleId = sale["saleId"].asString();
  // With the line total set to 1000 over 3 units at 1000/3 each, the amount returned is 999.99 and
  // not 1000.
  s.st.db.exec(bg(), "UPDATE sale_items SET total = 1000 WHERE sale_id = ?", saleId);
  s.st.db.exec(bg(), "UPDATE channel_orders SET payload = json_set(payload, '$.returnAwaiting', json('true')) WHERE "
                     "external_order_id = 'V-1'");
  // Two return-arrived requests at once must create only one return.
  std::vector<int> statuses(2);
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i) ts.emplace_back([&, i] { statuses[i] = s.act("V-1", "return-arrived").status; });
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM returns WHERE sale_id = ?", saleId), 1);
  EXPECT_DOUBLE_EQ(s.value("SELECT total_return FROM returns WHERE sale_id = ?", saleId).asDouble(), 999.99);
  EXPECT_EQ(s.qty(kA), 5);
  EXPECT_EQ(s.col("local_status", "V-1"), "returned");
  // The sale was never fiscalised, so no fiscal return is queued.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE table_name = ?", "webkassa_return"), 0);  // not fiscalised

  // Stock untouched: the rows and statuses, no stock, no batch.
  s.stored("V-2", "completed", json::Map{{"items", json::Array{linked(kB, 1.0, 500)}}});
  // V-2 has no reservation, so its sale leaves stock untouched.
  json::Value sale2 = sales.complete("V-2");
  ASSERT_TRUE(s.payload("V-2")["stockUntouched"].asBool());
  catalog::KOrder o2 = sales.order("V-2");
  // settleReturn applies the patch's marketplace status along with "returned". Because stock was
  // never taken, kB stays at 4 and no batch is added.
  catalog::settleReturn(*sales.p, bg(), s.st.branch, o2, o2.payload, json::Map{{"varadStatus", "RETURNED"}});
  EXPECT_EQ(s.col("local_status", "V-2"), "returned");
  EXPECT_EQ(s.col("varad_status", "V-2"), "RETURNED");
  EXPECT_EQ(s.qty(kB), 4);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM product_batches WHERE product_id = ?", kB), 1);

  // A partial return at the till first: the rest comes back, then nothing.
  s.stored("V-3", "completed", items({linked(kB, 3.0, 100)}), R"([{"productId":"pvaradb","qty":3}])");
  // One of 3 units was already returned at the till.
  const std::string sale3 = sales.complete("V-3")["saleId"].asString();
  const std::string item3 = s.value("SELECT id FROM sale_items WHERE sale_id = ?", sale3).asText();
  zktest::insert(s.st.db, "returns", {{"id", "atill"}, {"sale_id", sale3}, {"branch_id", s.st.branch},
                                      {"user_id", s.st.owner.id}, {"total_return", 100}});
  zktest::insert(s.st.db, "return_items", {{"id", "rtill1"}, {"return_id", "atill"}, {"sale_item_id", item3},
                                           {"product_id", kB}, {"qty", 1}, {"price", 100}, {"total", 100}});
  // The Varad return takes back the other 2 units, 200 in all. Once everything is back, the next
  // call reports "already" with the till return's id.
  json::Value r = catalog::createVaradReturn(*sales.p, bg(), s.st.branch, sales.order("V-3"));
  EXPECT_DOUBLE_EQ(r["totalReturn"].asDouble(), 200);
  EXPECT_EQ(s.count("SELECT qty FROM return_items WHERE return_id = ?", r["returnId"].asString()), 2);
  r = catalog::createVaradReturn(*sales.p, bg(), s.st.branch, sales.order("V-3"));
  EXPECT_EQ(json::marshal(r), R"({"already":true,"returnId":"atill"})");

  // Without a sale: released and "canceled" (or "returned" by the patch).
  s.stored("V-4", "reserved", items({line("SKU-A", 1.0, 10)}), R"([{"productId":"pvarada","qty":1}])", "VARAD_DELIVERY",
           "CANCELLING");
  // This stands for the unit held by V-4.
  s.st.db.exec(bg(), "UPDATE products SET qty = qty - 1 WHERE id = ?", kA);
  // With no sale, the held unit is released, taking kA back to 5. The order becomes "canceled" and
  // stops waiting for the return.
  auto a = s.act("V-4", "return-arrived");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Товар принят и возвращён на склад");
  EXPECT_EQ(s.col("local_status", "V-4"), "canceled");
  EXPECT_EQ(s.qty(kA), 5);
  EXPECT_FALSE(s.payload("V-4")["returnAwaiting"].asBool());
  // Not waiting: returnAwaiting false wins over the status.
  s.stored("V-5", "completed", json::Map{{"items", json::Array{}}, {"returnAwaiting", false}}, "", "VARAD_DELIVERY",
           "CANCELLING");
  // returnAwaiting false is refused with 409 even though the marketplace status is CANCELLING.
  a = s.act("V-5", "return-arrived");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Заказ не ждёт возврата товара");
}

}  // namespace

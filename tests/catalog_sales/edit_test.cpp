// Edits of an open receipt over real HTTP on a fresh store: changing lines
// and kits, the receipt discount, price modes and repricing, client and
// seller, the surcharge and moving lines to a second receipt.
#include <gtest/gtest.h>

#include "catalog_sales/shop.h"

namespace {

using namespace saletest;

// Returns the id of the first sale line, by id order, that holds the product on the receipt. The
// product id is spliced into the SQL text, so it only suits the fixed product ids these tests
// pass. For a kit it is called with a component's id, because adding a kit writes one line per
// component.
std::string item(Shop& shop, const std::string& sale, const std::string& product) {
  return shop.value("SELECT id FROM sale_items WHERE sale_id = ? AND product_id = '" + product + "' ORDER BY id LIMIT 1",
                    sale)
      .asText();
}

// Sends a raw JSON body to the per-line edit endpoint as the given user, so each test can choose
// owner or cashier rights per call.
Answer put(Shop& shop, const std::string& sale, const std::string& itemId, const std::string& body,
           const std::string& token) {
  return shop.call("PUT", "/api/sales/" + sale + "/items/" + itemId, token, body);
}

// The line starts as one water at 500. The table's calls all hit that one line in order, so each
// accepted row changes the state the next row sees.
TEST(SaleEditItem, QuantityPriceDiscountAndPaidLock) {
  Shop shop;
  std::string sale = shop.open();
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", kWater}}).status, 200);
  const std::string it = item(shop, sale, kWater);
  // Refused rows must leave the line as it was. The accepted rows are the unchanged price 500 and
  // the string quantity "3", which leave a quantity of 3.
  struct Case {
    const char* body;
    const char* token;  // "o" owner, "c" cashier
    int status;
    const char* message;
  } cases[] = {
      {R"({"qty":0})", "o", 400, "Количество должно быть > 0"},
      {R"({"qty":2.5})", "o", 400, "Количество — целое число"},
      {R"({"qty":3000000000})", "o", 400,
       "Количество слишком большое — проверьте, не отсканирован ли штрихкод в поле количества"},
      {R"({"priceOutActual":450})", "c", 403, "Нет права менять цену"},
      {R"({"priceOutActual":-1})", "c", 403, "Нет права менять цену"},
      {R"({"priceOutActual":-1})", "o", 400, "Цена не может быть отрицательной"},
      {R"({"priceOutActual":500})", "c", 200, "Позиция обновлена"},  // the current price needs no right
      {R"({"discountActual":25})", "c", 403, "Скидка свыше 20% требует PIN менеджера"},
      {R"({"discountActual":101})", "o", 400, "Скидка не может превышать 100%"},
      {R"({"discountActual":-1})", "o", 400, "Некорректная скидка"},
      {R"({"qty":"3"})", "c", 200, "Позиция обновлена"},
  };
  for (const auto& c : cases) {
    // The first letter of the token field picks the owner's or the cashier's access token.
    Answer a = put(shop, sale, it, c.body, c.token[0] == 'o' ? shop.owner : shop.cashier);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    EXPECT_EQ(a.message(), c.message) << c.body;
  }
  // Proves that the quoted "3" was taken as a number and that the earlier refusals wrote nothing.
  EXPECT_EQ(shop.value("SELECT qty FROM sale_items WHERE id = ?", it).asInt(), 3);
  // Worked number: 3 × 500 with no discount gives a receipt net of 1500.
  EXPECT_EQ(shop.value("SELECT total_net FROM sales WHERE id = ?", sale).asDouble(), 1500);
  // A list is not a quantity this till sends: the back end gets it, nothing changes.
  EXPECT_NE(put(shop, sale, it, R"({"qty":[3]})", shop.owner).status, 200);
  // The refused list body must leave the quantity at 3.
  EXPECT_EQ(shop.value("SELECT qty FROM sale_items WHERE id = ?", it).asInt(), 3);
  // The line's own discount is the floor.
  shop.st.db.exec(bg(), "UPDATE sale_items SET discount_base = 7.5, discount_actual = 7.5 WHERE id = ?", it);
  Answer a = put(shop, sale, it, R"({"discountActual":5})", shop.owner);
  // An owner cannot go below the base either. The message quotes the base as 7.5.
  EXPECT_EQ(a.message(), "Скидку нельзя опустить ниже базовой (7.5%)");
  // The cashier is allowed 20 %; only 25 % was refused above. So the cashier's limit lies between
  // the two.
  a = put(shop, sale, it, R"({"discountActual":20})", shop.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(line(a, kWater)["discountChanged"], json::Value(true));
  // Worked number: 3 × 500 × (1 − 0.20) = 1200.
  EXPECT_EQ(line(a, kWater)["total"], json::Value(1200.0));
  EXPECT_EQ(put(shop, sale, it, R"({"priceOutActual":600})", shop.owner).status, 200);
  a = put(shop, sale, it, R"({"priceOutActual":500})", shop.owner);
  // Going back to 500 after 600 clears priceChanged, so the flag compares with the base price, not
  // with the previous value.
  EXPECT_EQ(line(a, kWater)["priceChanged"], json::Value(false)) << a.body;

  // Paid: raising the quantity passes, lowering it or any price is refused.
  ASSERT_EQ(shop.pay(sale, 100, "cash").status, 201);
  // A higher quantity can only raise the total, so it passes under the lock.
  EXPECT_EQ(put(shop, sale, it, R"({"qty":4})", shop.owner).status, 200);
  // Each of these bodies could lower the receipt, so each gets 409 with the same message.
  for (const char* body : {R"({"qty":2})", R"({"priceOutActual":450})", R"({"discountActual":25})"}) {
    a = put(shop, sale, it, body, shop.owner);
    EXPECT_EQ(a.status, 409) << body;
    EXPECT_EQ(a.message(), "В чеке уже оплачено 100 ₸ — чтобы уменьшить чек, сначала уберите оплату") << body;
  }
  // A well-formed but unknown line id gets the not-found message, not a validation error.
  EXPECT_EQ(put(shop, sale, "cnosuchline0000000000001", R"({"qty":1})", shop.owner).message(), "Позиция не найдена");
}

// With this setting, a hand price below the base drops the receipt percent from that line, and
// restoring the price brings it back.
TEST(SaleEditItem, ReceiptPercentFollowsTheHandPrice) {
  Shop shop;
  shop.setting("pos.no_percent_on_lowered_price", "true");
  std::string sale = shop.open();
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", kWater}}).status, 200);
  // Puts a 10 % receipt-wide discount on the single water line before its price is edited.
  ASSERT_EQ(shop.call("PUT", "/api/sales/" + sale + "/discount", shop.owner, R"({"percent":10})").status, 200);
  const std::string it = item(shop, sale, kWater);
  Answer a = put(shop, sale, it, R"({"priceOutActual":400})", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  // Worked case: 400 is below 500, so the line's discount becomes 0. discountChanged stays false
  // because 0 is the line's own base.
  EXPECT_EQ(line(a, kWater)["discountActual"], json::Value(0.0));
  EXPECT_EQ(line(a, kWater)["discountChanged"], json::Value(false));
  a = put(shop, sale, it, R"({"priceOutActual":500})", shop.owner);
  // Back at the base price of 500, the receipt's 10 % returns, and the line is now marked as
  // changed from its base.
  EXPECT_EQ(line(a, kWater)["discountActual"], json::Value(10.0));
  EXPECT_EQ(line(a, kWater)["discountChanged"], json::Value(true));
  // With the discount in the same body the rule stays out.
  a = put(shop, sale, it, R"({"priceOutActual":400,"discountActual":10})", shop.owner);
  // An explicit discount in the same body wins over the lowered-price rule.
  EXPECT_EQ(line(a, kWater)["discountActual"], json::Value(10.0));
}

// Each kit component is set by hand to a known price, so the split of the kit's price can be
// checked exactly.
TEST(SaleEditItem, KitGroupPriceCountAndDiscount) {
  Shop shop;
  std::string sale = shop.open();
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", kKit}}).status, 200);
  // Component A costs 300 and B costs 200. The sums below imply A counts once and B twice per kit,
  // so the kit costs 300 + 2 × 200 = 700.
  shop.st.db.exec(bg(), "UPDATE sale_items SET price_out_actual = 300 WHERE sale_id = ? AND product_id = 'pcompa'", sale);
  shop.st.db.exec(bg(), "UPDATE sale_items SET price_out_actual = 200 WHERE sale_id = ? AND product_id = 'pcompb'", sale);
  const std::string a1 = item(shop, sale, kCompA);
  struct Case {
    double kit, a, b;
  } cases[] = {{630, 270, 180}, {701, 301, 200}};
  for (const auto& c : cases) {
    // Editing any component's price edits the whole kit. The body carries the kit total, not the
    // line price.
    Answer a = put(shop, sale, a1, json::marshal(json::Map{{"priceOutActual", c.kit}}), shop.owner);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.message(), "Набор обновлён");
    EXPECT_EQ(line(a, kCompA)["priceOutActual"], json::Value(c.a)) << c.kit;
    EXPECT_EQ(line(a, kCompB)["priceOutActual"], json::Value(c.b)) << c.kit;
    EXPECT_EQ(line(a, kCompA)["priceChanged"], json::Value(true));
  }
  // A kit of 2 × 100 and 3 × 50 asked at 333 never ends above it.
  shop.st.db.exec(bg(), "UPDATE sale_items SET kit_unit_qty = 2, qty = 2, price_out_actual = 100 WHERE id = ?", a1);
  shop.st.db.exec(bg(),
                  "UPDATE sale_items SET kit_unit_qty = 3, qty = 3, price_out_actual = 50 WHERE sale_id = ? AND "
                  "product_id = 'pcompb'",
                  sale);
  Answer a = put(shop, sale, a1, R"({"priceOutActual":333})", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  // Rebuilds the kit total from the unit quantities and the new prices, so that rounding cannot
  // leave it above or below the asked price.
  const double kit = 2 * line(a, kCompA)["priceOutActual"].asDouble() + 3 * line(a, kCompB)["priceOutActual"].asDouble();
  EXPECT_EQ(kit, 333);
  // Three kits: every line scaled; the stock check leaves the group's own lines out.
  shop.st.db.exec(bg(), "UPDATE sale_items SET kit_unit_qty = 1, qty = 1 WHERE id = ?", a1);
  shop.st.db.exec(bg(), "UPDATE sale_items SET kit_unit_qty = 2, qty = 2 WHERE sale_id = ? AND product_id = 'pcompb'",
                  sale);
  // A quantity and a discount sent for one component apply to every line of the kit.
  a = put(shop, sale, a1, R"({"qty":3,"discountActual":10})", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(line(a, kCompA)["qty"], json::Value(3.0));
  EXPECT_EQ(line(a, kCompB)["qty"], json::Value(6.0));
  EXPECT_EQ(line(a, kCompB)["discountActual"], json::Value(10.0));
  // Four kits need 8 of B. Only 6 are reported as available, so the whole edit is refused with the
  // shortfall named.
  a = put(shop, sale, a1, R"({"qty":4})", shop.owner);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "Набора нет в наличии — не хватает: «Часть Б»: нужно 8, доступно 6");
}

// Three products of 1000 each, with their own discounts of 5 %, none and 12 %. The first line is
// then raised by hand to 15 %.
TEST(SaleDiscount, WorkedExampleLimitsAndLock) {
  Shop shop;
  shop.addProduct("pd5", shop.st.branch, {{"name", "Пять"}, {"price_out", 1000}, {"discount_percent", 5}, {"qty", 9}});
  shop.addProduct("pd0", shop.st.branch, {{"name", "Ноль"}, {"price_out", 1000}, {"qty", 9}});
  shop.addProduct("pd12", shop.st.branch, {{"name", "Двенадцать"}, {"price_out", 1000}, {"discount_percent", 12}, {"qty", 9}});
  std::string sale = shop.open();
  for (const char* p : {"pd5", "pd0", "pd12"}) ASSERT_EQ(shop.add(sale, json::Map{{"productId", p}}).status, 200);
  ASSERT_EQ(put(shop, sale, item(shop, sale, "pd5"), R"({"discountActual":15})", shop.owner).status, 200);
  // Collects the three lines' discounts in a fixed order, so each step compares with one vector.
  auto discounts = [&](const Answer& a) {
    return std::vector<double>{line(a, "pd5")["discountActual"].asDouble(), line(a, "pd0")["discountActual"].asDouble(),
                               line(a, "pd12")["discountActual"].asDouble()};
  };
  const std::string path = "/api/sales/" + sale + "/discount";
  Answer a = shop.call("PUT", path, shop.cashier, R"({"percent":10})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Скидка 10% применена");
  // Worked case: each line keeps the larger of its current discount and the receipt's 10 %. So 15
  // stays, 0 becomes 10 and 12 stays.
  EXPECT_EQ(discounts(a), (std::vector<double>{15, 10, 12}));
  a = shop.call("PUT", path, shop.cashier, R"({"percent":5})");
  // Lowering the receipt to 5 % lifts the bare line only to 5. The higher discounts are left
  // alone.
  EXPECT_EQ(discounts(a), (std::vector<double>{15, 5, 12}));
  EXPECT_EQ(a.v["data"]["discountPercent"], json::Value(5.0));
  EXPECT_EQ(shop.call("PUT", path, shop.owner, R"({"percent":12.5})").message(), "Скидка 12.5% применена");
  // Above 100, below 0 or not a number are all refused with the same message.
  for (const char* bad : {R"({"percent":100.01})", R"({"percent":-0.5})", R"({"percent":"abc"})"})
    EXPECT_EQ(shop.call("PUT", path, shop.owner, bad).message(), "Некорректный процент") << bad;
  // The unknown receipt gets 404 even with an invalid percent, so the receipt is looked up first.
  EXPECT_EQ(shop.call("PUT", "/api/sales/cnosuchsale000000000000001/discount", shop.owner, R"({"percent":101})").status,
            404);
  // A cashier may give up to 20 %. 20.5 needs a manager's PIN, and exactly 20 passes.
  a = shop.call("PUT", path, shop.cashier, R"({"percent":20.5})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.message(), "Скидка свыше 20% требует PIN менеджера");
  EXPECT_EQ(shop.call("PUT", path, shop.cashier, R"({"percent":20})").status, 200);
  // Four audit rows, one for each accepted percent: 10, 5, 12.5 and 20. Refused calls leave no
  // audit row.
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'sale.discount' AND entity_id = ?", sale), 4);
  // Absent percent: the receipt share is taken off and the own discounts stay; the
  // first line's 20 % came from the last receipt percent, so it drops to its own 5 %.
  a = shop.call("PUT", path, shop.owner, "{}");
  // The 20 % had replaced the first line's 15, so that line falls back to its product's 5 %. The
  // other lines return to 0 and 12.
  EXPECT_EQ(discounts(a), (std::vector<double>{5, 0, 12}));
  ASSERT_EQ(shop.pay(sale, 10, "cash").status, 201);
  // After a payment the receipt percent is locked with 409. The stored percent stays at the 0 left
  // by the clearing call.
  a = shop.call("PUT", path, shop.owner, R"({"percent":3})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(shop.value("SELECT discount_percent FROM sales WHERE id = ?", sale).asDouble(), 0);
}

// The product has a retail price of 1000, a wholesale price of 800 and its own 5 % discount. Water
// has no wholesale price.
TEST(SalePriceMode, RetailWholesaleAndReprice) {
  Shop shop;
  shop.addProduct("popt", shop.st.branch,
                  {{"name", "Опт"}, {"price_out", 1000}, {"price_wholesale", 800}, {"discount_percent", 5}, {"qty", 9}});
  std::string sale = shop.open();
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", "popt"}}).status, 200);
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", kWater}}).status, 200);
  const std::string mode = "/api/sales/" + sale + "/price-mode";
  Answer a = shop.call("PUT", mode, shop.cashier, R"({"mode":"wholesale"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Чек в режиме «Опт»");
  EXPECT_EQ(a.v["data"]["priceMode"], json::Value("wholesale"));
  EXPECT_EQ(line(a, "popt")["priceOutActual"], json::Value(800.0));
  // Wholesale mode drops the product's own discount as well as switching the price.
  EXPECT_EQ(line(a, "popt")["discountBase"], json::Value(0.0));
  EXPECT_EQ(line(a, kWater)["priceOutActual"], json::Value(500.0));  // no wholesale price
  // Only the exact lowercase "wholesale" selects wholesale. A capitalised word, a number or a
  // missing mode all go back to retail and restore the 5 % discount.
  for (const char* body : {R"({"mode":"Wholesale"})", R"({"mode":1})", "{}"}) {
    a = shop.call("PUT", mode, shop.cashier, body);
    EXPECT_EQ(a.message(), "Чек в розничном режиме") << body;
    EXPECT_EQ(line(a, "popt")["priceOutActual"], json::Value(1000.0));
    EXPECT_EQ(line(a, "popt")["discountActual"], json::Value(5.0));
  }

  // Reprice: a payment stops it even when nothing changed.
  const std::string reprice = "/api/sales/" + sale + "/reprice";
  // With no price changes, reprice reports that nothing changed. It is not refused.
  a = shop.call("POST", reprice, shop.cashier);
  EXPECT_EQ(a.message(), "Цены не менялись");
  shop.st.db.exec(bg(), "UPDATE products SET price_out = 1100 WHERE id = 'popt'");
  // Moves both catalogue prices, so reprice should touch two lines.
  shop.st.db.exec(bg(), "UPDATE products SET price_out = 520 WHERE id = ?", std::string(kWater));
  a = shop.call("POST", reprice, shop.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Пересчитано по текущим ценам: позиций 2");
  EXPECT_EQ(line(a, "popt")["priceOutActual"], json::Value(1100.0));
  EXPECT_EQ(line(a, "popt")["priceOutBase"], json::Value(1100.0));
  // Worked number: 1100 less the kept 5 % is 1045, plus 520 for water, gives a net of 1565.
  EXPECT_EQ(a.v["data"]["totalNet"], json::Value(1045.0 + 520));
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'sale.reprice' AND entity_id = ?", sale), 1);
  ASSERT_EQ(shop.pay(sale, 10, "cash").status, 201);
  shop.st.db.exec(bg(), "UPDATE products SET price_out = 1200 WHERE id = 'popt'");
  // The payment blocks reprice even though the price has changed again.
  EXPECT_EQ(shop.call("POST", reprice, shop.cashier).message(),
            "В чеке уже есть оплата — уберите её, потом пересчитывайте");

  // Only prepayments: the new total may not fall below them.
  shop.addProduct("pbig", shop.st.branch, {{"name", "Пальто"}, {"price_out", 5000}, {"qty", 2}});
  // A second receipt on the other POS session, so the first receipt's state cannot interfere.
  std::string parked = shop.open(kSession2);
  ASSERT_EQ(shop.add(parked, json::Map{{"productId", "pbig"}}).status, 200);
  // Inserts the prepayment row straight into the store as a full 5000 prepayment, with no payment
  // call.
  zktest::insert(shop.st.db, "sale_payments",
                 {{"id", "cprepay0000000000000000001"}, {"sale_id", parked}, {"payment_type", "cash"},
                  {"amount", 5000}, {"is_prepayment", true}});
  shop.st.db.exec(bg(), "UPDATE products SET price_out = 4990 WHERE id = 'pbig'");
  // Worked case: the new price gives 4990, below the 5000 already taken, so reprice is refused
  // with both amounts quoted.
  a = shop.call("POST", "/api/sales/" + parked + "/reprice", shop.cashier);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(),
            "По новым ценам чек выходит 4990 ₸ — меньше принятой предоплаты (5000 ₸). Пересчитать нельзя: отмените "
            "отложку (предоплата вернётся клиенту) или продайте по старым ценам.");
  // A layaway on the till keeps its price mode.
  shop.st.db.exec(bg(), "UPDATE sales SET stock_deducted = 1 WHERE id = ?", parked);
  EXPECT_EQ(shop.call("PUT", "/api/sales/" + parked + "/price-mode", shop.cashier, R"({"mode":"wholesale"})").message(),
            "У отложки и долга режим цены не меняется — оформите заново");
}

// The loyalty tier gives 5 % from a total spent of 10000. The clients test how that tier meets
// their own discounts, wholesale status and partner status.
TEST(SaleClient, DiscountsModesAndPartners) {
  Shop shop;
  const std::string b = shop.st.branch;
  zktest::insert(shop.st.db, "loyalty_tiers", {{"id", "lt1"}, {"branch_id", b}, {"amount_from", 10000}, {"discount_percent", 5}});
  zktest::insert(shop.st.db, "clients", {{"id", "cretail3"}, {"branch_id", b}, {"name", "Три"}, {"phone", "77010000003"},
                                         {"discount_percent", 3}, {"total_spent", 10000}, {"updated_at", "2024-01-01 00:00:00.000"}});
  zktest::insert(shop.st.db, "clients", {{"id", "cretail7"}, {"branch_id", b}, {"name", "Семь"}, {"phone", "77010000007"},
                                         {"discount_percent", 7}, {"total_spent", 10000}, {"updated_at", "2024-01-01 00:00:00.000"}});
  zktest::insert(shop.st.db, "clients", {{"id", "cwhole"}, {"branch_id", b}, {"name", "Оптовик"}, {"phone", "77010000008"},
                                         {"is_wholesale", true}, {"updated_at", "2024-01-01 00:00:00.000"}});
  zktest::insert(shop.st.db, "clients", {{"id", "cpartner"}, {"branch_id", b}, {"name", "Партнёр"}, {"phone", "77010000009"},
                                         {"is_partner", true}, {"discount_percent", 4}, {"updated_at", "2024-01-01 00:00:00.000"}});
  std::string sale = shop.open();
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", kWater}}).status, 200);
  const std::string path = "/api/sales/" + sale + "/client";
  struct Case {
    const char* body;
    const char* message;
    double percent;
  } cases[] = {
      {R"({"clientId":"cretail3"})", "Клиент привязан, скидка 5% применена", 5},
      {R"({"clientId":"cretail7"})", "Клиент привязан, скидка 7% применена", 7},
      {R"({"phone":"77010000003"})", "Клиент привязан, скидка 5% применена", 5},
      {R"({"phone":"77010000009"})", "Клиент откреплён, скидка обнулена", 0},  // a partner is never found by phone
      {R"({"clientId":"cclient2"})", "Клиент откреплён, скидка обнулена", 0},  // another branch's client
      {R"({"clientId":"cwhole"})", "Клиент-оптовик привязан, чек переведён в режим «Опт»", 0},
      {R"({"clientId":"cwhole"})", "Клиент привязан, скидка 0% применена", 0},  // already wholesale
      {"{}", "Клиент откреплён, скидка обнулена", 0},
  };
  // One receipt goes through every case in order, so each attach or detach starts from the state
  // the previous case left.
  for (const auto& c : cases) {
    Answer a = shop.call("PUT", path, shop.cashier, c.body);
    ASSERT_EQ(a.status, 200) << c.body << a.body;
    EXPECT_EQ(a.message(), c.message) << c.body;
    // The winning percent is the larger of the tier and the client's own: cretail3 has 3 against 5
    // and gets 5, cretail7 has 7 against 5 and gets 7.
    EXPECT_EQ(a.v["data"]["discountPercent"], json::Value(c.percent)) << c.body;
  }
  // A partner's wholesale prices are the wholesale rules': handed on before anything is written.
  shop.call("PUT", "/api/sales/" + sale + "/price-mode", shop.cashier, R"({"mode":"retail"})");
  Answer a = shop.call("PUT", path, shop.cashier, R"({"clientId":"cpartner"})");
  // Attaching the partner fails on an ordinary receipt. No client id is stored, so the refusal
  // happens before any write.
  EXPECT_NE(a.status, 200);
  EXPECT_TRUE(shop.value("SELECT client_id FROM sales WHERE id = ?", sale).isNull());
  // On a layaway the partner brings its own discount and no price mode.
  shop.st.db.exec(bg(), "UPDATE sales SET stock_deducted = 1 WHERE id = ?", sale);
  a = shop.call("PUT", path, shop.cashier, R"({"clientId":"cpartner"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Клиент привязан, скидка 4% применена");
  EXPECT_EQ(a.v["data"]["priceMode"], json::Value("retail"));
}

TEST(SaleSeller, OneSellerCrewAndRefusals) {
  Shop shop;
  std::string sale = shop.open();
  const std::string path = "/api/sales/" + sale + "/seller";
  // The manager's and cashier's ids are built into the bodies. The owner is assumed to be the
  // seller already, as the case quoting the current seller shows.
  const std::string m = shop.st.manager.id, c = shop.st.cashier.id;
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"{}", 400, "Сотрудник не найден или отключён"},
      {R"({"userId":null})", 400, "Сотрудник не найден или отключён"},
      {R"({"userId":"cnobody"})", 400, "Сотрудник не найден или отключён"},
      {R"({"userId":")" + shop.st.owner.id + R"("})", 400, "Этот сотрудник уже указан продавцом"},
      {R"({"userIds":[")" + c + R"(",")" + c + R"("]})", 400, "Для «поровну» выберите двоих или больше"},
      {R"({"userIds":[")" + c + R"(","cnobody"]})", 400, "Сотрудник не найден или отключён"},
      {R"({"userId":")" + c + R"("})", 200, "Продавец изменён: Кассир Борис"},
      {R"({"userIds":[")" + m + R"(",")" + c + R"(",7]})", 200, "Чек поделён поровну: Менеджер Анна, Кассир Борис"},
      {R"({"userIds":[]})", 200, "Чек снова на одном продавце: Кассир Борис"},
  };
  for (const auto& k : cases) {
    Answer a = shop.call("PUT", path, shop.owner, k.body);
    EXPECT_EQ(a.status, k.status) << k.body << a.body;
    EXPECT_EQ(a.message(), k.message) << k.body;
  }
  // The empty list ends the split, leaving the cashier as the only seller with no crew rows.
  EXPECT_EQ(shop.value("SELECT user_id FROM sales WHERE id = ?", sale).asText(), c);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM sale_crew WHERE sale_id = ?", sale), 0);
  // Three audit rows and three outbox updates, one for each accepted change.
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM audit_logs WHERE action IN ('sale.edit_seller', 'sale.edit_crew') AND "
                       "entity_id = ?",
                       sale),
            3);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'sale' AND operation = 'update' AND "
                       "record_id = ?",
                       sale),
            3);
  // A cashier may not change the seller at all, whatever the body.
  EXPECT_EQ(shop.call("PUT", path, shop.cashier, "{}").status, 403);
  EXPECT_EQ(shop.call("PUT", "/api/sales/cnosuchsale000000000000001/seller", shop.owner, "{}").status, 404);
}

// Three lines at 100 and one at 1000 with 30 % off give a net of 300 + 700 = 1000 before the
// surcharge.
TEST(SaleSurcharge, SpreadOverTheLines) {
  Shop shop;
  shop.addProduct("p100", shop.st.branch, {{"name", "Сто"}, {"price_out", 100}, {"qty", 9}});
  shop.addProduct("p1000", shop.st.branch, {{"name", "Тысяча"}, {"price_out", 1000}, {"qty", 9}});
  std::string sale = shop.open();
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", "p100"}, {"qty", 3}}).status, 200);
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", "p1000"}}).status, 200);
  ASSERT_EQ(put(shop, sale, item(shop, sale, "p1000"), R"({"discountActual":30})", shop.owner).status, 200);
  const std::string path = "/api/sales/" + sale + "/surcharge";
  // 0.4, a negative amount and a missing amount are all refused with the same message.
  for (const char* bad : {R"({"amount":0.4})", R"({"amount":-5})", "{}"})
    EXPECT_EQ(shop.call("POST", path, shop.cashier, bad).message(), "Сумма наценки должна быть больше нуля") << bad;
  // The amount is accepted as a string. The note goes into the audit details.
  Answer a = shop.call("POST", path, shop.cashier, R"({"amount":"100","note":"доставка"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Наценка добавлена — итог чека 1100 ₸");
  // Worked case: a 100 surcharge on a 1000 total raises each price by 10 %. 100 becomes 110,
  // giving 330 for three, and 1000 becomes 1100, giving 770 after 30 % off. Together they make
  // 1100.
  EXPECT_EQ(line(a, "p100")["priceOutActual"], json::Value(110.0));
  EXPECT_EQ(line(a, "p100")["total"], json::Value(330.0));
  EXPECT_EQ(line(a, "p1000")["priceOutActual"], json::Value(1100.0));
  EXPECT_EQ(line(a, "p1000")["total"], json::Value(770.0));
  EXPECT_EQ(a.v["data"]["hasPriceChange"], json::Value(true));
  // The surcharge audit row has no entity id, so it is found only by its note.
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'sale.surcharge' AND entity_id IS NULL AND "
                       "details LIKE ?",
                       "%доставка%"),
            1);
  // A fresh receipt on the second session, with no lines, to check the empty-receipt refusal.
  std::string empty = shop.open(kSession2);
  EXPECT_EQ(shop.call("POST", "/api/sales/" + empty + "/surcharge", shop.cashier, R"({"amount":5})").message(),
            "В чеке нет товаров для наценки");
}

// The source receipt holds three waters, one marked pack of cigarettes and one kit, all under a 10
// % receipt discount.
TEST(SaleSplit, MovesLinesToASecondReceipt) {
  Shop shop;
  std::string sale = shop.open();
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", kWater}, {"qty", 3}}).status, 200);
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", kCigs}, {"mark", "0104604060005900code1"}}).status, 200);
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", kKit}}).status, 200);
  ASSERT_EQ(shop.call("PUT", "/api/sales/" + sale + "/discount", shop.owner, R"({"percent":10})").status, 200);
  const std::string path = "/api/sales/" + sale + "/transfer-items";
  EXPECT_EQ(shop.call("POST", path, shop.cashier, R"({"items":[]})").message(), "Нет позиций для переноса");
  EXPECT_EQ(shop.call("POST", path, shop.cashier, "{}").message(), "Нет позиций для переноса");
  const std::string water = item(shop, sale, kWater), cigs = item(shop, sale, kCigs), kit = item(shop, sale, kCompA);
  // Kit lines cannot be moved to another receipt. Fractional quantities are refused before
  // anything moves.
  Answer a = shop.call("POST", path, shop.cashier, R"({"items":[{"saleItemId":")" + kit + R"("}]})");
  EXPECT_EQ(a.message(), "Набор «Набор» в другой чек не переносится — уберите его и добавьте во втором чеке");
  EXPECT_EQ(shop.call("POST", path, shop.cashier, R"({"items":[{"saleItemId":")" + water + R"(","qty":2.5}]})").message(),
            "Количество — целое число");
  // Asking to move 5 of the single marked pack moves the pack whole: the target gets 1 and the
  // source loses the line.
  a = shop.call("POST", path, shop.cashier,
                R"({"items":[{"saleItemId":")" + water + R"(","qty":2},{"saleItemId":")" + cigs + R"(","qty":5}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Позиции перенесены");
  const json::Value& target = a.v["data"]["target"];
  const json::Value& source = a.v["data"]["source"];
  EXPECT_EQ(target["status"], json::Value("open"));
  EXPECT_EQ(target["posSessionId"], json::Value(kSession1));
  // Both receipts share a new, non-null split group, and the target stays on the source's POS
  // session.
  EXPECT_EQ(target["splitGroupId"], source["splitGroupId"]);
  EXPECT_FALSE(target["splitGroupId"].isNull());
  // Wraps each returned receipt as the data of an Answer, so the line helper can read its lines.
  Answer t{200, "", json::Map{{"data", target}}}, s{200, "", json::Map{{"data", source}}};
  // The receipt-wide 10 % stays behind: the moved line carries its own discount.
  EXPECT_EQ(line(t, kWater)["qty"], json::Value(2.0));
  // The moved water has only its own discount, which is 0 here, because the receipt's 10 % stays
  // with the source.
  EXPECT_EQ(line(t, kWater)["discountActual"], json::Value(0.0));
  EXPECT_EQ(line(s, kWater)["qty"], json::Value(1.0));
  EXPECT_EQ(line(t, kCigs)["qty"], json::Value(1.0));
  EXPECT_EQ(line(t, kCigs)["mark"], json::Value("0104604060005900code1"));
  EXPECT_TRUE(line(s, kCigs).isNull());
  // Into the existing receipt: the same water at the same price and discount merges.
  const std::string second = target["id"].asString();
  // Clears the source's receipt percent, so its remaining water matches the target's price and
  // discount and can merge.
  shop.call("PUT", "/api/sales/" + sale + "/discount", shop.owner, R"({"percent":0})");
  a = shop.call("POST", path, shop.cashier, R"({"toSaleId":")" + second + R"(","items":[{"saleItemId":")" + water + R"("}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  // Worked case: the 2 waters already moved plus the 1 moved now merge into one row of 3.
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM sale_items WHERE sale_id = ? AND product_id = 'pwater'", second), 1);
  EXPECT_EQ(shop.value("SELECT qty FROM sale_items WHERE sale_id = ? AND product_id = 'pwater'", second).asInt(), 3);
  // A paid receipt neither gives nor takes lines.
  ASSERT_EQ(shop.pay(second, 10, "cash").status, 201);
  // The item in this body has no line id, yet the refusal concerns the target's payment, so the
  // paid check comes first.
  a = shop.call("POST", path, shop.cashier, R"({"toSaleId":")" + second + R"(","items":[{"qty":1}]})");
  EXPECT_EQ(a.message(), "Во втором чеке уже есть оплата — перенос недоступен");
}

}  // namespace

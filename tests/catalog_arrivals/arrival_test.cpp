// Goods arrivals over the real gateway: posting, cancel and supplier debt
// payments, with the fiscal service's money operation scripted.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "catalog/arrivals/arrivalwrite.h"
#include "catalog/arrivals/supplierpay.h"
#include "catalog_sales/shop.h"

namespace {

using saletest::Shop;
using authtest::Answer;
using zktest::insert;

// Supplier of the main branch, inserted in SetUp; kOtherSup belongs to the second branch and
// serves as the foreign supplier.
constexpr const char* kSup = "dsupplier1";
constexpr const char* kOtherSup = "dsupplier2";  // of the second branch
constexpr const char* kTen = "pten";             // 10 on hand at 100, sells at 150

// Each test gets a fresh Shop with both suppliers, kTen and one batch of it. SetUp scripts the
// money operation to succeed and the NKT lookup to answer an empty object. TearDown clears any
// arrival clock a test pinned, so it does not carry into the next test.
class Arrivals : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& db = shop.st.db;
    insert(db, "distributors", {{"id", kSup}, {"branch_id", shop.st.branch}, {"name", "ТОО Поставка"}, {"updated_at", "2024-01-01 00:00:00.000"}});
    insert(db, "distributors", {{"id", kOtherSup}, {"branch_id", saletest::kBranch2}, {"name", "Чужой"}, {"updated_at", "2024-01-01 00:00:00.000"}});
    shop.addProduct(kTen, shop.st.branch, {{"name", "Чай"}, {"price_in", 100}, {"price_out", 150}, {"qty", 10}, {"barcode", "4600000000017"}});
    // A batch holding all 10 on hand at the same cost as the product row.
    insert(db, "product_batches", {{"id", "bt1"}, {"branch_id", shop.st.branch}, {"product_id", kTen}, {"qty_received", 10},
                                   {"qty_remaining", 10}, {"price_in", 100}});
    // Every money operation succeeds unless a test replaces this handler, as the stuck-operation
    // test does.
    shop.bridge->on("money-operation", [](const json::Value&) { return std::string(R"({"success":true})"); });
    shop.bridge->reply("nkt-lookup", "{}");
  }
  void TearDown() override { catalog::setArrivalClock(nullptr); }

  // An empty token means the owner; extra headers, such as an idempotency key, are passed through.
  Answer post(const json::Value& body, const std::string& token = "", net::Headers h = {}) {
    return shop.call("POST", "/api/stock/arrivals", token.empty() ? shop.owner : token, json::marshal(body), std::move(h));
  }
  double dbl(const std::string& sql, const std::string& arg) { return shop.value(sql, arg).asDouble(); }
  std::int64_t n(const std::string& sql, const std::string& arg) { return shop.count(sql, arg); }

  // Three kinds of line: an existing product by id, a new product from flat fields, and a new
  // product from a nested card with only a legacy code. Goods cost 10×80 + 5×200 + 5×400 = 3800.
  // With 1000 of logistics the total is 4800, and 1000 spread over 20 units is 50 per unit.
  json::Value invoice() {
    return json::Map{
        {"supplierId", kSup},
        {"invoiceNo", "НК-1"},
        {"paymentMethod", "cash"},
        {"expenses", json::Map{{"logistics", 1000}}},
        {"items", json::Array{
                      json::Map{{"productId", kTen}, {"qty", 10}, {"priceIn", 80}},
                      json::Map{{"name", "Печенье"}, {"qty", 5}, {"priceIn", 200}, {"priceOut", 300}},
                      json::Map{{"qty", 5}, {"product", json::Map{{"name", "Кофе"}, {"legacyCode", "LC-77"},
                                                                  {"priceIn", 400}, {"priceOut", 600}}}},
                  }},
    };
  }

  Shop shop;
};

TEST_F(Arrivals, MainRoadPostsReplaysAndCancels) {
  net::Headers key;
  key.set("Idempotency-Key", "arrival-key-0001");
  Answer a = post(invoice(), "", key);
  ASSERT_EQ(a.status, 201) << a.body;
  // "Updated 1, created 2" matches one existing product and two new ones; the expense line repeats
  // the 1000 and the 50 per unit.
  EXPECT_EQ(a.v["message"].asString(),
            "Поступление оформлено: обновлено 1, создано новых товаров 2. Расходы 1000₸ распределены: +50₸ к "
            "себестоимости за штуку");
  const json::Value& d = a.v["data"];
  const std::string id = d["id"].asString();
  // Money fields come back as strings and quantities as numbers; totalCost includes the expense.
  EXPECT_EQ(d["totalCost"], json::Value("4800"));
  EXPECT_EQ(d["paidAmount"], json::Value("4800"));
  EXPECT_EQ(d["supplier"].asString(), "ТОО Поставка");
  EXPECT_EQ(d["paymentMethod"].asString(), "cash");
  EXPECT_EQ(d["kind"].asString(), "invoice");
  EXPECT_EQ(d["expenses"]["perUnit"].asDouble(), 50);
  ASSERT_EQ(d["items"].size(), 3u);
  EXPECT_EQ(d["items"][0]["qty"], json::Value(10));
  EXPECT_EQ(d["items"][0]["priceIn"], json::Value("80"));
  // Landed cost 130 = invoice price 80 + the 50 expense share per unit.
  EXPECT_EQ(d["items"][0]["landedCost"], json::Value("130"));
  // The line gave no priceOut, so the product's existing sale price of 150 is returned, and the
  // label below shows it too.
  EXPECT_EQ(d["items"][0]["priceOut"], json::Value("150"));
  ASSERT_EQ(d["labels"].size(), 3u);
  // Copies equal the received quantity of the line.
  EXPECT_EQ(d["labels"][0]["copies"], json::Value(10));
  EXPECT_EQ(d["labels"][0]["priceOut"].asDouble(), 150);
  EXPECT_TRUE(d["generalLabels"].isArray());
  // Weighted average: (10×100 + 10×130) / 20 = 115, and stock rises from 10 to 20.
  EXPECT_TRUE(shop.value("SELECT price_in FROM products WHERE id = ?", kTen).asDouble() == 115);
  EXPECT_EQ(n("SELECT qty FROM products WHERE id = ?", kTen), 20);
  // The new batch carries the landed cost, not the invoice price.
  EXPECT_EQ(n("SELECT COUNT(*) FROM product_batches WHERE arrival_id = ? AND price_in = 130", id), 1);
  EXPECT_EQ(n("SELECT COUNT(*) FROM product_batches WHERE arrival_id = ?", id), 3);
  // The full card with only a legacy code: that code is its barcode, one legacy row.
  const std::string coffee = shop.value("SELECT id FROM products WHERE name = ?", "Кофе").asText();
  EXPECT_EQ(shop.value("SELECT barcode FROM products WHERE id = ?", coffee).asText(), "LC-77");
  EXPECT_EQ(shop.value("SELECT type FROM product_barcodes WHERE product_id = ?", coffee).asText(), "legacy");
  // Cash pays the whole total at once: one supplier payment of 4800 and one outgoing till row with
  // to_ofd = 1, linked through the payment's id.
  EXPECT_EQ(n("SELECT COUNT(*) FROM supplier_payments WHERE arrival_id = ? AND method = 'cash' AND amount = 4800", id), 1);
  EXPECT_EQ(n("SELECT COUNT(*) FROM cash_book WHERE type = 'arrival' AND direction = 'out' AND to_ofd = 1 AND amount = 4800 "
              "AND reference_id IN (SELECT id FROM supplier_payments WHERE arrival_id = ?)", id), 1);
  // The bridge received one "out" money operation for the same 4800.
  auto ops = shop.bridge->bodies("money-operation");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["type"].asString(), "out");
  EXPECT_EQ(ops[0]["sum"].asDouble(), 4800);

  // The same key and the same body replay the first answer: same id, and still one arrival.
  Answer again = post(invoice(), "", key);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.v["data"]["id"].asString(), id);
  EXPECT_EQ(n("SELECT COUNT(*) FROM stock_arrivals WHERE branch_id = ?", shop.st.branch), 1);
  json::Value other = invoice();
  other["invoiceNo"] = "НК-2";
  // The same key with a different invoice number is refused with 409.
  Answer clash = post(other, "", key);
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.v["message"].asString(), "Повтор с тем же ключом, но другим запросом");

  // Posted at a known time: 24 h and 1 ms later it stays, at exactly 24 h it goes.
  shop.st.db.exec(saletest::bg(), "UPDATE stock_arrivals SET created_at = '2026-03-01 10:00:00.000' WHERE id = ?", id);
  // posted is built in system_clock time from the same date and hour written to created_at, so the
  // clocks below fall exactly 24 h and 24 h plus 1 ms after the stored time.
  const auto posted = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours{10};
  catalog::setArrivalClock([&] { return std::chrono::time_point_cast<std::chrono::milliseconds>(posted) + std::chrono::hours{24} + std::chrono::milliseconds{1}; });
  Answer late = shop.call("DELETE", "/api/stock/arrivals/" + id, shop.owner);
  // One millisecond past the window, the cancel is refused and the arrival stays.
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_EQ(n("SELECT COUNT(*) FROM stock_arrivals WHERE id = ?", id), 1);
  catalog::setArrivalClock([&] { return std::chrono::time_point_cast<std::chrono::milliseconds>(posted) + std::chrono::hours{24}; });
  // At exactly 24 hours the cancel goes through, so the window includes its end.
  Answer c = shop.call("DELETE", "/api/stock/arrivals/" + id, shop.owner);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.v["message"].asString(), "Поступление отменено, остатки возвращены");
  // Stock returns to 10 and price_in to 100, the values before the arrival.
  EXPECT_EQ(n("SELECT qty FROM products WHERE id = ?", kTen), 10);
  EXPECT_EQ(dbl("SELECT price_in FROM products WHERE id = ?", kTen), 100);
  // Every row the posting wrote is removed, and the branch's till rows of type arrival go with
  // them.
  for (const char* t : {"stock_arrivals WHERE id", "stock_arrival_items WHERE arrival_id", "product_batches WHERE arrival_id",
                        "supplier_payments WHERE arrival_id"})
    EXPECT_EQ(n(std::string("SELECT COUNT(*) FROM ") + t + " = ?", id), 0) << t;
  EXPECT_EQ(n("SELECT COUNT(*) FROM cash_book WHERE type = 'arrival' AND branch_id = ?", shop.st.branch), 0);
  // The cancel sends a second money operation, "in", giving back the same 4800.
  ops = shop.bridge->bodies("money-operation");
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1]["type"].asString(), "in");
  EXPECT_EQ(ops[1]["sum"].asDouble(), 4800);
}

// Rows with status 0 are ones the core does not refuse but hands to the fallback. Every other row
// must be answered by the core with the given status and message.
TEST_F(Arrivals, RefusalsAndHandOvers) {
  struct Case {
    const char* name;
    json::Value body;
    int status;  // 0: handed to the fallback
    const char* message;
  };
  // Builds a one-line items array for kTen with qty 1 and priceIn 100, letting the extra keys
  // replace or add fields.
  auto line = [](json::Map extra) {
    json::Map m{{"productId", kTen}, {"qty", 1}, {"priceIn", 100}};
    for (const auto& kv : extra.members()) m.set(kv.K, kv.V);
    return json::Value(json::Array{json::Value(m)});
  };
  // A text in place of items counts the same as no items. A qty of 3000000000 exceeds the 32-bit
  // int maximum of 2147483647. The flat line and the nested card report the same taken code with
  // different wording.
  const std::vector<Case> cases = {
      {"card method", json::Map{{"paymentMethod", "card"}, {"items", line({})}}, 400, "Неизвестный способ оплаты поставщику"},
      {"items a text", json::Map{{"items", "x"}}, 400, "Добавьте товары в поступление"},
      {"no items", json::Map{{"items", json::Array{}}}, 400, "Добавьте товары в поступление"},
      {"blank line", json::Map{{"items", json::Array{json::Map{{"name", "  "}, {"qty", 1}}}}}, 400,
       "В позиции нет ни товара из базы, ни данных нового товара"},
      {"foreign supplier", json::Map{{"supplierId", kOtherSup}, {"items", line({})}}, 404, "Поставщик не найден"},
      {"negative qty", json::Map{{"items", line({{"qty", -1}})}}, 400, "Количество в приёмке не может быть отрицательным"},
      {"kit", json::Map{{"items", json::Array{json::Map{{"productId", saletest::kKit}, {"qty", 1}}}}}, 400,
       "«Набор» — набор: приходуйте его составляющие, а не сам набор"},
      {"bad expiry", json::Map{{"items", line({{"expiresAt", "15.03.2025"}})}}, 400,
       "Неверная дата «Годен до» — нужен вид ГГГГ-ММ-ДД"},
      {"nothing resolved", json::Map{{"items", json::Array{json::Map{{"productId", "pnone"}, {"qty", 1}}}}}, 400,
       "Не удалось определить товары поступления"},
      {"taken barcode", json::Map{{"items", json::Array{json::Map{{"name", "Дубль"}, {"barcode", "4600000000017"}, {"qty", 1}}}}},
       400, "Штрихкод 4600000000017 уже используется товаром «Чай»"},
      {"taken card code", json::Map{{"items", json::Array{json::Map{{"qty", 1}, {"product", json::Map{{"name", "Дубль"}, {"barcode", "4600000000017"}}}}}}},
       400, "Код 4600000000017 уже используется товаром «Чай»"},
      {"numeric method", json::Map{{"paymentMethod", 5}, {"items", line({})}}, 0, ""},
      {"huge qty", json::Map{{"items", line({{"qty", 3000000000.0}})}}, 0, ""},
      {"numeric product id", json::Map{{"items", json::Array{json::Map{{"productId", 123}, {"qty", 1}}}}}, 0, ""},
  };
  for (const auto& c : cases) {
    Answer a = post(c.body);
    if (c.status == 0) {
      // Offline the back end refuses what the core hands over.
      EXPECT_EQ(a.status, 400) << c.name << " " << a.body;
      EXPECT_EQ(a.v["code"].asString(), "core_unsupported") << c.name;
    } else {
      EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
      EXPECT_EQ(a.v["message"].asString(), c.message) << c.name;
    }
  }
  // None of the refused or handed-over posts left an arrival or changed stock.
  EXPECT_EQ(n("SELECT COUNT(*) FROM stock_arrivals WHERE branch_id = ?", shop.st.branch), 0);
  EXPECT_EQ(n("SELECT qty FROM products WHERE id = ?", kTen), 10);
}

TEST_F(Arrivals, CardRightCountsLinesWhoseProductIdNamesNothing) {
  // A cashier allowed arrivals but not product cards.
  auto& db = shop.st.db;
  const std::string role =
      shop.value("SELECT id FROM roles WHERE branch_id = ? AND `key` = 'cashier'", shop.st.branch).asText();
  ASSERT_FALSE(role.empty());
  // Both permission keys are deleted first, so the two rows inserted below are the only ones for
  // them. resetPermsCache makes the new rules apply to the token issued next.
  db.exec(saletest::bg(), "DELETE FROM role_permissions WHERE role_id = ? AND permission_key IN ('stock.arrival', 'products.create')", role);
  insert(db, "role_permissions", {{"id", "rp1"}, {"role_id", role}, {"permission_key", "stock.arrival"}, {"is_allowed", true}});
  insert(db, "role_permissions", {{"id", "rp2"}, {"role_id", role}, {"permission_key", "products.create"}, {"is_allowed", false}});
  catalog::resetPermsCache();
  const std::string token = shop.s->access(shop.st.cashier);
  // A productId that matches nothing, sent together with a name, counts as a new product, so the
  // first line needs the card right even though it carries an id. The message counts 1 such line.
  Answer a = post(json::Map{{"items", json::Array{json::Map{{"productId", "pnosuchthing"}, {"name", "Новый"}, {"qty", 1}},
                                                  json::Map{{"productId", kTen}, {"qty", 1}}}}},
                  token);
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(a.v["message"].asString(),
            "В накладной 1 новых товаров, а прав на создание товаров нет. Попросите завести карточки или выберите товары из базы.");
  // The refusal comes before anything is written.
  EXPECT_EQ(n("SELECT COUNT(*) FROM products WHERE name = ?", "Новый"), 0);
  // A line that resolves to an existing product needs only the arrival right.
  Answer ok = post(json::Map{{"items", json::Array{json::Map{{"productId", kTen}, {"qty", 1}}}}}, token);
  EXPECT_EQ(ok.status, 201) << ok.body;
}

TEST_F(Arrivals, AverageFollowsEarlierLinesAndIgnoresNegativeStock) {
  // 10 at 100, then 10 landed at 130 (115 over 20), then 20 at 160: 138, not 140.
  Answer a = post(json::Map{{"items", json::Array{json::Map{{"productId", kTen}, {"qty", 10}, {"priceIn", 130}},
                                                  json::Map{{"productId", kTen}, {"qty", 20}, {"priceIn", 160}}}}});
  ASSERT_EQ(a.status, 201) << a.body;
  // The second line averages against the first line's result: (20×115 + 20×160) / 40 = 137.5,
  // rounded to 138. Averaging against the stock before the arrival, (10×100 + 20×160) / 30, would
  // give 140.
  EXPECT_EQ(dbl("SELECT price_in FROM products WHERE id = ?", kTen), 138);
  EXPECT_EQ(n("SELECT qty FROM products WHERE id = ?", kTen), 40);
  // -5 on hand at 1000 receiving 6 at 100: the shortage has no cost.
  shop.addProduct("pshort", shop.st.branch, {{"name", "Минус"}, {"price_in", 1000}, {"qty", -5}});
  a = post(json::Map{{"items", json::Array{json::Map{{"productId", "pshort"}, {"qty", 6}, {"priceIn", 100}}}}});
  ASSERT_EQ(a.status, 201) << a.body;
  // Negative on-hand counts as zero, so the incoming 100 alone sets the cost.
  EXPECT_EQ(dbl("SELECT price_in FROM products WHERE id = ?", "pshort"), 100);
  EXPECT_EQ(catalog::averageCost(-5, 1000, 6, 100), 100);
  EXPECT_EQ(catalog::averageCost(10, 100, 10, 130), 115);
  // With both quantities zero, the incoming price is returned instead of a division by zero.
  EXPECT_EQ(catalog::averageCost(0, 0, 0, 70), 70);
}

TEST_F(Arrivals, CancelTakesBackTillCashWithoutSupplier) {
  Answer a = post(json::Map{{"paymentMethod", "cash"}, {"items", json::Array{json::Map{{"productId", kTen}, {"qty", 2}, {"priceIn", 100}}}}});
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.v["data"]["id"].asString();
  // With no supplier there is no supplier payment; the till row references the arrival id itself
  // and still has to_ofd = 1.
  EXPECT_EQ(n("SELECT COUNT(*) FROM cash_book WHERE reference_id = ? AND to_ofd = 1", id), 1);
  // The cancel deletes that row and sends an "in" operation of 2 × 100 = 200.
  Answer c = shop.call("DELETE", "/api/stock/arrivals/" + id, shop.owner);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(n("SELECT COUNT(*) FROM cash_book WHERE reference_id = ?", id), 0);
  auto ops = shop.bridge->bodies("money-operation");
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1]["type"].asString(), "in");
  EXPECT_EQ(ops[1]["sum"].asDouble(), 200);
}

TEST_F(Arrivals, CancelRefusesUsedBatchesAndOtherBranches) {
  Answer a = post(json::Map{{"items", json::Array{json::Map{{"productId", kTen}, {"qty", 2}, {"priceIn", 100}}}}});
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.v["data"]["id"].asString();
  // Lowering qty_remaining below what was received stands for goods already sold from this
  // arrival, and the cancel refuses it with 409.
  shop.st.db.exec(saletest::bg(), "UPDATE product_batches SET qty_remaining = 1 WHERE arrival_id = ?", id);
  Answer c = shop.call("DELETE", "/api/stock/arrivals/" + id, shop.owner);
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.v["message"].asString(), "Отменить нельзя: товар из этой приёмки уже продавался. Поправьте остаток инвентаризацией.");
  // An id that names no arrival answers 404.
  Answer none = shop.call("DELETE", "/api/stock/arrivals/zzzzzzzzzzzzzzzzzzzz", shop.owner);
  EXPECT_EQ(none.status, 404);
  // Stock stays at 10 + 2 = 12, since the refused cancel took nothing back.
  EXPECT_EQ(n("SELECT qty FROM products WHERE id = ?", kTen), 12);
}

// Debt arrivals are inserted straight into the table with nothing paid, without going through the
// posting route. seq keeps each id distinct within a test.
class DebtPay : public Arrivals {
 protected:
  // An arrival of the supplier on debt, total as given, posted in order.
  std::string debtArrival(double total, const std::string& at) {
    const std::string id = "arr" + std::to_string(++seq) + "aaaaaaaaaaaaaaaaa";
    insert(shop.st.db, "stock_arrivals", {{"id", id}, {"branch_id", shop.st.branch}, {"supplier_id", kSup}, {"supplier", "ТОО Поставка"},
                                          {"user_id", shop.st.owner.id}, {"payment_method", "debt"}, {"total_cost", total},
                                          {"paid_amount", 0}, {"created_at", at}});
    return id;
  }
  Answer pay(const json::Value& body) {
    return shop.call("POST", "/api/stock/debts/pay", shop.owner, json::marshal(body));
  }
  int seq = 0;
};

TEST_F(DebtPay, SpreadsOldestFirstWithExactParts) {
  // The older arrival by created_at, with a fractional total.
  const std::string older = debtArrival(100.4, "2026-01-01 00:00:00.000");
  const std::string newer = debtArrival(200, "2026-01-02 00:00:00.000");
  Answer a = pay(json::Map{{"supplierId", kSup}, {"amount", 300.4}, {"method", "cash"}});
  // 300.4 rounds to 300: 100.4 closes the older arrival, 199.6 goes to the newer.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Оплачено 300 ₸ — ТОО Поставка");
  // The payment is split per arrival in exact fractional parts, while the till total and the money
  // operation use the rounded 300.
  EXPECT_EQ(a.v["data"]["closed"][0]["amount"].asDouble(), 100.4);
  EXPECT_EQ(a.v["data"]["closed"][1]["amount"].asDouble(), 199.6);
  EXPECT_EQ(dbl("SELECT paid_amount FROM stock_arrivals WHERE id = ?", older), 100.4);
  EXPECT_EQ(dbl("SELECT amount FROM supplier_payments WHERE arrival_id = ?", older), 100.4);
  EXPECT_EQ(dbl("SELECT amount FROM supplier_payments WHERE arrival_id = ?", newer), 199.6);
  EXPECT_EQ(dbl("SELECT SUM(amount) FROM cash_book WHERE type = 'arrival' AND branch_id = ?", shop.st.branch), 300);
  auto ops = shop.bridge->bodies("money-operation");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["sum"].asDouble(), 300);

  struct Case {
    json::Value body;
    int status;
    const char* message;
  };
  // After the split, 0.4 is still owed on the newer arrival (200 − 199.6). An amount of 0.4 rounds
  // to 0 and counts as no amount, and "Infinity" as a string is refused the same way. "debt" is
  // not a payment method, and the second branch's supplier is not found. A transfer of 100 exceeds
  // the 0.4 owed.
  const std::vector<Case> cases = {
      {json::Map{{"supplierId", kSup}, {"amount", 0.4}, {"method", "cash"}}, 400, "Укажите сумму платежа"},
      {json::Map{{"supplierId", kSup}, {"amount", "Infinity"}, {"method", "cash"}}, 400, "Укажите сумму платежа"},
      {json::Map{{"supplierId", kSup}, {"amount", 100}, {"method", "debt"}}, 400, "Укажите способ оплаты"},
      {json::Map{{"supplierId", kOtherSup}, {"amount", 100}, {"method", "cash"}}, 404, "Поставщик не найден"},
      {json::Map{{"supplierId", kSup}, {"amount", 100}, {"method", "transfer"}}, 400, "Долг поставщика — 0.4 ₸, платёж больше долга"},
  };
  for (const auto& c : cases) {
    Answer r = pay(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.v["message"].asString(), c.message);
  }
}

TEST_F(DebtPay, TwoPaymentsOfTheWholeDebtPayOnce) {
  debtArrival(5000, "2026-01-01 00:00:00.000");
  Answer a1, a2;
  // Two threads pay the whole 5000 at the same time. The test requires exactly one to succeed and
  // the other to see a debt of 0, so the two requests cannot both pass the debt check.
  std::thread t1([&] { a1 = pay(json::Map{{"supplierId", kSup}, {"amount", 5000}, {"method", "transfer"}}); });
  std::thread t2([&] { a2 = pay(json::Map{{"supplierId", kSup}, {"amount", 5000}, {"method", "transfer"}}); });
  t1.join();
  t2.join();
  const int oks = (a1.status == 200) + (a2.status == 200);
  EXPECT_EQ(oks, 1) << a1.body << a2.body;
  const Answer& loser = a1.status == 200 ? a2 : a1;
  EXPECT_EQ(loser.status, 400);
  EXPECT_EQ(loser.v["message"].asString(), "Долг поставщика — 0 ₸, платёж больше долга");
  // The payments add up to the debt once.
  EXPECT_EQ(dbl("SELECT SUM(amount) FROM supplier_payments WHERE supplier_id = ?", kSup), 5000);
}

TEST_F(Arrivals, CreditFromReturnsIsOffset) {
  // A supplier return settled to debt gives credit. The arrival below asks for 5000 of it, but its
  // goods total only 10×100 = 1000.
  insert(shop.st.db, "supplier_returns", {{"id", "sr1"}, {"branch_id", shop.st.branch}, {"supplier_id", kSup}, {"user_id", shop.st.owner.id},
                                          {"number", "ВП-1"}, {"settle", "debt"}, {"total", 7000}, {"to_debt", 5000}, {"owed", 2000}});
  Answer a = post(json::Map{{"supplierId", kSup}, {"creditAmount", 5000}, {"paymentMethod", "cash"},
                            {"items", json::Array{json::Map{{"productId", kTen}, {"qty", 10}, {"priceIn", 100}}}}});
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.v["data"]["id"].asString();
  // Credit is used only up to the arrival total: one credit payment of 1000 and paidAmount 1000,
  // with no cash payment left to make.
  EXPECT_EQ(a.v["data"]["paidAmount"], json::Value("1000"));
  EXPECT_EQ(dbl("SELECT amount FROM supplier_payments WHERE arrival_id = ? AND method = 'credit'", id), 1000);
  EXPECT_EQ(n("SELECT COUNT(*) FROM supplier_payments WHERE arrival_id = ? AND method = 'cash'", id), 0);
  EXPECT_EQ(a.v["message"].asString(), "Поступление оформлено, остатки обновлены");
}


// A money operation that does not come back: the committed posting answers
// once the wait limit is over, and the operation's late answer is still taken.
TEST_F(Arrivals, StuckMoneyOperationDoesNotHoldTheAnswer) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, finished = false;
  // The handler blocks until release is set, then reports a failure. mu, cv and the flags are
  // locals captured by reference.
  shop.bridge->on("money-operation", [&](const json::Value&) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    finished = true;
    cv.notify_all();
    return std::string(R"({"success":false,"error":"касса занята"})");
  });
  // A 300 ms limit makes the post stop waiting on the stuck operation; the limit is set back to 30
  // s right after this one post.
  catalog::setMoneyOpLimit(std::chrono::milliseconds(300));
  Answer a = post(json::Map{{"supplierId", kSup}, {"paymentMethod", "cash"},
                            {"items", json::Array{json::Map{{"productId", kTen}, {"qty", 1}, {"priceIn", 100}}}}});
  catalog::setMoneyOpLimit(std::chrono::seconds(30));
  // The posting is committed anyway: 201, the till row of 100 written, and one call made to the
  // bridge.
  EXPECT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(n("SELECT COUNT(*) FROM cash_book WHERE type = 'arrival' AND amount = ?", "100"), 1);
  EXPECT_EQ(shop.bridge->calls("money-operation"), 1u);
  // Releasing the handler and waiting for finished keeps the test from returning, and destroying
  // mu, cv and the flags, while the handler thread still uses them.
  std::unique_lock l(mu);
  release = true;
  cv.notify_all();
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return finished; }));
}

// A cash posting with the built-in fiscal service (no operator configured,
// so its mock answers) and no open shift: the answer comes, the till cash
// row is written without a shift.
TEST(ArrivalCash, BuiltInFiscalServiceAnswers) {
  Shop shop;
  auto& db = shop.st.db;
  // Every shift is closed, so no open shift exists when the cash posting runs.
  db.exec(saletest::bg(), "UPDATE shifts SET status = 'closed'");
  insert(db, "distributors", {{"id", kSup}, {"branch_id", shop.st.branch}, {"name", "ТОО Поставка"}, {"updated_at", "2024-01-01 00:00:00.000"}});
  shop.addProduct(kTen, shop.st.branch, {{"name", "Чай"}, {"price_in", 100}, {"price_out", 150}, {"qty", 10}});
  shop.bridge->reply("nkt-lookup", "{}");
  Answer a = shop.call("POST", "/api/stock/arrivals", shop.owner,
                       json::marshal(json::Map{{"supplierId", kSup}, {"paymentMethod", "cash"},
                                               {"items", json::Array{json::Map{{"productId", kTen}, {"qty", 2}, {"priceIn", 100}}}}}));
  ASSERT_EQ(a.status, 201) << a.body;
  // The till row is written with no shift_id, for 2 × 100 = 200.
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM cash_book WHERE type = 'arrival' AND shift_id IS NULL AND amount = ?", "200"), 1);
}

}  // namespace

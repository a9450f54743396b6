// Around the receipt road, over real HTTP on a fresh store: correcting a
// payment method of a closed receipt, compensating receipts, offline device
// batches, the hand-over between tills and the price check.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "catalog/sales/postransfers.h"
#include "catalog/sales/saleextra.h"
#include "catalog/sales/termmethod.h"
#include "catalog_sales/shop.h"
#include "net/http.h"

namespace {

using namespace saletest;


// A completed receipt of one product at that price, paid in full by the method.
std::string sold(Shop& shop, const std::string& product, double price, const std::string& method,
                 const json::Value& complete = json::Map{}) {
  // Stock of 5 leaves room for the one unit sold, and the receipt is opened on kSession2, so it
  // never occupies kSession1, which the compensation test later expects to become busy.
  shop.addProduct(product, shop.st.branch, {{"name", "Товар " + product}, {"price_out", price}, {"qty", 5}});
  std::string sale = shop.open(kSession2);
  EXPECT_EQ(shop.add(sale, json::Map{{"productId", product}}).status, 200);
  EXPECT_EQ(shop.pay(sale, price, method).status, 201);
  // The extra options reach complete unchanged (for example noFiscalize); a failed status only
  // marks the test failed, and the sale id is still returned so later steps can run.
  Answer a = shop.complete(sale, complete);
  EXPECT_EQ(a.status, 200) << a.body;
  return sale;
}

// Takes the lowest payment id of the receipt; receipts made by sold carry a single payment, so
// this is that payment.
std::string paymentOf(Shop& shop, const std::string& sale) {
  return shop.value("SELECT id FROM sale_payments WHERE sale_id = ? ORDER BY id LIMIT 1", sale).asText();
}

// Payment-method correction of a completed receipt: rejections first, then cash to QR with its
// cash-book and fiscal side effects, then two concurrent corrections back to cash, then the
// refusal on an open receipt.
TEST(SaleEditPayment, CashBookFiscalQueueAndRace) {
  Shop shop;
  // The bridge answers the fiscal-queue call with queued true, so the correction's request to
  // process the queue succeeds and is counted further down.
  shop.bridge->reply("ofd-process-queue", R"({"queued":true})");
  // Sold for cash without fiscalisation (the owner may): skipped, 3200 in the cash book.
  std::string sale = sold(shop, "p3200", 3200, "cash", json::Map{{"noFiscalize", true}});
  // Cash-book rows point at the receipt number, not the sale id, so every cash-book query below
  // filters on this value.
  const std::string receipt = shop.value("SELECT receipt_no FROM sales WHERE id = ?", sale).asText();
  ASSERT_EQ(shop.value("SELECT fiscal_skipped FROM sales WHERE id = ?", sale).asInt(), 1);
  ASSERT_EQ(shop.value("SELECT amount FROM cash_book WHERE type = 'sale' AND reference_id = ?", receipt).asDouble(), 3200);
  const std::string pay = paymentOf(shop, sale);
  const std::string path = "/api/sales/" + sale + "/payments/" + pay;
  // These three refusals run before any change: the same method, an unknown code, and a cashier
  // without the right (403); none of them may touch the cash book.
  EXPECT_EQ(shop.call("PUT", path, shop.owner, R"({"methodCode":"cash"})").message(), "Это тот же способ оплаты");
  EXPECT_EQ(shop.call("PUT", path, shop.owner, R"({"methodCode":"nope"})").message(), "Неизвестный способ оплаты");
  EXPECT_EQ(shop.call("PUT", path, shop.cashier, R"({"methodCode":"varad_qr"})").status, 403);

  // Moving off cash has three effects checked below: the cash-book row goes away, fiscal_skipped
  // is cleared, and one fiscal outbox row is queued.
  Answer a = shop.call("PUT", path, shop.owner, R"({"methodCode":"varad_qr"})");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string note = "Оплата безналом — чек отправлен в ОФД. Результат виден в отчёте «Сверка с ОФД».";
  EXPECT_EQ(a.message(), note);
  EXPECT_EQ(a.v["data"]["fiscalNote"], json::Value(note));
  const json::Value& p = a.v["data"]["payment"];
  EXPECT_EQ(p["paymentType"], json::Value("varad_qr"));
  // Commission values arrive as strings: 0.95 percent of 3200 is 3200 × 0.0095 = 30.4.
  EXPECT_EQ(p["commissionPercent"], json::Value("0.95"));
  EXPECT_EQ(p["commissionAmount"], json::Value("30.4"));
  // editedFrom holds the display name of the old method, not its code.
  EXPECT_EQ(p["editedFrom"], json::Value("Наличные"));
  // After the change to a non-cash method, no cash-book row refers to this receipt at all.
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM cash_book WHERE reference_id = ?", receipt), 0);
  EXPECT_EQ(shop.value("SELECT fiscal_skipped FROM sales WHERE id = ?", sale).asInt(), 0);
  // Only one fiscal outbox row for this sale has edit_payment in its payload, so the correction
  // queued exactly one job.
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM sync_outbox WHERE queue_type = 'fiscal' AND record_id = ? AND payload LIKE "
                       "'%edit_payment%'",
                       sale),
            1);
  // Exactly one queue-processing call is made, and it carries the receipt's branch.
  ASSERT_EQ(shop.bridge->calls("ofd-process-queue"), 1u);
  EXPECT_EQ(shop.bridge->bodies("ofd-process-queue")[0]["branchId"], json::Value(shop.st.branch));
  // The audit row is keyed by the payment id, not the sale id.
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'sale.edit_payment' AND entity_id = ?", pay), 1);

  // Two corrections back to cash at once: one moves the cash book, the other is told to refresh.
  std::atomic<int> okCount{0}, conflicts{0};
  // Both threads ask for cash at the same moment. The loser gets 409 or the same-method message,
  // depending on whether it read the payment before or after the winner committed.
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      Answer x = shop.call("PUT", path, shop.owner, R"({"methodCode":"cash"})");
      if (x.status == 200) ++okCount;
      else if (x.status == 409 || x.message() == "Это тот же способ оплаты") ++conflicts;
    });
  for (auto& t : ts) t.join();
  // Exactly one winner and one loser; any other split means both corrections went through or
  // neither did.
  EXPECT_EQ(okCount.load(), 1);
  EXPECT_EQ(conflicts.load(), 1);
  // The sum stays at 3200, so the race booked the cash only once.
  EXPECT_EQ(shop.value("SELECT SUM(amount) FROM cash_book WHERE reference_id = ?", receipt).asDouble(), 3200);
  // The single row's comment names the receipt number and the new method.
  EXPECT_EQ(shop.value("SELECT comment FROM cash_book WHERE reference_id = ?", receipt).asText(),
            "Исправлен способ оплаты чека " + receipt + " (стало наличными)");

  // An open receipt is corrected at the till.
  std::string open = shop.open();
  // The receipt is left open (paid, never completed) to reach the open-receipt refusal.
  ASSERT_EQ(shop.add(open, json::Map{{"productId", kWater}}).status, 200);
  ASSERT_EQ(shop.pay(open, 500, "cash").status, 201);
  // An open receipt is refused with an instruction to remove the payment and pay again at the
  // till; nothing is changed.
  EXPECT_EQ(shop.call("PUT", "/api/sales/" + open + "/payments/" + paymentOf(shop, open), shop.owner,
                      R"({"methodCode":"varad_qr"})")
                .message(),
            "Чек ещё открыт — способ оплаты меняется прямо на кассе (уберите оплату и внесите заново)");
}

// On a receipt already marked fiscalised, a change between methods with different tax types still
// succeeds but returns a note. Another pair gets the plain message.
TEST(SaleEditPayment, FiscalisedReceiptKeepsItsTypeNote) {
  Shop shop;
  std::string sale = sold(shop, "p1000", 1000, "varad_card");
  // The fiscalised flag is set straight in the database, so no fiscal service is involved.
  shop.st.db.exec(bg(), "UPDATE sales SET is_fiscalized = 1 WHERE id = ?", sale);
  const std::string path = "/api/sales/" + sale + "/payments/" + paymentOf(shop, sale);
  // Card to QR: the note says the fiscal receipt keeps its old type while the database takes the
  // new one.
  Answer a = shop.call("PUT", path, shop.owner, R"({"methodCode":"varad_qr"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(),
            "Чек уже отправлен в ОФД как «Varad Карта» (тип для налоговой отличается от «Varad QR»). В нашей базе "
            "способ исправлен, фискальный чек не меняется.");
  // Going back, the note names QR as the type sent, which is the method stored at that moment, not
  // the one the receipt was first paid with.
  a = shop.call("PUT", path, shop.owner, R"({"methodCode":"varad_card"})");
  EXPECT_EQ(a.message(), "Чек уже отправлен в ОФД как «Varad QR» (тип для налоговой отличается от «Varad Карта»). В "
                         "нашей базе способ исправлен, фискальный чек не меняется.");
  // The method is rewritten directly to varad_red so that the next change starts from that code.
  shop.st.db.exec(bg(), "UPDATE sale_payments SET payment_type = 'varad_red', method_code = 'varad_red' WHERE sale_id = ?",
                  sale);
  // varad_red to varad_card gives the plain message and a null fiscalNote, unlike the card/QR pair
  // above.
  a = shop.call("PUT", path, shop.owner, R"({"methodCode":"varad_card"})");
  EXPECT_EQ(a.message(), "Способ оплаты изменён");
  EXPECT_TRUE(a.v["data"]["fiscalNote"].isNull());
}

// A return of the first line of a completed receipt.
std::string returned(Shop& shop, const std::string& sale, const std::string& branch = "") {
  // Writes a return row with a fixed total of 1000 and one return item of quantity 1 for whichever
  // sale line the query yields first. The branch defaults to the shop's own branch.
  const std::string id = mysqldb::NewID();
  // Price, product and line id come from the sale line, so the return item matches what was sold.
  auto line = shop.st.db.queryRow(bg(), "SELECT id, product_id, price_out_actual FROM sale_items WHERE sale_id = ?", sale);
  zktest::insert(shop.st.db, "returns",
                 {{"id", id}, {"sale_id", sale}, {"branch_id", branch.empty() ? shop.st.branch : branch},
                  {"user_id", shop.st.owner.id}, {"total_return", 1000}});
  zktest::insert(shop.st.db, "return_items",
                 {{"id", mysqldb::NewID()}, {"return_id", id}, {"sale_item_id", (*line)[0].asText()},
                  {"product_id", (*line)[1].asText()}, {"qty", 1}, {"price", (*line)[2].asDouble()}, {"total", 1000}});
  return id;
}

// A compensating receipt copies a returned sale once per return. It is refused for an unknown or
// foreign till, can be made again after the copy is deleted, and comes out exactly once under four
// concurrent requests.
TEST(SaleCompensate, CopiesOnceAndChecksTheTill) {
  Shop shop;
  std::string sale = sold(shop, "pcoat", 1000, "cash");
  // The line is edited by hand to an actual price of 900 and a 10 percent discount with both
  // changed flags set, so the copy must carry the edited values, not the catalog ones.
  shop.st.db.exec(bg(), "UPDATE sale_items SET discount_base = 5, discount_actual = 10, price_out_actual = 900, "
                        "price_changed = 1, discount_changed = 1 WHERE sale_id = ?",
                  sale);
  const std::string receipt = shop.value("SELECT receipt_no FROM sales WHERE id = ?", sale).asText();
  const std::string ret = returned(shop, sale);
  auto body = [](const std::string& session, const std::string& r) {
    return json::marshal(json::Map{{"posSessionId", session}, {"returnId", r}});
  };
  // An empty session and kSession3 both give the same not-found message.
  EXPECT_EQ(shop.call("POST", "/api/sales/compensate", shop.cashier, body("", ret)).message(), "Касса (сессия) не найдена");
  EXPECT_EQ(shop.call("POST", "/api/sales/compensate", shop.cashier, body(kSession3, ret)).message(),
            "Касса (сессия) не найдена");  // a till of another branch
  // On kSession1 the copy is created with status 201, and its message quotes the source receipt
  // number.
  Answer a = shop.call("POST", "/api/sales/compensate", shop.cashier, body(kSession1, ret));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.message(), "Компенсирующий чек создан (копия " + receipt + ")");
  EXPECT_EQ(a.v["data"]["compensationOf"], json::Value(receipt));
  // The copied line keeps base 1000 and actual 900; with a 10 percent discount the total is 900 ×
  // 0.9 = 810.
  const json::Value& l = line(a, "pcoat");
  EXPECT_EQ(l["priceOutBase"], json::Value(1000.0));
  EXPECT_EQ(l["priceOutActual"], json::Value(900.0));
  EXPECT_EQ(l["discountActual"], json::Value(10.0));
  EXPECT_EQ(l["total"], json::Value(810.0));
  EXPECT_EQ(l["priceChanged"], json::Value(true));
  // Creating the copy marks the till kSession1 busy.
  EXPECT_EQ(shop.value("SELECT status FROM pos_sessions WHERE id = ?", kSession1).asText(), "busy");
  const std::string comp = a.v["data"]["id"].asString();
  const std::string compNo = a.v["data"]["receiptNo"].asString();
  // A second request for the same return gets 409 with code compensation_exists, and the message
  // and data point at the existing open copy.
  a = shop.call("POST", "/api/sales/compensate", shop.cashier, body(kSession1, ret));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.v["code"], json::Value("compensation_exists"));
  EXPECT_EQ(a.message(), "Компенсирующий чек по этому возврату уже создан — " + compNo + " (открыт на кассе)");
  EXPECT_EQ(a.v["data"]["saleId"], json::Value(comp));
  // Cancelling deletes the receipt, so the return can be compensated again.
  ASSERT_EQ(shop.call("DELETE", "/api/sales/" + comp, shop.cashier).status, 200);
  // After the DELETE removes the copy, the same return can be compensated again.
  EXPECT_EQ(shop.call("POST", "/api/sales/compensate", shop.cashier, body(kSession1, ret)).status, 201);

  // Another branch's return is not found; two tills at once make one receipt.
  EXPECT_EQ(shop.call("POST", "/api/sales/compensate", shop.cashier, body(kSession1, returned(shop, sale, kBranch2)))
                .message(),
            "Возврат не найден");
  // A fresh return, so the race below starts with no copy.
  const std::string ret2 = returned(shop, sale);
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> ts;
  // Four requests on one till for one return: exactly one 201, three 409, and one sales row linked
  // to the return.
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      Answer x = shop.call("POST", "/api/sales/compensate", shop.cashier, body(kSession2, ret2));
      if (x.status == 201) ++created;
      if (x.status == 409) ++refused;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM sales WHERE compensation_return_id = ?", ret2), 1);
}

// Builds one device record with a fixed device name and a soldAt in millisecond ISO form, the form
// the import accepts.
json::Value offSale(const std::string& id, json::Array items, json::Array payments) {
  return json::Map{{"offlineId", id},
                   {"deviceName", "Телефон 1"},
                   {"soldAt", "2024-05-01T10:00:00.000Z"},
                   {"items", std::move(items)},
                   {"payments", std::move(payments)}};
}

// Posts sales and returns together; tests that only send returns pass an empty sales array.
Answer batch(Shop& shop, const json::Array& sales, const std::string& token, json::Array returns = {}) {
  return shop.call("POST", "/api/sales/offline-batch", token,
                   json::marshal(json::Map{{"sales", sales}, {"returns", std::move(returns)}}));
}

// Offline device batches: a closed shift defers them, a resend is reported as a duplicate, records
// are checked one by one, a kit and a terminal payment are imported, the batch is capped at 200,
// device-made products need rights, device-fiscalised sales are kept as sent, and another branch's
// offline id reveals nothing.
TEST(SaleOffline, BatchesOfDeviceSales) {
  Shop shop;
  shop.addProduct("p100", shop.st.branch, {{"name", "Сто"}, {"price_out", 100}, {"qty", 50}});
  shop.addProduct("p5000", shop.st.branch, {{"name", "Пять тысяч"}, {"price_out", 5000}, {"qty", 5}});
  // cash gives a single cash payment of the amount; one gives a single line whose qty is a raw
  // JSON value.
  auto cash = [](double a) { return json::Array{json::Map{{"methodCode", "cash"}, {"amount", a}}}; };
  auto one = [](const char* product, json::Value qty, double price) {
    return json::Array{json::Map{{"productId", product}, {"qty", std::move(qty)}, {"price", price}}};
  };
  // An empty sales array is refused with its own message.
  EXPECT_EQ(batch(shop, {}, shop.cashier).message(), "Нет чеков для досылки");
  // The emitter records the broadcast events, checked after the import.
  auto screens = std::make_shared<Screens>();
  shop.s->g->legacyClient().setEmitter(screens);

  // With the shift closed, the answer is still 200: the batch is flagged pending no_shift and each
  // record pending, so the device keeps it for later.
  shop.st.db.exec(bg(), "UPDATE shifts SET status = 'closed' WHERE id = ?", std::string(kShift));
  Answer a = batch(shop, {offSale("off-1", one("p100", 1, 100), cash(100))}, shop.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Смена не открыта — чеки подождут");
  EXPECT_EQ(a.v["data"]["pending"], json::Value("no_shift"));
  EXPECT_EQ(a.v["data"]["results"][0]["status"], json::Value("pending"));
  shop.st.db.exec(bg(), "UPDATE shifts SET status = 'open' WHERE id = ?", std::string(kShift));

  // The same offlineId is sent twice. Both rounds say done, the second carries duplicate true and
  // the first no duplicate field.
  for (int round = 0; round < 2; ++round) {
    a = batch(shop, {offSale("off-1", one("p100", 2, 99.5), cash(200))}, shop.cashier);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.message(), "Дослано чеков: 1 из 1");
    EXPECT_EQ(a.v["data"]["results"][0]["status"], json::Value("done"));
    EXPECT_EQ(a.v["data"]["results"][0]["duplicate"], round ? json::Value(true) : json::Value());
  }
  // A successful import broadcasts sales:changed to the branch room.
  EXPECT_TRUE(screens->got("branch:" + shop.st.branch + " sales:changed"));
  auto row = shop.st.db.queryRow(bg(),
                                 "SELECT status, total_net, is_offline, device_name, fiscal_skipped, sold_at FROM sales "
                                 "WHERE offline_id = 'off-1'");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].asText(), "completed");
  // total_net ends at 200, not 2 × 99.5 = 199.
  EXPECT_EQ((*row)[1].asDouble(), 200);
  EXPECT_EQ((*row)[3].asText(), "Телефон 1");
  // Stock drops 50 − 2 = 48 once; the duplicate round does not deduct again.
  EXPECT_EQ(shop.value("SELECT qty FROM products WHERE id = ?", "p100").asInt(), 48);
  // One cash-book row names the device.
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM cash_book WHERE comment LIKE ?", "Автономная продажа с устройства Телефон 1 в %"), 1);

  // Each case is judged separately within one batch. The paid amounts show a 0.4 shortfall on 5000
  // accepted and a 0.6 shortfall refused, and a missing productId is reported as undefined.
  struct Case {
    const char* id;
    json::Array items, pays;
    std::string status, message;
  } cases[] = {
      {"off-2", one("p100", 1000, 100), cash(100), "error", "количество вне 1…999: Сто"},
      {"off-3", one("p5000", 1, 5000), cash(4999.6), "done", ""},
      {"off-4", one("p5000", 1, 5000), cash(4999.4), "error", "оплачено 4999.4 из 5000"},
      {"off-5", json::Array{json::Map{{"qty", 1}}}, cash(1), "error", "товар не найден: undefined"},
      {"off-6", one("p100", 1, 150), cash(150), "error", "цена не совпадает с каталогом: Сто"},
      {"off-7", {}, cash(1), "error", "пустой чек"},
      {"", one("p100", 1, 100), cash(100), "error", "нет offlineId"},
  };
  // Only off-3 lands, hence 1 of 7.
  json::Array all;
  for (auto& c : cases) all.push_back(offSale(c.id, c.items, c.pays));
  a = batch(shop, all, shop.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Дослано чеков: 1 из 7");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json::Value& r = a.v["data"]["results"][i];
    EXPECT_EQ(r["status"], json::Value(cases[i].status)) << cases[i].id << r.asString();
    if (!cases[i].message.empty()) EXPECT_EQ(r["message"], json::Value(cases[i].message)) << cases[i].id;
  }
  // A refused record leaves no sales row behind.
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM sales WHERE offline_id = ?", "off-4"), 0);

  // A kit sold twice: its components as one group; a terminal payment keeps the
  // device's terminal id over the one inside the bank's answer.
  json::Value kit = offSale("off-12", one(kKit, 2, 1400), {});
  // The device sends halyk as the methodCode, plus a terminal block whose own terminalId differs
  // from the one inside the bank answer.
  kit["payments"] = json::Array{json::Map{
      {"methodCode", "halyk"},
      {"amount", 1400},
      {"terminal", json::Map{{"type", "halyk"},
                             {"terminalId", "T1"},
                             {"response", json::Map{{"channel", 4}, {"terminalId", "inner"}}}}}}};
  // 1400 per kit at qty 2 is refused as a price mismatch; 700 per kit is accepted, giving
  // total_net 2 × 700 = 1400.
  a = batch(shop, {kit}, shop.cashier);
  EXPECT_EQ(a.v["data"]["results"][0]["message"], json::Value("цена не совпадает с каталогом: Набор"));
  kit["items"] = one(kKit, 2, 700);
  a = batch(shop, {kit}, shop.cashier);
  ASSERT_EQ(a.v["data"]["results"][0]["status"], json::Value("done")) << a.body;
  const std::string kid = a.v["data"]["results"][0]["saleId"].asString();
  // The components of both kits share a single kit_group_id.
  EXPECT_EQ(shop.count("SELECT COUNT(DISTINCT kit_group_id) FROM sale_items WHERE sale_id = ?", kid), 1);
  // Component pcompb shows quantity 4 for two kits.
  EXPECT_EQ(shop.value("SELECT qty FROM sale_items WHERE sale_id = ? AND product_id = 'pcompb'", kid).asInt(), 4);
  EXPECT_EQ(shop.value("SELECT total_net FROM sales WHERE id = ?", kid).asDouble(), 1400);
  // The stored method is halyk_card, not the halyk the device sent.
  EXPECT_EQ(shop.value("SELECT method_code FROM sale_payments WHERE sale_id = ?", kid).asText(), "halyk_card");
  auto stored = json::parse(shop.value("SELECT terminal_response FROM sale_payments WHERE sale_id = ?", kid).asText());
  // The stored answer keeps the device's terminalId T1 and is marked fromPhone.
  EXPECT_EQ(stored["terminalId"], json::Value("T1"));
  EXPECT_EQ(stored["fromPhone"], json::Value(true));

  // At most 200 of a batch are read.
  json::Array many;
  // 250 empty records yield exactly 200 results, so records past 200 are not read.
  for (int i = 0; i < 250; ++i) many.push_back(offSale("bulk-" + std::to_string(i), {}, {}));
  a = batch(shop, many, shop.cashier);
  EXPECT_EQ(a.message(), "Дослано чеков: 0 из 200");
  EXPECT_EQ(a.v["data"]["results"].size(), 200u);

  // A soldAt without milliseconds is not a record this server reads.
  json::Value odd = offSale("off-8", one("p100", 1, 100), cash(100));
  // Without milliseconds the whole request fails, not just one result, and no row is written.
  odd["soldAt"] = "2024-05-01T10:00:00Z";
  a = batch(shop, {odd}, shop.cashier);
  EXPECT_NE(a.status, 200);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM sales WHERE offline_id = ?", "off-8"), 0);

  // A product the device made up: created for a user who may create products.
  json::Value fresh = offSale("off-9", json::Array{json::Map{{"productId", "new_1"}, {"qty", 1}, {"price", 300},
                                                            {"product", json::Map{{"barcode", " 4601234567890 "},
                                                                                  {"name", "Новый товар"},
                                                                                  {"priceOut", 300}}}}},
                              cash(300));
  // The cashier lacks the right to create products, so the device's new product is refused with
  // its name.
  a = batch(shop, {fresh}, shop.cashier);
  EXPECT_EQ(a.v["data"]["results"][0]["message"], json::Value("нет права заводить товары — товар с телефона: Новый товар"));
  // A new offlineId keeps the owner's retry apart from the refused record.
  fresh["offlineId"] = "off-10";
  // For the owner, the product is created with the barcode trimmed of spaces, stored in both
  // barcode places, and audited with the offline id.
  a = batch(shop, {fresh}, shop.owner);
  ASSERT_EQ(a.v["data"]["results"][0]["status"], json::Value("done")) << a.body;
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM products WHERE barcode = ?", "4601234567890"), 1);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM product_barcodes WHERE barcode = ?", "4601234567890"), 1);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'product.create' AND details LIKE ?", "%off-10%"), 1);

  // Already fiscalised by the device: kept as sent, the unchecked price on record.
  json::Value fiscal = offSale("off-11", one("p100", 1, 80), cash(80));
  fiscal["fiscal"] = json::Map{{"checkNumber", "77"}, {"regNumber", "R1"}};
  a = batch(shop, {fiscal}, shop.cashier);
  ASSERT_EQ(a.v["data"]["results"][0]["status"], json::Value("done")) << a.body;
  const std::string fid = a.v["data"]["results"][0]["saleId"].asString();
  // The device check number is stored, the sale counts as fiscalised, nothing is queued for
  // fiscalisation, and one audit row records the unchecked lines.
  EXPECT_EQ(shop.value("SELECT webkassa_check_no FROM sales WHERE id = ?", fid).asText(), "77");
  EXPECT_EQ(shop.value("SELECT is_fiscalized FROM sales WHERE id = ?", fid).asInt(), 1);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM sync_outbox WHERE queue_type = 'fiscal' AND record_id = ?", fid), 0);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'sale.offline_unchecked_lines' AND entity_id = ?",
                       fid),
            1);

  // The offline id of another branch's receipt names nothing of it.
  shop.st.db.exec(bg(), "UPDATE sales SET branch_id = ? WHERE id = ?", std::string(kBranch2), fid);
  // After the sale is moved to kBranch2, resending its offlineId is an error whose result carries
  // neither saleId nor receiptNo.
  a = batch(shop, {fiscal}, shop.cashier);
  EXPECT_EQ(a.v["data"]["results"][0]["status"], json::Value("error"));
  EXPECT_TRUE(a.v["data"]["results"][0]["saleId"].isNull());
  EXPECT_TRUE(a.v["data"]["results"][0]["receiptNo"].isNull());
}

// A record from the cloud path goes through importOfflineSales directly with source cloud,
// skipping the HTTP batch handler.
TEST(SaleOffline, TheCloudRelayBooksThroughTheSameImport) {
  Shop shop;
  // Products is built by hand; its handler argument writes status 599.
  auto p = catalog::NewProducts(shop.st.db, &shop.s->g->legacyClient(), [](net::ResponseWriter& w, net::Request&) {
    w.writeHeader(599);
  }, shop.st.install);
  // The payment has no methodCode; parsing still succeeds.
  auto rec = catalog::parseOfflineSale(
      offSale("cloud-1", json::Array{json::Map{{"productId", kWater}, {"qty", 1}, {"price", 500}}},
              json::Array{json::Map{{"amount", 500}}}),
      std::chrono::system_clock::now());
  ASSERT_TRUE(rec);
  // The user is filled in by hand with the cashier id, branch and role.
  catalog::User u;
  u.ID = shop.st.cashier.id;
  u.BranchID = shop.st.branch;
  u.Role = "cashier";
  // The source string shows up as the cash-book comment suffix and as the audit detail checked
  // below.
  auto imp = catalog::importOfflineSales(*p, bg(), shop.st.branch, {*rec}, u, "cloud");
  ASSERT_FALSE(imp.pending);
  ASSERT_EQ(imp.results.size(), 1u);
  EXPECT_EQ(imp.results[0]["status"], json::Value("done"));
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM cash_book WHERE comment LIKE ?", "% (через облако)"), 1);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'sale.offline_synced' AND details LIKE ?",
                       "%\"source\":\"cloud\"%"),
            1);
}

// Two concurrent batches carrying the same offline return create it once. Later cases check that a
// percent sign in an id matches only itself, an over-quantity return, and an unknown sale.
TEST(SaleOffline, ReturnsOnceUnderTwoBatches) {
  Shop shop;
  shop.addProduct("p100", shop.st.branch, {{"name", "Сто"}, {"price_out", 100}, {"qty", 50}});
  // The sale s-1 sells 2 units; the returns below take from it.
  Answer a = batch(shop, {offSale("s-1", json::Array{json::Map{{"productId", "p100"}, {"qty", 2}, {"price", 100}}},
                                  json::Array{json::Map{{"amount", 200}}})},
                   shop.cashier);
  ASSERT_EQ(a.message(), "Дослано чеков: 1 из 1") << a.body;
  // A stand-in return (set once the store's own return creation is mounted):
  // the race under test is the batch's, not the return's.
  std::atomic<int> made{0};
  // The return hook is replaced so that each creation is counted; the 30 ms pause keeps the first
  // request running while the second arrives.
  catalog::setReturnCreate([&](catalog::Products& p, net::ResponseWriter& w, net::Request& r, const catalog::User& u,
                               const std::optional<catalog::OfflineReturn>& off) {
    auto body = json::tryParse(r.readBody());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a slow return widens the race window
    const std::string id = mysqldb::NewID();
    zktest::insert(shop.st.db, "returns",
                   {{"id", id}, {"sale_id", (*body)["saleId"].asString()}, {"branch_id", u.BranchID},
                    {"user_id", u.ID}, {"total_return", 100}, {"comment", (*body)["comment"].asString()}});
    ++made;
    // The hook is always called with the parsed offline return.
    EXPECT_TRUE(off.has_value());
    (void)p;
    w.header().set("Content-Type", "application/json");
    w.writeHeader(201);
    w.write(json::marshal(json::Map{{"success", true}, {"data", json::Map{{"id", id}, {"fiscalized", false}}}}));
  });
  // The offlineId holds a percent sign on purpose, for the r_1 case below.
  json::Value rec = json::Map{{"offlineId", "r%1"}, {"saleOfflineId", "s-1"},
                              {"items", json::Array{json::Map{{"productId", "p100"}, {"qty", 1}}}}};
  std::vector<Answer> answers(2);
  std::vector<std::thread> ts;
  // Each thread writes only its own answers slot, so no lock is needed.
  for (int i = 0; i < 2; ++i) ts.emplace_back([&, i] { answers[i] = batch(shop, {}, shop.cashier, {rec}); });
  for (auto& t : ts) t.join();
  // The hook ran once. Both answers say done, and exactly one is flagged duplicate.
  EXPECT_EQ(made.load(), 1);
  int dups = 0;
  for (const auto& x : answers) {
    ASSERT_EQ(x.status, 200) << x.body;
    EXPECT_EQ(x.message(), "Дослано чеков: 0 из 0");
    EXPECT_EQ(x.v["data"]["returns"][0]["status"], json::Value("done")) << x.body;
    if (x.v["data"]["returns"][0]["duplicate"] == json::Value(true)) ++dups;
  }
  EXPECT_EQ(dups, 1);
  // "%" in an id matches only itself: another id is a new return.
  rec["offlineId"] = "r_1";
  a = batch(shop, {}, shop.cashier, {rec});
  EXPECT_TRUE(a.v["data"]["returns"][0]["duplicate"].isNull()) << a.body;
  EXPECT_EQ(made.load(), 2);
  rec["offlineId"] = "r-3";
  // With one of the two units already returned, a request for 5 is refused.
  rec["items"] = json::Array{json::Map{{"productId", "p100"}, {"qty", 5}}};
  a = batch(shop, {}, shop.cashier, {rec});
  EXPECT_EQ(a.v["data"]["returns"][0]["message"], json::Value("позиция не найдена в чеке или уже возвращена"));
  // A return whose sale has not been imported yet is refused with its own message.
  rec["saleOfflineId"] = "s-404";
  EXPECT_EQ(batch(shop, {}, shop.cashier, {rec}).v["data"]["returns"][0]["message"],
            json::Value("чек телефона ещё не дослан"));
  // The hook is cleared so other tests get the normal return creation.
  catalog::setReturnCreate(nullptr);
}

// Till hand-over: an offer goes to another till of the branch and is accepted within five minutes.
// It expires one millisecond later, and it can be cancelled; another branch's cashier sees none of
// it.
TEST(TillHandOver, OffersAcceptsAndExpires) {
  Shop shop;
  // The transfer clock is in milliseconds and moved by hand, so expiry is tested without waiting.
  std::int64_t clock = 1700000000000;
  // Transfers are cleared first so offers left by other tests do not show up in the lists.
  catalog::clearTransfers();
  catalog::setTransferClock([&] { return clock; });
  auto screens = std::make_shared<Screens>();
  shop.s->g->legacyClient().setEmitter(screens);
  const std::string room = "branch:" + shop.st.branch + " ";
  std::string sale = shop.open();
  ASSERT_EQ(shop.add(sale, json::Map{{"productId", kWater}}).status, 200);
  auto offer = [&](const std::string& s, const std::string& to) {
    return shop.call("POST", "/api/pos/transfers", shop.cashier,
                     json::marshal(json::Map{{"saleId", s}, {"toSessionId", to}}));
  };
  // The receipt was opened on kSession1, so offering it to kSession1 is refused as a transfer to
  // itself.
  EXPECT_EQ(offer(sale, kSession1).message(), "Нельзя передать чек самому себе");
  EXPECT_EQ(offer(sale, kSession3).message(), "Касса-получатель не найдена");
  std::string paid = shop.open();
  ASSERT_EQ(shop.add(paid, json::Map{{"productId", kWater}}).status, 200);
  ASSERT_EQ(shop.pay(paid, 100, "cash").status, 201);
  // A receipt that already has a payment cannot be offered (409).
  EXPECT_EQ(offer(paid, kSession2).status, 409);
  Answer a = offer(sale, kSession2);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.message(), "Чек предложен кассе «Касса 2» — ждём подтверждения");
  const std::string id = a.v["data"]["id"].asString();
  // The offer id is 16 characters, and createdAt is the injected clock value.
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(a.v["data"]["createdAt"], json::Value(static_cast<double>(clock)));

  // Another branch's cashier sees and handles nothing of it.
  authtest::Staff other = shop.st.add("cashier2", "cashier2-pass", "cashier", "Чужой кассир");
  shop.st.db.exec(bg(), "UPDATE users SET branch_id = ? WHERE id = ?", std::string(kBranch2), other.id);
  const std::string foreign = shop.s->access(other);
  // For the other branch's cashier the list is empty, and reject and accept both answer not found.
  EXPECT_EQ(shop.call("GET", "/api/pos/transfers", foreign).v["data"].size(), 0u);
  EXPECT_EQ(shop.call("POST", "/api/pos/transfers/" + id + "/reject", foreign).message(), "Запрос передачи не найден");
  EXPECT_EQ(shop.call("POST", "/api/pos/transfers/" + id + "/accept", foreign).message(),
            "Запрос передачи не найден (истёк или отменён)");

  // Filtering by sessionId shows the offer; filtering by fromSessionId with the same value does
  // not.
  EXPECT_EQ(shop.call("GET", "/api/pos/transfers?sessionId=csess2", shop.cashier).v["data"].size(), 1u);
  EXPECT_EQ(shop.call("GET", "/api/pos/transfers?fromSessionId=csess2", shop.cashier).v["data"].size(), 0u);
  // At exactly 300000 ms the offer still counts as live.
  clock += 300000;  // exactly five minutes: still there
  // The manager accepts: the sale moves to kSession2 and its user becomes the manager.
  a = shop.call("POST", "/api/pos/transfers/" + id + "/accept", shop.manager);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Чек принят");
  EXPECT_EQ(shop.value("SELECT pos_session_id FROM sales WHERE id = ?", sale).asText(), kSession2);
  EXPECT_EQ(shop.value("SELECT user_id FROM sales WHERE id = ?", sale).asText(), shop.st.manager.id);
  // kSession1 stays busy because the paid receipt is still open there.
  EXPECT_EQ(shop.value("SELECT status FROM pos_sessions WHERE id = ?", kSession1).asText(), "busy");  // the paid one
  EXPECT_EQ(shop.value("SELECT status FROM pos_sessions WHERE id = ?", kSession2).asText(), "busy");
  EXPECT_TRUE(screens->got(room + "transfer:incoming"));
  EXPECT_TRUE(screens->got(room + "transfer:accepted"));

  // The receipt is now on kSession2, so an offer back to kSession1 is allowed.
  a = offer(sale, kSession1);
  ASSERT_EQ(a.status, 201);
  const std::string late = a.v["data"]["id"].asString();
  // At 300001 ms the offer has expired: it leaves the list and accept gets the
  // expired-or-cancelled message.
  clock += 300001;
  EXPECT_EQ(shop.call("GET", "/api/pos/transfers", shop.cashier).v["data"].size(), 0u);
  EXPECT_EQ(shop.call("POST", "/api/pos/transfers/" + late + "/accept", shop.cashier).message(),
            "Запрос передачи не найден (истёк или отменён)");
  // An unknown id on reject gets the plain not-found message.
  EXPECT_EQ(shop.call("POST", "/api/pos/transfers/nope/reject", shop.cashier).message(), "Запрос передачи не найден");
  // Cancel removes a live offer and broadcasts transfer:cancelled.
  a = offer(sale, kSession1);
  EXPECT_EQ(shop.call("POST", "/api/pos/transfers/" + a.v["data"]["id"].asString() + "/cancel", shop.cashier).message(),
            "Передача отменена");
  EXPECT_TRUE(screens->got(room + "transfer:cancelled"));
  // The clock is reset so later code uses real time.
  catalog::setTransferClock(nullptr);
}

// Price check by barcode, GTIN or model code, with the discounted price, the in-stock flag and a
// sorted size list for a model.
TEST(PriceCheck, CodesDiscountsAndModels) {
  Shop shop;
  const std::string b = shop.st.branch;
  // The first product costs 1999 with 15 percent off: 1999 × 0.85 = 1699.15, reported as 1699.
  shop.addProduct("ppc1", b, {{"name", "Куртка"}, {"barcode", "1999"}, {"price_out", 1999}, {"discount_percent", 15}, {"qty", 1}});
  // The second costs 5 with 10 percent off: 5 × 0.9 = 4.5, reported as 5.
  shop.addProduct("ppc2", b, {{"name", "Жвачка"}, {"gtin", "05"}, {"price_out", 5}, {"discount_percent", 10}});
  zktest::insert(shop.st.db, "product_models",
                 {{"id", "cmodel1"}, {"branch_id", b}, {"name", "Кеды"}, {"barcode", "M100"}, {"updated_at", "2024-01-01 00:00:00.000"}});
  // Variant prices are 1000 to 1003, and only size 10 (pv1) has stock.
  const char* sizes[] = {"S", "10", "M", "2"};
  for (int i = 0; i < 4; ++i)
    shop.addProduct(std::string("pv") + std::to_string(i), b,
                    {{"name", std::string("Кеды ") + sizes[i]}, {"size", sizes[i]}, {"model_id", "cmodel1"},
                     {"price_out", 1000 + i}, {"qty", sizes[i] == std::string("10") ? 2 : 0}});
  auto check = [&](const std::string& code) {
    return shop.call("GET", "/api/products/price-check/" + code, shop.cashier);
  };
  // The code is two encoded spaces, which answer as if no code were given.
  EXPECT_EQ(check("%20%20").message(), "Нет кода");
  EXPECT_EQ(check("nothing").message(), "Товар с таким кодом не найден");
  Answer a = check("1999");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["priceFinal"], json::Value(1699.0));
  EXPECT_TRUE(a.v["data"]["model"].isNull());
  EXPECT_EQ(a.v["data"]["inStock"], json::Value(true));
  EXPECT_EQ(check("05").v["data"]["priceFinal"], json::Value(5.0));
  a = check("M100");
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<std::string> order;
  for (const auto& v : a.v["data"]["model"]["variants"].asArray()) order.push_back(v["size"].asString());
  // Sizes come back as 2, 10, M, S: numeric sizes first in numeric order, then the letter sizes.
  EXPECT_EQ(order, (std::vector<std::string>{"2", "10", "M", "S"}));
  // The answer's id is pv1, the only variant with stock.
  EXPECT_EQ(a.v["data"]["id"], json::Value("pv1"));  // the first variant in stock
  EXPECT_EQ(a.v["data"]["priceMin"], json::Value(1000.0));
  EXPECT_EQ(a.v["data"]["priceMax"], json::Value(1003.0));
  EXPECT_EQ(a.v["data"]["model"]["name"], json::Value("Кеды"));
}

// methodFromResponse picks a payment code from a bank answer by terminal type, returning the third
// argument when no rule matches. jsConcat renders values the way the offline error messages show
// them.
TEST(TerminalMethod, FromTheBankAnswer) {
  struct Case {
    json::Value answer;
    const char* type;
    const char* want;
  } cases[] = {
      {json::Map{{"channel", 8}, {"rrn", "npk123"}}, "halyk", "multi_qr"},
      {json::Map{{"channel", 8}, {"rrn", "123"}}, "halyk", "halyk_qr"},
      {json::Map{{"channel", 9}}, "halyk", "halyk_instalment"},
      {json::Map{{"channel", 3}, {"method", "NFC"}}, "halyk", "halyk_card"},
      {json::Map{{"channel", 3}}, "halyk", "fb"},
      {json::Map{{"product", "credit"}}, "varad", "varad_credit"},
      {json::Map{{"product", ""}, {"loanTerm", 12}}, "varad", "varad_credit"},
      {json::Map{{"method", "ALAQAN"}}, "varad", "varad_qr"},
      {json::Map{}, "varad", "fb"},
  };
  // Each row is checked as answer plus type giving the expected code; fb is the fallback.
  for (const auto& c : cases) EXPECT_EQ(catalog::methodFromResponse(c.answer, c.type, "fb"), c.want) << c.type;
  // Null renders as undefined (the off-5 message above), an empty array as [object Object], and
  // 1e21 as an empty string.
  EXPECT_EQ(catalog::jsConcat(json::Value()), "undefined");
  EXPECT_EQ(catalog::jsConcat(json::Array{}), "[object Object]");
  EXPECT_EQ(catalog::jsConcat(json::Value(1e21)), "");
}

}  // namespace

// Returns over real HTTP on a fresh store: the checks, the refund spread,
// the terminal refunds, the transaction, the fiscal step, the list, the
// detail and the cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "catalog_returns/retshop.h"
#include "fakes/fake_terminal.h"
#include "legacy/legacy.h"

namespace {

using namespace rettest;
using json::Value;

// A stored card-terminal answer. Its orderNumber is what the refund plan passes on as the
// transaction id (checked in the terminal refusal test), and the list shows it per payment. Its
// terminalId and terminalName tie the payment to an entry in terminals.list.
const char* const kCardResp = R"({"terminalId":"t1","terminalName":"Varad-1","orderNumber":"ORD1","channel":4})";

// Walks POST /api/returns through its refusals in the order the handler reaches them: the item
// list, the sale lookup, request shapes handed to the fallback, the line lookup, the quantity
// bounds, then the sale's status. None of these writes a return row.
TEST(ReturnCreate, RequestShapeAndSaleStates) {
  RetShop s;
  // One completed cash sale of 3 units for 1500, so each unit is priced 500. Its only line id is
  // the sale id followed by "l1".
  const std::string sale = s.sold({{kWater, 3, 1500, 300}}, {{"cash", 1500, ""}});
  // An empty items array and a missing one get the same answer, before the sale is looked up.
  EXPECT_EQ(s.ret(json::Map{{"saleId", sale}, {"items", json::Array{}}}).message(), "Выберите позиции для возврата");
  EXPECT_EQ(s.ret(json::Map{{"saleId", sale}}).message(), "Выберите позиции для возврата");
  // A well-formed item on an unknown sale is answered natively with "sale not found" instead of
  // being handed over.
  EXPECT_EQ(s.ret(json::Map{{"saleId", "nosuchsale0000000000000"}, {"items", json::Array{json::Map{{"saleItemId", "x"}}}}})
                .message(),
            "Чек не найден");
  // Shapes the native handler does not answer go on unchanged.
  for (const Value& q : {Value(1.5), Value("2"), Value(true)})
    EXPECT_TRUE(handedOver(s.ret(json::Map{{"saleId", sale}, {"items", json::Array{json::Map{{"saleItemId", sale + "l1"}, {"qty", q}}}}})))
        << json::marshal(q);
  // A reason value the native handler does not accept is handed over. "defect" is accepted in the
  // next test.
  EXPECT_TRUE(handedOver(s.retLine(sale, 0, {{"reason", "whim"}})));
  // Without a saleId the request is handed over; it does not get "sale not found".
  EXPECT_TRUE(handedOver(s.ret(json::Map{{"items", json::Array{json::Map{{"saleItemId", "x"}}}}})));
  // Nothing above wrote a return for this sale, whether it was refused natively or handed over.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM returns WHERE sale_id = ?", sale), 0);
  // A line id sent as a number matches no line; −1 has nothing to return.
  EXPECT_EQ(s.ret(json::Map{{"saleId", sale}, {"items", json::Array{json::Map{{"saleItemId", 1}}}}}).message(),
            "Позиция не найдена в чеке");
  // retLine sends qty only when it is nonzero, so -1 reaches the handler; 0 would mean the whole
  // line instead.
  EXPECT_EQ(s.retLine(sale, -1).message(), "Нечего возвращать по позиции");
  // The sale line holds 3 units, so asking for 4 is refused, and the message names the cap of 3.
  EXPECT_EQ(s.retLine(sale, 4).message(), "Можно вернуть не более 3 шт по позиции");

  // A sale left in status "open" with no payments; a return waits for the sale to be completed.
  const std::string open = s.sold({{kWater, 1, 500, 300}}, {}, "", "open");
  EXPECT_EQ(s.retLine(open).message(), "Чек ещё не завершён");
  const std::string lay = s.sold({{kWater, 1, 500, 300}}, {}, "", "debt");  // no debt_at: a layaway
  // A "debt" sale is told apart by debt_at. With no debt_at it reads as a layaway and is sent to
  // the layaway cancel.
  EXPECT_EQ(s.retLine(lay).message(),
            "Это отложка, а не завершённая продажа — отмените отложку (вернёт предоплату и товар), возврат тут не "
            "оформляется");
  // Setting debt_at on the same sale turns it into a debt, which gets a different refusal pointing
  // to the debt operations.
  s.st.db.exec(bg(), "UPDATE sales SET debt_at = UTC_TIMESTAMP(3) WHERE id = ?", lay);
  EXPECT_EQ(s.retLine(lay).message(),
            "Это долг, а не завершённая продажа — оформляйте через операции долга, не через возврат");
}

// Full return of a single cash line. The test checks every table the return writes: sale and line
// status, stock, a new batch, the cash book, the client's spend, the outbox queues and the audit
// log.
TEST(ReturnCreate, CashReturnWritesEverything) {
  RetShop s;
  // The provider answer "none" makes the fiscal step skipped. That is why fiscalSkipped is true
  // and no fiscal outbox row appears.
  s.bridge->reply("ofd-provider", R"({"provider":"none"})");
  const int64_t before = s.qtyOf(kWater);
  const std::string sale = s.sold({{kWater, 3, 1500, 300}}, {{"cash", 1500, ""}});
  // Linking a client whose total_spent is 1000 lets the test show the 1500 return lowers it. The
  // result is 0, not -500.
  s.st.db.exec(bg(), "UPDATE sales SET client_id = ? WHERE id = ?", saletest::kClient, sale);
  s.st.db.exec(bg(), "UPDATE clients SET total_spent = 1000 WHERE id = ?", saletest::kClient);
  // qty absent: every unit still returnable.
  Answer a = s.retLine(sale, 0, {{"reason", "defect"}});
  // 201 is the only success status for a created return.
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.message(), "Возврат оформлен");
  const Value& d = a.v["data"];
  const std::string id = d["id"].asString();
  EXPECT_EQ(d["totalReturn"], Value(1500));
  // In the create answer the unit price is a text, here 1500 / 3 = "500"; the list gives it as a
  // number.
  EXPECT_EQ(d["items"][0]["price"], Value("500"));
  EXPECT_EQ(d["items"][0]["qty"], Value(3));
  // The refund spread is compared as marshalled JSON, with keys in alphabetical order. The single
  // cash payment p1 covers the whole 1500.
  EXPECT_EQ(json::marshal(d["refundPayments"]), R"([{"amount":1500,"paymentType":"cash","salePaymentId":")" + sale + R"(p1"}])");
  EXPECT_EQ(d["terminalRefunds"], Value(json::Array{}));
  EXPECT_EQ(d["fiscalized"], Value(false));
  EXPECT_EQ(d["fiscalSkipped"], Value(true));
  EXPECT_EQ(d["reason"], Value("defect"));
  // Returning every unit marks both the sale and the line "returned". A partial return leaves the
  // sale "partial_returned" instead, as the stock-untouched test shows.
  EXPECT_EQ(s.value("SELECT status FROM sales WHERE id = ?", sale).asText(), "returned");
  EXPECT_EQ(s.value("SELECT status FROM sale_items WHERE id = ?", sale + "l1").asText(), "returned");
  EXPECT_EQ(s.qtyOf(kWater), before + 3);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM stock_moves WHERE doc_id = ? AND reason = 'return' AND delta = 3", id), 1);
  // The returned units come back as a batch whose arrival_id is the return id. It is priced at the
  // line's cost_in of 300, has the epoch as received_at and no expiry date.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM product_batches WHERE arrival_id = ? AND qty_remaining = 3 AND price_in = 300 "
                    "AND received_at = '1970-01-01 00:00:00.000' AND expires_at IS NULL",
                    id),
            1);
  // A cash refund books an outgoing cash entry for the full amount. Its comment carries the sale's
  // receipt number.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM cash_book WHERE reference_id = ? AND type = 'return' AND direction = 'out' "
                    "AND amount = 1500 AND comment = 'Возврат по чеку " + s.receiptNo(sale) + "'",
                    id),
            1);
  EXPECT_EQ(s.value("SELECT total_spent FROM clients WHERE id = ?", saletest::kClient).asDouble(), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE queue_type = 'fiscal' AND record_id = ?", id), 0);
  // Two cloud rows are queued: one insert-side row for the return and one update for the sale
  // whose status changed.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE queue_type = 'cloud' AND table_name = 'return' AND record_id = ?", id), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE queue_type = 'cloud' AND table_name = 'sale' AND operation = "
                    "'update' AND record_id = ?",
                    sale),
            1);
  // One audit row, keyed by the new return's id.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'return.create' AND entity_id = ?", id), 1);
  // Nothing is left to return.
  EXPECT_EQ(s.retLine(sale).message(), "Нечего возвращать по позиции");
}

TEST(ReturnCreate, DayLimit) {
  RetShop s;
  struct Row {
    const char* limit;
    double hours;
    bool over;
  } rows[] = {{"14", 14 * 24 + 23, false}, {"14", 15 * 24 + 0.01, true}, {"null", 23, false}, {"null", 24.01, true}};
  for (const auto& r : rows) {
    // The setting is changed on the same shop between rows; each row uses its own new sale.
    s.setting("limits.return_days", r.limit);
    const std::string sale = s.sold({{kWater, 1, 500, 300}}, {{"cash", 500, ""}}, hoursAgo(r.hours));
    Answer a = s.retLine(sale);
    if (r.over) {
      // An overdue return without a comment is refused first, before any role check.
      EXPECT_EQ(a.message(), "При просроченном возврате комментарий обязателен") << r.limit << " " << r.hours;
      // With a comment, the cashier is still refused with 403, because an overdue return needs a
      // manager or above.
      Answer c = s.ret(json::Map{{"saleId", sale}, {"items", json::Array{json::Map{{"saleItemId", sale + "l1"}}}},
                                 {"comment", "брак"}},
                       s.cashier);
      EXPECT_EQ(c.status, 403);
      EXPECT_EQ(c.message(), std::string("Возврат после ") + (std::string(r.limit) == "null" ? "0" : r.limit) +
                                 " дней требует прав менеджера");
      // The owner with a comment passes. isOver14Days is the flag's name whatever limit is
      // configured.
      a = s.retLine(sale, 0, {{"comment", "брак"}});
      ASSERT_EQ(a.status, 201) << a.body;
      EXPECT_EQ(a.v["data"]["isOver14Days"], Value(true));
    } else {
      ASSERT_EQ(a.status, 201) << r.limit << " " << r.hours << " " << a.body;
      EXPECT_EQ(a.v["data"]["isOver14Days"], Value(false));
    }
  }
}

// The return (500) is above the limit without a PIN (400), so the cashier needs one. The PIN is
// first peeked at and only spent once the peek finds it.
TEST(ReturnCreate, PinLimitPeeksThenSpends) {
  RetShop s;
  s.setting("limits.max_return_without_pin", "400");
  const std::string sale = s.sold({{kWater, 1, 500, 300}}, {{"cash", 500, ""}});
  const std::string cashier = s.cashier;
  auto asCashier = [&](json::Map extra) {
    json::Map body{{"saleId", sale}, {"items", json::Array{json::Map{{"saleItemId", sale + "l1"}}}}};
    for (const auto& kv : extra) body.set(kv.K, kv.V);
    return s.ret(body, cashier);
  };
  // Without a pin field the cashier is asked for a manager PIN; the limit is shown in the message.
  Answer a = asCashier({});
  EXPECT_EQ(a.message(), "Возврат свыше 400 ₸ требует PIN менеджера");
  // A peek that finds nothing stops there, which is why consume-pin is called only twice below.
  s.bridge->reply("peek-pin", R"({"found":false})");
  EXPECT_EQ(asCashier({{"pin", "1234"}}).message(), "PIN не найден или истёк");
  s.bridge->reply("peek-pin", R"({"found":true})");
  // When consuming fails, its reason is passed straight through as the message.
  s.bridge->reply("consume-pin", R"({"valid":false,"reason":"PIN другого филиала"})");
  EXPECT_EQ(asCashier({{"pin", "1234"}}).message(), "PIN другого филиала");
  s.bridge->reply("consume-pin", R"({"valid":true,"userId":"m","role":"manager"})");
  // A valid consume lets the cashier's return be created.
  a = asCashier({{"pin", "1234"}});
  ASSERT_EQ(a.status, 201) << a.body;
  // The PIN is sent to the peek as given in the request.
  EXPECT_EQ(s.bridge->bodies("peek-pin").back()["pin"], Value("1234"));
  EXPECT_EQ(s.bridge->calls("consume-pin"), 2u);
  // The owner passes the limit without a PIN.
  const std::string sale2 = s.sold({{kWater, 1, 500, 300}}, {{"cash", 500, ""}});
  // Same amount again, this time as the owner with no PIN, and it passes.
  EXPECT_EQ(s.retLine(sale2).status, 201);
}

// Sale: 2 units for 1000, paid 300 cash plus 700 card. Returning 1 unit refunds 500. With
// noncash_first all 500 comes from the card (p2). With cash_first the 300 cash goes first, then
// 200 from the card.
TEST(ReturnCreate, RefundOrders) {
  RetShop s;
  // The setting values are JSON strings, so the quotes belong to the value.
  for (const char* order : {"\"noncash_first\"", "\"cash_first\""}) {
    s.setting("returns.refund_order", order);
    const std::string sale = s.sold({{kWater, 2, 1000, 300}}, {{"cash", 300, ""}, {"varad_card", 700, ""}});
    // The first half of the line is returned; the second half comes below.
    Answer a = s.retLine(sale, 1);
    ASSERT_EQ(a.status, 201) << a.body;
    const std::string rows = json::marshal(a.v["data"]["refundPayments"]);
    if (std::string(order) == "\"noncash_first\"")
      EXPECT_EQ(rows, R"([{"amount":500,"paymentType":"varad_card","salePaymentId":")" + sale + R"(p2"}])");
    else
      EXPECT_EQ(rows, R"([{"amount":300,"paymentType":"cash","salePaymentId":")" + sale +
                          R"(p1"},{"amount":200,"paymentType":"varad_card","salePaymentId":")" + sale + R"(p2"}])");
    // The second half refunds what the first left on each payment.
    a = s.retLine(sale, 1);
    // The second half takes what is left on each payment. Noncash_first leaves 200 card plus 300
    // cash; cash_first leaves 500 card. Both sum to 500.
    ASSERT_EQ(a.status, 201) << a.body;
    double sum = 0;
    for (const auto& r : a.v["data"]["refundPayments"].asArray()) sum += r["amount"].asDouble();
    EXPECT_EQ(sum, 500);
    // Both units are now returned, so the line has nothing left.
    EXPECT_EQ(s.retLine(sale).message(), "Нечего возвращать по позиции");
  }
}

// Terminal refunds go through the scripted bridge. Two card payments share one sale: 700 on t1
// with the stored card answer, and 300 on t2. terminals.list supplies each terminal's type and
// name.
TEST(ReturnCreate, TerminalRefusalThenManualRefund) {
  RetShop s;
  s.terminalsByBridge();
  s.setting("terminals.list", R"([{"id":"t1","name":"Varad-1","type":"varad"},{"id":"t2","name":"Halyk-2","type":"halyk"}])");
  const std::string sale =
      s.sold({{kWater, 2, 1000, 300}},
             {{"varad_card", 700, kCardResp}, {"halyk", 300, R"({"terminalId":"t2","rrn":"RRN2","channel":1})"}});
  // The card part is approved, the second payment is refused; the approved
  // refund is written by the terminal operation and stays.
  s.bridge->on("terminal-refunds", [&](const Value& body) {
    // The plan lists both payments. The first one carries orderNumber ORD1 as its transaction id,
    // plus the terminal type and name looked up in terminals.list by terminalId.
    const Value& plan = body["plan"];
    EXPECT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0]["transactionId"], Value("ORD1"));
    EXPECT_EQ(plan[0]["terminalType"], Value("varad"));
    EXPECT_EQ(plan[0]["term"]["name"], Value("Varad-1"));
    // The script writes the approved refund row itself, as a real terminal operation would, with
    // no return_id. After the manual repeat that row is tied to the return.
    s.st.db.exec(bg(),
                 "INSERT INTO terminal_refunds (id, branch_id, sale_id, sale_payment_id, payment_type, amount, "
                 "created_at) VALUES (?, ?, ?, ?, 'varad_card', 700, UTC_TIMESTAMP(3))",
                 mysqldb::NewID(), s.st.branch, sale, sale + "p1");
    // One payment is approved and one is refused with an error text; the 402 message is built from
    // these two entries.
    json::Array out{json::Map{{"salePaymentId", plan[0]["salePaymentId"]}, {"amount", 700}, {"paymentType", "varad_card"},
                              {"approved", true}, {"terminalName", "Varad-1"}},
                    json::Map{{"salePaymentId", plan[1]["salePaymentId"]}, {"amount", 300}, {"paymentType", "halyk"},
                              {"approved", false}, {"terminalId", "t2"}, {"error", "ПРИЛОЖИТЕ КАРТУ"}}};
    return json::marshal(Value(out));
  });
  Answer a = s.retLine(sale);
  // A partial terminal failure answers 402 with code terminal_failed. Nothing is written to
  // returns.
  ASSERT_EQ(a.status, 402) << a.body;
  EXPECT_EQ(a.v["code"], Value("terminal_failed"));
  // The message lists the approved 700 with its terminal name and the refused 300 under its
  // terminal id. The card-prompt error text becomes the hint to present the same card. It closes
  // by asking for the remaining 300 to be refunded by hand.
  EXPECT_EQ(a.message(),
            "✅ Уже вернулось 700 ₸: 700 ₸ (varad_card, Varad-1) — эти суммы клиенту повторно НЕ возвращайте.\n"
            "❌ Не прошло 300 ₸ (halyk, t2). Терминал ждёт карту: попросите клиента приложить ту же карту, которой "
            "платил, и повторите возврат.\n"
            "Верните оставшиеся 300 ₸ вручную и подтвердите оформление.");
  EXPECT_EQ(a.v["data"]["refundedByTerminal"], Value(700));
  EXPECT_EQ(a.v["data"]["remainingManual"], Value(300));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM returns WHERE sale_id = ?", sale), 0);
  // The repeat with a manual refund plans only what the terminal did not return.
  a = s.retLine(sale, 0, {{"manualRefund", true}});
  // The repeat with manualRefund does not call the terminal again; the call count stays at 1. Only
  // the 300 not yet refunded is planned and recorded as manual, now named from terminals.list.
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.message(), "Возврат оформлен (безнал возвращён вручную кассиром)");
  const Value& tr = a.v["data"]["terminalRefunds"];
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(json::marshal(tr[0]), R"({"amount":300,"approved":false,"manual":true,"terminalId":"t2","terminalName":"Halyk-2"})");
  const std::string id = a.v["data"]["id"].asString();
  // Both terminal_refunds rows are now linked to the return: the approved 700 and the manual 300.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM terminal_refunds WHERE sale_id = ? AND return_id = '" + id + "'", sale), 2);
  // Only the manual row carries "manual":true in its stored response.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM terminal_refunds WHERE sale_id = ? AND response LIKE '%\"manual\":true%'", sale), 1);
  EXPECT_EQ(s.bridge->calls("terminal-refunds"), 1u);
  // A card refund books no cash.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM cash_book WHERE reference_id = ?", id), 0);
}

// Each row scripts one terminal answer and checks the status and a piece of the message. The sale
// is dated 30 hours back, which is what the first row's name "yesterday" refers to.
TEST(ReturnCreate, TerminalAnswersTable) {
  struct Row {
    const char* name;
    std::string answer;  // the script's answer; "" for a refused call
    int status;
    std::string want;  // a part of the message
  } rows[] = {
      {"1023 by card, yesterday",
       R"([{"amount":700,"paymentType":"varad_card","approved":false,"channel":4,"error":"код 1023"}])", 402,
       "Терминал не находит эту операцию. Чек от "},
      {"1023 by QR", R"([{"amount":700,"paymentType":"varad_qr","approved":false,"channel":1,"error":"1023"}])", 402,
       "Деньги нужно вернуть через приложение/кабинет банка."},
      {"multi QR", R"([{"amount":700,"paymentType":"multi_qr","approved":false}])", 402,
       "Оплата была единым QR из другого банка"},
      {"other", R"([{"amount":700,"paymentType":"varad_card","approved":false}])", 402,
       "❌ Не прошло 700 ₸ (varad_card, терминал). Терминал не принял возврат (недоступен).\nВерните деньги вручную"},
      {"not objects", R"([1,2])", 502, "Нет связи с терминалом (терминал ответил непонятно)."},
      {"refused call", "", 503, "терминал занят"},
  };
  // A fresh shop for every row, so refund rows and bridge scripts from one row cannot leak into
  // the next.
  for (const auto& r : rows) {
    RetShop s;
    s.terminalsByBridge();
    const std::string sale = s.sold({{kWater, 1, 700, 300}}, {{"varad_card", 700, kCardResp}}, hoursAgo(30));
    if (r.answer.empty())
      s.bridge->refuse("terminal-refunds", 503, "терминал занят");
    else
      s.bridge->reply("terminal-refunds", r.answer);
    // A single full return per row. No row ends in a created return.
    Answer a = s.retLine(sale);
    // Refused terminal entries give 402. An array of non-objects gives 502. A refused bridge call
    // passes its own 503 and text through.
    EXPECT_EQ(a.status, r.status) << r.name << ": " << a.body;
    EXPECT_NE(a.message().find(r.want), std::string::npos) << r.name << ": " << a.message();
    // Whatever the terminal said, no return row is written.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM returns WHERE sale_id = ?", sale), 0) << r.name;
  }
}

// Here terminal operations run in this process against two fake terminals on local ports, because
// terminalsByBridge is not called.
TEST(ReturnCreate, TerminalsInProcess) {
  RetShop s;
  fakes::FakeHalyk ok, no;
  // The second fake refuses the refund with a negative result and a card prompt.
  no.answer("refund", R"({"result":-1,"msg":"Приложите карту"})");
  // Builds one terminals.list entry pointing at the fake's port; the display name is built from
  // the id.
  auto entry = [](const fakes::FakeHalyk& h, const char* id) {
    return std::string(R"({"id":")") + id + R"(","name":"Касса-)" + id + R"(","type":"halyk","ip":"127.0.0.1","port":)" +
           std::to_string(h.port()) + R"(,"halykTerminalId":"777001"})";
  };
  s.setting("terminals.list", "[" + entry(ok, "h1") + "," + entry(no, "h2") + "]");
  const std::string sale = s.sold({{kWater, 2, 1000, 300}},
                                  {{"halyk", 700, R"({"terminalId":"h1","rrn":"RRN1","bank":"halyk","channel":5})"},
                                   {"halyk", 300, R"({"terminalId":"h2","rrn":"RRN2","bank":"halyk","channel":5})"}});
  // The first attempt refunds 700 on h1, and h2's 300 fails.
  Answer a = s.retLine(sale);
  ASSERT_EQ(a.status, 402) << a.body;
  EXPECT_EQ(a.v["data"]["refundedByTerminal"], Value(700));
  EXPECT_NE(a.message().find("❌ Не прошло 300 ₸ (halyk, Касса-h2). Терминал ждёт карту"), std::string::npos) << a.message();
  // The approved refund is kept without a return id, so the next attempt knows it is already done.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM terminal_refunds WHERE sale_id = ? AND return_id IS NULL", sale), 1);
  // Once the card is presented the rest goes through; the approved part is not asked again.
  fakes::FakeHalyk again;
  // h2 is pointed at a fresh fake that approves.
  s.setting("terminals.list", "[" + entry(ok, "h1") + "," + entry(again, "h2") + "]");
  // The repeat asks the terminal for the remaining 300 only. The message reports just that amount.
  a = s.retLine(sale);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.message(), "Возврат оформлен, 300 ₸ возвращено на терминал");
  // Both refund rows are now tied to the created return.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM terminal_refunds WHERE sale_id = ? AND return_id IS NOT NULL", sale), 2);
}

// Two threads return the same single unit at once. Exactly one succeeds; the other is refused with
// 409 or 400.
TEST(ReturnCreate, TwoReturnsAtOnce) {
  RetShop s;
  const std::string sale = s.sold({{kWater, 1, 500, 300}}, {{"cash", 500, ""}});
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      Answer a = s.retLine(sale);
      if (a.status == 201) ++created;
      else if (a.status == 409 || a.status == 400) ++refused;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 1);
  // One return row and one cash entry: the loser wrote nothing.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM returns WHERE sale_id = ?", sale), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM cash_book WHERE type = 'return' AND amount = 500 AND comment LIKE ?",
                    "%" + s.receiptNo(sale)),
            1);
}

// With a real provider configured, the fiscal step runs three ways: a fiscalised sale that
// succeeds, a fiscalised sale whose operator is unreachable, and a sale that was never fiscalised.
TEST(ReturnCreate, FiscalStep) {
  RetShop s;
  s.bridge->reply("ofd-provider", R"({"provider":"webkassa"})");
  // Fiscalised now.
  std::string sale = s.sold({{kWater, 1, 500, 300}}, {{"cash", 500, ""}});
  // The sale is marked fiscalised with a check number; that makes the return try fiscalisation
  // right away.
  s.st.db.exec(bg(), "UPDATE sales SET is_fiscalized = 1, webkassa_check_no = 'CHK1' WHERE id = ?", sale);
  // The operator's checkNumber comes back as webkassaCheckNo in the answer.
  s.bridge->reply("fiscalize-return", R"({"success":true,"checkNumber":"R77","ticketUrl":"https://t/1"})");
  Answer a = s.retLine(sale);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.message(), "Возврат оформлен и фискализирован в ОФД");
  EXPECT_EQ(a.v["data"]["fiscalized"], Value(true));
  EXPECT_EQ(a.v["data"]["isFiscalized"], Value(true));
  EXPECT_EQ(a.v["data"]["webkassaCheckNo"], Value("R77"));
  EXPECT_EQ(a.v["data"]["fiscalSkipped"], Value(false));
  // The return's own id is sent to fiscalize-return.
  EXPECT_EQ(s.bridge->bodies("fiscalize-return")[0]["returnId"], a.v["data"]["id"]);
  // The operator unreachable: audited and queued.
  sale = s.sold({{kWater, 1, 500, 300}}, {{"cash", 500, ""}});
  s.st.db.exec(bg(), "UPDATE sales SET is_fiscalized = 1, webkassa_check_no = 'CHK2' WHERE id = ?", sale);
  // A refused call does not fail the return. It is still 201, an audit row marked offline is
  // written and the return is queued for fiscalisation.
  s.bridge->refuse("fiscalize-return", 502, "нет связи");
  a = s.retLine(sale);
  ASSERT_EQ(a.status, 201) << a.body;
  std::string id = a.v["data"]["id"].asString();
  EXPECT_EQ(a.message(), "Возврат оформлен (фискализация уйдёт из очереди)");
  EXPECT_EQ(a.v["data"]["fiscalized"], Value(false));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'ofd.return_fiscalize_failed' AND entity_id = ? AND "
                    "details LIKE '%\"offline\":true%'",
                    id),
            1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE queue_type = 'fiscal' AND table_name = 'webkassa_return' AND "
                    "record_id = ?",
                    id),
            1);
  // Not fiscalised and not skipped: queued at once, no call.
  const size_t calls = s.bridge->calls("fiscalize-return");
  // A sale that was never fiscalised queues the return's fiscalisation at once, with no call to
  // the operator.
  sale = s.sold({{kWater, 1, 500, 300}}, {{"cash", 500, ""}});
  a = s.retLine(sale);
  ASSERT_EQ(a.status, 201) << a.body;
  id = a.v["data"]["id"].asString();
  EXPECT_EQ(a.message(), "Возврат оформлен");
  EXPECT_EQ(a.v["data"]["fiscalSkipped"], Value(true));
  EXPECT_EQ(s.bridge->calls("fiscalize-return"), calls);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE queue_type = 'fiscal' AND record_id = ?", id), 1);
}

// A sale linked to a channel order whose payload says its stock was never taken. Returning part of
// it moves no stock and adds no batch, but the sale status still changes.
TEST(ReturnCreate, StockUntouchedSaleMovesNoStock) {
  RetShop s;
  const int64_t before = s.qtyOf(kWater);
  const std::string sale = s.sold({{kWater, 2, 1000, 300}}, {{"cash", 1000, ""}});
  saletest::insert(s.st.db, "channel_orders",
                   {{"id", "co1"}, {"branch_id", s.st.branch}, {"external_order_id", "E1"},
                    {"payload", sqlitedb::RawJson{R"({"stockUntouched":true})"}}, {"sale_id", sale},
                    {"updated_at", "2024-01-01 00:00:00.000"}});
  // One of the two units is returned, so the sale ends "partial_returned".
  Answer a = s.retLine(sale, 1);
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.v["data"]["id"].asString();
  EXPECT_EQ(s.qtyOf(kWater), before);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM product_batches WHERE arrival_id = ?", id), 0);
  EXPECT_EQ(s.value("SELECT status FROM sales WHERE id = ?", sale).asText(), "partial_returned");
}

// ---- list and detail

TEST(ReturnsRead, EmptyListAndLimits) {
  // On an empty store the list returns zero totals, an empty byBank and an empty returns array.
  RetShop s;
  Answer a = s.call("GET", "/api/returns", s.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  // The whole body is compared byte for byte, including key order and the trailing newline.
  EXPECT_EQ(a.body,
            R"({"data":{"byBank":{},"returns":[],"totals":{"cash":0,"count":0,"nonCash":0,"total":0}},"message":"OK","success":true})"
            "\n");
  // A negative or fractional limit, a date without zero padding and a repeated parameter are
  // handed to the fallback.
  for (const char* q : {"limit=-1", "limit=2.5", "from=2024-3-1", "a=1&a=2"})
    EXPECT_TRUE(handedOver(s.call("GET", std::string("/api/returns?") + q, s.owner))) << q;
  // A zero, non-numeric, too large or Infinity limit is still served natively; the next test shows
  // what each one becomes.
  for (const char* q : {"limit=0", "limit=abc", "limit=5000", "limit=Infinity", "limit=5"})
    EXPECT_EQ(s.call("GET", std::string("/api/returns?") + q, s.owner).status, 200) << q;
  // A well-shaped unknown id is answered natively with "not found".
  EXPECT_EQ(s.call("GET", "/api/returns/nosuchreturn000000000000", s.owner).message(), "Возврат не найден");
  // An id of another shape is not served natively.
  EXPECT_NE(s.call("GET", "/api/returns/ABCDEFGHIJKLMNOPQRSTUVW", s.owner).message(), "Возврат не найден");
}

// 1005 returns on one sale, inserted in one transaction. Empty, 0 and "abc" give 500 rows. 5000
// and Infinity are capped at 1000. 5 gives 5.
TEST(ReturnsRead, LimitRules) {
  RetShop s;
  const std::string sale = s.sold({{kWater, 1, 500, 300}}, {{"cash", 500, ""}});
  {
    auto tx = s.st.db.begin(bg());
    for (int i = 0; i < 1005; ++i)
      tx.exec(bg(),
              "INSERT INTO returns (id, sale_id, branch_id, user_id, total_return, created_at) VALUES (?, ?, ?, ?, 1, "
              "UTC_TIMESTAMP(3))",
              mysqldb::NewID(), sale, s.st.branch, s.st.owner.id);
    tx.commit();
  }
  struct Row {
    const char* limit;
    size_t rows;
  } rows[] = {{"", 500}, {"0", 500}, {"abc", 500}, {"5000", 1000}, {"Infinity", 1000}, {"5", 5}};
  for (const auto& r : rows) {
    Answer a = s.call("GET", std::string("/api/returns?limit=") + r.limit, s.owner);
    ASSERT_EQ(a.status, 200) << r.limit << " " << a.body.substr(0, 200);
    EXPECT_EQ(a.v["data"]["returns"].size(), r.rows) << r.limit;
    // totals.count follows the rows returned, not all 1005, so the totals cover only the page.
    EXPECT_EQ(a.v["data"]["totals"]["count"], Value(static_cast<int64_t>(r.rows))) << r.limit;
  }
}

// Two returns, each refunded by hand through manualRefund. The first refunds 300 cash and 700 card
// under cash_first. The second refunds 301 on a payment with its own method code and name. They
// check the list's row shape, the per-bank sums, the local-day bounds and the detail.
TEST(ReturnsRead, RowsBanksAndDayBounds) {
  RetShop s;
  const std::string sale =
      s.sold({{kWater, 2, 1000, 300}}, {{"cash", 300, ""}, {"varad_card", 700, kCardResp}}, "", "completed");
  const std::string sale2 = s.sold({{kWater, 2, 301, 150}},
                                   {{"halyk", 301, "", "fb_card", "Карта ХАЛЫК банка"}});
  s.setting("returns.refund_order", "\"cash_first\"");
  Answer a = s.retLine(sale, 0, {{"manualRefund", true}});
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.v["data"]["id"].asString();
  a = s.retLine(sale2, 0, {{"manualRefund", true}});
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id2 = a.v["data"]["id"].asString();
  // Local day bounds: 2024-05-01 in Almaty (UTC+5) is 2024-04-30 19:00 UTC to 05-01 18:59:59.999 UTC.
  s.st.db.exec(bg(), "UPDATE returns SET created_at = '2024-04-30 19:00:00.000' WHERE id = ?", id);
  s.st.db.exec(bg(), "UPDATE returns SET created_at = '2024-05-01 19:00:00.000' WHERE id = ?", id2);
  Answer one = s.call("GET", "/api/returns?from=2024-05-01&to=2024-05-01", s.owner);
  ASSERT_EQ(one.status, 200) << one.body;
  ASSERT_EQ(one.v["data"]["returns"].size(), 1u) << one.body;
  const Value& row = one.v["data"]["returns"][0];
  EXPECT_EQ(row["id"], Value(id));
  // Per row, cash and nonCash split the refund: 300 and 700.
  EXPECT_EQ(row["cash"], Value(300));
  EXPECT_EQ(row["nonCash"], Value(700));
  // In the list the price is a number (1000 / 2 = 500); the detail and create answers give it as a
  // text.
  EXPECT_EQ(row["items"][0]["price"], Value(500));
  EXPECT_EQ(row["sale"]["totalNet"], Value(1000));
  // payments[1] is the card payment. Its bank label, transaction id and terminal name are filled
  // in from the sale's card payment.
  EXPECT_EQ(row["payments"][1]["bank"], Value("Varad"));
  EXPECT_EQ(row["payments"][1]["transactionId"], Value("ORD1"));
  EXPECT_EQ(row["payments"][1]["terminalName"], Value("Varad-1"));
  // A row has exactly 15 fields, so adding or dropping one fails here.
  EXPECT_EQ(row.size(), 15u);
  EXPECT_EQ(json::marshal(one.v["data"]["byBank"]), R"({"Varad":700})");
  Answer all = s.call("GET", "/api/returns?from=2024-04-01", s.owner);
  ASSERT_EQ(all.v["data"]["returns"].size(), 2u);
  // With only a start date both returns are listed, newest first.
  EXPECT_EQ(all.v["data"]["returns"][0]["id"], Value(id2));  // newest first
  EXPECT_EQ(json::marshal(all.v["data"]["byBank"]), R"({"Halyk":301,"Varad":700})");
  // nonCash is 700 + 301 = 1001 and total is 300 + 1001 = 1301. byBank sums each bank's non-cash
  // part.
  EXPECT_EQ(json::marshal(all.v["data"]["totals"]), R"({"cash":300,"count":2,"nonCash":1001,"total":1301})");
  // The detail: decimals as texts beside a numeric total.
  Answer d = s.call("GET", "/api/returns/" + id2, s.owner);
  // The detail keeps totalReturn numeric but gives decimals as texts: 301 / 2 units = "150.5".
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.v["data"]["totalReturn"], Value(301));
  EXPECT_EQ(d.v["data"]["items"][0]["price"], Value("150.5"));
  EXPECT_EQ(d.v["data"]["sale"]["totalNet"], Value("301"));
  EXPECT_EQ(d.v["data"]["items"][0]["product"]["name"], Value("Вода"));
  EXPECT_TRUE(d.v["data"]["user"]["name"].isString());
}

// ---- cancel

TEST(ReturnCancel, RestoresSaleAndRefusesFiscalised) {
  // Cancels a full cash return and checks it undoes each effect the create made. A return marked
  // fiscalised is then refused.
  RetShop s;
  const int64_t before = s.qtyOf(kWater);
  const std::string sale = s.sold({{kWater, 2, 1000, 300}}, {{"cash", 1000, ""}});
  // The client's total_spent of 5000 must be back at 5000 after the cancel.
  s.st.db.exec(bg(), "UPDATE sales SET client_id = ? WHERE id = ?", saletest::kClient, sale);
  s.st.db.exec(bg(), "UPDATE clients SET total_spent = 5000 WHERE id = ?", saletest::kClient);
  Answer a = s.retLine(sale);
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.v["data"]["id"].asString();
  EXPECT_EQ(s.call("DELETE", "/api/returns/nosuchreturn000000000000", s.owner).message(), "Возврат не найден");
  // The cancel returns the sale to "completed" and the line to "active". It takes the 2 units back
  // out with a return_cancel move numbered by the receipt, and removes the batch, cash entry and
  // outbox rows.
  Answer c = s.call("DELETE", "/api/returns/" + id, s.owner);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.message(), "Возврат отменён, остаток восстановлен");
  EXPECT_EQ(s.value("SELECT status FROM sales WHERE id = ?", sale).asText(), "completed");
  EXPECT_EQ(s.value("SELECT status FROM sale_items WHERE id = ?", sale + "l1").asText(), "active");
  EXPECT_EQ(s.qtyOf(kWater), before);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM stock_moves WHERE doc_id = ? AND reason = 'return_cancel' AND delta = -2 AND "
                    "doc_no = '" + s.receiptNo(sale) + "'",
                    id),
            1);
  EXPECT_EQ(s.value("SELECT total_spent FROM clients WHERE id = ?", saletest::kClient).asDouble(), 5000);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM product_batches WHERE arrival_id = ?", id), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM cash_book WHERE reference_id = ?", id), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sync_outbox WHERE record_id = ?", id), 0);
  // A second cancel finds nothing: the client and the stock move once.
  EXPECT_EQ(s.call("DELETE", "/api/returns/" + id, s.owner).status, 404);
  // A second cancel answers 404 and leaves the client's total untouched.
  EXPECT_EQ(s.value("SELECT total_spent FROM clients WHERE id = ?", saletest::kClient).asDouble(), 5000);

  // Fiscalised: 409 with its items.
  a = s.retLine(sale, 1);
  // A new partial return of 1 unit, which is then marked fiscalised directly.
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id2 = a.v["data"]["id"].asString();
  // A fiscalised return cannot be cancelled. The 409 names code fiscalized, lists the returned
  // items and leaves the row in place.
  s.st.db.exec(bg(), "UPDATE returns SET is_fiscalized = 1 WHERE id = ?", id2);
  c = s.call("DELETE", "/api/returns/" + id2, s.owner);
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.v["code"], Value("fiscalized"));
  EXPECT_EQ(json::marshal(c.v["data"]["items"]), R"([{"productId":")" + std::string(kWater) + R"(","qty":1}])");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM returns WHERE id = ?", id2), 1);
}

// One of the two returned units is marked as sold again by lowering its batch to 1 remaining. The
// cancel is then refused with 409 and moves no stock.
TEST(ReturnCancel, RestockedUnitsSoldAgainAreKept) {
  RetShop s;
  const std::string sale = s.sold({{kWater, 2, 1000, 300}}, {{"cash", 1000, ""}});
  Answer a = s.retLine(sale);
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.v["data"]["id"].asString();
  // One of the two units came back and went out again.
  s.st.db.exec(bg(), "UPDATE product_batches SET qty_remaining = 1 WHERE arrival_id = ?", id);
  Answer c = s.call("DELETE", "/api/returns/" + id, s.owner);
  EXPECT_EQ(c.status, 409) << c.body;
  EXPECT_EQ(c.message(), "Товар из этого возврата уже продали снова — отмена невозможна");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM returns WHERE id = ?", id), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM stock_moves WHERE doc_id = ? AND reason = 'return_cancel'", id), 0);
}

// Three threads cancel the same return. Exactly one gets 200, the others 404. Stock is restored
// once, with a single return_cancel move.
TEST(ReturnCancel, TwoCancelsAtOnceMoveOnce) {
  RetShop s;
  const int64_t before = s.qtyOf(kWater);
  const std::string sale = s.sold({{kWater, 2, 1000, 300}}, {{"cash", 1000, ""}});
  Answer a = s.retLine(sale);
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.v["data"]["id"].asString();
  std::atomic<int> ok{0}, gone{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      Answer c = s.call("DELETE", "/api/returns/" + id, s.owner);
      if (c.status == 200) ++ok;
      else if (c.status == 404) ++gone;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(gone.load(), 2);
  EXPECT_EQ(s.qtyOf(kWater), before);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM stock_moves WHERE doc_id = ? AND reason = 'return_cancel'", id), 1);
}

// A return sent in an offline batch, with no sales, is processed in this process. The stored
// comment carries the offlineId in brackets.
TEST(ReturnCreate, OfflineReturnRunsInProcess) {
  RetShop s;
  const std::string sale = s.sold({{kWater, 2, 1000, 300}}, {{"cash", 1000, ""}});
  Answer a = s.call("POST", "/api/sales/offline-batch", s.owner,
                    json::marshal(json::Map{{"sales", json::Array{}},
                                            {"returns", json::Array{json::Map{{"offlineId", "off-r-1"},
                                                                              {"saleId", sale},
                                                                              {"items", json::Array{json::Map{{"saleItemId", sale + "l1"}, {"qty", 1}}}}}}}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM returns WHERE sale_id = ? AND comment LIKE '%[тел:off-r-1]%'", sale), 1) << a.body;
}

}  // namespace

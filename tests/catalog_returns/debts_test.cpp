// Layaways and debts over real HTTP on a fresh store, and the area's
// request readers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "catalog/core/owns.h"
#include "catalog/debts/debtlayaway.h"
#include "catalog_returns/retshop.h"

namespace {

using namespace rettest;
using json::Value;

// ---- readers

TEST(DebtReaders, Table) {
  // bodyInt rounds halves toward plus infinity, so 12.5 gives 13, −12.5 gives −12 and −2.6 gives
  // −3. Blank or non-numeric text and null read as 0. Only "Infinity" and an array are refused.
  struct IntRow {
    Value in;
    int64_t out;
    bool ok;
  } ints[] = {{Value("12.5"), 13, true}, {Value(-12.5), -12, true}, {Value(" 7 "), 7, true}, {Value(""), 0, true},
              {Value("abc"), 0, true},   {Value("Infinity"), 0, false}, {Value(json::Array{}), 0, false},
              {Value(), 0, true},        {Value(true), 1, true}, {Value(-2.6), -3, true}};
  for (const auto& r : ints) {
    auto b = catalog::bodyInt(r.in);
    EXPECT_EQ(b.ok, r.ok) << json::marshal(r.in);
    if (r.ok) {
      EXPECT_EQ(b.value, r.out) << json::marshal(r.in);
    }
  }
  // Pins the process zone so that a time without an offset is read at UTC+5.
  setenv("TZ", "Asia/Almaty", 1);
  tzset();
  // Returns epoch milliseconds for an accepted date that carries a time, or −1 otherwise.
  auto ms = [](const char* s) {
    auto d = catalog::bodyDate(Value(s));
    return d.ok && d.at ? d.at->time_since_epoch().count() : -1;
  };
  // A bare date is read as UTC midnight, not local midnight. A time without an offset is local, so
  // 10:00 equals 10:00+05:00, which is 05:00 UTC.
  EXPECT_EQ(ms("2024-02-29"), 1709164800000);
  EXPECT_EQ(ms("2024-05-01T10:00:00.5Z"), 1714557600500);
  EXPECT_EQ(ms("2024-05-01T10:00+05:00"), 1714539600000);
  EXPECT_EQ(ms("2024-05-01T10:00"), 1714539600000);  // Almaty, UTC+5 then
  // An impossible date, a space before the time and a nonzero number are refused. The number 0 is
  // accepted but carries no time.
  EXPECT_FALSE(catalog::bodyDate(Value("2023-02-29")).ok);
  EXPECT_FALSE(catalog::bodyDate(Value("2024-05-01 10:00")).ok);
  EXPECT_FALSE(catalog::bodyDate(Value(5.0)).ok);
  EXPECT_TRUE(catalog::bodyDate(Value(0.0)).ok);
  EXPECT_FALSE(catalog::bodyDate(Value(0.0)).at);

  // bodyText cuts a string to the limit in characters, so seven Cyrillic letters become five. It
  // writes a whole number as text and refuses a fraction.
  EXPECT_EQ(catalog::bodyText(Value("абвгдеж"), 5).text, "абвгд");
  EXPECT_EQ(catalog::bodyText(Value(12.0), 5).text, "12");
  EXPECT_FALSE(catalog::bodyText(Value(1.5), 5).ok);
  EXPECT_FALSE(catalog::bodyText(Value("abcd\xF0\x9F\x98\x80"), 5).ok);  // six units with an emoji
  // Lengths are counted in UTF-16 units, where the emoji takes two. "ab" plus the emoji is four
  // units and passes whole.
  EXPECT_EQ(catalog::bodyText(Value("ab\xF0\x9F\x98\x80"), 5).text, "ab\xF0\x9F\x98\x80");
  // A missing value is reported as not present rather than as empty text.
  EXPECT_FALSE(catalog::bodyText(Value(), 5).present);

  // moneyText writes the shortest round-trip form of a double, without rounding to cents.
  EXPECT_EQ(catalog::moneyText(1e21), "1e+21");
  EXPECT_EQ(catalog::moneyText(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(catalog::moneyText(-20), "-20");

  // OwnsDebtLayaway claims only exact method and path pairs. The sale id must be 20 lowercase
  // letters or digits, and a trailing slash or a different verb falls outside it.
  auto owns = [](const char* method, const std::string& path) {
    net::Request r = net::makeRequest(method, path);
    return catalog::OwnsDebtLayaway(r);
  };
  const std::string id = "/api/sales/abcdefghij0123456789";
  EXPECT_TRUE(owns("POST", id + "/layaway"));
  EXPECT_TRUE(owns("DELETE", id + "/layaway"));
  EXPECT_TRUE(owns("POST", id + "/debt/writeoff"));
  EXPECT_FALSE(owns("POST", id + "/layaway/"));
  EXPECT_FALSE(owns("GET", id + "/layaway"));
  EXPECT_FALSE(owns("DELETE", id + "/debt"));
  EXPECT_FALSE(owns("POST", "/api/sales/abcdefghij012345678/layaway"));  // 19 characters
  EXPECT_FALSE(owns("POST", "/api/sales/Abcdefghij0123456789/layaway"));
}

// Adds two products: pbig at 10000 with 5 in stock, and phund at 100 with 50 in stock.
class DebtShop : public RetShop {
 public:
  DebtShop() {
    addProduct("pbig", st.branch, {{"name", "Шуба"}, {"price_in", 4000}, {"price_out", 10000}, {"qty", 5}});
    addProduct("phund", st.branch, {{"name", "Мыло"}, {"price_in", 40}, {"price_out", 100}, {"qty", 50}});
  }
  // An open receipt of qty × product on the session.
  std::string receipt(const std::string& product, int qty, const std::string& session = saletest::kSession1) {
    // Opens a receipt on the session and adds one line of qty units. The add must succeed.
    std::string id = open(session);
    Answer a = add(id, json::Map{{"productId", product}, {"qty", qty}});
    EXPECT_EQ(a.status, 200) << a.body;
    return id;
  }
  // POSTs the JSON body to /api/sales/{sale}/{tail}, as the owner unless another token is given.
  Answer post(const std::string& sale, const std::string& tail, const json::Value& body, const std::string& token = "") {
    return call("POST", "/api/sales/" + sale + "/" + tail, token.empty() ? owner : token, json::marshal(body));
  }
};

// Creating a layaway checks, in turn, a positive amount, an amount below the receipt total and an
// existing client.
TEST(Layaway, CreationChecksAndDueDate) {
  DebtShop s;
  const std::string sale = s.receipt("pbig", 1);
  EXPECT_EQ(s.post(sale, "layaway", json::Map{{"amount", 0}}).message(), "Укажите сумму предоплаты");
  EXPECT_EQ(s.post(sale, "layaway", json::Map{{"amount", 10000}}).message(),
            "Предоплата не меньше суммы чека — проведите обычную продажу");
  EXPECT_EQ(s.post(sale, "layaway", json::Map{{"amount", 5}, {"clientId", saletest::kClient2}}).message(), "Клиент не найден");
  const auto before = std::chrono::system_clock::now();
  // The string "2999.5" is rounded to 3000. The card method stores its payment type and the name
  // from the methods setting. A card prepayment writes no cash-book row.
  Answer a = s.post(sale, "layaway", json::Map{{"amount", "2999.5"}, {"methodCode", "halyk_card"}, {"clientId", saletest::kClient}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Отложка оформлена");
  EXPECT_EQ(s.value("SELECT status FROM sales WHERE id = ?", sale).asText(), "layaway");
  EXPECT_EQ(s.value("SELECT client_id FROM sales WHERE id = ?", sale).asText(), saletest::kClient);
  // Creating the layaway takes the unit off the shelf at once, so stock goes from 5 to 4.
  EXPECT_EQ(s.qtyOf("pbig"), 4);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sale_payments WHERE sale_id = ? AND amount = 3000 AND is_prepayment = 1 AND "
                    "payment_type = 'halyk' AND method_code = 'halyk_card' AND method_name = 'Halyk Карта'",
                    sale),
            1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM cash_book WHERE reference_id = ?", s.receiptNo(sale)), 0);
  auto due = s.value("SELECT layaway_due_date FROM sales WHERE id = ?", sale).time();
  auto at = s.value("SELECT layaway_at FROM sales WHERE id = ?", sale).time();
  ASSERT_TRUE(due && at);
  // The due date is exactly 14 days after layaway_at.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*due - *at).count(), 14LL * 24 * 3600 * 1000);
  EXPECT_GE(*at + std::chrono::milliseconds(1), before);
  EXPECT_EQ(s.post(sale, "layaway", json::Map{{"amount", 100}}).message(), "Чек уже закрыт");

  // A receipt with a payment cannot become a layaway; a broken method list goes on unchanged.
  const std::string paid = s.receipt("phund", 2);
  // Once a payment exists the receipt can no longer become a layaway.
  ASSERT_EQ(s.pay(paid, 50, "cash").status, 201);
  EXPECT_EQ(s.post(paid, "layaway", json::Map{{"amount", 10}}).message(), "В чеке уже есть оплата — отложка недоступна");
  const std::string other = s.receipt("phund", 2);
  // A methods list holding a null entry makes the layaway request be handed over rather than
  // answered.
  s.setting("payments.methods", R"([null,{"code":"cash","name":"Наличные","wkType":0}])");
  EXPECT_TRUE(handedOver(s.post(other, "layaway", json::Map{{"amount", 10}, {"methodCode", "cash"}})));
}

// A 3000 cash prepayment is booked as layaway_payment, which leaves 7000 to pay. 7001 is refused
// with the remainder in the message.
TEST(Layaway, PaymentsAndCancel) {
  DebtShop s;
  const std::string sale = s.receipt("pbig", 1);
  ASSERT_EQ(s.post(sale, "layaway", json::Map{{"amount", 3000}}).status, 200);
  const std::string no = s.receiptNo(sale);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM cash_book WHERE reference_id = ? AND type = 'layaway_payment' AND amount = 3000", no), 1);
  Answer a = s.post(sale, "layaway/pay", json::Map{{"amount", 7001}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "Больше остатка: к доплате 7000 ₸");
  // A payment taken in the cabinet is booked as owner_cash and marked as accepted by the owner.
  // 3000 + 2000 gives 5000 prepaid and 5000 left.
  a = s.post(sale, "layaway/pay", json::Map{{"amount", 2000}, {"source", "cabinet"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Принято 2000 ₸, остаток 5000 ₸");
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"fullyPaid":false,"prepaid":5000,"remaining":5000})");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM cash_book WHERE reference_id = ? AND type = 'owner_cash' AND comment = "
                    "'Принял владелец — доплата по отложке (Владелец)'",
                    no),
            1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sale_payments WHERE sale_id = ? AND accepted_by_name = 'Владелец'", sale), 1);

  // Cancel: the cashier may not; the drawer gives back the store's 3000, the owner his 2000.
  Answer c = s.call("DELETE", "/api/sales/" + sale + "/layaway", s.cashier);
  EXPECT_EQ(c.status, 403);
  EXPECT_EQ(c.message(), "Нет права отменять отложку");
  c = s.call("DELETE", "/api/sales/" + sale + "/layaway", s.owner);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.message(),
            "Отложка отменена, товар возвращён. Из ящика вернуть 3000 ₸; ещё 2000 ₸ принимал владелец — их возвращает он");
  EXPECT_EQ(json::marshal(c.v["data"]), R"({"ownerCash":2000,"refundedCash":3000})");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM cash_book WHERE reference_id = ? AND type = 'layaway_refund' AND direction = "
                    "'out' AND amount = 3000",
                    no),
            1);
  // The unit returns to stock through a batch with an epoch received_at and one unit remaining.
  EXPECT_EQ(s.qtyOf("pbig"), 5);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM product_batches WHERE product_id = ? AND received_at = '1970-01-01 "
                    "00:00:00.000' AND qty_remaining = 1",
                    "pbig"),
            1);
  // After the cancel, neither a second cancel nor a payment is taken.
  EXPECT_EQ(s.call("DELETE", "/api/sales/" + sale + "/layaway", s.owner).message(), "Это не действующая отложка");
  EXPECT_EQ(s.post(sale, "layaway/pay", json::Map{{"amount", 10}}).message(), "Это не активная отложка");
}

TEST(Layaway, FullPaymentAndWeighedCancel) {
  DebtShop s;
  const std::string sale = s.receipt("pbig", 1);
  ASSERT_EQ(s.post(sale, "layaway", json::Map{{"amount", 3000}}).status, 200);
  // 3000 + 7000 covers the 10000 receipt, so it is fully paid. Any further payment is refused.
  Answer a = s.post(sale, "layaway/pay", json::Map{{"amount", 7000}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Оплачено полностью — осталось выдать товар");
  EXPECT_EQ(a.v["data"]["fullyPaid"], Value(true));
  EXPECT_EQ(s.post(sale, "layaway/pay", json::Map{{"amount", 1}}).message(),
            "Отложка уже оплачена полностью — выдайте товар");

  // Weighed goods never left the shelf count: the cancel does not add them.
  const int64_t cheese = s.qtyOf(saletest::kCheese);
  // The cheese line is added by weight in grams rather than by quantity.
  const std::string w = s.open();
  ASSERT_EQ(s.add(w, json::Map{{"productId", saletest::kCheese}, {"weightGrams", 500}}).status, 200);
  ASSERT_EQ(s.post(w, "layaway", json::Map{{"amount", 100}}).status, 200);
  EXPECT_EQ(s.qtyOf(saletest::kCheese), cheese);
  ASSERT_EQ(s.call("DELETE", "/api/sales/" + w + "/layaway", s.owner).status, 200);
  EXPECT_EQ(s.qtyOf(saletest::kCheese), cheese);
}

// A debt needs a client, either by id or by a phone trimmed of spaces. The down payment must stay
// below the 100 total.
TEST(Debt, CreatePayWriteOff) {
  DebtShop s;
  const std::string sale = s.receipt("phund", 1);
  EXPECT_EQ(s.post(sale, "debt", json::Map{{"amount", 20}}).message(),
            "Укажите клиента — долг оформляется на конкретного клиента");
  EXPECT_EQ(s.post(sale, "debt", json::Map{{"amount", 20}, {"clientId", saletest::kClient2}}).message(), "Клиент не найден");
  EXPECT_EQ(s.post(sale, "debt", json::Map{{"amount", 100}, {"phone", " 77010000001 "}}).message(),
            "Взнос не меньше суммы — проведите обычную продажу");
  Answer a = s.post(sale, "debt", json::Map{{"amount", 20}, {"phone", " 77010000001 "}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Долг оформлен");
  EXPECT_EQ(s.value("SELECT client_id FROM sales WHERE id = ?", sale).asText(), saletest::kClient);
  // The debt takes the unit off the shelf, and the 20 down payment is booked as debt_payment.
  EXPECT_EQ(s.qtyOf("phund"), 49);
  const std::string no = s.receiptNo(sale);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM cash_book WHERE reference_id = ? AND type = 'debt_payment' AND amount = 20 AND "
                    "comment = 'Взнос при оформлении долга'",
                    no),
            1);
  // Paying off the whole 80 here is refused, because full repayment goes through the till. 79 is
  // taken, leaving 1 open.
  a = s.post(sale, "debt/pay", json::Map{{"amount", 80}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "Полное погашение — через кассу («На кассу»). Здесь только частичное наличными (остаток 80 ₸).");
  a = s.post(sale, "debt/pay", json::Map{{"amount", 79}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Погашение принято");
  EXPECT_EQ(a.v["data"]["remaining"], Value(1));
  EXPECT_EQ(a.v["data"]["closed"], Value(false));

  // Write-off: a cashier writes off 500 without a PIN, 500.01 needs one.
  const std::string d1 = s.receipt("phund", 6);
  ASSERT_EQ(s.post(d1, "debt", json::Map{{"amount", 100}, {"clientId", saletest::kClient}}).status, 200);
  const std::string d2 = s.receipt("phund", 6);
  ASSERT_EQ(s.post(d2, "debt", json::Map{{"amount", 100}, {"clientId", saletest::kClient}}).status, 200);
  s.st.db.exec(bg(), "UPDATE sales SET total_net = 600.01 WHERE id = ?", d2);
  Answer w1 = s.post(d1, "debt/writeoff", json::Map{{"reason", "уехал"}}, s.cashier);
  ASSERT_EQ(w1.status, 200) << w1.body;
  EXPECT_EQ(w1.message(), "Долг списан");
  EXPECT_EQ(s.value("SELECT comment FROM sales WHERE id = ?", d1).asText(), "уехал");
  // A written-off debt takes neither a second write-off nor a payment.
  EXPECT_EQ(s.post(d1, "debt/writeoff", json::Map{}).message(), "Это не действующий долг");
  EXPECT_EQ(s.post(d1, "debt/pay", json::Map{{"amount", 1}}).message(), "Это не действующий долг");
  EXPECT_EQ(s.post(d2, "debt/writeoff", json::Map{}, s.cashier).message(), "Списание долга свыше 500 ₸ требует PIN менеджера");
  // The scripted PIN check answers invalid, and its reason comes back as the message. The debt is
  // left unwritten.
  s.bridge->reply("consume-pin", R"({"valid":false,"reason":"PIN истёк"})");
  EXPECT_EQ(s.post(d2, "debt/writeoff", json::Map{{"pin", "1111"}}, s.cashier).message(), "PIN истёк");
  EXPECT_TRUE(s.value("SELECT debt_write_off_at FROM sales WHERE id = ?", d2).isNull());
  EXPECT_EQ(s.post(d2, "debt/writeoff", json::Map{}).status, 200);  // the owner needs no PIN
}

// The line's total of 270 for 3 units carries a discount, so the shrink must scale the total per
// unit.
TEST(Debt, Shrink) {
  DebtShop s;
  const std::string sale = s.receipt("phund", 3);
  const std::string line = s.value("SELECT id FROM sale_items WHERE sale_id = ?", sale).asText();
  s.st.db.exec(bg(), "UPDATE sale_items SET discount_actual = 10, total = 270 WHERE id = ?", line);
  ASSERT_EQ(s.post(sale, "debt", json::Map{{"clientId", saletest::kClient}}).status, 200);
  const int64_t stock = s.qtyOf("phund");
  auto shrink = [&](const std::string& sid, const json::Value& qty) {
    return s.post(sale, "debt/shrink", json::Map{{"items", json::Array{json::Map{{"saleItemId", sid}, {"qty", qty}}}}});
  };
  // Quantities must be integer numbers above zero. The string "2" is refused too.
  for (const Value& q : {Value(1.5), Value(0), Value("2")})
    EXPECT_EQ(shrink(line, q).message(), "Количество — целое больше нуля") << json::marshal(q);
  EXPECT_EQ(shrink(line, 4).message(), "Снять больше, чем в чеке, нельзя: «phund»");
  // The same line listed twice is refused instead of being summed.
  EXPECT_EQ(s.post(sale, "debt/shrink",
                   json::Map{{"items", json::Array{json::Map{{"saleItemId", line}, {"qty", 2}},
                                                   json::Map{{"saleItemId", line}, {"qty", 2}}}}})
                .message(),
            "Позиция указана дважды — объедините количество");
  // Taking 1 of 3 units leaves 2 units at 90 each, which is 180 on both the line and the receipt.
  // The unit goes back to stock.
  Answer a = shrink(line, 1);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Недовоз снят: товар на складе, долг уменьшен");
  EXPECT_EQ(s.count("SELECT qty FROM sale_items WHERE id = ?", line), 2);
  EXPECT_EQ(s.value("SELECT total FROM sale_items WHERE id = ?", line).asDouble(), 180);
  EXPECT_EQ(s.value("SELECT total_net FROM sales WHERE id = ?", sale).asDouble(), 180);
  EXPECT_EQ(s.qtyOf("phund"), stock + 1);
  EXPECT_EQ(s.value("SELECT comment FROM sales WHERE id = ?", sale).asText(), "Недовоз снят с долга");

  // 600 with 500 paid, a cut of 200 would leave less than was paid.
  const std::string big = s.receipt("phund", 6);
  ASSERT_EQ(s.post(big, "debt", json::Map{{"amount", 500}, {"clientId", saletest::kClient}}).status, 200);
  const std::string bl = s.value("SELECT id FROM sale_items WHERE sale_id = ?", big).asText();
  a = s.post(big, "debt/shrink", json::Map{{"items", json::Array{json::Map{{"saleItemId", bl}, {"qty", 2}}}}});
  EXPECT_EQ(a.message(), "По долгу уже внесли больше, чем останется после снятия — сначала верните клиенту лишнее");
  EXPECT_EQ(s.count("SELECT qty FROM sale_items WHERE id = ?", bl), 6);
}

// A session outside the branch and an empty session id both get the same refusal. A numeric id is
// handed over.
TEST(Debt, TillAndBackAndCompletion) {
  DebtShop s;
  const std::string sale = s.receipt("phund", 2, saletest::kSession1);
  ASSERT_EQ(s.post(sale, "debt", json::Map{{"amount", 50}, {"clientId", saletest::kClient}}).status, 200);
  const int64_t stock = s.qtyOf("phund");
  // Another branch's till is not one of ours.
  EXPECT_EQ(s.post(sale, "debt/to-cashier", json::Map{{"posSessionId", saletest::kSession3}}).message(),
            "Касса не выбрана — обновите страницу");
  EXPECT_EQ(s.post(sale, "debt/to-cashier", json::Map{{"posSessionId", ""}}).message(),
            "Касса не выбрана — обновите страницу");
  EXPECT_TRUE(handedOver(s.post(sale, "debt/to-cashier", json::Map{{"posSessionId", 5}})));
  // Moving the debt to a till reopens the receipt on that session and marks the session busy.
  Answer a = s.post(sale, "debt/to-cashier", json::Map{{"posSessionId", saletest::kSession2}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Долг на кассе — примите оставшуюся сумму и завершите продажу");
  EXPECT_EQ(s.value("SELECT status FROM sales WHERE id = ?", sale).asText(), "open");
  EXPECT_EQ(s.value("SELECT pos_session_id FROM sales WHERE id = ?", sale).asText(), saletest::kSession2);
  EXPECT_EQ(s.value("SELECT status FROM pos_sessions WHERE id = ?", saletest::kSession2).asText(), "busy");
  // A second hand-over finds it no longer parked.
  EXPECT_EQ(s.post(sale, "debt/to-cashier", json::Map{{"posSessionId", saletest::kSession2}}).message(),
            "Это не действующий долг");
  EXPECT_EQ(s.post(sale, "to-layaway", json::Map{}).message(), "Этот чек не из отложки");
  // Sending it back to debt frees the session and reports the receipt total, 2 × 100.
  a = s.post(sale, "to-debt", json::Map{});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Чек возвращён в долг");
  EXPECT_EQ(a.v["data"]["totalNet"], Value(200));
  EXPECT_EQ(s.value("SELECT status FROM pos_sessions WHERE id = ?", saletest::kSession2).asText(), "free");
  EXPECT_EQ(s.post(sale, "to-debt", json::Map{}).message(), "Чек уже закрыт");

  // Completed at the till: no second deduction, the prepayment not booked again.
  ASSERT_EQ(s.post(sale, "debt/to-cashier", json::Map{{"posSessionId", saletest::kSession2}}).status, 200);
  ASSERT_EQ(s.pay(sale, 150, "cash").status, 201);
  Answer done = s.complete(sale, json::Map{{"noFiscalize", true}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(s.qtyOf("phund"), stock);
  const std::string no = s.receiptNo(sale);
  EXPECT_EQ(s.value("SELECT SUM(amount) FROM cash_book WHERE reference_id = ?", no).asDouble(), 200);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM cash_book WHERE reference_id = ? AND type = 'sale' AND amount = 150", no), 1);
  EXPECT_FALSE(s.value("SELECT debt_at FROM sales WHERE id = ?", sale).isNull());

  // A layaway at a till answers its price changes.
  const std::string lay = s.receipt("phund", 1);
  ASSERT_EQ(s.post(lay, "layaway", json::Map{{"amount", 10}}).status, 200);
  a = s.post(lay, "layaway/to-cashier", json::Map{{"posSessionId", saletest::kSession2}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Отложка на кассе — примите оплату и завершите продажу");
  EXPECT_EQ(a.v["data"]["priceChanges"], Value(json::Array{}));
  a = s.post(lay, "to-layaway", json::Map{});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Чек возвращён в отложку");
}

// Every change of a parked receipt writes its cloud row in its own
// transaction: a change that fails or is refused leaves none, a done one
// always has exactly one more.
TEST(Debt, CloudRowCommitsWithTheChange) {
  // The steps run in order on two shared receipts, and each relies on the state the earlier ones
  // left.
  DebtShop s;
  auto rows = [&](const std::string& sale) {
    return s.count("SELECT COUNT(*) FROM sync_outbox WHERE queue_type = 'cloud' AND table_name = 'sale' AND operation "
                   "= 'update' AND record_id = ?",
                   sale);
  };
  // A trigger that aborts every insert into the table stands in for a failed write. It is dropped
  // right after the step so later steps are unaffected.
  auto breakTable = [&](const std::string& table, bool on) {
    s.st.db.exec(bg(), on ? "CREATE TRIGGER broken_" + table + " BEFORE INSERT ON " + table +
                                " BEGIN SELECT RAISE(ABORT, 'диск отказал'); END"
                          : "DROP TRIGGER broken_" + table);
  };
  const std::string lay = s.receipt("pbig", 1), debt = s.receipt("phund", 3, saletest::kSession2);
  const std::string line = s.value("SELECT id FROM sale_items WHERE sale_id = ?", debt).asText();
  struct Step {
    const char* what;
    std::string sale;
    std::function<Answer()> run;
    const char* broken;  // a table whose inserts fail during the step
    int status;
    int added;
  } steps[] = {
      {"layaway, cash book down", lay, [&] { return s.post(lay, "layaway", json::Map{{"amount", 3000}}); }, "cash_book", 500, 0},
      {"layaway", lay, [&] { return s.post(lay, "layaway", json::Map{{"amount", 3000}}); }, nullptr, 200, 1},
      {"pay over the rest", lay, [&] { return s.post(lay, "layaway/pay", json::Map{{"amount", 7001}}); }, nullptr, 400, 0},
      {"pay, cash book down", lay, [&] { return s.post(lay, "layaway/pay", json::Map{{"amount", 2000}}); }, "cash_book", 500, 0},
      {"pay", lay, [&] { return s.post(lay, "layaway/pay", json::Map{{"amount", 2000}}); }, nullptr, 200, 1},
      {"cancel, batches down", lay, [&] { return s.call("DELETE", "/api/sales/" + lay + "/layaway", s.owner); }, "product_batches", 500, 0},
      {"cancel", lay, [&] { return s.call("DELETE", "/api/sales/" + lay + "/layaway", s.owner); }, nullptr, 200, 1},
      {"cancel again", lay, [&] { return s.call("DELETE", "/api/sales/" + lay + "/layaway", s.owner); }, nullptr, 400, 0},
      {"debt, cash book down", debt, [&] { return s.post(debt, "debt", json::Map{{"amount", 20}, {"clientId", saletest::kClient}}); }, "cash_book", 500, 0},
      {"debt", debt, [&] { return s.post(debt, "debt", json::Map{{"amount", 20}, {"clientId", saletest::kClient}}); }, nullptr, 200, 1},
      {"debt pay", debt, [&] { return s.post(debt, "debt/pay", json::Map{{"amount", 30}}); }, nullptr, 200, 1},
      {"debt pay, cash book down", debt, [&] { return s.post(debt, "debt/pay", json::Map{{"amount", 30}}); }, "cash_book", 500, 0},
      {"shrink, batches down", debt, [&] { return s.post(debt, "debt/shrink", json::Map{{"items", json::Array{json::Map{{"saleItemId", line}, {"qty", 1}}}}}); }, "product_batches", 500, 0},
      {"shrink", debt, [&] { return s.post(debt, "debt/shrink", json::Map{{"items", json::Array{json::Map{{"saleItemId", line}, {"qty", 1}}}}}); }, nullptr, 200, 1},
      {"to a till", debt, [&] { return s.post(debt, "debt/to-cashier", json::Map{{"posSessionId", saletest::kSession2}}); }, nullptr, 200, 0},
      {"back to debt", debt, [&] { return s.post(debt, "to-debt", json::Map{}); }, nullptr, 200, 1},
      {"back to debt again", debt, [&] { return s.post(debt, "to-debt", json::Map{}); }, nullptr, 400, 0},
      {"write-off", debt, [&] { return s.post(debt, "debt/writeoff", json::Map{}); }, nullptr, 200, 1},
      {"write-off again", debt, [&] { return s.post(debt, "debt/writeoff", json::Map{}); }, nullptr, 400, 0},
  };
  // Snapshots the cloud-row count, the sale status and the payment count before each step. A
  // refused or failed step must leave all three as they were.
  for (auto& st : steps) {
    const int64_t before = rows(st.sale);
    const std::string status = s.value("SELECT status FROM sales WHERE id = ?", st.sale).asText();
    const int64_t pays = s.count("SELECT COUNT(*) FROM sale_payments WHERE sale_id = ?", st.sale);
    if (st.broken) breakTable(st.broken, true);
    Answer a = st.run();
    if (st.broken) breakTable(st.broken, false);
    EXPECT_EQ(a.status, st.status) << st.what << " " << a.body;
    EXPECT_EQ(rows(st.sale), before + st.added) << st.what;
    if (a.status != 200) {
      EXPECT_EQ(s.value("SELECT status FROM sales WHERE id = ?", st.sale).asText(), status) << st.what;
      EXPECT_EQ(s.count("SELECT COUNT(*) FROM sale_payments WHERE sale_id = ?", st.sale), pays) << st.what;
    }
  }
}

// Three write-offs race on one debt. Exactly one may succeed, the others see a conflict or a debt
// no longer active, and one audit row is left.
TEST(Debt, TwoWriteOffsAtOnce) {
  DebtShop s;
  const std::string sale = s.receipt("phund", 2);
  ASSERT_EQ(s.post(sale, "debt", json::Map{{"clientId", saletest::kClient}}).status, 200);
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      Answer a = s.post(sale, "debt/writeoff", json::Map{{"reason", "пропал"}});
      if (a.status == 200) ++ok;
      else if (a.status == 409 || a.message() == "Это не действующий долг") ++refused;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 2);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'debt.writeoff' AND entity_id = ?", sale), 1);
}

// Two layaway creations race on one receipt. Only one prepayment row may result, and the stock
// must drop exactly once.
TEST(Layaway, TwoCreationsAtOnce) {
  DebtShop s;
  const std::string sale = s.receipt("pbig", 1);
  std::atomic<int> ok{0}, lost{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      Answer a = s.post(sale, "layaway", json::Map{{"amount", 1000}});
      if (a.status == 200) ++ok;
      else if (a.status == 409 || a.message() == "Чек уже закрыт" ||
               a.message() == "В чеке уже есть оплата — отложка недоступна")
        ++lost;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(lost.load(), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sale_payments WHERE sale_id = ?", sale), 1);
  EXPECT_EQ(s.qtyOf("pbig"), 4);
}

}  // namespace

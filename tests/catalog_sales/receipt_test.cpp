// Opening receipts, their lines (plain, marked, weighed, kits), removing a
// line and cancelling, over real HTTP on a fresh store.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cmath>
#include <ctime>
#include <limits>
#include <set>
#include <thread>

#include "catalog/sales/saleguards.h"
#include "catalog/sales/saletotals.h"
#include "catalog/sales/salewrite.h"
#include "catalog_sales/shop.h"
#include "legacy/legacy.h"

namespace {

using saletest::Answer;
using saletest::Shop;
using namespace saletest;

// Returns the local date as yymmdd, the middle part of a receipt number. Shop's constructor sets
// TZ and calls tzset before any test calls this, so the date follows that zone. The buffer holds
// six digits and the terminating NUL.
std::string today() {
  time_t t = time(nullptr);
  struct tm tmv {};
  localtime_r(&t, &tmv);
  char buf[8];
  strftime(buf, sizeof buf, "%y%m%d", &tmv);
  return buf;
}

// The seeded branch has prefix 'A', so the first receipt of the day is A-<yymmdd>-0001. Each later
// open on the branch, from either till, takes the next number.
TEST(SaleCreate, NumbersTabsAndRefusals) {
  Shop shop;
  // The owner opens on till csess1 with the branch's own client. The answer carries the empty item
  // list and that client.
  Answer a = shop.call("POST", "/api/sales", shop.owner, R"({"posSessionId": "csess1", "clientId": "cclient1"})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.message(), "Чек открыт");
  EXPECT_EQ(a.v["data"]["receiptNo"].asString(), "A-" + today() + "-0001");
  EXPECT_EQ(a.v["data"]["items"].size(), 0u);
  EXPECT_EQ(a.v["data"]["client"]["id"].asString(), kClient);
  EXPECT_TRUE(a.v["data"]["client"]["totalSpent"].isString()) << a.body;  // decimal text
  EXPECT_TRUE(a.v["data"]["totalNet"].isNumber());
  // Opening a receipt marks its till session busy.
  EXPECT_EQ(shop.value("SELECT status FROM pos_sessions WHERE id = ?", kSession1).asText(), "busy");
  // The slash form shares the counter.
  a = shop.call("POST", "/api/sales/", shop.owner, R"({"posSessionId": "csess2"})");
  // Only the path differs from the first call, so 0002 here shows that both route forms draw on
  // one counter.
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.v["data"]["receiptNo"].asString(), "A-" + today() + "-0002");
  // The seller is the caller. No clientId was sent, so the client is null.
  EXPECT_EQ(a.v["data"]["sellerId"].asString(), shop.st.owner.id);
  EXPECT_TRUE(a.v["data"]["client"].isNull());

  // Each refusal case is a raw request body, the status it must get and the exact message.
  struct Case {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {R"({})", 400, "Касса не выбрана — обновите страницу"},
      {R"({"posSessionId": 0})", 400, "Касса не выбрана — обновите страницу"},
      {R"({"posSessionId": "nosuch"})", 400, "Касса (сессия) не найдена"},
      // A till of another branch is not found for this user.
      {R"({"posSessionId": "csess3"})", 400, "Касса (сессия) не найдена"},
      {R"({"posSessionId": "csess1", "clientId": "cclient2"})", 400, "Клиент не найден"},
      {R"({"posSessionId": "csess1", "clientId": "nobody"})", 400, "Клиент не найден"},
  };
  // None of these cases may open a receipt. A refused open also leaves the numbering untouched,
  // because the limit loop below clears only till csess2.
  for (const auto& c : cases) {
    Answer r = shop.call("POST", "/api/sales", shop.owner, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_EQ(r.message(), c.message) << c.body;
  }
  // A number where a text belongs: handed over unchanged (offline: refused
  // by the back end).
  EXPECT_NE(shop.call("POST", "/api/sales", shop.owner, R"({"posSessionId": 12})").status, 201);

  // Tab limits: stored 3 → the fourth refused; 0 or null → one; a text that
  // is no number → no limit.
  struct Limit {
    // raw is stored unparsed as the JSON value of pos.max_sessions. allowed is how many of six
    // opens on csess2 succeed under that value.
    const char* raw;
    int allowed;
  } limits[] = {{"3", 3}, {"0", 1}, {"null", 1}, {"\"abc\"", 6}};
  for (const auto& l : limits) {
    SCOPED_TRACE(l.raw);
    // Receipts already open on csess2, such as 0002 above, would count against the limit, so each
    // case starts from zero tabs.
    shop.st.db.exec(bg(), "DELETE FROM sales WHERE pos_session_id = ?", kSession2);
    shop.setting("pos.max_sessions", l.raw);
    int made = 0;
    Answer last;
    // At most six attempts are made, so the text limit is shown as unlimited by all six
    // succeeding. The loop stops at the first refusal and keeps that answer.
    for (int i = 0; i < 6; ++i) {
      last = shop.call("POST", "/api/sales", shop.owner, R"({"posSessionId": "csess2"})");
      if (last.status != 201) break;
      ++made;
    }
    EXPECT_EQ(made, l.allowed);
    // The last answer is a refusal only when the loop stopped early. For example, with "3" three
    // opens succeed and the fourth answer is a 400 whose message names 3.
    if (l.allowed < 6) {
      EXPECT_EQ(last.status, 400);
      EXPECT_EQ(last.message(), "Достигнут лимит открытых чеков-вкладок (" + std::to_string(l.allowed) +
                                    ") — завершите или отмените лишние");
    }
  }
  // With the branch's shift closed, opening on one of its tills is refused even though the session
  // row still exists.
  shop.st.db.exec(bg(), "UPDATE shifts SET status = 'closed' WHERE id = ?", kShift);
  EXPECT_EQ(shop.call("POST", "/api/sales", shop.owner, R"({"posSessionId": "csess1"})").message(), "Смена закрыта");
}

// Eight threads open receipts at the same moment, alternating between the two tills. The limit is
// raised to 100 so it refuses none. The set drops duplicates, so a size of 8 shows that every
// thread got its own number.
TEST(SaleCreate, ConcurrentTillsGetDistinctNumbers) {
  Shop shop;
  shop.setting("pos.max_sessions", "100");
  std::vector<std::thread> ths;
  std::mutex mu;
  std::set<std::string> numbers;
  for (int i = 0; i < 8; ++i)
    ths.emplace_back([&, i] {
      Answer a = shop.call("POST", "/api/sales", shop.owner,
                           json::marshal(json::Map{{"posSessionId", i % 2 ? kSession1 : kSession2}}));
      // The lock guards the shared set and keeps each thread's assertion and insert together.
      std::lock_guard l(mu);
      EXPECT_EQ(a.status, 201) << a.body;
      numbers.insert(a.v["data"]["receiptNo"].asString());
    });
  // Every thread must finish before the set is counted.
  for (auto& t : ths) t.join();
  EXPECT_EQ(numbers.size(), 8u);
}

// Adding each kind of product line to one receipt, then removing a kit line.
TEST(SaleItems, PlainMarkedWeighedAndKit) {
  Shop shop;
  std::string sale = shop.open();
  // With no qty the line gets one unit. Adding three more merges into the same line: 4 × 500 =
  // 2000.
  Answer a = shop.add(sale, json::Map{{"productId", kWater}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Товар добавлен");
  a = shop.add(sale, json::Map{{"productId", kWater}, {"qty", "3"}});
  EXPECT_EQ(line(a, kWater)["qty"], json::Value(4.0)) << a.body;
  EXPECT_EQ(a.v["data"]["items"].size(), 1u);
  EXPECT_EQ(a.v["data"]["totalNet"], json::Value(2000.0));
  EXPECT_TRUE(line(a, kWater)["product"]["priceOut"].isString());  // decimal text

  // Marked: one unit whatever the quantity; the code is sold once.
  EXPECT_EQ(shop.add(sale, json::Map{{"productId", kCigs}}).status, 422);
  // Without a mark the marked product is refused with 422. With a mark the line holds one unit
  // even though qty 5 was sent.
  a = shop.add(sale, json::Map{{"productId", kCigs}, {"mark", "010460406000590021abc"}, {"qty", 5}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(line(a, kCigs)["qty"], json::Value(1.0));
  // The duplicate-mark message names the receipt that already holds the code, so its number is
  // kept here.
  std::string receiptNo = a.v["data"]["receiptNo"].asString();
  a = shop.add(sale, json::Map{{"productId", kCigs}, {"mark", "010460406000590021abc"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "Эта пачка уже пробита (чек " + receiptNo + ") — отсканируйте другую");

  // Weighed: 1290 × 350 g = 451.5, line total 452.
  a = shop.add(sale, json::Map{{"productId", kCheese}, {"weightGrams", 350}});
  ASSERT_EQ(a.status, 200) << a.body;
  // Price per kilogram times weight: 1290 × 350 / 1000 = 451.5 as the unit price, and the line
  // total rounds it to 452.
  const json::Value& ch = line(a, kCheese);
  EXPECT_EQ(ch["priceOutActual"], json::Value(451.5));
  EXPECT_EQ(ch["priceOutBase"], json::Value(451.5));
  EXPECT_EQ(ch["total"], json::Value(452.0));
  EXPECT_EQ(ch["weightGrams"], json::Value(350.0));
  // Each value is spliced unquoted into raw JSON: zero, a fraction, more than 1000000 and a text.
  // All four get the same weight message.
  for (const char* g : {"0", "12.5", "1000001", "\"x\""}) {
    Answer r = shop.call("POST", "/api/sales/" + sale + "/items", shop.owner,
                         std::string(R"({"productId":"pcheese","weightGrams":)") + g + "}");
    EXPECT_EQ(r.message(), "Весовой товар — нужен вес в граммах (скан этикетки весов)") << g;
  }

  // Kit: 700 spread as 262 + 2 × 219.
  a = shop.add(sale, json::Map{{"productId", kKit}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Набор добавлен");
  EXPECT_EQ(line(a, kCompA)["priceOutActual"], json::Value(262.0));
  EXPECT_EQ(line(a, kCompB)["priceOutActual"], json::Value(219.0));
  EXPECT_EQ(line(a, kCompB)["qty"], json::Value(2.0));
  // Both component lines carry the same kitGroupId, and that shared id is what removal later acts
  // on.
  EXPECT_EQ(line(a, kCompA)["kitGroupId"], line(a, kCompB)["kitGroupId"]);
  // The receipt total is water 2000 + cigarettes 1000 + cheese 452 + kit 700.
  EXPECT_EQ(a.v["data"]["totalNet"], json::Value(2000.0 + 1000 + 452 + 700));
  // Twice more: 3 kits need 6 of B with 6 on hand; a fourth does not fit.
  a = shop.add(sale, json::Map{{"productId", kKit}, {"qty", 2}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(line(a, kCompB)["qty"], json::Value(6.0));
  a = shop.add(sale, json::Map{{"productId", kKit}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "Набора нет в наличии — не хватает: «Часть Б»: нужно 8, доступно 6");

  // Removing one line of the group removes the group.
  std::string comp = line(shop.call("POST", "/api/sales/" + sale + "/items", shop.owner, R"({"productId":"pwater"})"),
                          kCompA)["id"].asString();
  // comp is part A's line id, read from the full item list returned by adding one more water.
  // Deleting that one line must remove both kit lines and write exactly one audit row.
  a = shop.call("DELETE", "/api/sales/" + sale + "/items/" + comp, shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Позиция удалена");
  EXPECT_TRUE(line(a, kCompA).isNull());
  EXPECT_TRUE(line(a, kCompB).isNull());
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'sale.item_remove' AND entity_id = ?", sale), 1);
}

TEST(SaleItems, QuantitiesPricesAndGuards) {
  Shop shop;
  std::string sale = shop.open();
  // qty is raw JSON text. 2147483648 is one past the 32-bit maximum, and an empty text is accepted
  // as the default of one. The two accepted rows add 1 + 3 water, which are the four already taken
  // noted below.
  struct Q {
    const char* qty;
    int status;
    const char* message;
  } qs[] = {
      {"1.5", 400, "Количество должно быть целым числом больше нуля"},
      {"0", 400, "Количество должно быть целым числом больше нуля"},
      {"\"abc\"", 400, "Количество должно быть целым числом больше нуля"},
      {"2147483648", 400, "Слишком большое количество"},
      {"\"\"", 200, "Товар добавлен"},
      {"\"3\"", 200, "Товар добавлен"},
  };
  // Each row posts water with its raw qty. Both the status and the message are checked.
  for (const auto& q : qs) {
    Answer a = shop.call("POST", "/api/sales/" + sale + "/items", shop.owner,
                         std::string(R"({"productId":"pwater","qty":)") + q.qty + "}");
    EXPECT_EQ(a.status, q.status) << q.qty << a.body;
    EXPECT_EQ(a.message(), q.message) << q.qty;
  }
  // Both a missing productId and a product of the other branch are reported as not found.
  EXPECT_EQ(shop.add(sale, json::Map{}).message(), "Товар не найден");
  EXPECT_EQ(shop.add(sale, json::Map{{"productId", kOther}}).message(), "Товар не найден");
  // Out of stock is flagged, never refused (10 on hand, 4 taken already).
  shop.st.db.exec(bg(), "UPDATE products SET qty = 0 WHERE id = ?", kWater);
  Answer a = shop.add(sale, json::Map{{"productId", kWater}});
  EXPECT_EQ(line(a, kWater)["soldOutOfStock"], json::Value(true));
  // Free price for a product without a retail price; merge only at the same price.
  a = shop.add(sale, json::Map{{"productId", kFree}, {"price", "1000"}});
  a = shop.add(sale, json::Map{{"productId", kFree}, {"price", 1000}});
  a = shop.add(sale, json::Map{{"productId", kFree}, {"price", 900}});
  int freeLines = 0;
  for (const auto& it : a.v["data"]["items"].asArray())
    if (it["productId"].asString() == kFree) ++freeLines;
  EXPECT_EQ(freeLines, 2);

  // Expired oldest batch: a manager's PIN.
  a = shop.add(sale, json::Map{{"productId", kMilk}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.message(), "«Молоко» просрочен (годен до 01.03.2020) — продать можно только с PIN менеджера");
  EXPECT_EQ(a.v["errors"]["code"].asString(), "expired");
  // A PIN that was never issued is refused with the same 403 status.
  a = shop.add(sale, json::Map{{"productId", kMilk}, {"pin", "0000"}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.message(), "PIN не найден или истёк");
  // A PIN is issued through the auth route. Only when that answers 201 is the add retried with it,
  // and that add must then succeed.
  Answer pin = shop.call("POST", "/api/auth/pin", shop.owner, "{}");
  if (pin.status == 201) {
    a = shop.add(sale, json::Map{{"productId", kMilk}, {"pin", pin.v["data"]["pin"]}});
    EXPECT_EQ(a.status, 200) << a.body;
  }

  // Nothing changes while something is paid or a terminal waits.
  ASSERT_EQ(shop.pay(sale, 100, "cash").status, 201);
  std::string itemId = a.v["data"]["items"][0]["id"].asString();
  a = shop.call("DELETE", "/api/sales/" + sale + "/items/" + itemId, shop.owner);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(), "В чеке уже оплачено 100 ₸ — чтобы уменьшить чек, сначала уберите оплату");
  // The hook reports a terminal payment of 1500 waiting for this receipt only, and no pending
  // payment for any other. While it is installed, adding a line is refused with 409.
  catalog::setPendingForSale([&](std::string_view, std::string_view id) -> std::optional<json::Value> {
    if (id == sale) return json::Value(json::Map{{"amount", 1500}, {"terminalId", "t1"}});
    return std::nullopt;
  });
  a = shop.add(sale, json::Map{{"productId", kWater}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.message(),
            "Чек ждёт оплату 1500 ₸ на терминале — менять его сейчас нельзя. Дождитесь ответа терминала или "
            "погасите окно суммы на терминале и нажмите «Снять ожидание».");
  // Setting the hook to null again stops the pending payment from being reported.
  catalog::setPendingForSale(nullptr);
}

// Six threads add the same mark at once, spread over receipts on two tills. Exactly one may
// succeed, and the other five get 409.
TEST(SaleItems, OneCodeTwiceAtOnceSellsOnce) {
  Shop shop;
  std::string s1 = shop.open(kSession1), s2 = shop.open(kSession2);
  // The counters are atomic because every thread increments them without a lock.
  std::atomic<int> ok{0}, taken{0};
  std::vector<std::thread> ths;
  for (int i = 0; i < 6; ++i)
    ths.emplace_back([&, i] {
      Answer a = shop.add(i % 2 ? s1 : s2, json::Map{{"productId", kCigs}, {"mark", "CODE-RACE-1"}});
      if (a.status == 200) ++ok;
      if (a.status == 409) ++taken;
    });
  for (auto& t : ths) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(taken.load(), 5);
  // A returned line frees its code.
  std::string lineId = shop.value("SELECT id FROM sale_items WHERE mark = ?", "CODE-RACE-1").asText();
  std::string saleOf = shop.value("SELECT sale_id FROM sale_items WHERE mark = ?", "CODE-RACE-1").asText();
  shop.st.db.exec(bg(), "INSERT INTO returns (id, sale_id, branch_id, user_id, total_return) VALUES ('r1', ?, ?, ?, 1000)",
                  saleOf, shop.st.branch, shop.st.owner.id);
  shop.st.db.exec(bg(), "INSERT INTO return_items (id, return_id, sale_item_id, product_id, qty, price, total) "
                        "VALUES ('ri1', 'r1', ?, ?, 1, 1000, 1000)", lineId, kCigs);
  EXPECT_EQ(shop.add(s1, json::Map{{"productId", kCigs}, {"mark", "CODE-RACE-1"}}).status, 200);
}

// A repeated Idempotency-Key with the same body replays the first answer and marks it with
// Idempotent-Replayed. The line stays at quantity 1. The same key with a different body is refused
// with code idempotency.mismatch.
TEST(SaleItems, IdempotentAdd) {
  Shop shop;
  std::string sale = shop.open();
  net::Headers h;
  h.set("Idempotency-Key", "scan-000001");
  std::string path = "/api/sales/" + sale + "/items";
  Answer a = shop.call("POST", path, shop.owner, R"({"productId":"pwater"})", h);
  ASSERT_EQ(a.status, 200) << a.body;
  Answer b = shop.call("POST", path, shop.owner, R"({"productId":"pwater"})", h);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.headers.get("Idempotent-Replayed"), "true");
  EXPECT_EQ(shop.value("SELECT qty FROM sale_items WHERE sale_id = ?", sale).asInt(), 1);
  Answer c = shop.call("POST", path, shop.owner, R"({"productId":"pwater","qty":2})", h);
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.v["errors"]["code"].asString(), "idempotency.mismatch");
}

TEST(SaleCancel, DeletesFreesAndGuards) {
  Shop shop;
  std::string empty = shop.open(kSession2);
  // Cancelling a receipt with no lines deletes its row and writes no audit entry. It also frees
  // the till, and a second delete finds nothing, so the answer is 404.
  Answer a = shop.call("DELETE", "/api/sales/" + empty, shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Чек отменён");
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM sales WHERE id = ?", empty), 0);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'sale.cancel' AND entity_id = ?", empty), 0);
  EXPECT_EQ(shop.value("SELECT status FROM pos_sessions WHERE id = ?", kSession2).asText(), "free");
  EXPECT_EQ(shop.call("DELETE", "/api/sales/" + empty, shop.owner).status, 404);

  // Two waters make a total of 1000, paid as 300 in cash plus 200 by a non-cash method.
  std::string sale = shop.open();
  shop.add(sale, json::Map{{"productId", kWater}, {"qty", 2}});
  ASSERT_EQ(shop.pay(sale, 300, "cash").status, 201);
  ASSERT_EQ(shop.pay(sale, 200, "varad_qr").status, 201);
  a = shop.call("DELETE", "/api/sales/" + sale, shop.owner);
  EXPECT_EQ(a.status, 409) << a.body;  // the card payment must be taken off first
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM sale_payments WHERE sale_id = ?", sale), 2);
  // Only the non-cash payment is taken off. Afterwards the cancel succeeds, and its audit details
  // list one line, a total of 1000 and the one cash payment.
  std::string qr = shop.value("SELECT id FROM sale_payments WHERE sale_id = ? AND payment_type <> 'cash'", sale).asText();
  ASSERT_EQ(shop.call("DELETE", "/api/payments/" + qr, shop.owner).status, 200);
  a = shop.call("DELETE", "/api/sales/" + sale, shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  auto details = json::parse(shop.value("SELECT details FROM audit_logs WHERE action = 'sale.cancel' AND entity_id = ?", sale).asText());
  EXPECT_EQ(details["items"], json::Value(1.0));
  EXPECT_EQ(details["total"], json::Value(1000.0));
  EXPECT_EQ(details["cashPayments"].size(), 1u);

  std::string layaway = shop.open();
  // A receipt with stock_deducted set is refused cancellation with the message about a held order.
  shop.st.db.exec(bg(), "UPDATE sales SET stock_deducted = 1 WHERE id = ?", layaway);
  EXPECT_EQ(shop.call("DELETE", "/api/sales/" + layaway, shop.owner).message(),
            "Это отложка на кассе — верните её в отложку или отмените отложку (тогда товар и предоплата вернутся)");
}

// lineTotal is price times qty less a percent discount, rounded to a whole number. For example,
// 1999 × 3 = 5997 less 15 % is 5097.45, which gives 5097; 105 less 10 % is 94.5, which gives 95. A
// negative price, a negative quantity or a discount over 100 gives 0, and a negative discount is
// ignored.
TEST(SaleTotals, Table) {
  struct L {
    double price, qty, disc, want;
  } ls[] = {{1999, 3, 15, 5097}, {105, 1, 10, 95}, {333.5, 1, 0, 334}, {0.5, 1, 0, 1}, {99.99, 3, 0, 300},
            {-5, 1, 0, 0},       {10, -1, 0, 0},   {10, 1, 150, 0},    {10, 1, -5, 10}};
  for (const auto& l : ls) EXPECT_EQ(catalog::lineTotal(l.price, l.qty, l.disc), l.want) << l.price;
  // A kit of 333 is split over 2 of a and 3 of b, whose list prices add up to 350. The
  // whole-number unit prices times their quantities must add up to exactly 333.
  std::vector<catalog::KitComp> comps(2);
  comps[0].productID = "a";
  comps[0].qty = 2;
  comps[0].comp = json::Value(json::Map{{"priceOut", 100}});
  comps[1].productID = "b";
  comps[1].qty = 3;
  comps[1].comp = json::Value(json::Map{{"priceOut", 50}});
  auto units = catalog::allocateKitUnits(333, comps, "retail");
  EXPECT_EQ(units[0] * 2 + units[1] * 3, 333);  // never 334
}

}  // namespace

namespace {

// The quantity check at its edges: the whole part is judged against the
// 32-bit range in absolute value, a fraction anywhere else is refused.
TEST(SaleGuards, QuantityMessages) {
  // An empty message means the quantity passes this check, so zero and negative values pass it. A
  // whole part beyond ±2147483647, including -2147483648 and both infinities, gets the too-large
  // message. A fraction or NaN gets the whole-number message.
  const std::string big = "Количество слишком большое — проверьте, не отсканирован ли штрихкод в поле количества";
  const std::string whole = "Количество — целое число";
  struct Case {
    double qty;
    std::string want;
  } cases[] = {
      {1, ""},
      {0, ""},
      {-3, ""},
      {2147483647, ""},
      {-2147483647, ""},
      {2147483647.5, whole},
      {-2147483648, big},
      {2147483648, big},
      {9.5, whole},
      {std::numeric_limits<double>::infinity(), big},
      {-std::numeric_limits<double>::infinity(), big},
      {std::nan(""), whole},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::qtyMsg(c.qty), c.want) << c.qty;
}

}  // namespace

namespace {

// What the screens of the shop hear.
struct Screens : legacy::Emitter {
  // These screens keep only sale:changed events, each recorded as "room payload" so the test can
  // compare the payloads exactly.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // "room event payload"
  // Every event wakes the waiters, but only sale:changed events are recorded.
  void Emit(const std::string& room, const std::string& event, const json::Value& payload) override {
    std::lock_guard l(mu);
    if (event == "sale:changed") seen.push_back(room + " " + json::marshal(payload));
    cv.notify_all();
  }
  // Waits up to 10 s for n recorded events. It returns whatever has arrived by then, so the
  // comparison reports any that are short or extra.
  std::vector<std::string> wait(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return seen.size() >= n; });
    return seen;
  }
};

// Each change of a receipt tells the branch which receipt changed and how;
// a refused change tells nobody.
TEST(SaleEvents, ChangesAnnounceTheReceiptAndTheirKind) {
  Shop shop;
  auto screens = std::make_shared<Screens>();
  // The recorder replaces the service's emitter, so it sees every event the receipt routes send.
  shop.s->g->legacyClient().setEmitter(screens);
  std::string sale = shop.open();
  net::Headers phone;
  // The X-Mobile-Device header shows up as mobile true in the payload of the add event only.
  phone.set("X-Mobile-Device", "phone-1");
  Answer a = shop.call("POST", "/api/sales/" + sale + "/items", shop.owner,
                       json::marshal(json::Map{{"productId", kWater}}), phone);
  ASSERT_EQ(a.status, 200) << a.body;
  std::string item = a.v["data"]["items"][0]["id"].asString();
  // Any 4xx will do here. The refused add must not emit an event.
  EXPECT_EQ(shop.add(sale, json::Map{{"productId", "no-such-product"}}).status / 100, 4);
  ASSERT_EQ(shop.call("DELETE", "/api/sales/" + sale + "/items/" + item, shop.owner).status, 200);
  ASSERT_EQ(shop.call("DELETE", "/api/sales/" + sale, shop.owner).status, 200);
  // Events go to the room branch:<id>. The trailing space matches the separator Emit writes.
  const std::string room = "branch:" + shop.st.branch + " ";
  // Events go out in order: an event of the refused change would stand
  // between the first two.
  auto seen = screens->wait(3);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      room + R"({"id":")" + sale + R"(","kind":"add","mobile":true})",
                      room + R"({"id":")" + sale + R"(","kind":"remove","mobile":false})",
                      room + R"({"id":")" + sale + R"(","kind":"cancel","mobile":false})",
                  }));
}

}  // namespace

// Payments and completion: the stock, cost, cash and till commit, the fiscal
// hand-off through the scripted fiscal service, and the races of two tills
// and of a repeated request.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "catalog/core/idempotent.h"
#include "catalog/core/products.h"
#include "catalog/core/jsjson.h"
#include "catalog/sales/salepay.h"
#include "catalog/sales/saletotals.h"
#include "catalog_sales/shop.h"

namespace {

using namespace saletest;

// Scripted fiscal reply that reports success with check number CN-77; the tests that install it
// expect isFiscalized true and webkassaCheckNo CN-77 in the completion answer.
const char* const kFiscalOk =
    R"({"result":{"success":true,"checkNumber":"CN-77","dateTime":"15.12.2026 10:00","regNumber":"R1","ticketUrl":"http://t/1"},"updated":null})";

// A receipt with 2 water (1000), 350 g of cheese (452) and one kit (700).
std::string ringUp(Shop& shop, const std::string& session = kSession1) {
  // The helper returns the sale id, so it uses EXPECT rather than ASSERT, because gtest's ASSERT
  // macros only compile in functions that return void. A failed add is reported, but the caller
  // still gets the sale.
  std::string sale = shop.open(session);
  // The three lines add up to 1000 + 452 + 700 = 2152, the receipt total that the completion and
  // recount tests check against.
  EXPECT_EQ(shop.add(sale, json::Map{{"productId", kWater}, {"qty", 2}}).status, 200);
  EXPECT_EQ(shop.add(sale, json::Map{{"productId", kCheese}, {"weightGrams", 350}}).status, 200);
  EXPECT_EQ(shop.add(sale, json::Map{{"productId", kKit}}).status, 200);
  return sale;
}

// Checks payment limits, commission, cash change, amount and method validation, payment removal,
// and storing a terminal answer, all on one open sale plus a second sale on the other session.
TEST(SalePay, PaymentsAndRest) {
  Shop shop;
  std::string sale = shop.open();
  shop.add(sale, json::Map{{"productId", kWater}, {"qty", 6}});  // 3000
  shop.add(sale, json::Map{{"productId", kFree}, {"price", 200}});  // 3200
  // Six waters at 3000 plus a free-price line at 200 leave 3200 due. A card-type payment two
  // hundredths above that is refused, while the cash payment below is allowed to exceed the rest.
  Answer a = shop.pay(sale, 3200.02, "varad_qr");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "Сумма 3200.02 ₸ больше остатка по чеку (3200 ₸) — обновите экран");
  a = shop.pay(sale, 1000, "varad_qr");
  ASSERT_EQ(a.status, 201) << a.body;
  // Both commission values come back as text. 1000 at 0.95 % gives 1000 × 0.95 / 100 = 9.5.
  EXPECT_EQ(a.v["data"]["payment"]["commissionAmount"].asString(), "9.5");
  EXPECT_EQ(a.v["data"]["payment"]["commissionPercent"].asString(), "0.95");
  EXPECT_EQ(a.v["data"]["payment"]["paymentType"].asString(), "varad_qr");
  // A raw call sends the amount as the string "5000", so the endpoint must accept numeric text.
  // The rest is 3200 − 1000 = 2200, and the change is 5000 − 2200 = 2800.
  a = shop.call("POST", "/api/payments", shop.owner,
                json::marshal(json::Map{{"saleId", sale}, {"amount", "5000"}, {"paymentType", "cash"}}));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.v["data"]["change"], json::Value(2800.0));
  EXPECT_EQ(a.v["data"]["remaining"], json::Value(0.0));
  EXPECT_EQ(a.v["data"]["fullyPaid"], json::Value(true));
  // The third value is the JSON empty string. These bodies name the method under methodCode, yet
  // each of the three still gets the amount message.
  for (const char* amount : {"0", "-5", "\"\""}) {
    Answer r = shop.call("POST", "/api/payments", shop.owner,
                         "{\"saleId\":\"" + sale + "\",\"methodCode\":\"cash\",\"amount\":" + amount + "}");
    EXPECT_EQ(r.message(), "Сумма должна быть > 0") << amount;
  }
  // The sale is already fully paid here, so the unknown-method and disabled-method messages show
  // that the method checks answer before any remaining-amount check.
  EXPECT_EQ(shop.pay(sale, 10, "nosuch").message(), "Неизвестный способ оплаты");
  // Replacing the branch list with a single inactive cash entry switches cash off for this
  // branch's later payments.
  shop.setting("payments.methods", R"([{"code":"cash","name":"Наличные","kind":"cash","active":false}])");
  EXPECT_EQ(shop.pay(sale, 10, "cash").message(), "Этот способ оплаты отключён");
  // A synthetic built-in type: "halyk" is no listed method.
  std::string other = shop.open(kSession2);
  // A second open sale on the other session takes a one-cent payment by a type that is not in the
  // branch list; its methodName falls back to the bare code.
  shop.add(other, json::Map{{"productId", kWater}});
  a = shop.pay(other, 0.01, "halyk");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.v["data"]["payment"]["methodName"].asString(), "halyk");
  std::string pid = a.v["data"]["payment"]["id"].asString();
  // Removing the payment answers with the removed amount. A repeat of the same DELETE finds
  // nothing and gets 404. The audit row is keyed by the sale id, not the payment id.
  a = shop.call("DELETE", "/api/payments/" + pid, shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["removed"], json::Value(0.01));
  EXPECT_EQ(shop.call("DELETE", "/api/payments/" + pid, shop.owner).status, 404);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'payment.remove' AND entity_id = ?", other), 1);
  // The terminal answer: an object only.
  std::string card = shop.value("SELECT id FROM sale_payments WHERE sale_id = ? AND payment_type = 'varad_qr'", sale).asText();
  // The stored terminal answer must be a JSON object, so an array body is refused with 400 before
  // anything is stored.
  EXPECT_EQ(shop.call("PUT", "/api/payments/" + card + "/terminal-response", shop.owner, "[1]").status, 400);
  a = shop.call("PUT", "/api/payments/" + card + "/terminal-response", shop.owner, R"({"rrn":"1"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["terminalResponse"]["rrn"].asString(), "1");
}

// Walks one receipt from an unpaid refusal through a mixed card and cash payment to completion,
// then checks the stock, cost, cash book, session, outbox, audit and fiscal effects and the
// closed-sale refusals.
TEST(SaleComplete, MainRoad) {
  Shop shop;
  shop.bridge->reply("fiscalize", kFiscalOk);
  std::string sale = ringUp(shop);
  Answer a = shop.complete(sale);
  EXPECT_EQ(a.status, 400);
  // The refusal quotes paid against total: nothing paid yet against the 2152 receipt.
  EXPECT_EQ(a.message(), "Оплачено 0 из 2152 ₸");
  ASSERT_EQ(shop.pay(sale, 1152, "varad_card").status, 201);
  ASSERT_EQ(shop.pay(sale, 5000, "cash").status, 201);
  // cashGiven is sent as text and comes back as the number 5000.
  a = shop.complete(sale, json::Map{{"cashGiven", "5000"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Продажа завершена");
  const json::Value& d = a.v["data"];
  EXPECT_EQ(d["status"].asString(), "completed");
  EXPECT_EQ(d["isFiscalized"], json::Value(true));
  EXPECT_EQ(d["webkassaCheckNo"].asString(), "CN-77");
  EXPECT_EQ(d["cashGiven"], json::Value(5000.0));
  // One cash book row: what the receipt cost beyond the card, not the change.
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM cash_book WHERE type = 'sale' AND reference_id = ?", d["receiptNo"].asString()), 1);
  // Card 1152 leaves 2152 − 1152 = 1000 to cash. The 5000 handed over is not booked, only the
  // 1000.
  EXPECT_EQ(shop.value("SELECT amount FROM cash_book WHERE reference_id = ?", d["receiptNo"].asString()).asDouble(), 1000);
  // Stock: water 10 → 8, batches too; cheese keeps its count, one unit of its batch; kit parts down.
  EXPECT_EQ(shop.value("SELECT qty FROM products WHERE id = ?", kWater).asInt(), 8);
  EXPECT_EQ(shop.value("SELECT qty_remaining FROM product_batches WHERE id = ?", "bw1").asInt(), 8);
  EXPECT_EQ(shop.value("SELECT qty FROM products WHERE id = ?", kCheese).asInt(), 3);
  EXPECT_EQ(shop.value("SELECT qty_remaining FROM product_batches WHERE id = ?", "bc1").asInt(), 4);
  EXPECT_EQ(shop.value("SELECT qty FROM products WHERE id = ?", kCompB).asInt(), 4);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM stock_moves WHERE reason = 'sale' AND doc_id = ?", sale), 3);
  EXPECT_EQ(shop.value("SELECT cost_in FROM sale_items WHERE sale_id = ? AND product_id = 'pwater'", sale).asDouble(), 300);
  // A kit part without batches costs its buying price.
  EXPECT_EQ(shop.value("SELECT cost_in FROM sale_items WHERE sale_id = ? AND product_id = 'pcompb'", sale).asDouble(), 90);
  for (const auto& it : d["items"].asArray()) {
    EXPECT_TRUE(it["costIn"].isString()) << "cost is a decimal text";
    EXPECT_TRUE(it["total"].isNumber());
  }
  // Completion frees the till session, which lets FiscalRoads open a new sale on the default
  // session in each case.
  EXPECT_EQ(shop.value("SELECT status FROM pos_sessions WHERE id = ?", kSession1).asText(), "free");
  // Successful fiscalisation leaves no fiscal outbox row; only the cloud row is queued.
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM sync_outbox WHERE queue_type = 'cloud' AND record_id = ?", sale), 1);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM sync_outbox WHERE queue_type = 'fiscal' AND record_id = ?", sale), 0);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'sale.complete' AND entity_id = ?", sale), 1);
  // The fiscal service saw exactly one call, carrying the sale id and markPayments false.
  auto calls = shop.bridge->bodies("fiscalize");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["saleId"].asString(), sale);
  EXPECT_EQ(calls[0]["markPayments"], json::Value(false));
  // Closed: no more payments, removals or a second completion.
  EXPECT_EQ(shop.complete(sale).message(), "Чек уже закрыт");
  EXPECT_EQ(shop.pay(sale, 1, "cash").message(), "Чек уже закрыт");
  // The closed sale's bank answer is attached once, never replaced.
  std::string card = shop.value("SELECT id FROM sale_payments WHERE sale_id = ? AND payment_type <> 'cash'", sale).asText();
  // The first terminal answer on a closed sale is accepted; a second one with a different rrn gets
  // 409.
  EXPECT_EQ(shop.call("PUT", "/api/payments/" + card + "/terminal-response", shop.owner, R"({"rrn":"1"})").status, 200);
  EXPECT_EQ(shop.call("PUT", "/api/payments/" + card + "/terminal-response", shop.owner, R"({"rrn":"2"})").status, 409);
}

// One Shop and one scripted bridge persist across all cases, so a case that scripts only fiscalize
// runs with the ofd-provider reply an earlier case left. "offline" switches the provider back
// after "operator none", and each later case rescripts fiscalize, overriding the offline reply set
// in the queued block.
TEST(SaleComplete, FiscalRoads) {
  Shop shop;
  struct Case {
    const char* name;
    std::function<void(fakes::FakeBridge&)> script;
    bool fiscalized, queued;
    const char* ofdError;
  } cases[] = {
      {"operator none", [](fakes::FakeBridge& b) { b.reply("ofd-provider", R"({"provider":"none"})"); }, false, false, ""},
      {"offline", [](fakes::FakeBridge& b) {
         b.reply("ofd-provider", R"({"provider":"webkassa"})");
         b.reply("fiscalize", R"({"result":{"success":false,"offline":true,"error":"нет связи"},"updated":null})");
       }, false, true, ""},
      {"unreachable", [](fakes::FakeBridge& b) { b.refuse("fiscalize", 502, "нет"); }, false, true, ""},
      {"refused", [](fakes::FakeBridge& b) {
         b.reply("fiscalize", R"({"result":{"success":false,"error":"Неверная сумма"},"updated":null})");
       }, false, true, "Неверная сумма"},
      {"bad json", [](fakes::FakeBridge& b) { b.reply("fiscalize", "[1,2]"); }, false, true, ""},
  };
  for (const auto& c : cases) {
    // Tags every failure inside the iteration with the case name.
    SCOPED_TRACE(c.name);
    c.script(*shop.bridge);
    std::string sale = shop.open();
    shop.add(sale, json::Map{{"productId", kWater}});
    // One water costs 500, so this cash payment settles the receipt exactly.
    shop.pay(sale, 500, "cash");
    Answer a = shop.complete(sale);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.v["data"]["isFiscalized"], json::Value(c.fiscalized));
    // Counts only unsent fiscal rows: a refused, offline, unreachable or malformed answer queues
    // one, while a skipped operator queues none.
    EXPECT_EQ(shop.count("SELECT COUNT(*) FROM sync_outbox WHERE queue_type = 'fiscal' AND synced_at IS NULL AND "
                         "record_id = ?", sale), c.queued ? 1 : 0);
    // A missing or null ofdError is compared as an empty string, so only the refused case expects
    // text.
    EXPECT_EQ(a.v["data"]["ofdError"].isNull() ? std::string() : a.v["data"]["ofdError"].asString(), c.ofdError);
    if (std::string(c.name) == "operator none") {
      EXPECT_EQ(a.v["data"]["fiscalSkipped"], json::Value(true));
    }
    // The cloud row and the audit row follow the sale on every road, once.
    EXPECT_EQ(shop.count("SELECT COUNT(*) FROM sync_outbox WHERE queue_type = 'cloud' AND operation = 'create' AND "
                         "record_id = ?", sale), 1);
    EXPECT_EQ(shop.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'sale.complete' AND entity_id = ?", sale), 1);
    // Manual fiscalisation of the queued receipt while its row is unsent
    // queues nothing more.
    if (c.queued) {
      // The manual retry also gets an offline answer. It reports the queue message, and the total
      // fiscal row count, sent or not, stays at one.
      shop.bridge->reply("fiscalize", R"({"result":{"success":false,"offline":true},"updated":null})");
      Answer m = shop.call("PUT", "/api/sales/" + sale + "/fiscalize", shop.owner);
      EXPECT_EQ(m.status, 200) << m.body;
      EXPECT_EQ(m.message(), "Webkassa недоступна — чек поставлен в очередь");
      EXPECT_EQ(shop.count("SELECT COUNT(*) FROM sync_outbox WHERE queue_type = 'fiscal' AND record_id = ?", sale), 1);
    }
  }
  std::string open = shop.open();
  // Manual fiscalisation of a sale that is still open is refused.
  EXPECT_EQ(shop.call("PUT", "/api/sales/" + open + "/fiscalize", shop.owner).message(), "Чек ещё не завершён");
}

// A recount that finds the stored totals right writes nothing (another
// connection sees no commit); one that finds them stale writes them.
TEST(SaleTotals, AnUnchangedRecountWritesNothing) {
  Shop shop;
  const std::string sale = ringUp(shop);
  sqlitedb::DB other = sqlitedb::OpenPlain(shop.st.file, 1);
  auto version = [&] { return (*other.queryRow(bg(), "PRAGMA data_version"))[0].asInt(); };
  const std::int64_t before = version();
  catalog::recalcIn(bg(), catalog::dbtx(shop.st.db), sale);
  EXPECT_EQ(version(), before);
  // Corrupting the stored total and setting the price-change flag makes the next recount stale, so
  // it must commit.
  shop.st.db.exec(bg(), "UPDATE sales SET total_net = 0, has_price_change = 1 WHERE id = ?", sale);
  const std::int64_t stale = version();
  EXPECT_NE(stale, before);
  catalog::recalcIn(bg(), catalog::dbtx(shop.st.db), sale);
  EXPECT_NE(version(), stale);
  // The recount restores 2152 and clears the flag.
  EXPECT_EQ(shop.value("SELECT total_net FROM sales WHERE id = ?", sale).asDouble(), 2152);
  EXPECT_EQ(shop.value("SELECT has_price_change FROM sales WHERE id = ?", sale).asInt(), 0);
  other.close();
}

// Covers the paid threshold, the right needed to skip fiscalisation, and the cost of a free-price
// line.
TEST(SaleComplete, PaidEdgesAndRights) {
  Shop shop;
  shop.bridge->reply("fiscalize", kFiscalOk);
  std::string sale = shop.open();
  shop.add(sale, json::Map{{"productId", kFree}, {"price", 1000}});
  shop.pay(sale, 999.98, "cash");
  Answer a = shop.complete(sale);
  // 999.98 of 1000 is a shortfall of 0.02, and completion is refused.
  EXPECT_EQ(a.message(), "Оплачено 999.98 из 1000 ₸");
  shop.pay(sale, 0.01, "cash");
  // Cash only, without fiscalisation: the cashier lacks the right.
  a = shop.complete(sale, json::Map{{"noFiscalize", true}}, shop.cashier);
  // After another 0.01 the sale holds 999.99. The cashier's request fails only on the right, and
  // the owner's identical request below succeeds, so a 0.01 shortfall is accepted.
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.message(), "Нет права на нефискализированную продажу");
  a = shop.complete(sale, json::Map{{"noFiscalize", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["fiscalSkipped"], json::Value(true));
  EXPECT_EQ(a.v["data"]["isFiscalized"], json::Value(false));
  // Skipping fiscalisation means the fiscal service is never called.
  EXPECT_EQ(shop.bridge->calls("fiscalize"), 0u);
  // The free-price line's cost from its 25 % margin.
  EXPECT_EQ(shop.value("SELECT cost_in FROM sale_items WHERE sale_id = ?", sale).asDouble(), 800);
}

// Four threads complete the same paid receipt at once; exactly one may win, and the others must
// see it closed with 409 or 400.
TEST(SaleComplete, TwoTillsOneReceipt) {
  Shop shop;
  shop.bridge->reply("fiscalize", kFiscalOk);
  std::string sale = shop.open();
  shop.add(sale, json::Map{{"productId", kWater}, {"qty", 10}});
  shop.pay(sale, 5000, "cash");
  std::atomic<int> ok{0}, closed{0};
  std::vector<std::thread> ths;
  // Ten waters paid with 5000, completed by four racers.
  for (int i = 0; i < 4; ++i)
    ths.emplace_back([&] {
      Answer a = shop.complete(sale);
      if (a.status == 200) ++ok;
      else if (a.status == 409 || a.status == 400) ++closed;
    });
  for (auto& t : ths) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(closed.load(), 3);
  // Stock falls from 10 to 0 once. A second commit would drive the product and its batch below
  // zero, and a second cash book row would double the cash.
  EXPECT_EQ(shop.value("SELECT qty FROM products WHERE id = ?", kWater).asInt(), 0);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM cash_book WHERE type = 'sale' AND branch_id = ?", shop.st.branch), 1);
  EXPECT_EQ(shop.value("SELECT MIN(qty_remaining) FROM product_batches WHERE product_id = ?", kWater).asInt(), 0);
}

// Three concurrent completions share one Idempotency-Key. The work, the fiscal call and the cash
// row must each happen once, and a later repeat is answered as a replay.
TEST(SaleComplete, DoubleSubmitWithOneKey) {
  Shop shop;
  shop.bridge->reply("fiscalize", kFiscalOk);
  std::string sale = shop.open();
  shop.add(sale, json::Map{{"productId", kWater}});
  shop.pay(sale, 500, "cash");
  net::Headers h;
  h.set("Idempotency-Key", "complete-0001");
  std::atomic<int> ok{0}, replayed{0};
  std::vector<std::thread> ths;
  for (int i = 0; i < 3; ++i)
    ths.emplace_back([&] {
      Answer a = shop.complete(sale, json::Map{}, "", h);
      if (a.status == 200) ++ok;
      if (a.headers.get("Idempotent-Replayed") == "true") ++replayed;
    });
  for (auto& t : ths) t.join();
  // Only one success is required, because a racer that arrives while the first still runs may be
  // refused instead of replayed.
  EXPECT_GE(ok.load(), 1);
  EXPECT_EQ(shop.bridge->calls("fiscalize"), 1u);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM cash_book WHERE type = 'sale' AND branch_id = ?", shop.st.branch), 1);
  Answer again = shop.complete(sale, json::Map{}, "", h);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.headers.get("Idempotent-Replayed"), "true");
}

// Each listed code resolves to its stored payment type, and toEnumType maps a method object by its
// wkType.
TEST(PayMethods, ResolveAndTypes) {
  Shop shop;
  auto gp = shop.s->g.get();
  (void)gp;
  struct T {
    const char* code;
    const char* type;
  } ts[] = {{"cash", "cash"}, {"halyk_card", "halyk"}, {"multi_qr", "multi_qr"}, {"transfer", "transfer"}};
  for (const auto& t : ts) {
    std::string sale = shop.open(kSession2);
    shop.add(sale, json::Map{{"productId", kWater}});
    Answer a = shop.pay(sale, 100, t.code);
    ASSERT_EQ(a.status, 201) << t.code << a.body;
    EXPECT_EQ(a.v["data"]["payment"]["paymentType"].asString(), t.type) << t.code;
  }
  // The number 4 maps to varad_qr and 0 to cash, but the text "0" maps to halyk, so the JSON type
  // of wkType matters.
  EXPECT_EQ(catalog::toEnumType(json::Map{{"code", "own"}, {"wkType", 4}}), "varad_qr");
  EXPECT_EQ(catalog::toEnumType(json::Map{{"code", "own"}, {"wkType", 0}}), "cash");
  EXPECT_EQ(catalog::toEnumType(json::Map{{"code", "own"}, {"wkType", "0"}}), "halyk");
}

// The branch's own list comes first, in its order; a default whose code it
// lists is not added again; an entry that is not an object keeps its place
// and is never chosen.
TEST(PayMethods, TheBranchListBeforeTheDefaults) {
  Shop shop;
  auto p = catalog::NewProducts(shop.st.db, &shop.s->g->legacyClient(), nullptr, shop.st.install);
  const auto ctx = bg();
  json::Array defaults = catalog::payMethodsAll(*p, ctx, shop.st.branch);
  // The branch has no list of its own yet, so only the ten defaults are returned.
  ASSERT_EQ(defaults.size(), 10u);

  // The stored list has three entries, two of whose codes are defaults, so the merge gives 3 + 10
  // − 2 = 11.
  shop.setting("payments.methods", R"([{"code":"cash","active":false},7,{"code":"halyk_card","commission":2.5}])");
  json::Array all = catalog::payMethodsAll(*p, ctx, shop.st.branch);
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all[0]["active"], json::Value(false));
  EXPECT_EQ(json::marshal(all[1]), "7");
  // The branch's halyk_card entry keeps its own commission.
  EXPECT_EQ(all[2]["commission"], json::Value(2.5));
  std::vector<std::string> rest;
  for (size_t i = 3; i < all.size(); ++i) rest.push_back(all[i]["code"].asString());
  std::vector<std::string> want;
  for (const auto& d : defaults)
    if (d["code"].asString() != "cash" && d["code"].asString() != "halyk_card") want.push_back(d["code"].asString());
  // The remaining defaults keep their default order after the branch entries.
  EXPECT_EQ(rest, want);

  auto cash = catalog::resolvePayMethod(*p, ctx, shop.st.branch, json::Value("cash"));
  ASSERT_TRUE(cash);
  EXPECT_EQ((*cash)["active"], json::Value(false));  // the stored entry, not a synthetic one
  // Neither the non-object entry's value nor a bare number resolves to a method.
  EXPECT_FALSE(catalog::resolvePayMethod(*p, ctx, shop.st.branch, json::Value(7)));
  EXPECT_FALSE(catalog::resolvePayMethod(*p, ctx, shop.st.branch, json::Value(1)));
  EXPECT_FALSE(catalog::resolvePayMethod(*p, ctx, shop.st.branch, json::Value("no-such-method")));
  // Refused at the till: the branch switched cash off.
  std::string sale = shop.open(kSession2);
  shop.add(sale, json::Map{{"productId", kWater}});
  // Cash resolves to the stored inactive entry, so paying by cash is refused.
  EXPECT_EQ(shop.pay(sale, 100, "cash").status, 400);
}

}  // namespace

namespace {

using namespace saletest;

// Holds the fiscal call open to show that the sale is committed before the operator answers, and
// that a repeat with the same key is refused while the first request runs.
TEST(SaleComplete, RepeatWhileTheOperatorHoldsTheFirst) {
  Shop shop;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  // The scripted operator marks that it was entered and then blocks until released. The ten-second
  // bound keeps a broken path from hanging the test.
  shop.bridge->on("fiscalize", [&](const json::Value&) {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(10), [&] { return release; });
    return std::string(R"({"result":{"success":true,"checkNumber":"H1"},"updated":null})");
  });
  std::string sale = shop.open();
  shop.add(sale, json::Map{{"productId", kWater}});
  shop.pay(sale, 500, "cash");
  net::Headers h;
  h.set("Idempotency-Key", "held-complete-1");
  Answer first;
  // The first completion runs on its own thread and stops inside the held fiscal call.
  std::thread t([&] { first = shop.complete(sale, json::Map{}, "", h); });
  {
    std::unique_lock l(mu);
    // Waits until the operator is entered, so the checks below see the state between the commit
    // and the fiscal answer.
    cv.wait_for(l, std::chrono::seconds(10), [&] { return entered; });
  }
  // The sale is committed before the operator answers.
  EXPECT_EQ(shop.value("SELECT status FROM sales WHERE id = ?", sale).asText(), "completed");
  // One water already left stock, 10 → 9, while the fiscal answer is still pending.
  EXPECT_EQ(shop.value("SELECT qty FROM products WHERE id = ?", kWater).asInt(), 9);
  Answer again = shop.complete(sale, json::Map{}, "", h);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.message(), "Запрос ещё выполняется — подождите");
  {
    std::lock_guard l(mu);
    release = true;
  }
  // Releasing the operator lets the first request finish with the held check number H1; only then
  // is a repeat replayed.
  cv.notify_all();
  t.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.v["data"]["webkassaCheckNo"].asString(), "H1");
  EXPECT_EQ(shop.complete(sale, json::Map{}, "", h).headers.get("Idempotent-Replayed"), "true");
}

// Overpaid cash with no fiscal operator: the cash book takes the receipt total, not the cash
// handed over.
TEST(SaleComplete, OverpaidCashBooksTheTotal) {
  Shop shop;
  shop.bridge->reply("ofd-provider", R"({"provider":"none"})");
  std::string sale = shop.open();
  shop.add(sale, json::Map{{"productId", kFree}, {"price", 3200}});
  shop.pay(sale, 5000, "cash");
  Answer a = shop.complete(sale, json::Map{{"cashGiven", 5000}});
  ASSERT_EQ(a.status, 200) << a.body;
  std::string no = a.v["data"]["receiptNo"].asString();
  // 5000 given for a 3200 receipt books 3200, and the 1800 change is not booked.
  EXPECT_EQ(shop.value("SELECT amount FROM cash_book WHERE reference_id = ?", no).asDouble(), 3200);
  EXPECT_EQ(a.v["data"]["fiscalSkipped"], json::Value(true));
  EXPECT_EQ(a.v["data"]["totalNet"], json::Value(3200.0));
  // The cost comes back as text. 3200 / 1.25 = 2560, the same rule that gives 1000 / 1.25 = 800 in
  // PaidEdgesAndRights.
  EXPECT_EQ(a.v["data"]["items"][0]["costIn"], json::Value("2560"));
}

}  // namespace

namespace {

// A claim of a key left without an answer `age` ago (by a process that
// died while the request ran), as the idempotency layer stores it.
void staleClaim(Shop& shop, const std::string& route, const std::string& key, const std::string& body,
                std::chrono::seconds age) {
  // The claim time is set back by age and written in UTC as seconds with a .000 millisecond part.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char at[32];
  std::strftime(at, sizeof at, "%Y-%m-%d %H:%M:%S.000", &tm);
  // The row has no stored answer, only the claim. The hash is taken from the body text the later
  // request sends, so that request meets this claim under its key.
  shop.st.db.exec(bg(),
                  "INSERT INTO idempotency_keys (id, branch_id, user_id, route, `key`, request_hash, created_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?)",
                  mysqldb::NewID(), shop.st.branch, shop.st.owner.id, route, key,
                  catalog::sha256Hex(*catalog::jsStringify(body)), std::string(at));
}

}  // namespace

// The completion's claim counts as running for 130 s (the operator call may
// take 120 s), other routes' for 60 s: a repeat inside the window is refused,
// after it the request runs again.
TEST(SaleComplete, AnUnansweredClaimRunsForTheCompletionWindow) {
  // Plants a stale claim on each route and checks which repeats are refused and which take over.
  Shop shop;
  shop.bridge->reply("ofd-provider", R"({"provider":"none"})");
  std::string sale = shop.open();
  net::Headers h;
  h.set("Content-Type", "application/json");

  h.set("Idempotency-Key", "stale-add-0001");
  // An add claim aged 70 s is past the 60 s window for that route, so the add below runs.
  staleClaim(shop, "POST /api/sales/:id/items", "stale-add-0001", R"({"productId":"pwater"})",
             std::chrono::seconds(70));
  Answer add = shop.call("POST", "/api/sales/" + sale + "/items", shop.owner, R"({"productId":"pwater"})", h);
  EXPECT_EQ(add.status, 200) << add.body;  // 60 s for adding a line: taken over
  shop.pay(sale, 500, "cash");

  h.set("Idempotency-Key", "stale-done-0001");
  // A completion claim aged 125 s is still inside 130 s, so the repeat gets 409 and the sale stays
  // open.
  staleClaim(shop, "PUT /api/sales/:id/complete", "stale-done-0001", "{}", std::chrono::seconds(125));
  Answer early = shop.complete(sale, json::Map{}, "", h);
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.message(), "Запрос ещё выполняется — подождите");
  EXPECT_EQ(shop.value("SELECT status FROM sales WHERE id = ?", sale).asText(), "open");

  h.set("Idempotency-Key", "stale-done-0002");
  // At 135 s the completion claim has expired, so the request runs and completes the sale.
  staleClaim(shop, "PUT /api/sales/:id/complete", "stale-done-0002", "{}", std::chrono::seconds(135));
  Answer late = shop.complete(sale, json::Map{}, "", h);
  EXPECT_EQ(late.status, 200) << late.body;
  EXPECT_EQ(shop.value("SELECT status FROM sales WHERE id = ?", sale).asText(), "completed");
}

// Supplies through the real offline gateway: creation and its cleaning,
// numbering, reads, approval into stock, reject and reopen, and the
// receiving draft's reconciliation of a pending supply.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "catalog/supplies/supplieswrite.h"
#include "shop.h"

namespace {

using suptest::Answer;
using suptest::bg;
using suptest::kDist;
using suptest::kWater;
using suptest::Shop;

// Lets a braced map stand as one element of a json::Array.
json::Value line(json::Map m) { return m; }
// Lines as a request body carries them (numbers as doubles).
json::Value parsed(const json::Value& v) { return json::parse(json::marshal(v)); }

// Every refusal must leave the supplies table empty, and the accepted creation below must show
// each cleaning rule on its own line.
TEST(Supplies, CreateRefusalsAndCleaning) {
  Shop s;
  // One refusal per case: no supplier, a supplier of another branch, no usable line (qty 0, or no
  // name or code), a qty of 2147483648 (2^31, past a 32-bit int), and a productId that no longer
  // exists.
  struct Refusal {
    std::string body;
    int status;
    std::string message;
  } refusals[] = {
      {R"({"items":[{"name":"A","qty":1}]})", 400, "Укажите дистрибьютора"},
      {R"({"distributorId":"cdist2","items":[{"name":"A","qty":1}]})", 400, "Дистрибьютор не найден"},
      {R"({"distributorId":"cdist1","items":[{"name":"A","qty":0},{"qty":3}]})", 400,
       "Нет корректных позиций (нужны название/код и количество > 0)"},
      {R"({"distributorId":"cdist1","items":[{"name":"A","qty":2147483648}]})", 400,
       "Количество слишком большое — проверьте, не отсканирован ли штрихкод в поле количества"},
      {R"({"distributorId":"cdist1","items":[{"name":"A","qty":1,"productId":"gone"}]})", 400,
       "Товар удалён — уберите позицию"},
  };
  for (const auto& r : refusals) {
    Answer a = s.call("POST", "/api/supplies", r.body);
    EXPECT_EQ(a.status, r.status) << r.body << a.body;
    EXPECT_EQ(a.message(), r.message) << r.body;
  }
  // None of the refused bodies left a supply behind.
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM supplies WHERE branch_id = ?", s.st.branch).asInt(), 0);

  // Creation cleaning, line by line.
  Answer a = s.call("POST", "/api/supplies/", json::marshal(json::Map{
      {"distributorId", kDist},
      {"number", "  N-1 "},
      {"items", json::Array{
          line({{"barcode", "777"}, {"qty", 2}}),                                   // named after its barcode
          line({{"name", "Кекс"}, {"qty", 2.9}, {"priceOut", -5}}),                // 2, sale price 0
          line({{"name", "Сок"}, {"qty", "3"}, {"price", 100}}),                   // "price" stands in
          line({{"name", "Чай"}, {"qty", 1}, {"priceOut", 1200}, {"markupPercent", 20}}),  // 1000 derived
          line({{"name", "Мёд"}, {"qty", 1}, {"priceOut", 1200}, {"markupPercent", -100}}),
          line({{"name", "Вода"}, {"qty", 1}, {"productId", kWater}, {"markupPercent", 5}}),  // the product's prices
          line({{"name", "Шапка"}, {"qty", 1}, {"cardData", json::Map{{"brand", "  Acme "}, {"qtyMin", -4}, {"x", 1}}}}),
          line({{"name", "Пусто"}, {"qty", 1}, {"cardData", json::Map{{"x", 1}}}}),
          // The card's national-catalogue fields: known codes only, texts trimmed.
          line({{"name", "Сыр"}, {"qty", 1}, {"cardData", json::Map{{"nktFields", json::Map{
              {"country", " KZ "}, {"quantity", 5}, {"name_ru", "  "}, {"unknown", "x"}, {"measure_unit", json::Map{}}}}}}}),
      }}}));
  // The post went to "/api/supplies/" with a trailing slash, and it was still accepted.
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.message(), "Поставка создана и отправлена на модерацию");
  const auto& d = a.v["data"];
  EXPECT_EQ(d["number"].asString(), "N-1");
  // All nine lines survive, unpriced ones included.
  EXPECT_EQ(d["itemCount"].asInt(), 9);
  // The create answer has no supplier name, while the line-edit answer further down does.
  EXPECT_FALSE(d.get("distributorName"));
  std::map<std::string, json::Value> byName;
  for (const auto& it : d["items"].asArray()) byName[it["name"].asString()] = it;
  EXPECT_EQ(byName["777"]["barcode"].asString(), "777");
  // 2.9 is cut to 2, not rounded to 3.
  EXPECT_EQ(byName["Кекс"]["qty"].asInt(), 2);
  EXPECT_EQ(byName["Кекс"]["priceOut"].asDouble(), 0);
  EXPECT_EQ(byName["Сок"]["qty"].asInt(), 3);
  EXPECT_EQ(byName["Сок"]["priceIn"].asDouble(), 100);
  // This matches 1200 / (1 + 20/100) = 1000. With a markup of -100 the divisor would be 0, and the
  // next line shows priceIn is 0.
  EXPECT_EQ(byName["Чай"]["priceIn"].asDouble(), 1000);
  EXPECT_EQ(byName["Мёд"]["priceIn"].asDouble(), 0);
  // A line tied to a product takes that product's 100 and 150; its own markup is dropped and comes
  // back null.
  EXPECT_EQ(byName["Вода"]["priceIn"].asDouble(), 100);
  EXPECT_EQ(byName["Вода"]["priceOut"].asDouble(), 150);
  EXPECT_TRUE(byName["Вода"]["markupPercent"].isNull());
  EXPECT_TRUE(byName["Вода"]["currentPriceOut"].isNull());  // the create answer reads no products
  // The brand is trimmed, the negative qtyMin becomes 0 and the unknown key x is dropped.
  EXPECT_EQ(json::marshal(byName["Шапка"]["cardData"]), R"({"brand":"Acme","qtyMin":0})");
  // A card that held only unknown keys comes back null, not as an empty object.
  EXPECT_TRUE(byName["Пусто"]["cardData"].isNull());
  // The blank name_ru, the unknown code and the object-valued measure_unit are all dropped.
  EXPECT_EQ(json::marshal(byName["Сыр"]["cardData"]), R"({"nktFields":{"country":"KZ","quantity":5}})");
  // 2+2+3+1+1+1+1+1+1 = 13.
  EXPECT_EQ(d["totalQty"].asInt(), 13);
  // Sum of qty × priceIn: 300 for Сок, 1000 for Чай, 100 for Вода and 0 for the rest, 1400 in all.
  EXPECT_EQ(d["totalCost"].asDouble(), 2 * 0 + 300 + 1000 + 100);

  // Line edit: negative sale prices stay, "price" is ignored, an empty list
  // is refused.
  const std::string id = d["id"].asString();
  // A line edit replaces the whole list, and it applies no clamping: the -5 sale price is kept.
  a = s.call("PUT", "/api/supplies/" + id + "/items",
             json::marshal(json::Map{{"items", json::Array{line({{"name", "Кекс"}, {"qty", 1}, {"priceOut", -5}, {"price", 70}}),
                                                            line({{"barcode", "4600001"}, {"qty", 2}})}}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Позиции обновлены");
  EXPECT_EQ(a.v["data"]["distributorName"].asString(), "ТОО Поставщик");
  for (const auto& it : a.v["data"]["items"].asArray()) {
    if (it["name"].asString() == "Кекс") {
      EXPECT_EQ(it["priceOut"].asDouble(), -5);
      // The "price" of 70 does not stand in for the purchase price here, so priceIn stays 0.
      EXPECT_EQ(it["priceIn"].asDouble(), 0);
    } else {
      // A pending line whose barcode matches a product shows it.
      EXPECT_EQ(it["productId"].asString(), kWater);
      // 4600001 is kWater's barcode, so the line shows the product's stock of 10.
      EXPECT_EQ(it["currentQty"].asInt(), 10);
    }
  }
  a = s.call("PUT", "/api/supplies/" + id + "/items", R"({"items":[]})");
  EXPECT_EQ(a.message(), "Нужна хотя бы одна позиция с количеством > 0");
}

TEST(Supplies, Numbering) {
  Shop s;
  // A null dist stores a NULL distributor_id, which marks a supply without a supplier.
  auto row = [&](const std::string& id, const std::string& branch, const char* dist, const std::string& number,
                 const std::string& status = "approved") {
    zktest::insert(s.st.db, "supplies", {{"id", id}, {"branch_id", branch}, {"distributor_id", dist ? sqlitedb::Arg(dist) : sqlitedb::Arg()},
                                         {"number", number}, {"status", status}, {"updated_at", "2024-01-01 00:00:00.000"}});
  };
  zktest::insert(s.st.db, "distributors", {{"id", "cdist3"}, {"branch_id", suptest::kBranch2}, {"name", "Общий"}, {"updated_at", "2024-01-01 00:00:00.000"}});
  row("s1", s.st.branch, kDist, "П-00007");
  row("s2", suptest::kBranch2, kDist, "П-12");
  row("s3", s.st.branch, kDist, "П-7a");
  row("s4", s.st.branch, kDist, "П-00099", "draft");
  row("s5", suptest::kBranch2, nullptr, "ПР-00040");
  // 13 = max(7, 12) + 1. The other branch's П-12 counts, the non-numeric П-7a and the draft
  // П-00099 do not, and the result is padded to five digits.
  EXPECT_EQ(s.create(json::Array{line({{"name", "A"}, {"qty", 1}})}).v["data"]["number"].asString(), "П-00013");
  // Without a supplier: only this branch's "ПР-" numbers count.
  auto id = catalog::createSupply(*catalog::NewProducts(s.st.db, nullptr, nullptr, s.st.install), bg(), s.st.branch,
                                  parsed(json::Array{line({{"name", "A"}, {"qty", 1}})}), catalog::SupplyHead{});
  // The other branch's ПР-00040 is ignored, so numbering starts at 1.
  EXPECT_EQ(s.value("SELECT number FROM supplies WHERE id = ?", id).asText(), "ПР-00001");

  // Creations at the same moment get distinct numbers.
  std::vector<std::thread> ts;
  std::vector<std::string> numbers(6);
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&, i] { numbers[i] = s.create(json::Array{line({{"name", "A"}, {"qty", 1}})}).v["data"]["number"].asString(); });
  for (auto& t : ts) t.join();
  // Six parallel creations must yield six distinct numbers.
  EXPECT_EQ(std::set<std::string>(numbers.begin(), numbers.end()).size(), 6u);
}

TEST(Supplies, ApprovalIntoStock) {
  Shop s;
  // A new card from a line, then the same supply again.
  std::string id = s.pending(json::Array{line({{"name", "Печенье"}, {"barcode", "990001"}, {"qty", 3}, {"priceIn", 40}, {"priceOut", 60}})});
  Answer a = s.approve(id);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Проведено: новых 1, обновлено 0, партий 1");
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"batches":1,"created":1,"updated":0})");
  // An approved supply cannot be approved a second time.
  a = s.approve(id);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "Поставка уже обработана");
  // Still 3, so the second approval added no stock.
  EXPECT_EQ(s.value("SELECT qty FROM products WHERE barcode = ?", "990001").asInt(), 3);

  // The average: 10 at 100 and 5 at 130 → 110; the stock move and batch.
  id = s.pending(json::Array{line({{"name", "Вода"}, {"productId", kWater}, {"qty", 5}, {"priceIn", 130}})});
  a = s.approve(id);
  ASSERT_EQ(a.status, 200) << a.body;
  // (10×100 + 5×130) / 15 = 1650 / 15 = 110. price_out stays 150 because the line carried no sale
  // price.
  EXPECT_EQ(s.value("SELECT price_in FROM products WHERE id = ?", kWater).asDouble(), 110);
  EXPECT_EQ(s.value("SELECT price_out FROM products WHERE id = ?", kWater).asDouble(), 150);
  EXPECT_EQ(s.value("SELECT qty FROM products WHERE id = ?", kWater).asInt(), 15);
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM product_batches WHERE supply_id = ?", id).asInt(), 1);
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM stock_moves WHERE doc_id = ?", id).asInt(), 1);

  // Two lines of one new barcode: the second finds the first's card.
  id = s.pending(json::Array{line({{"name", "Сок"}, {"barcode", "880001"}, {"qty", 2}, {"priceIn", 100}, {"priceOut", 150}}),
                             line({{"name", "Сок"}, {"barcode", "880001"}, {"qty", 2}, {"priceIn", 200}, {"priceOut", 150}})});
  a = s.approve(id);
  EXPECT_EQ(json::marshal(a.v["data"]), R"({"batches":2,"created":1,"updated":1})");
  // The first line creates the card with 2 at 100. The second line updates that card instead of
  // making another: (2×100 + 2×200) / 4 = 150.
  EXPECT_EQ(s.value("SELECT price_in FROM products WHERE barcode = ?", "880001").asDouble(), 150);
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM products WHERE barcode = ?", "880001").asInt(), 1);

  // A negative stock counts as none for the average.
  s.product("pneg", {{"name", "Минус"}, {"price_in", 500}, {"price_out", 900}, {"qty", -5}});
  id = s.pending(json::Array{line({{"name", "Минус"}, {"productId", "pneg"}, {"qty", 5}, {"priceIn", 100}})});
  s.approve(id);
  // The -5 on hand is treated as 0: (0×500 + 5×100) / 5 = 100.
  EXPECT_EQ(s.value("SELECT price_in FROM products WHERE id = ?", "pneg").asDouble(), 100);
}

TEST(Supplies, UnpricedLinesAreNamed) {
  Shop s;
  json::Array items;
  for (const char* n : {"A", "B", "C", "D", "E", "F", "G"}) items.push_back(line({{"name", n}, {"qty", 1}}));
  std::string id = s.pending(items);
  Answer a = s.approve(id);
  EXPECT_EQ(a.status, 400);
  // Five names are listed and the rest are counted. Approval is all-or-nothing: the supply stays
  // pending.
  EXPECT_EQ(a.message(), "Не указана цена продажи: A, B, C, D, E и ещё 2. Проставьте цену и проведите снова.");
  EXPECT_EQ(s.value("SELECT status FROM supplies WHERE id = ?", id).asText(), "pending");
}

TEST(Supplies, SupplierMoneyThroughTheArrivalsPayments) {
  Shop s;
  // With the hooks cleared, approval takes the store's own path and writes supplier_payments rows.
  catalog::supplyMoney() = {};  // the store's own supplier payments, not the recording ones
  catalog::SupplyHead head{kDist, "", "manual", "full"};
  head.payMethod = "transfer";
  std::string id = catalog::createSupply(*catalog::NewProducts(s.st.db, nullptr, nullptr, s.st.install), bg(), s.st.branch,
                                         parsed(json::Array{line({{"name", "Вода"}, {"productId", kWater}, {"qty", 2}, {"priceIn", 40}})}),
                                         head);
  ASSERT_EQ(s.approve(id).status, 200);
  auto pay = s.st.db.queryRow(bg(), "SELECT supplier_id, amount, method, comment FROM supplier_payments");
  ASSERT_TRUE(pay);
  EXPECT_EQ((*pay)[0].asText(), kDist);
  // 2 × 40.
  EXPECT_EQ((*pay)[1].asDouble(), 80);
  EXPECT_EQ((*pay)[2].asText(), "transfer");
  EXPECT_EQ((*pay)[3].asText().rfind("Закуп по приёмке П-", 0), 0u);
  // A transfer payment leaves the till's cash book untouched.
  EXPECT_EQ((*s.st.db.queryRow(bg(), "SELECT COUNT(*) FROM cash_book"))[0].asInt(), 0);  // not till cash
  EXPECT_EQ(s.value("SELECT paid_amount FROM supplies WHERE id = ?", id).asDouble(), 80);
}

TEST(Supplies, SupplierMoney) {
  Shop s;
  // A scan supply without a method pays as "owner".
  std::string id = catalog::createSupply(*catalog::NewProducts(s.st.db, nullptr, nullptr, s.st.install), bg(), s.st.branch,
                                         parsed(json::Array{line({{"name", "Вода"}, {"productId", kWater}, {"qty", 3}, {"priceIn", 99.5}})}),
                                         catalog::SupplyHead{kDist, "", "scan", "full"});
  ASSERT_EQ(s.approve(id).status, 200);
  ASSERT_EQ(s.payments.size(), 1u);
  // With no payMethod on a scan supply, "owner" is used.
  EXPECT_EQ(s.payments[0].method, "owner");
  EXPECT_EQ(s.payments[0].total, 299);  // 298.5 rounded half up
  EXPECT_EQ(s.value("SELECT paid_amount FROM supplies WHERE id = ?", id).asDouble(), 299);

  // "cash": paid, then the till's withdrawal reported after commit.
  catalog::SupplyHead cash{kDist, "", "manual", "full"};
  cash.payMethod = "cash";
  id = catalog::createSupply(*catalog::NewProducts(s.st.db, nullptr, nullptr, s.st.install), bg(), s.st.branch,
                             parsed(json::Array{line({{"name", "Вода"}, {"productId", kWater}, {"qty", 1}, {"priceIn", 50}})}), cash);
  ASSERT_EQ(s.approve(id).status, 200);
  ASSERT_EQ(s.payments.size(), 2u);
  EXPECT_EQ(s.payments[1].comment.rfind("Закуп по приёмке П-", 0), 0u);
  // The withdrawal line confirms that cash payments also reach syncCashWithdrawal with the whole
  // amount, 1 × 50.
  EXPECT_EQ(s.withdrawals.back(), "cash 50");

  // "debt" (only the cloud pull writes it): a supplier debt, nothing paid.
  id = s.pending(json::Array{line({{"name", "Вода"}, {"productId", kWater}, {"qty", 2}, {"priceIn", 100}})});
  s.st.db.exec(bg(), "UPDATE supplies SET payment_method = 'debt' WHERE id = ?", id);
  ASSERT_EQ(s.approve(id).status, 200);
  // Still two, so a debt approval pays nothing.
  EXPECT_EQ(s.payments.size(), 2u);
  auto debt = s.st.db.queryRow(bg(), "SELECT kind, payment_method, total_cost, supplier_id, invoice_no FROM stock_arrivals");
  ASSERT_TRUE(debt);
  EXPECT_EQ((*debt)[0].asText(), "supply");
  EXPECT_EQ((*debt)[1].asText(), "debt");
  // The debt is the full cost, 2 × 100.
  EXPECT_EQ((*debt)[2].asDouble(), 200);
  EXPECT_EQ((*debt)[3].asText(), kDist);
}

// A supply approved on credit is a debt of the goods arrivals: listed with
// the supplier's other debts and paid off through the same route.
TEST(Supplies, DebtIsListedAndPaidAsArrivalDebt) {
  Shop s;
  std::string id = s.pending(json::Array{line({{"name", "Вода"}, {"productId", kWater}, {"qty", 2}, {"priceIn", 100}})});
  s.st.db.exec(bg(), "UPDATE supplies SET payment_method = 'debt' WHERE id = ?", id);
  ASSERT_EQ(s.approve(id).status, 200);
  // A debt approval leaves one stock_arrivals row of kind "supply", and the debt routes work on
  // that row.
  const std::string arrival = s.value("SELECT id FROM stock_arrivals WHERE kind = ?", "supply").asText();
  ASSERT_FALSE(arrival.empty());

  Answer debts = s.call("GET", "/api/stock/debts");
  ASSERT_EQ(debts.status, 200) << debts.body;
  const json::Value& d = debts.v["data"];
  EXPECT_EQ(d["total"].asDouble(), 200);
  ASSERT_EQ(d["suppliers"].size(), 1u);
  EXPECT_EQ(d["suppliers"][0]["supplier"]["id"].asString(), kDist);
  ASSERT_EQ(d["suppliers"][0]["arrivals"].size(), 1u);
  EXPECT_EQ(d["suppliers"][0]["arrivals"][0]["id"].asString(), arrival);
  EXPECT_EQ(d["suppliers"][0]["arrivals"][0]["kind"].asString(), "supply");
  EXPECT_EQ(d["suppliers"][0]["arrivals"][0]["debt"].asDouble(), 200);

  Answer pay = s.call("POST", "/api/stock/debts/pay",
                      json::marshal(json::Map{{"supplierId", kDist}, {"amount", 200}, {"method", "transfer"}}));
  ASSERT_EQ(pay.status, 200) << pay.body;
  // Paying exactly the debt closes that one arrival.
  EXPECT_EQ(pay.v["data"]["closed"][0]["arrivalId"].asString(), arrival);
  EXPECT_EQ(s.value("SELECT paid_amount FROM stock_arrivals WHERE id = ?", arrival).asDouble(), 200);
  EXPECT_EQ(s.value("SELECT amount FROM supplier_payments WHERE arrival_id = ? AND method = 'transfer'", arrival).asDouble(), 200);
  Answer after = s.call("GET", "/api/stock/debts");
  EXPECT_EQ(after.v["data"]["total"].asDouble(), 0);
  Answer more = s.call("POST", "/api/stock/debts/pay",
                       json::marshal(json::Map{{"supplierId", kDist}, {"amount", 1}, {"method", "transfer"}}));
  // With the debt at 0, even 1 more is refused as an overpayment.
  EXPECT_EQ(more.status, 400);
  EXPECT_EQ(more.v["message"].asString(), "Долг поставщика — 0 ₸, платёж больше долга");
}

TEST(Supplies, RejectReopenAndHistory) {
  Shop s;
  std::string id = s.pending(json::Array{line({{"name", "Вода"}, {"productId", kWater}, {"qty", 1}, {"priceIn", 100}})});
  // Reopening is refused while the supply is still pending.
  Answer a = s.call("POST", "/api/supplies/" + id + "/reopen", "{}");
  EXPECT_EQ(a.message(), "Вернуть в работу можно только отклонённую поставку");
  a = s.call("POST", "/api/supplies/" + id + "/reject", R"({"reason":""})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Поставка отклонена");
  // An empty reason is stored as null, and the reject answer carries no items.
  EXPECT_TRUE(a.v["data"]["rejectReason"].isNull());
  EXPECT_FALSE(a.v["data"].get("items"));
  a = s.call("POST", "/api/supplies/" + id + "/reopen", "{}");
  EXPECT_EQ(a.message(), "Поставка возвращена на модерацию — поправьте и проведите");
  s.call("POST", "/api/supplies/" + id + "/reject", R"({"reason":"Брак"})");
  // Reopening also works with an empty body.
  s.call("POST", "/api/supplies/" + id + "/reopen", "");
  ASSERT_EQ(s.approve(id).status, 200);
  // An approved supply is final.
  a = s.call("POST", "/api/supplies/" + id + "/reject", "{}");
  EXPECT_EQ(a.message(), "Поставка уже обработана");
  a = s.call("POST", "/api/supplies/" + id + "/reopen", "{}");
  // Neither reject nor reopen works on an approved supply.
  EXPECT_EQ(a.status, 400);

  a = s.call("GET", "/api/supplies/" + id + "/history");
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<std::string> labels, reasons;
  for (const auto& e : a.v["data"].asArray()) {
    labels.push_back(e["label"].asString());
    reasons.push_back(e["reason"].isNull() ? "-" : e["reason"].asString());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Поставка создана", "Отклонена", "Возвращена в работу", "Отклонена",
                                               "Возвращена в работу", "Проведена"}));
  // Each reopen entry repeats the reason of the rejection it undid.
  EXPECT_EQ(reasons, (std::vector<std::string>{"-", "-", "-", "Брак", "Брак", "-"}));
  // 10 + 1, so only the final approval moved stock.
  EXPECT_EQ(s.value("SELECT qty FROM products WHERE id = ?", kWater).asInt(), 11);
}

TEST(Supplies, ApproveRacingRejectPostsOnce) {
  Shop s;
  // Several rounds, because which thread wins changes from run to run.
  for (int round = 0; round < 4; ++round) {
    std::string id = s.pending(json::Array{line({{"name", "Вода"}, {"productId", kWater}, {"qty", 1}, {"priceIn", 100}})});
    const std::int64_t before = s.value("SELECT qty FROM products WHERE id = ?", kWater).asInt();
    Answer a, r;
    std::thread t1([&] { a = s.approve(id); });
    std::thread t2([&] { r = s.call("POST", "/api/supplies/" + id + "/reject", "{}"); });
    t1.join();
    t2.join();
    // Exactly one of approve and reject may succeed.
    EXPECT_EQ((a.status == 200) + (r.status == 200), 1) << a.body << r.body;
    const std::string status = s.value("SELECT status FROM supplies WHERE id = ?", id).asText();
    EXPECT_EQ(status, a.status == 200 ? "approved" : "rejected");
    // Stock grows by 1 only when approval won.
    EXPECT_EQ(s.value("SELECT qty FROM products WHERE id = ?", kWater).asInt(), before + (a.status == 200 ? 1 : 0));
  }
}

TEST(Supplies, ReadsAndCounter) {
  Shop s;
  Answer a = s.call("GET", "/api/supplies");
  // The exact empty-list body, trailing newline included.
  EXPECT_EQ(a.body, R"({"data":[],"message":"OK","success":true})" "\n");
  EXPECT_EQ(s.call("GET", "/api/supplies/pending/count/").v["data"]["count"].asInt(), 0);
  std::string id = s.pending(json::Array{line({{"name", "Вода"}, {"barcode", "4600001"}, {"qty", 1}})});
  a = s.call("GET", "/api/supplies/" + id + "/");
  ASSERT_EQ(a.status, 200) << a.body;
  // The line carried only a barcode, and the read links it to kWater and shows its current sale
  // price.
  EXPECT_EQ(a.v["data"]["items"][0]["productId"].asString(), kWater);
  EXPECT_EQ(a.v["data"]["items"][0]["currentPriceOut"].asDouble(), 150);
  a = s.call("GET", "/api/supplies?status=pending");
  EXPECT_EQ(a.v["data"][0]["itemCount"].asInt(), 1);
  EXPECT_EQ(a.v["data"][0]["distributorName"].asString(), "ТОО Поставщик");
  EXPECT_EQ(s.call("GET", "/api/supplies/pending/count").v["data"]["count"].asInt(), 1);
  // Another branch's supply is not found.
  s.st.db.exec(bg(), "UPDATE supplies SET branch_id = ? WHERE id = ?", suptest::kBranch2, id);
  EXPECT_EQ(s.call("GET", "/api/supplies/" + id).status, 404);
  EXPECT_EQ(s.call("GET", "/api/supplies/" + id + "/history").status, 404);
}

// The receiving draft's reconciliation of a pending supply, end to end on
// the native supply routes.
TEST(Supplies, ReconciledAtTheTill) {
  Shop s;
  std::string id = s.pending(json::Array{line({{"name", "Вода"}, {"productId", kWater}, {"qty", 5}, {"priceIn", 100}}),
                                         line({{"name", "Сок"}, {"barcode", "770001"}, {"qty", 4}, {"priceIn", 50}, {"priceOut", 80}})});
  // The draft is scoped to this one pending supply.
  const std::string q = "?scope=supply:" + id;
  Answer d = s.call("GET", "/api/receiving/draft" + q);
  ASSERT_EQ(d.status, 200) << d.body;
  auto lines = d.v["data"]["data"]["lines"].asArray();
  ASSERT_EQ(lines.size(), 2u);
  json::Array ops;
  for (const auto& l : lines)
    ops.push_back(json::Map{{"op", "line"}, {"key", l["key"]}, {"data", json::Map{{"name", l["name"]}, {"qty", l["name"].asString() == "Вода" ? 3.7 : 0.0},
                                                                               {"productId", l["productId"]}, {"priceIn", l["priceIn"]}}}});
  Answer e = s.call("POST", "/api/receiving/draft/ops" + q, json::marshal(json::Map{{"ops", ops}}));
  ASSERT_EQ(e.status, 200) << e.body;
  Answer p = s.call("POST", "/api/receiving/draft/post" + q,
                    json::marshal(json::Map{{"docId", e.v["data"]["id"]}, {"version", e.v["data"]["version"]}}));
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.message(), "Проведено: новых 0, обновлено 1, партий 1");
  // 10 + 3: the 3.7 is cut to 3.
  EXPECT_EQ(s.value("SELECT qty FROM products WHERE id = ?", kWater).asInt(), 13);
  // The qty-0 line is dropped from the supply, which leaves 0 new, 1 updated and 1 batch.
  EXPECT_EQ(s.value("SELECT COUNT(*) FROM supply_items WHERE supply_id = ?", id).asInt(), 1);
  d = s.call("GET", "/api/receiving/draft" + q);
  // Once posted, the supply offers no draft any more.
  EXPECT_EQ(d.status, 409);
  EXPECT_EQ(d.message(), "Поставка уже обработана — сверять нечего");
}

}  // namespace

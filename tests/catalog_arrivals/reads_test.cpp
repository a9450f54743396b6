// The stock reads, the arrival draft, batch write-off and expiry dates,
// supplier returns and invoice row matching over the real gateway.
#include <gtest/gtest.h>

#include <chrono>

#include "catalog/arrivals/arrivalwrite.h"
#include "catalog_sales/shop.h"

namespace {

using authtest::Answer;
using saletest::Shop;
using zktest::insert;

// Supplier id used in the distributors row and in every arrival and return below.
constexpr const char* kSup = "dsupplierr";
constexpr const char* kSoap = "psoap";  // 10 on hand at 100

// Fixture for the stock routes. Each test starts with the supplier, the soap product with 10 on
// hand, barcode and GTIN, and one batch bs1 holding all 10 at price 100. The bridge answers
// money-operation with success.
class StockApi : public ::testing::Test {
 protected:
  void SetUp() override {
    insert(shop.st.db, "distributors", {{"id", kSup}, {"branch_id", shop.st.branch}, {"name", "ТОО Мыло"}, {"updated_at", "2024-01-01 00:00:00.000"}});
    shop.addProduct(kSoap, shop.st.branch, {{"name", "Мыло"}, {"price_in", 100}, {"price_out", 180}, {"qty", 10}, {"barcode", "4870000000011"}, {"gtin", "04870000000011"}});
    insert(shop.st.db, "product_batches", {{"id", "bs1"}, {"branch_id", shop.st.branch}, {"product_id", kSoap}, {"qty_received", 10},
                                           {"qty_remaining", 10}, {"price_in", 100}});
    shop.bridge->reply("money-operation", R"({"success":true})");
  }
  // Clears any fixed clock that a test set, so it does not leak into later tests.
  void TearDown() override { catalog::setArrivalClock(nullptr); }
  Answer get(const std::string& path) { return shop.call("GET", path, shop.owner); }
  Answer send(const std::string& method, const std::string& path, const json::Value& body) {
    return shop.call(method, path, shop.owner, json::marshal(body));
  }
  // Inserts an arrival row directly, with the given total and paid amount. kind defaults to
  // invoice, and the row is dated 2026-01-01.
  void arrival(const std::string& id, const std::string& invoice, double total, double paid, const std::string& kind = "invoice") {
    insert(shop.st.db, "stock_arrivals", {{"id", id}, {"branch_id", shop.st.branch}, {"supplier_id", kSup}, {"supplier", "ТОО Мыло"},
                                          {"invoice_no", invoice}, {"user_id", shop.st.owner.id}, {"kind", kind},
                                          {"total_cost", total}, {"paid_amount", paid}, {"created_at", "2026-01-01 00:00:00.000"}});
  }
  Shop shop;
};

// The next number follows ПН-00099 as ПН-00100 and keeps the five-digit zero padding. Only
// invoice-kind arrivals are listed. totalCost comes back as a string. The supply arrival still
// opens by id, but its user has no id field. The impossible date 2026-02-30 is refused with 400.
TEST_F(StockApi, NextNumberListAndDetail) {
  arrival("aaaaaaaaaaaaaaaaaaaa1", "ПН-00099", 0, 0);
  arrival("aaaaaaaaaaaaaaaaaaaa2", "ПН-7", 500, 0, "supply");
  Answer n = get("/api/stock/arrivals/next-number");
  ASSERT_EQ(n.status, 200) << n.body;
  EXPECT_EQ(n.v["data"]["number"].asString(), "ПН-00100");
  Answer l = get("/api/stock/arrivals/");
  ASSERT_EQ(l.status, 200) << l.body;
  ASSERT_EQ(l.v["data"].size(), 1u);  // the supply's arrival is not listed
  EXPECT_EQ(l.v["data"][0]["totalCost"], json::Value("0"));
  EXPECT_TRUE(l.v["data"][0]["items"].isArray());
  EXPECT_EQ(l.v["data"][0]["user"]["id"].asString(), shop.st.owner.id);
  Answer d = get("/api/stock/arrivals/aaaaaaaaaaaaaaaaaaaa2");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.v["data"]["totalCost"], json::Value("500"));
  EXPECT_FALSE(d.v["data"]["user"].get("id"));
  EXPECT_EQ(get("/api/stock/arrivals?from=2026-02-30").status, 400);
}

TEST_F(StockApi, ExpiringCountsDaysFromTheLocalDay) {
  // 10:00 in Almaty on 5 March is 04:00 UTC: today is 5 March 00:00 UTC.
  catalog::setArrivalClock([] {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(
        std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + std::chrono::hours{4});
  });
  // Worked numbers with today at 5 March 00:00 UTC: expiry at that midnight gives 0; 4 March gives
  // -1; 6 March 12:00 is 36 hours, or 1.5 days, ahead and gives 2, so part days round up.
  const char* cases[][3] = {{"bx0", "2026-03-05 00:00:00.000", "0"},
                            {"bx1", "2026-03-04 00:00:00.000", "-1"},
                            {"bx2", "2026-03-06 12:00:00.000", "2"}};
  for (const auto& c : cases)
    insert(shop.st.db, "product_batches", {{"id", c[0]}, {"branch_id", shop.st.branch}, {"product_id", kSoap}, {"qty_received", 1},
                                           {"qty_remaining", 1}, {"price_in", 100}, {"expires_at", c[1]}});
  Answer a = get("/api/stock/expiring");
  ASSERT_EQ(a.status, 200) << a.body;
  // Maps each batch id to (daysLeft, expired). Each batch must have expired equal to daysLeft < 0.
  std::map<std::string, std::pair<std::int64_t, bool>> got;
  for (const auto& b : a.v["data"].asArray()) got[b["batchId"].asString()] = {b["daysLeft"].asInt(), b["expired"].asBool()};
  for (const auto& c : cases) {
    const std::int64_t want = std::stoll(c[2]);
    EXPECT_EQ(got[c[0]].first, want) << c[0];
    EXPECT_EQ(got[c[0]].second, want < 0) << c[0];
  }
  // An unreadable days value is taken as 0. bx2, due in two days, drops out, and the rest come
  // earliest expiry first.
  Answer zero = get("/api/stock/expiring?days=abc");
  // 0 days: what expires today and before (the shop's long-expired milk too).
  std::vector<std::string> ids;
  for (const auto& b : zero.v["data"].asArray()) ids.push_back(b["batchId"].asString());
  EXPECT_EQ(ids, (std::vector<std::string>{"bm1", "bx1", "bx0"})) << zero.body;
}

// An empty branch has no suppliers, a null nextDue and a total of 0. The pay methods are matched
// as raw text, so the key order owner … debt is part of what is checked. An arrival of 1000 with
// 400 paid then leaves a debt of 600.
TEST_F(StockApi, DebtsOfAnEmptyBranchAndPayMethodOrder) {
  Answer a = get("/api/stock/debts");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["suppliers"].size(), 0u);
  EXPECT_TRUE(a.v["data"]["nextDue"].isNull());
  EXPECT_EQ(a.v["data"]["total"].asDouble(), 0);
  const auto owner = a.body.find(R"j("methods":{"owner":{"cash":false,"ofd":false,"title":"Оплатил владелец (свои деньги)"})j");
  EXPECT_NE(owner, std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"("debt":{"cash":false,"ofd":false,"title":"В долг"}})"), std::string::npos);
  arrival("aaaaaaaaaaaaaaaaaaaa3", "Н-1", 1000, 400);
  Answer b = get("/api/stock/debts");
  ASSERT_EQ(b.v["data"]["suppliers"].size(), 1u);
  EXPECT_EQ(b.v["data"]["suppliers"][0]["debt"].asDouble(), 600);
  EXPECT_EQ(b.v["data"]["total"].asDouble(), 600);
}

TEST_F(StockApi, DraftLimitCountsUtf16Units) {
  // ["…"] is 4 units around the text; the emoji counts two.
  const std::size_t limit = 2 * 1024 * 1024;
  std::string text(limit - 4 - 2, 'a');
  text += "\xF0\x9F\x98\x80";
  Answer ok = send("PUT", "/api/stock/arrivals/draft", json::Map{{"data", json::Array{text}}, {"clientId", "tab1"}});
  ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  Answer big = send("PUT", "/api/stock/arrivals/draft", json::Map{{"data", json::Array{text + "a"}}});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.v["message"].asString(), "Черновик накладной слишком большой");
  // The draft read back is the one accepted first. The refused larger one did not replace it.
  Answer back = get("/api/stock/arrivals/draft");
  EXPECT_EQ(back.v["data"]["data"][0].asString(), text);
  // data must be an array; a plain string is refused with 400.
  EXPECT_EQ(send("PUT", "/api/stock/arrivals/draft", json::Map{{"data", "x"}}).status, 400);
  // Deleting with a different clientId still clears the draft saved by tab1.
  Answer gone = shop.call("DELETE", "/api/stock/arrivals/draft?clientId=tab2", shop.owner);
  EXPECT_EQ(gone.status, 200);
  EXPECT_TRUE(get("/api/stock/arrivals/draft").v["data"]["data"].isNull());
}

TEST_F(StockApi, WriteOffAndExpiryDate) {
  // The batch id in the path matches no row, so the write-off answers 404.
  Answer w = send("POST", "/api/stock/batches/bs1aaaaaaaaaaaaaaaaaaa/write-off", json::Map{});
  EXPECT_EQ(w.status, 404);
  shop.st.db.exec(saletest::bg(), "UPDATE product_batches SET id = 'bsoapaaaaaaaaaaaaaaaa' WHERE id = 'bs1'");
  // With the batch renamed to the id in the path, a reason of only spaces is accepted. All 10
  // remaining units are written off: product qty drops to 0, and one audit row is logged against
  // the product id.
  w = send("POST", "/api/stock/batches/bsoapaaaaaaaaaaaaaaaa/write-off", json::Map{{"reason", "  "}});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.v["message"].asString(), "Списано 10 шт — «Мыло»");
  EXPECT_EQ(shop.count("SELECT qty FROM products WHERE id = ?", kSoap), 0);
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'stock.expiry_writeoff' AND entity_id = ?", kSoap), 1);
  shop.st.db.exec(saletest::bg(), "UPDATE products SET id = 'psoapaaaaaaaaaaaaaaaa', qty = 4 WHERE id = ?", kSoap);
  // The expiry date comes back as midnight UTC in ISO form. A batch holding the product's current
  // 4 units is then found.
  Answer e = send("PUT", "/api/stock/product-expiry/psoapaaaaaaaaaaaaaaaa", json::Map{{"expiresAt", "2026-07-01"}});
  ASSERT_EQ(e.status, 200) << e.body;
  EXPECT_EQ(e.v["data"]["expiresAt"].asString(), "2026-07-01T00:00:00Z");
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM product_batches WHERE product_id = ? AND qty_remaining = 4", "psoapaaaaaaaaaaaaaaaa"), 1);
}

TEST_F(StockApi, SupplierReturnsSettleAndNumber) {
  // Worked numbers: 7 units at 1000 make 7000 against a debt of 5000 on Н-2. 5000 is taken off the
  // debt and 2000 becomes the supplier's debt to the shop. Stock and batch bs1 both go from 10 to
  // 3.
  arrival("aaaaaaaaaaaaaaaaaaaa4", "Н-2", 5000, 0);
  // Numbers follow the largest one given, not the count of rows left: after ВП-5 comes ВП-6.
  insert(shop.st.db, "supplier_returns", {{"id", "srold"}, {"branch_id", shop.st.branch}, {"supplier_id", kSup}, {"user_id", shop.st.owner.id},
                                          {"number", "ВП-5"}, {"settle", "owed"}, {"total", 0}});
  Answer a = send("POST", "/api/stock/supplier-returns",
                  json::Map{{"supplierId", kSup}, {"settle", "debt"},
                            {"items", json::Array{json::Map{{"productId", kSoap}, {"qty", 7}, {"priceIn", 1000}}}}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Возврат ВП-6 оформлен — 5000 ₸ списано с долга, 2000 ₸ поставщик должен вам");
  EXPECT_EQ(shop.count("SELECT qty FROM products WHERE id = ?", kSoap), 3);
  EXPECT_EQ(shop.count("SELECT qty_remaining FROM product_batches WHERE id = ?", "bs1"), 3);
  Answer bal = get("/api/stock/supplier-balance/" + std::string("dsupplierraaaaaaaaaaa"));
  EXPECT_EQ(bal.status, 200);
  // The next posting of that supplier offsets the credit.
  Answer post = send("POST", "/api/stock/arrivals",
                     json::Map{{"supplierId", kSup}, {"creditAmount", 2000},
                               {"items", json::Array{json::Map{{"productId", kSoap}, {"qty", 30}, {"priceIn", 100}}}}});
  ASSERT_EQ(post.status, 201) << post.body;
  EXPECT_EQ(post.v["data"]["paidAmount"], json::Value("2000"));
  EXPECT_EQ(post.v["message"].asString(), "Поступление оформлено, остатки обновлены. Долг поставщику: 1000 ₸");

  // Goods priced 0 still leave as the named kind; no cash row for nothing.
  Answer zero = send("POST", "/api/stock/supplier-returns",
                     json::Map{{"supplierId", kSup}, {"settle", "cash"},
                               {"items", json::Array{json::Map{{"productId", kSoap}, {"qty", 1}, {"priceIn", 0}}}}});
  ASSERT_EQ(zero.status, 201) << zero.body;
  EXPECT_EQ(zero.v["data"]["settle"].asString(), "cash");
  EXPECT_EQ(shop.count("SELECT COUNT(*) FROM cash_book WHERE type = 'other' AND branch_id = ?", shop.st.branch), 0);

  struct Case {
    json::Value body;
    int status;
    const char* message;
  };
  // The cases cover a missing item list, an unknown settle kind, an unknown supplier, a fractional
  // quantity, a quantity of 100001, an unknown product, a date not in ГГГГ-ММ-ДД form, and
  // returning 500 when 32 are on hand.
  const std::vector<Case> cases = {
      {json::Map{{"supplierId", kSup}}, 400, "Нужны поставщик и позиции возврата"},
      {json::Map{{"supplierId", kSup}, {"settle", "exchange"}, {"items", json::Array{json::Map{{"productId", kSoap}, {"qty", 1}}}}}, 400,
       "Как рассчитались: debt (с моего долга), cash (вернул наличными), transfer (вернул переводом) или owed (поставщик должен)"},
      {json::Map{{"supplierId", "dnone"}, {"settle", "owed"}, {"items", json::Array{json::Map{{"productId", kSoap}, {"qty", 1}}}}}, 404,
       "Поставщик не найден"},
      {json::Map{{"supplierId", kSup}, {"settle", "owed"}, {"items", json::Array{json::Map{{"productId", kSoap}, {"qty", 2.5}}}}}, 400,
       "В каждой позиции нужны товар и целое количество"},
      {json::Map{{"supplierId", kSup}, {"settle", "owed"}, {"items", json::Array{json::Map{{"productId", kSoap}, {"qty", 100001}}}}}, 400,
       "В каждой позиции нужны товар и целое количество"},
      {json::Map{{"supplierId", kSup}, {"settle", "owed"}, {"items", json::Array{json::Map{{"productId", "pnone"}, {"qty", 1}}}}}, 404,
       "Товар не найден"},
      {json::Map{{"supplierId", kSup}, {"settle", "owed"}, {"items", json::Array{json::Map{{"productId", kSoap}, {"qty", 1}, {"expiresAt", "1.1.2020"}}}}}, 400,
       "Неверная дата «Годен до» — нужен вид ГГГГ-ММ-ДД"},
      {json::Map{{"supplierId", kSup}, {"settle", "owed"}, {"items", json::Array{json::Map{{"productId", kSoap}, {"qty", 500}}}}}, 400,
       "«Мыло»: на остатке 32, вернуть 500 нельзя"},
  };
  for (const auto& c : cases) {
    Answer r = send("POST", "/api/stock/supplier-returns", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.v["message"].asString(), c.message);
  }
}

// pextra's extra barcode equals the soap's own barcode.
TEST_F(StockApi, MatchRowsByGtinAndBarcodeOverExtraBarcode) {
  shop.addProduct("pextra", shop.st.branch, {{"name", "Другое"}, {"price_in", 1}, {"qty", 1}});
  insert(shop.st.db, "product_barcodes", {{"id", "pb1"}, {"product_id", "pextra"}, {"barcode", "4870000000011"}});
  insert(shop.st.db, "product_barcodes", {{"id", "pb2"}, {"product_id", "pextra"}, {"barcode", "EXTRA-1"}});
  // " мыло " and "МЫЛО" are trimmed and lowercased into the one key "мыло". Both the GTIN and the
  // plain barcode map to the soap, so a product's own codes win over the extra-barcode table.
  // EXTRA-1 resolves only through that table and has no gtin field.
  Answer a = send("POST", "/api/stock/arrivals/match-rows",
                  json::Map{{"names", json::Array{" мыло ", "МЫЛО", nullptr, 0}},
                            {"barcodes", json::Array{"04870000000011", "4870000000011", "EXTRA-1"}}});
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value& d = a.v["data"];
  EXPECT_EQ(d["byName"]["мыло"]["id"].asString(), kSoap);
  EXPECT_EQ(d["byBarcode"]["04870000000011"]["id"].asString(), kSoap);
  EXPECT_EQ(d["byBarcode"]["4870000000011"]["id"].asString(), kSoap);
  EXPECT_EQ(d["byBarcode"]["4870000000011"]["gtin"].asString(), "04870000000011");
  EXPECT_EQ(d["byBarcode"]["EXTRA-1"]["id"].asString(), "pextra");
  EXPECT_FALSE(d["byBarcode"]["EXTRA-1"].get("gtin"));
  // An object among the names, or a key the answer cannot hold natively: handed over.
  Answer obj = send("POST", "/api/stock/arrivals/match-rows", json::Map{{"names", json::Array{json::Map{}}}});
  EXPECT_EQ(obj.v["code"].asString(), "core_unsupported");
  shop.addProduct("pproto", shop.st.branch, {{"name", "__proto__"}, {"qty", 1}});
  // "__PROTO__" lowercases to "__proto__", which names an existing product, so the lookup is
  // handed over as core_unsupported just as the object among names is.
  Answer proto = send("POST", "/api/stock/arrivals/match-rows", json::Map{{"names", json::Array{"__PROTO__"}}});
  EXPECT_EQ(proto.v["code"].asString(), "core_unsupported");
}

}  // namespace

// Stock correction, quick supplier and short codes to digits over HTTP.
#include <gtest/gtest.h>

#include "catalog_import/shop.h"

namespace {

using imptest::Shop;

// Used both in the inserted product row and in the route path, so the SQL checks and the HTTP
// calls address the same product.
const char* const kP = "padjust0000000000001";  // a record id of the path shape

// Passes the body through unchanged, so each case reaches the route exactly as its raw JSON
// literal is written.
std::string adj(const std::string& body) { return body; }

}  // namespace

// The table runs in order against one product, so each expected stock depends on the rows before
// it. It stays 10 through the three refusals, drops to 0, rises to 5 (5.9 is cut to 5), stays at 5
// for the string "5", then -0.4 gives 0.
TEST(ProductStock, AdjustQuantities) {
  Shop s;
  // The product starts flagged as unverified; a later check expects the flag cleared after the
  // adjustments.
  s.product(kP, {{"name", "Гвозди"}, {"qty", 10}, {"price_in", 12.5}, {"price_out", 20}, {"short_code", "2001"},
                 {"qty_unverified", 1}});
  // One open batch of 4.
  s.st.db.exec(imptest::bg(),
               "INSERT INTO product_batches (id, branch_id, product_id, qty_received, qty_remaining, price_in) VALUES "
               "('b1', ?, ?, 4, 4, 12.5)",
               s.st.branch, kP);
  const std::string path = std::string("/api/products/") + kP + "/adjust-qty";
  struct Case {
    std::string body;
    int status;
    std::string message;
    int64_t after;  // the stock after (-1: unchanged check skipped)
  } cases[] = {
      {R"({"qty": -1, "reason": "бой"})", 400, "Укажите новый остаток — целое число не меньше 0", 10},
      {R"({"qty": "abc", "reason": "бой"})", 400, "Укажите новый остаток — целое число не меньше 0", 10},
      {R"({"qty": 5, "reason": "   "})", 400, "Укажите причину корректировки (пересорт, бой, ошибка приёмки…)", 10},
      // Down by 10 with 4 in batches: the rest is a shortfall; stock still set.
      {R"({"qty": 0, "reason": " бой "})", 200, "Остаток исправлен: 10 → 0 (бой)", 0},
      {R"({"qty": 5.9, "reason": "пересорт"})", 200, "Остаток исправлен: 0 → 5 (пересорт)", 5},
      {R"({"qty": "5", "reason": "x"})", 200, "Остаток не изменился", 5},
      {R"({"qty": -0.4, "reason": "x"})", 200, "Остаток исправлен: 5 → 0 (x)", 0},
  };
  for (const auto& c : cases) {
    auto a = s.call("POST", path, adj(c.body));
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    EXPECT_EQ(a.v["message"].asString(), c.message) << c.body;
    // Checked after every case, refusals included, so a refused body must leave the stock where
    // the previous case put it.
    EXPECT_EQ(s.count("SELECT qty FROM products WHERE id = ?", kP), c.after) << c.body;
  }
  // The batch figures of the first decrease and the increase.
  EXPECT_EQ(s.count("SELECT qty_remaining FROM product_batches WHERE id = 'b1'"), 0);
  // The rise from 0 to 5 is booked as a new batch of 5 with no expiry, at the product's purchase
  // price of 12.5.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM product_batches WHERE product_id = ? AND qty_received = 5 AND expires_at IS NULL", kP), 1);
  EXPECT_EQ(s.text("SELECT price_in FROM product_batches WHERE product_id = ? AND qty_received = 5", kP), "12.5");
  // Three stock moves: 10 to 0, 0 to 5 and 5 to 0. The unchanged reply and the refusals write
  // none.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM stock_moves WHERE product_id = ? AND reason = 'adjust'", kP), 3);
  EXPECT_EQ(s.count("SELECT qty_unverified FROM products WHERE id = ?", kP), 0);
  // Four matches the number of 200 answers in the table, the unchanged one among them.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'product.qty_adjust'"), 4);

  // The stock is already 0, so the delta is 0 and no batch work is reported.
  auto a = s.call("POST", path, R"({"qty": 0, "reason": "x"})");
  EXPECT_EQ(a.v["data"]["delta"].asInt(), 0);
  EXPECT_TRUE(a.v["data"]["batchesInfo"].isNull());
  // Going from 0 to 10 adds a batch of 10; the later drop to 2 takes 8 from it, so nothing is
  // short.
  a = s.call("POST", path, R"({"qty": 10, "reason": "x"})");
  EXPECT_EQ(a.v["data"]["batchesInfo"]["added"].asInt(), 10);
  a = s.call("POST", path, R"({"qty": 2, "reason": "x"})");
  EXPECT_EQ(a.v["data"]["batchesInfo"]["consumed"].asInt(), 8);
  EXPECT_EQ(a.v["data"]["batchesInfo"]["shortfall"].asInt(), 0);

  // A reason of 400 characters is cut to 300.
  a = s.call("POST", path, R"({"qty": 3, "reason": ")" + std::string(400, 'r') + "\"}");
  // The 400-character reason appears cut to its first 300 characters in the message.
  EXPECT_EQ(a.v["message"].asString(), "Остаток исправлен: 2 → 3 (" + std::string(300, 'r') + ")");

  // With the setting false no reason is needed.
  s.st.db.exec(imptest::bg(), "DELETE FROM settings WHERE `key` = 'products.adjust_reason_required'");
  s.st.db.exec(imptest::bg(),
               "INSERT INTO settings (id, branch_id, `key`, value) VALUES ('s1', ?, 'products.adjust_reason_required', 'false')",
               s.st.branch);
  a = s.call("POST", path, R"({"qty": 4})");
  EXPECT_EQ(a.status, 200) << a.body;
  // With no reason given, the message ends at the new figure, without the bracketed reason.
  EXPECT_EQ(a.v["message"].asString(), "Остаток исправлен: 3 → 4");
  // An empty body is accepted here, and the stock checked afterwards is 0, down from 4.
  a = s.call("POST", path, "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(s.count("SELECT qty FROM products WHERE id = ?", kP), 0);

  // A kit, another branch's product, and a count past the integer range.
  s.product("pkit0000000000000001", {{"name", "Набор"}, {"is_kit", 1}, {"price_out", 1}, {"short_code", "2002"}});
  // The kit is refused with 400 although the same body passes for a plain product under the
  // current setting.
  a = s.call("POST", "/api/products/pkit0000000000000001/adjust-qty", "{}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.v["message"].asString(), "У набора нет своего остатка — он считается по составляющим, исправляйте их");
  a = s.call("POST", "/api/products/pnone000000000000001/adjust-qty", R"({"qty": 1})");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.v["message"].asString(), "Товар не найден");
  // 2147483648 is one past the largest 32-bit signed integer and gets the core_unsupported code,
  // while 2147483647 just below it is accepted.
  a = s.call("POST", path, R"({"qty": 2147483648})");
  EXPECT_EQ(a.v["code"].asString(), "core_unsupported") << a.body;
  a = s.call("POST", path, R"({"qty": 2147483647})");
  EXPECT_EQ(a.status, 200) << a.body;
}

// The name is trimmed and an empty country comes back null. A second name differing only in letter
// case returns the existing supplier with 200 and its first spelling. A numeric name is stored as
// text, a blank name is refused, and a boolean country gets core_unsupported.
TEST(ProductStock, QuickSupplier) {
  Shop s;
  auto a = s.call("POST", "/api/products/suppliers", R"({"name": "  ТОО Ромашка ", "country": ""})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Поставщик добавлен");
  EXPECT_EQ(a.v["data"]["name"].asString(), "ТОО Ромашка");
  EXPECT_EQ(a.v["data"]["kind"].asString(), "simple");
  EXPECT_TRUE(a.v["data"]["country"].isNull());
  const std::string id = a.v["data"]["id"].asString();
  a = s.call("POST", "/api/products/suppliers", R"({"name": "тоо ромашка"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Поставщик уже есть");
  EXPECT_EQ(a.v["data"]["id"].asString(), id);
  EXPECT_EQ(a.v["data"]["name"].asString(), "ТОО Ромашка");
  a = s.call("POST", "/api/products/suppliers", R"({"name": 5, "country": "Китай"})");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.v["data"]["name"].asString(), "5");
  EXPECT_EQ(a.v["data"]["country"].asString(), "Китай");
  a = s.call("POST", "/api/products/suppliers", R"({"name": " "})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.v["message"].asString(), "Укажите название поставщика");
  a = s.call("POST", "/api/products/suppliers", R"({"name": "X", "country": true})");
  EXPECT_EQ(a.v["code"].asString(), "core_unsupported");
  // Only the two 201 answers created rows and audit entries; the duplicate and the refusals added
  // neither.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM distributors WHERE kind = 'simple'"), 2);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'supplier.create'"), 2);
}

// The first call finds nothing to convert. After seeding, "A-102" and "12a" become five digits,
// while "00042" and the empty code stay. "V-1" stays on the product tied to model m1, while the
// model's own "M-1" is converted, giving 2 products and 1 model.
TEST(ProductStock, ShortCodesToDigits) {
  Shop s;
  auto a = s.call("POST", "/api/products/short-codes/digitize");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Все короткие коды уже цифровые");
  s.st.db.exec(imptest::bg(),
               "INSERT INTO product_models (id, branch_id, name, short_code, updated_at) VALUES ('m1', ?, 'Модель', 'M-1', UTC_TIMESTAMP(3))",
               s.st.branch);
  s.product("pa", {{"name", "a"}, {"price_out", 1}, {"short_code", "A-102"}});
  s.product("pb", {{"name", "b"}, {"price_out", 1}, {"short_code", "12a"}});
  s.product("pc", {{"name", "c"}, {"price_out", 1}, {"short_code", "00042"}});
  s.product("pd", {{"name", "d"}, {"price_out", 1}, {"short_code", ""}});
  s.product("pe", {{"name", "e"}, {"price_out", 1}, {"short_code", "V-1"}, {"model_id", "m1"}});
  a = s.call("POST", "/api/products/short-codes/digitize");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Коды переведены на цифры: товаров 2, моделей 1");
  EXPECT_EQ(s.text("SELECT short_code FROM products WHERE id = ?", "pc"), "00042");
  EXPECT_EQ(s.text("SELECT short_code FROM products WHERE id = ?", "pd"), "");
  EXPECT_EQ(s.text("SELECT short_code FROM products WHERE id = ?", "pe"), "V-1");
  for (const char* id : {"pa", "pb"}) {
    std::string code = s.text("SELECT short_code FROM products WHERE id = ?", id);
    EXPECT_EQ(code.size(), 5u) << code;
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  }
  EXPECT_EQ(s.text("SELECT short_code FROM product_models WHERE id = ?", "m1").size(), 5u);
  // Two audit rows after the two digitize calls.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'products.short_codes_digitize'"), 2);
}

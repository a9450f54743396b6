// Changing product cards over HTTP on a fresh shop per test: the barcode
// move, stock left alone, kits, prices, the journal, and a failing step
// that must leave the card as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "catalog_product/world.h"

namespace {

using cptest::pid;
using cptest::World;

// Each test gets its own World, so writes in one test never reach another. put(n) sends the body
// as a PUT to the nth seeded product.
class Update : public ::testing::Test {
 protected:
  void SetUp() override { w = std::make_unique<World>(); }
  void TearDown() override { w.reset(); }

  std::string scalar(const std::string& sql, const std::string& arg) const { return cptest::scalar(w->db, sql, arg); }
  cptest::Answer put(int n, const std::string& body) const { return w->send("PUT", "/api/products/" + pid(n), body); }

  std::unique_ptr<World> w;
};

// Reads the top-level message of an answer's JSON.
std::string message(const cptest::Answer& a) { return a.json["message"].asString(); }

// Product 6 starts with 4870000000066 and a stale code check. The new code is trimmed and clears
// code_conflict and code_checked_at. The old code stays as a non-primary custom row: its check
// digit works out to 7, not 6. The new code becomes the primary ean13 row.
TEST_F(Update, BarcodeMovesAndIsAudited) {
  w->db.exec(cptest::bg(), "UPDATE products SET code_conflict = 'x', code_checked_at = '2024-01-01 00:00:00' WHERE id = ?",
             pid(6));
  auto a = put(6, R"({"barcode":" 4870000000081 "})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(message(a), "Товар обновлён");
  EXPECT_EQ(a.json["data"]["barcode"].asString(), "4870000000081");
  EXPECT_EQ(scalar("SELECT barcode || ' ' || (code_conflict IS NULL) || (code_checked_at IS NULL) FROM products WHERE "
                   "id = ?",
                   pid(6)),
            "4870000000081 11");
  EXPECT_EQ(scalar("SELECT group_concat(barcode || ':' || type || ':' || is_primary, ' ') FROM (SELECT * FROM "
                   "product_barcodes WHERE product_id = ? ORDER BY barcode)",
                   pid(6)),
            "4870000000066:custom:0 4870000000081:ean13:1");
  // The move gets its own product.barcode_change entry, and the product.update entry has no
  // details.
  EXPECT_EQ(scalar("SELECT details FROM audit_logs WHERE entity_id = ? AND action = 'product.barcode_change'", pid(6)),
            R"({"from":"4870000000066","to":"4870000000081"})");
  EXPECT_EQ(scalar("SELECT COALESCE(details, 'NULL') FROM audit_logs WHERE entity_id = ? AND action = "
                   "'product.update'",
                   pid(6)),
            "NULL");
  EXPECT_EQ(scalar("SELECT old_value || '>' || new_value FROM product_changes WHERE product_id = ? AND field = "
                   "'barcode'",
                   pid(6)),
            "4870000000066>4870000000081");
  // Back to the old code: its extra row becomes primary again, no second row.
  a = put(6, R"({"barcode":"4870000000066"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(scalar("SELECT group_concat(barcode || ':' || is_primary, ' ') FROM (SELECT * FROM product_barcodes WHERE "
                   "product_id = ? ORDER BY barcode)",
                   pid(6)),
            "4870000000066:1 4870000000081:0");
  // Clearing: no primary row remains, the column is null.
  a = put(6, R"({"barcode":"  "})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(scalar("SELECT COALESCE(barcode, 'NULL') FROM products WHERE id = ?", pid(6)), "NULL");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM product_barcodes WHERE product_id = ? AND is_primary = 1", pid(6)), "0");
}

// Each case must be refused with its status and exact message. The refusals cover an NTIN product,
// a pending catalogue request, codes held by other cards, too-long or non-integer quantities, kits
// a variant or containing itself, and deleted suppliers. 2147483648 is one past the largest 32-bit
// integer.
TEST_F(Update, Refusals) {
  struct Case {
    const char* what;
    int product;
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"NTIN product", 3, R"({"barcode":"123"})", 409,
       "Штрихкод нельзя менять: товар зарегистрирован в Нацкаталоге (NTIN 0200000000017). Добавьте новый код "
       "дополнительным штрихкодом."},
      {"pending request", 1, R"({"barcode":"123"})", 409,
       "Штрихкод нельзя менять: по нему подана заявка в Нацкаталог. Добавьте новый код дополнительным штрихкодом."},
      {"held barcode", 6, R"({"barcode":"4870000000073"})", 409, "Код 4870000000073 уже используется товаром «Чай»"},
      {"held gtin", 6, R"({"gtin":"04870000000011"})", 409, "Код 04870000000011 уже используется товаром «Молоко 1л»"},
      {"long barcode", 6, R"({"barcode":")" + std::string(65, '7') + R"("})", 400,
       "Слишком длинный штрихкод (макс. 64 символа)"},
      {"qtyMin text", 6, R"({"qtyMin":"5"})", 400, "Количество — целое число"},
      {"qtyMin null", 6, R"({"qtyMin":null})", 400, "Количество — целое число"},
      {"qtyMin too big", 6, R"({"qtyMin":2147483648})", 400,
       "Количество слишком большое — проверьте, не отсканирован ли штрихкод в поле количества"},
      {"variant as a kit", 10, R"({"isKit":true})", 400, "Вид модели (размер/цвет) набором быть не может"},
      {"kit of itself", 8, R"({"kitItems":[{"productId":")" + pid(8) + R"(","qty":1}]})", 400,
       "Набор не может входить сам в себя"},
      {"deleted supplier", 6, R"({"supplierId":"gone"})", 400,
       "Поставщик удалён — выберите другого или оставьте поле пустым"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = put(c.product, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(message(a), c.message);
  }
  // No refused update may write a product.update audit entry.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "product.update"), "0");
  // The same barcode with blanks, or the NTIN itself, changes nothing.
  EXPECT_EQ(put(3, R"({"barcode":"0200000000017"})").status, 200);
  EXPECT_EQ(scalar("SELECT COALESCE(barcode, 'NULL') FROM products WHERE id = ?", pid(3)), "NULL");
  // An id of the right shape that no product has gives 404.
  EXPECT_EQ(w->send("PUT", "/api/products/cq01000000000000000000", "{}").status, 404);
  // Each of these bodies must come back with code core_unsupported rather than an ordinary
  // refusal.
  for (const char* body : {R"({"name":null})", R"({"discountPercent":null})", R"({"nktFields":null})",
                           R"({"qty":{}})", R"({"priceComment":5,"priceOut":7})"}) {
    auto a = put(6, body);
    EXPECT_EQ(a.json["code"].asString(), "core_unsupported") << body << " " << a.body;
  }
}

TEST_F(Update, StockIsLeftAlone) {
  // Stock is never set by a card update: a different integer or unreadable qty leaves 3 and adds
  // the note. 3.7 is expected with the plain message.
  auto a = put(4, R"({"qty":5})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(message(a), "Товар обновлён. Остаток оставлен 3: он меняется приходом или инвентаризацией");
  EXPECT_EQ(scalar("SELECT qty FROM products WHERE id = ?", pid(4)), "3");
  EXPECT_EQ(message(put(4, R"({"qty":3.7})")), "Товар обновлён");
  EXPECT_EQ(message(put(4, R"({"qty":"abc"})")),
            "Товар обновлён. Остаток оставлен 3: он меняется приходом или инвентаризацией");
}

// A move of +7 is seeded so that becoming a kit has stock to remove. An adjust move of −7 brings
// the sum to 0. marking_required is stored 0 although true was sent, and kit_price_mode becomes
// sum.
TEST_F(Update, BecomingAKitMovesItsStockOut) {
  w->db.exec(cptest::bg(),
             "INSERT INTO stock_moves (uuid, branch_id, product_id, delta, reason, created_at) VALUES ('m1', ?, ?, 7, "
             "'card', '2024-01-01 00:00:00')",
             w->branch, pid(6));
  auto a = put(6, R"({"isKit":true,"markingRequired":true,"kitItems":[{"productId":")" + pid(21) + R"(","qty":2}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(scalar("SELECT qty || ' ' || is_kit || ' ' || marking_required || ' ' || kit_price_mode FROM products "
                   "WHERE id = ?",
                   pid(6)),
            "0 1 0 sum");
  EXPECT_EQ(scalar("SELECT SUM(delta) FROM stock_moves WHERE product_id = ?", pid(6)), "0");
  EXPECT_EQ(scalar("SELECT reason FROM stock_moves WHERE product_id = ? AND delta = -7", pid(6)), "adjust");
  EXPECT_EQ(scalar("SELECT product_id || 'x' || qty FROM product_kit_items WHERE kit_id = ?", pid(6)), pid(21) + "x2");
  // And back: no composition remains, the mode stays.
  a = put(6, R"({"isKit":false})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(scalar("SELECT is_kit || ' ' || kit_price_mode FROM products WHERE id = ?", pid(6)), "0 sum");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM product_kit_items WHERE kit_id = ?", pid(6)), "0");
}

TEST_F(Update, PricesHistoryAndJournal) {
  // A price change writes one history row, commented "Изменение цены" when no comment is sent. The
  // audit holds before and after values only for name, priceOut and priceWholesale.
  // product_changes lists each changed field in order, with the category by name and booleans as
  // нет/да.
  auto a = put(7, R"({"name":" Чай зелёный ","priceOut":999,"priceWholesale":900,"qtyMin":5,"shopHidden":true,)"
                  R"("brand":"Б","categoryId":")" + std::string(cptest::kCategory) + R"("})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(scalar("SELECT comment || ' ' || price_out FROM product_price_history WHERE product_id = ?", pid(7)),
            "Изменение цены 999");
  EXPECT_EQ(scalar("SELECT details FROM audit_logs WHERE entity_id = ? AND action = 'product.update'", pid(7)),
            R"({"changes":{"name":["Чай"," Чай зелёный "],"priceOut":[1499.5,999],"priceWholesale":[null,900]}})");
  EXPECT_EQ(scalar("SELECT group_concat(field || ':' || COALESCE(old_value, 'NULL') || '>' || COALESCE(new_value, "
                   "'NULL'), ' | ') FROM (SELECT * FROM product_changes WHERE product_id = ? ORDER BY rowid)",
                   pid(7)),
            "name:Чай> Чай зелёный  | categoryId:NULL>Напитки | brand:NULL>Б | qtyMin:0>5 | shopHidden:нет>да");
  // The same prices again: no history row.
  a = put(7, R"({"priceOut":999})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM product_price_history WHERE product_id = ?", pid(7)), "1");
  // From a margin on the stored purchase price.
  a = put(1, R"({"priceOut":"","marginPercent":25,"priceComment":"Акция"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(scalar("SELECT price_out || ' ' || margin_percent FROM products WHERE id = ?", pid(1)), "125 25");
  EXPECT_EQ(scalar("SELECT comment FROM product_price_history WHERE product_id = ?", pid(1)), "Акция");
}

// The trigger aborts every barcode insert. The expectations require the name, price, history and
// audit writes to be undone together with the failed barcode step, and the answer to be a 500.
TEST_F(Update, AFailingBarcodeStepLeavesTheCardAsItWas) {
  w->db.exec(cptest::bg(),
             "CREATE TRIGGER no_barcodes BEFORE INSERT ON product_barcodes BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto a = put(6, R"({"name":"Новое","priceOut":1,"barcode":"4870000000081"})");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(scalar("SELECT name || ' ' || price_out || ' ' || barcode FROM products WHERE id = ?", pid(6)),
            "Шоколад 500 4870000000066");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM product_price_history WHERE product_id = ?", pid(6)), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_logs WHERE entity_id = ?", pid(6)), "0");
}

}  // namespace

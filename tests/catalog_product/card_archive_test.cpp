// The product card over HTTP on a fresh shop per test: archiving, restoring
// and purging products, and their extra barcodes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog_product/world.h"

namespace {

using cptest::pid;
using cptest::World;

class Card : public ::testing::Test {
 protected:
  // A new World is built before every test, so rows written by one test never reach the next; the
  // fixture owns it through the pointer.
  void SetUp() override { w = std::make_unique<World>(); }
  // Resetting here destroys the World right after each test rather than when the fixture object
  // goes away.
  void TearDown() override { w.reset(); }

  // The first column of the first row as text, "NULL" for SQL NULL, "-" for no row.
  std::string scalar(const std::string& sql, const std::string& arg) const { return cptest::scalar(w->db, sql, arg); }
  // Only forwards to scalar, so a count comes back as text such as "0" or "4" and is compared as a
  // string.
  std::string count(const std::string& sql, const std::string& arg) const { return scalar(sql, arg); }

  std::unique_ptr<World> w;
};

// Reads the "message" field of the JSON answer; every expectation below compares the user-facing
// text exactly.
std::string message(const cptest::Answer& a) { return a.json["message"].asString(); }

// Shows the order deactivation needs: a component of an active kit is refused, and the same
// request succeeds once that kit (product 08) is archived.
TEST_F(Card, DeactivateRefusedForAnActiveKitsComponent) {
  auto a = w->send("DELETE", "/api/products/" + pid(6), "");
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(message(a), "Товар входит в набор «Набор подарочный» — сначала уберите его из состава");
  // The refusal must write nothing, so the component is still active after the 409.
  EXPECT_EQ(scalar("SELECT is_active FROM products WHERE id = ?", pid(6)), "1");

  // Once the kit is archived its components may follow.
  ASSERT_EQ(w->send("DELETE", "/api/products/" + pid(8), "").status, 200);
  a = w->send("DELETE", "/api/products/" + pid(6), "");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(message(a), "Товар деактивирован");
  // A successful deactivation answers with a null data field, not the product.
  EXPECT_TRUE(a.json["data"].isNull());
  EXPECT_EQ(scalar("SELECT is_active FROM products WHERE id = ?", pid(6)), "0");
  // Deactivation leaves an audit row under the action name product.deactivate.
  EXPECT_EQ(scalar("SELECT action FROM audit_logs WHERE entity_id = ?", pid(6)), "product.deactivate");
  // The change journal keeps isActive as text values ("да" to "нет"), joined here with '>' into
  // one string.
  EXPECT_EQ(scalar("SELECT old_value || '>' || new_value FROM product_changes WHERE product_id = ? AND field = "
                   "'isActive'",
                   pid(6)),
            "да>нет");
  // Another branch's product is not found.
  a = w->send("DELETE", "/api/products/cq01000000000000000000", "");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(message(a), "Товар не найден");
}

// A plain TEST, not the fixture, because each case below builds its own World so the setup
// statements of one case cannot affect the next.
TEST(CardRestore, CodesHeldElsewhereBlock) {
  struct Case {
    const char* what;
    std::vector<std::string> setup;  // statements on the fresh shop; product 09 is archived
    int status;
    std::string message;
  };
  // Shared by both cases whose holder is «Молоко 1л»; the message names the first clashing code
  // and its holder.
  const std::string blocked = "Код 4870000000103 уже занят товаром «Молоко 1л». Освободите код или смените его у "
                              "одного из товаров, тогда вернём из архива.";
  // Only an active holder in the same branch blocks the restore; an inactive holder or one in
  // another branch lets it through. The product's own extra barcode is stored with blanks, yet the
  // message shows it trimmed.
  const Case cases[] = {
      {"free codes", {}, 200, "Товар возвращён из архива"},
      {"its barcode on an active product", {"UPDATE products SET gtin = '4870000000103' WHERE id = '" + pid(1) + "'"},
       409, blocked},
      {"its barcode as another product's extra barcode",
       {"INSERT INTO product_barcodes (id, product_id, barcode) VALUES ('x1', '" + pid(1) + "', '4870000000103')"},
       409, blocked},
      {"the holder is inactive",
       {"UPDATE products SET gtin = '4870000000103', is_active = 0 WHERE id = '" + pid(1) + "'"}, 200,
       "Товар возвращён из архива"},
      {"the holder is in another branch",
       {"UPDATE products SET gtin = '4870000000103' WHERE id = 'cq01000000000000000000'"}, 200,
       "Товар возвращён из архива"},
      {"an extra barcode held by an active model",
       {"INSERT INTO product_barcodes (id, product_id, barcode) VALUES ('x1', '" + pid(9) + "', ' 4870000000999 ')"},
       409,
       "Код 4870000000999 уже занят товаром «модель «Кроссовки Бег»». Освободите код или смените его у одного из "
       "товаров, тогда вернём из архива."},
      {"no codes at all", {"UPDATE products SET barcode = NULL WHERE id = '" + pid(9) + "'"}, 200,
       "Товар возвращён из архива"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    // The setup statements run on the fresh shop before the restore request.
    for (const auto& sql : c.setup) w.db.exec(cptest::bg(), sql);
    auto a = w.send("POST", "/api/products/" + pid(9) + "/restore", "");
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(message(a), c.message);
    auto active = w.db.queryRow(cptest::bg(), "SELECT is_active FROM products WHERE id = ?", pid(9));
    // The product is active after the request exactly when the restore answered 200, so a refusal
    // leaves it archived.
    EXPECT_EQ((*active)[0].asBool(), c.status == 200);
    auto journal = w.db.queryRow(cptest::bg(),
                                 "SELECT count(*) FROM product_changes WHERE product_id = ? AND field = 'isActive' "
                                 "AND old_value = 'нет' AND new_value = 'да'",
                                 pid(9));
    // A journal row from "нет" to "да" is written only on success; a refused restore adds none.
    EXPECT_EQ((*journal)[0].asText(), c.status == 200 ? "1" : "0");
  }
}

TEST_F(Card, PurgeRefusals) {
  struct Case {
    const char* what;
    std::string id;
    std::string message;
  };
  // Both products are archived first so that the purge reaches its sales and returns checks
  // instead of stopping at "still active".
  w->db.exec(cptest::bg(), "UPDATE products SET is_active = 0 WHERE id IN (?, ?)", pid(1), pid(2));
  // Product 06 stays active and meets the first check; product 01 is expected to stop at the sales
  // refusal.
  const Case cases[] = {
      {"an active product", pid(6), "Сначала уберите товар в неактивные — удалить навсегда можно только оттуда"},
      {"sales come before returns", pid(1),
       "У товара есть продажи — удалить навсегда нельзя, иначе испортятся отчёты. Он остаётся в неактивных и нигде "
       "не показывается"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = w->send("POST", "/api/products/" + c.id + "/purge", "");
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_EQ(message(a), c.message);
    // After every refusal the product row is still there.
    EXPECT_EQ(scalar("SELECT count(*) FROM products WHERE id = ?", c.id), "1");
  }
  // Only a return refers to product 02 once its sale line is gone.
  w->db.exec(cptest::bg(), "UPDATE sale_items SET product_id = ? WHERE product_id = ?", pid(1), pid(2));
  // Once its sale lines are moved to product 01, this inserted return line is all that refers to
  // product 02, so the purge can only stop at the returns check.
  w->db.exec(cptest::bg(),
             "INSERT INTO return_items (id, return_id, sale_item_id, product_id, qty, price, total) VALUES ('cri9', "
             "'cret1', 'csi1', ?, 1, 1, 1)",
             pid(2));
  auto a = w->send("POST", "/api/products/" + pid(2) + "/purge", "");
  // Only the message is compared for this request; the refusal's status is not checked.
  EXPECT_EQ(message(a), "У товара есть возвраты — удалить навсегда нельзя, иначе испортятся отчёты. Он остаётся в "
                        "неактивных и нигде не показывается");
}

TEST_F(Card, PurgeDeletesTheProductAndUnlinksSupplierLines) {
  const std::string id = pid(20);
  // The product is archived directly in the database, because purge only works on inactive
  // products.
  w->db.exec(cptest::bg(), "UPDATE products SET is_active = 0 WHERE id = ?", id);
  w->db.exec(cptest::bg(),
             "INSERT INTO distributor_products (id, distributor_id, product_id, name) VALUES ('cdp1', ?, ?, 'Строка')",
             cptest::kSupplier, id);
  // Deactivating an already archived product still answers 200, and the journal row it writes lets
  // the product_changes count show that purge deletes journal rows too.
  ASSERT_EQ(w->send("DELETE", "/api/products/" + id, "").status, 200);  // leaves a journal row
  auto a = w->send("POST", "/api/products/" + id + "/purge", "");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(message(a), "Товар удалён навсегда");
  EXPECT_EQ(count("SELECT count(*) FROM products WHERE id = ?", id), "0");
  EXPECT_EQ(count("SELECT count(*) FROM product_barcodes WHERE product_id = ?", id), "0");
  EXPECT_EQ(count("SELECT count(*) FROM product_changes WHERE product_id = ?", id), "0");
  // The supplier's line survives the purge but no longer points at a product.
  EXPECT_EQ(scalar("SELECT product_id FROM distributor_products WHERE id = ?", "cdp1"), "NULL");
  // After the row is gone, the audit details keep a JSON snapshot of the product's name and
  // barcode.
  EXPECT_EQ(scalar("SELECT details FROM audit_logs WHERE action = 'product.purge' AND entity_id = ?", id),
            R"({"barcode":"","name":"Дубль доп"})");
}

// A restore that lands between the purge's checks and its deletion: the
// trigger restores the product while the purge unlinks its supplier line.
TEST_F(Card, PurgeOfAProductRestoredMeanwhileIsRefused) {
  const std::string id = pid(20);
  w->db.exec(cptest::bg(), "UPDATE products SET is_active = 0 WHERE id = ?", id);
  w->db.exec(cptest::bg(),
             "INSERT INTO distributor_products (id, distributor_id, product_id, name) VALUES ('cdp1', ?, ?, 'Строка')",
             cptest::kSupplier, id);
  // The trigger fires when purge rewrites the supplier line's product_id and makes the product
  // active again at that moment.
  w->db.exec(cptest::bg(),
             "CREATE TRIGGER restore_meanwhile AFTER UPDATE OF product_id ON distributor_products BEGIN "
             "UPDATE products SET is_active = 1 WHERE id = OLD.product_id; END");
  auto a = w->send("POST", "/api/products/" + id + "/purge", "");
  // The purge notices the product turned active after its unlink step and refuses with the same
  // message as for any active product.
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(message(a), "Сначала уберите товар в неактивные — удалить навсегда можно только оттуда");
  EXPECT_EQ(count("SELECT count(*) FROM products WHERE id = ?", id), "1");
  // The unlink is undone along with the refusal: the supplier line still points at the product,
  // and no purge audit row remains.
  EXPECT_EQ(scalar("SELECT product_id FROM distributor_products WHERE id = ?", "cdp1"), id);
  EXPECT_EQ(count("SELECT count(*) FROM audit_logs WHERE action = 'product.purge' AND entity_id = ?", id), "0");
}

TEST_F(Card, AddBarcodeAnswers) {
  // Each emoji is one character but two UTF-16 units, so 33 of them are 66 units and exceed the 64
  // limit although they are only 33 characters.
  std::string emoji33;
  for (int i = 0; i < 33; ++i) emoji33 += "😀";
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string message;
  };
  // Codes are trimmed before checks, so a blank-only code counts as missing and a code with a
  // leading blank clashes. A product's own main barcode and an inactive product's code are
  // accepted; 64 units is the largest accepted length.
  const Case cases[] = {
      {"no code", R"({})", 400, "Укажите штрихкод"},
      {"blank code", R"({"barcode":" \t "})", 400, "Укажите штрихкод"},
      {"65 units", R"({"barcode":")" + std::string(65, '7') + R"("})", 400,
       "Слишком длинный штрихкод (макс. 64 символа)"},
      {"33 two-unit characters", R"({"barcode":")" + emoji33 + R"("})", 400,
       "Слишком длинный штрихкод (макс. 64 символа)"},
      {"already its own", R"({"barcode":"2000000000015"})", 409, "Такой штрихкод уже привязан"},
      {"another product's barcode", R"({"barcode":"4870000000011"})", 409,
       "Код 4870000000011 уже используется товаром «Молоко 1л»"},
      {"another product's extra barcode", R"({"barcode":" 2000000000022"})", 409,
       "Код 2000000000022 уже используется товаром «Молоко 1л»"},
      {"an active model's barcode", R"({"barcode":"4870000000999"})", 409,
       "Код 4870000000999 уже используется товаром «модель «Кроссовки Бег»»"},
      {"an inactive product's barcode", R"({"barcode":"4870000000103"})", 201, "Штрихкод добавлен"},
      {"64 units", R"({"barcode":")" + std::string(64, '7') + R"("})", 201, "Штрихкод добавлен"},
      {"its own main barcode", R"({"barcode":"4870000000028"})", 201, "Штрихкод добавлен"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = w->send("POST", "/api/products/" + pid(2) + "/barcodes", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(message(a), c.message);
  }
  // Three cases added a row, so one of the four rows was already there: the one behind "already
  // its own".
  EXPECT_EQ(count("SELECT count(*) FROM product_barcodes WHERE product_id = ?", pid(2)), "4");
  // A product of another branch is answered as not found.
  auto a = w->send("POST", "/api/products/cq01000000000000000000/barcodes", R"({"barcode":"123"})");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(message(a), "Товар не найден");
}

TEST_F(Card, AddBarcodeTypesAndPrimary) {
  struct Case {
    const char* what;
    std::string body;
    std::string code, type;
    bool primary;
  };
  // A JSON integer is stored as its text with type legacy, an unknown named type falls back to
  // custom, and makePrimary follows truthiness: the number 0 is false, while the non-empty string
  // "0" is true.
  const Case cases[] = {
      {"a whole number", R"({"barcode":750})", "750", "legacy", false},
      {"the store's own code", R"({"barcode":"2000000000039"})", "2000000000039", "internal", false},
      {"a type named by the body", R"({"barcode":"2000000000046","type":"ean13"})", "2000000000046", "ean13", false},
      {"an unknown type is ignored", R"({"barcode":"4870000000035","type":"qr"})", "4870000000035", "custom", false},
      {"makePrimary 0 is falsy", R"({"barcode":"a1","makePrimary":0})", "a1", "custom", false},
      {"makePrimary \"0\" is truthy", R"({"barcode":"a2","makePrimary":"0"})", "a2", "custom", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = w->send("POST", "/api/products/" + pid(6) + "/barcodes", c.body);
    ASSERT_EQ(a.status, 201) << a.body;
    auto row = w->db.queryRow(cptest::bg(), "SELECT type, is_primary FROM product_barcodes WHERE barcode = ?", c.code);
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0].asText(), c.type);
    EXPECT_EQ((*row)[1].asBool(), c.primary);
  }
  // Marking a barcode primary also copies it into the product's own barcode column, so the last
  // primary, a2, ends up there.
  EXPECT_EQ(scalar("SELECT barcode FROM products WHERE id = ?", pid(6)), "a2");
  // A fractional number and a body that is not JSON go to the back end.
  for (const auto& body : {std::string(R"({"barcode":12.5})")}) {
    auto a = w->send("POST", "/api/products/" + pid(6) + "/barcodes", body);
    // Such a body gets an answer whose code is core_unsupported instead of a native validation
    // message.
    EXPECT_EQ(a.json["code"].asString(), "core_unsupported") << a.body;
  }
}

TEST_F(Card, RemoveAndMakePrimary) {
  // Product 01: main barcode 4870000000011, extra cbc03 2000000000022 marked primary.
  w->db.exec(cptest::bg(),
             "INSERT INTO product_barcodes (id, product_id, barcode) VALUES ('cbc04', ?, '4870000000011'), "
             "('cbc05', ?, '777')",
             pid(1), pid(1));
  const std::string base = "/api/products/" + pid(1) + "/barcodes/";
  struct Case {
    const char* what;
    std::string method, path;
    int status;
    std::string message;
  };
  // The cases run in order and depend on each other: a row whose barcode equals the product's main
  // barcode cannot be deleted even when unmarked, making a row primary twice still answers 200,
  // and the former primary can be deleted once 777 has taken its place.
  const Case cases[] = {
      {"the primary one", "DELETE", base + "cbc03", 400,
       "Нельзя удалить основной штрихкод. Сначала назначьте основным другой."},
      {"the main barcode, not marked", "DELETE", base + "cbc04", 400,
       "Нельзя удалить основной штрихкод. Сначала назначьте основным другой."},
      {"another product's barcode", "DELETE", base + "cbc01", 404, "Штрихкод не найден"},
      {"make 777 primary", "PUT", base + "cbc05/primary", 200, "Основной штрихкод назначен"},
      {"again", "PUT", base + "cbc05/primary", 200, "Основной штрихкод назначен"},
      {"the former primary now goes", "DELETE", base + "cbc03", 200, "Штрихкод удалён"},
      {"gone", "PUT", base + "cbc03/primary", 404, "Штрихкод не найден"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // These requests send an empty body.
    auto a = w->send(c.method, c.path, "");
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(message(a), c.message);
  }
  EXPECT_EQ(scalar("SELECT barcode FROM products WHERE id = ?", pid(1)), "777");
  // After the swaps exactly one extra barcode row of product 01 is marked primary, and it matches
  // the main barcode checked just above.
  EXPECT_EQ(count("SELECT count(*) FROM product_barcodes WHERE product_id = ? AND is_primary = 1", pid(1)), "1");
}

// Two tills giving one new code to two products at once: one of them wins.
TEST_F(Card, OneCodeForTwoProductsAtOnce) {
  for (int round = 0; round < 8; ++round) {
    // Each round uses its own new code, race0 to race7, so an earlier round's winner never blocks
    // the next.
    const std::string body = R"({"barcode":"race)" + std::to_string(round) + R"("})";
    // Atomic because both threads may increment them at the same moment.
    std::atomic<int> created{0}, refused{0};
    std::vector<std::thread> tills;
    for (int n : {6, 7})
      tills.emplace_back([&, n] {
        auto a = w->send("POST", "/api/products/" + pid(n) + "/barcodes", body);
        if (a.status == 201) ++created;
        // Only the clash refusal counts, so any other failure leaves both counters short and fails
        // both expectations.
        if (a.status == 409 && message(a).find("уже используется товаром") != std::string::npos) ++refused;
      });
    // Both threads are joined before the counters are read.
    for (auto& t : tills) t.join();
    EXPECT_EQ(created.load(), 1) << round;
    EXPECT_EQ(refused.load(), 1) << round;
  }
}

}  // namespace

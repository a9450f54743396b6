// The spreadsheet product import over real HTTP: header, row checks,
// matching, preview, refusal and apply in chunks, on a real store.
#include <gtest/gtest.h>

#include <set>

#include "catalog/core/xlsxread.h"
#include "catalog/import/productimport.h"
#include "catalog/product/internalcode.h"
#include "catalog/product/producttree.h"
#include "catalog_import/shop.h"

namespace {

using catalog::xlValue;
using imptest::book;
using imptest::Shop;

// Builds one attribute definition in the shape importHeader reads. Only code and label vary; type
// is always "text" and required is always false.
json::Value def(const std::string& code, const std::string& label) {
  return json::Map{{"code", code}, {"label", label}, {"type", "text"}, {"required", false}};
}

// Collects each error's message in order, so comparing the vectors checks both the texts and their
// order.
std::vector<std::string> messages(const json::Value& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors.asArray()) out.push_back(e["message"].asString());
  return out;
}

}  // namespace

// book writes this single row as sheet row 1, read here as rows.at(1). Titles match ignoring case,
// spaces and stars, and the key PRICEOUT maps to priceOut. An attribute column matches either a
// definition's label ("Цвет ткани" to fabric) or its code (material). "Бренд" goes to the standard
// brand key even though the dup definition has that label. An unknown title keeps its raw label
// with kind 0. maxCol is 8 although column 7's title is blank.
TEST(ImportHeader, TitlesKeysAndAttributes) {
  std::string file = book({{" наименование* ", "PRICEOUT", "Цвет ткани", "material", "Штрихкод", "Что-то *", "", "Бренд"}});
  catalog::xsheet sh = catalog::readXlsx(file);
  json::Array defs{def("fabric", "Цвет ткани"), def("material", "Материал"), def("dup", "Бренд")};
  auto h = catalog::importHeader(&sh.rows.at(1), defs);
  EXPECT_EQ(h.maxCol, 8);
  struct Want {
    int64_t col;
    char kind;
    std::string keyOrCode;
  } want[] = {{1, 's', "name"}, {2, 's', "priceOut"}, {3, 'a', "fabric"}, {4, 'a', "material"},
              {5, 's', "barcode"}, {6, 0, "Что-то *"}, {8, 's', "brand"}};
  for (const auto& w : want) {
    const auto& c = h.cols.at(w.col);
    EXPECT_EQ(c.kind, w.kind) << w.col;
    if (w.kind == 's') EXPECT_EQ(c.key, w.keyOrCode) << w.col;
    if (w.kind == 'a') EXPECT_EQ(c.def["code"].asString(), w.keyOrCode) << w.col;
    if (w.kind == 0) EXPECT_EQ(c.label, w.keyOrCode) << w.col;
  }
  // Outer spaces and stars on both ends are stripped: "  **Цена*  " gives "Цена".
  EXPECT_EQ(catalog::headerNorm("  **Цена*  "), "Цена");
}

TEST(ImportTree, ResolveAndAudience) {
  auto t = catalog::parseTree(R"({"sections":[{"name":"Одежда","groups":[
    {"name":"Верхняя одежда","items":[{"key":"all:outer","name":"Вся верхняя","varad":null},
      {"key":"outer:down","name":"Пуховики и зимние куртки","varad":{"Женщины":"VR-9"}},
      {"key":"outer:vest","name":"Жилеты","varad":{"Мужчины":"VR-7"}}]},
    {"name":"Спорт","items":[{"key":"sport:vest","name":"Жилеты","varad":{"Женщины":"VR-8"}},
      {"key":"sport:shorts","name":"Шорты","varad":null}]}]}],
    "audiences":["Женщины","Мужчины"],"varadTitles":{}})");
  struct Case {
    std::string cell;
    std::string key;  // "" no hit
    bool ambiguous;
  } cases[] = {
      {"ОДЕЖДА > верхняя одежда >   Пуховики и зимние куртки", "outer:down", false},
      {"Одежда/Верхняя одежда/Пуховики и зимние куртки", "outer:down", false},
      {"Одежда » Верхняя одежда \\ Пуховики и зимние куртки", "outer:down", false},
      {"Одежда › Верхняя одежда", "all:outer", false},
      {"шорты", "sport:shorts", false},
      {"Жилеты", "", true},
      {"VR-9", "outer:down", false},
      {"outer:vest", "outer:vest", false},
      {"SPORT:SHORTS", "sport:shorts", false},  // an unmapped item's key, as a marketplace entry of its own
      {"OUTER:VEST", "", false},                // a mapped item's key only as written
      {"  ", "", false},
      {"Нет такого", "", false},
  };
  for (const auto& c : cases) {
    bool amb = false;
    auto hit = t->resolve(c.cell, &amb);
    EXPECT_EQ(hit ? hit->key : "", c.key) << c.cell;
    EXPECT_EQ(amb, c.ambiguous) << c.cell;
  }
  // The ambiguity pointer can be left out. A hit found by a varad code carries that code's
  // audience: VR-9 is listed under "Женщины".
  auto hit = t->resolve("VR-9");
  ASSERT_TRUE(hit && hit->audience);
  EXPECT_EQ(*hit->audience, "Женщины");
  // audienceOf trims, matches the tree's audiences list ignoring case, and returns the listed
  // spelling. An unknown or empty value gives nullopt.
  EXPECT_EQ(t->audienceOf("  женщины "), std::optional<std::string>("Женщины"));
  EXPECT_EQ(t->audienceOf("Дети"), std::nullopt);
  EXPECT_EQ(t->audienceOf(""), std::nullopt);
}

TEST(ImportBarcodes, MakersEan13) {
  // Worked: the odd-position digits 4+7+2+3+5+1 give 22, and three times the even ones, 3×28,
  // gives 84. The total is 106, so the check digit is 10−6 = 4. For all zeros the sum is 0 and the
  // digit wraps to '0'.
  EXPECT_EQ(catalog::ean13Check("487020365915"), '4');
  EXPECT_EQ(catalog::ean13Check("000000000000"), '0');
  struct Case {
    const char* code;
    bool factory;
  } cases[] = {{" 4870203659154 ", true}, {"4870203659155", false}, {"2000000000008", false},
               {"2900000000001", true},   {"487020365915", false},  {"48702036591544", false}};
  // Surrounding spaces are trimmed. A wrong check digit, or a length of 12 or 14, gives false.
  // 2000000000008 and 2900000000001 both have correct check digits, yet only the second passes, so
  // the prefix decides.
  for (const auto& c : cases) EXPECT_EQ(catalog::isFactoryEan13(c.code), c.factory) << c.code;
}

// This file mixes one row of each kind that the import counts, skips or reports.
TEST(ProductImport, RowChecksPreviewAndRefusal) {
  Shop s;
  std::string file = book({
      {"Наименование*", "Цена продажи", "Остаток", "Цена закупки", "Нечто"},
      {"Хлеб", "1 299,50", 2.9, "0x1A", "x"},       // row 2: fine
      {"Пример: футболка", 100, 1, 1, ""},           // skipped
      {"Примерка", 100, 1, 1, ""},                   // row 4: fine
      {"", 100, 1, 1, ""},                           // row 5: no name
      {"Соль", "", -1.5, 1, ""},                     // row 6: missing sale price only
      {"Сахар", 0, 1, 1, ""},                        // row 7: not above 0
      {"Мука", "abc", 1, 1, ""},                     // row 8: not a number, no "above 0"
      {"Рис", "1,299,50", 1, 1, ""},                 // row 9: two commas
      {nullptr, nullptr, nullptr, nullptr, "only unknown"},  // not counted
  });
  auto a = s.upload(file, true);
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& d = a.v["data"];
  EXPECT_EQ(a.v["message"].asString(), "Предпросмотр импорта");
  // total counts sheet rows 2 and 4 to 9. Row 3 is skipped for its "Пример:" start, while
  // "Примерка" in row 4 is kept. Row 10 has a value only under the unknown "Нечто" column.
  EXPECT_EQ(d["total"].asInt(), 7);
  EXPECT_EQ(d["valid"].asInt(), 2);
  EXPECT_EQ(d["invalid"].asInt(), 5);
  // No products exist yet, so both valid rows would be created.
  EXPECT_EQ(d["toCreate"].asInt(), 2);
  EXPECT_EQ(d["unknownColumns"].asArray().size(), 1u);
  EXPECT_EQ(d["unknownColumns"][0].asString(), "Нечто");
  std::vector<std::string> want = {
      "Строка 5: поле «Наименование» обязательно",
      "Строка 6: поле «Цена продажи» обязательно",
      "Строка 7: «Цена продажи» должна быть больше 0",
      "Строка 8: в поле «Цена продажи» должно быть число",
      "Строка 9: в поле «Цена продажи» должно быть число",
  };
  // One error per row, in row order. Row 6 reports only the missing sale price, not its negative
  // stock. Row 8 gets only "must be a number", not also "above 0". "1,299,50" with two commas is
  // not a number, while "1 299,50" in row 2 is.
  EXPECT_EQ(messages(d["errors"]), want);
  EXPECT_EQ(d["errorsTotal"].asInt(), 5);
  // row is the sheet row, with the titles as row 1. column is the header label with its star
  // stripped.
  EXPECT_EQ(d["errors"][0]["column"].asString(), "Наименование");
  EXPECT_EQ(d["errors"][0]["row"].asInt(), 5);
  // A preview writes nothing to the store.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM products"), 0);

  // Without preview the errors stop the import.
  a = s.upload(file, false);
  // All five errors come back with 422 and no row is written, not even the two valid ones.
  EXPECT_EQ(a.status, 422) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Импорт остановлен: ошибок 5. Исправьте файл и загрузите снова.");
  EXPECT_EQ(a.v["errors"].asArray().size(), 5u);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM products"), 0);

  // The good rows alone go in: the numbers as read.
  a = s.upload(book({{"Наименование", "Цена продажи", "Остаток", "Цена закупки"},
                     {"Хлеб", "1 299,50", 2.9, "0x1A"},
                     {"Сок", "1\xC2\xA0" "000", -1.5, ""}}),
               false);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["message"].asString(), "Импорт завершён");
  EXPECT_EQ(a.v["data"]["created"].asInt(), 2);
  // "1 299,50" is read as 1299.5, with a space between thousands and a decimal comma.
  EXPECT_EQ(s.text("SELECT price_out FROM products WHERE name = ?", "Хлеб"), "1299.5");
  // The text "0x1A" is read as hexadecimal, 26.
  EXPECT_EQ(s.text("SELECT price_in FROM products WHERE name = ?", "Хлеб"), "26");
  // Stock is truncated toward zero: 2.9 gives 2, and −1.5 gives −1 on the next line. Negative
  // stock is accepted.
  EXPECT_EQ(s.text("SELECT qty FROM products WHERE name = ?", "Хлеб"), "2");
  EXPECT_EQ(s.text("SELECT qty FROM products WHERE name = ?", "Сок"), "-1");
  // A non-breaking space also separates thousands: "1 000" gives 1000.
  EXPECT_EQ(s.text("SELECT price_out FROM products WHERE name = ?", "Сок"), "1000");
  // Each created product with nonzero stock gets one import move, and the whole upload gets one
  // audit row.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM stock_moves WHERE reason = 'import'"), 2);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM audit_logs WHERE action = 'products.import'"), 1);

  // Infinity goes to the old server: nothing is read or written here.
  a = s.upload(book({{"Наименование", "Цена продажи"}, {"Икра", "Infinity"}}), false);
  EXPECT_EQ(a.v["code"].asString(), "core_unsupported") << a.body;  // the offline back end's answer
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM products WHERE name = 'Икра'"), 0);

  // Empty sheets and files that are no workbook.
  a = s.upload(book({{"Наименование", "Цена продажи"}, {"Пример: вода", 5}}), false);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.v["message"].asString(), "Файл пуст или не содержит строк с товарами (первая строка — заголовки)");
  // Bytes that are not a zip archive give a 400 asking for a .xlsx book.
  a = s.upload("not a zip", false);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.v["message"].asString(),
            "Файл не прочитался. Нужен Excel в формате .xlsx: откройте файл в Excel и сохраните как «Книга Excel "
            "(*.xlsx)».");
}

// Only the last row is filled, at sheet row 20001 or 20002, with the rows between left blank. The
// limit counts the last row's position minus the title row, not the filled rows. 20001 gives 20000
// data rows and passes with total 1. 20002 gives 20001 and is refused, naming that number.
TEST(ProductImport, RowLimit) {
  Shop s;
  for (int64_t last : {20001, 20002}) {
    catalog::xlBook b;
    auto& sh = b.addSheet("S");
    sh.addRow({"Наименование", "Цена продажи"});
    sh.row(last).cell(1).value = "Последний";
    sh.row(last).cell(2).value = 10.0;
    auto a = s.upload(b.bytes(), true);
    if (last == 20001) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.v["data"]["total"].asInt(), 1);
    } else {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.v["message"].asString(),
                "В файле слишком много строк (20001). За раз принимаем не больше 20000 — разделите файл на части.");
    }
  }
}

// Rows 2 and 7 match existing products by barcode and update them; rows 3 to 6 create. The
// Категория cell is tried both as a shop category and through the tree. The "old code" column
// either becomes the barcode or adds a legacy product_barcodes row.
TEST(ProductImport, MatchingCodesAndCategories) {
  Shop s;
  s.product("pmilk", {{"name", "Молоко"}, {"barcode", "4870000000011"}, {"gtin", "04870000000028"},
                      {"qty", 5}, {"price_in", 100}, {"price_out", 150}, {"short_code", "1001"},
                      {"attributes", "{\"keep\":\"yes\"}"}});
  s.product("pown", {{"name", "Свой"}, {"barcode", "ABC1"}, {"qty", 0}, {"price_out", 10}, {"short_code", "1002"}});
  s.st.db.exec(imptest::bg(), "INSERT INTO product_barcodes (id, product_id, barcode, type) VALUES ('pb1', 'pown', '555000', 'legacy')");
  s.st.db.exec(imptest::bg(), "INSERT INTO categories (id, branch_id, name) VALUES ('cgift', ?, 'Подарки')", s.st.branch);
  std::string file = book({
      {"Наименование", "Штрихкод", "Старый код", "Категория", "Для кого", "Цена продажи", "Остаток", "Цена закупки"},
      {"Молоко 2", "4870000000011", "", "Молоко", "", 160, 7, 100},         // 2: updates pmilk
      {"По GTIN", "04870000000028", "", "", "", 10, 1, 1},                 // 3: GTIN only → new
      {"Свой код", "", "4870203659154", "", "", 10, 0, 1},                 // 4: maker's EAN as barcode
      {"Старый", "", "123456789012", "Подарки", "", 10, 1, 1},              // 5: internal + legacy, shop category
      {"Повтор", "", "123456789012", "Нет такой", "мужчины", 10, 1, 1},     // 6: collision; category not found
      {"Свой снова", "ABC1", "555000", "", "Дети", 11, 0, 1},               // 7: own old code, audience unknown
  });
  auto a = s.upload(file, true);
  ASSERT_EQ(a.status, 200) << a.body;
  const auto& d = a.v["data"];
  EXPECT_EQ(d["toUpdate"].asInt(), 2);
  EXPECT_EQ(d["toCreate"].asInt(), 4);
  // Only pmilk's stock moves, from 5 to 7; pown stays at 0.
  EXPECT_EQ(d["qtyWillChange"].asInt(), 1);
  EXPECT_EQ(d["priceInWillChange"].asInt(), 1);  // pown had no purchase price
  // Row 6 repeats row 5's old code, so it is listed as a collision, and only row 5's legacy row is
  // written (legacyAdded is 1 below).
  EXPECT_EQ(d["legacyCollisionsTotal"].asInt(), 1);
  EXPECT_EQ(d["legacyCollisions"][0]["row"].asInt(), 6);
  EXPECT_EQ(d["legacyCollisions"][0]["code"].asString(), "123456789012");
  EXPECT_EQ(d["nktCheckable"].asInt(), 1);  // row 4's maker code (row 3's GTIN text has 14 digits)
  std::vector<std::string> notices;
  for (const auto& n : d["notices"].asArray()) notices.push_back(n.asString());
  // The notices come in a fixed order: stock, purchase price, category not found, audience not
  // recognised. The last two carry more text after the part searched for.
  ASSERT_EQ(notices.size(), 4u) << a.body;
  EXPECT_EQ(notices[0], "Будет изменён остаток у 1 товаров");
  EXPECT_EQ(notices[1], "Изменится закупочная цена у 1 товаров");
  EXPECT_NE(notices[2].find("Категория не найдена в справочнике у 1 строк"), std::string::npos);
  EXPECT_NE(notices[3].find("«Для кого» не распознано у 1 строк — оставлено как было (варианты: Женщины, Мужчины"),
            std::string::npos);

  // Applying the same file matches the preview's counts.
  a = s.upload(file, false);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["created"].asInt(), 4);
  EXPECT_EQ(a.v["data"]["updated"].asInt(), 2);
  EXPECT_EQ(a.v["data"]["legacyAdded"].asInt(), 1);
  // The update: name, price, catalogue key, stock set with one move of the difference.
  EXPECT_EQ(s.text("SELECT name FROM products WHERE id = ?", "pmilk"), "Молоко 2");
  // "Молоко" is no shop category but a tree item name, so it sets catalog_key. Row 5's "Подарки"
  // instead matches the shop's cgift row.
  EXPECT_EQ(s.text("SELECT catalog_key FROM products WHERE id = ?", "pmilk"), "dairy:milk");
  EXPECT_EQ(s.text("SELECT qty FROM products WHERE id = ?", "pmilk"), "7");
  // The stock is set to 7, recorded as one move of the difference, 2, not 7.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM stock_moves WHERE product_id = 'pmilk' AND delta = 2"), 1);
  // GTIN only: a new product with that barcode.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM products WHERE barcode = '04870000000028'"), 1);
  // The maker's EAN-13 old code is the barcode, no legacy row.
  EXPECT_EQ(s.text("SELECT barcode FROM products WHERE name = ?", "Свой код"), "4870203659154");
  // The maker's code also becomes the primary product_barcodes row.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM product_barcodes WHERE barcode = '4870203659154' AND is_primary = 1"), 1);
  // The 12-digit old code: an internal barcode and one legacy row; the shop category.
  std::string internal = s.text("SELECT barcode FROM products WHERE name = ?", "Старый");
  // A 12-digit old code that is no valid EAN-13 gets a generated 13-digit barcode starting with
  // 20.
  EXPECT_EQ(internal.substr(0, 2), "20");
  EXPECT_EQ(internal.size(), 13u);
  EXPECT_EQ(s.text("SELECT category_id FROM products WHERE name = ?", "Старый"), "cgift");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM product_barcodes WHERE barcode = '123456789012' AND type = 'legacy'"), 1);
  // The collision row is still created, with "мужчины" stored in the listed spelling.
  EXPECT_EQ(s.text("SELECT audience FROM products WHERE name = ?", "Повтор"), "Мужчины");
  // Own old code: nothing added; attributes untouched.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM product_barcodes WHERE barcode = '555000'"), 1);
  // The update rewrote pmilk's name, price and stock but not its attributes JSON.
  EXPECT_EQ(s.text("SELECT attributes FROM products WHERE id = ?", "pmilk"), "{\"keep\":\"yes\"}");
}

TEST(ProductImport, ChunksOfAHundredAndAFailingThird) {
  Shop s;
  // A statement of the third chunk fails: row 240 (sheet row 241).
  s.st.db.exec(imptest::bg(),
               "CREATE TRIGGER boom BEFORE INSERT ON products WHEN NEW.name = 'Товар 240' "
               "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  std::vector<std::vector<xlValue>> rows{{"Наименование", "Цена продажи", "Остаток"}};
  for (int i = 1; i <= 250; ++i) rows.push_back({"Товар " + std::to_string(i), 10, 1});
  auto a = s.upload(book(rows), false);
  EXPECT_EQ(a.status, 500) << a.body;
  // asBool(true) defaults to true, so a missing success field also fails this check.
  EXPECT_EQ(a.v["success"].asBool(true), false);
  EXPECT_NE(a.v["message"].asString().find("База кассы не ответила"), std::string::npos);
  EXPECT_EQ(a.v["data"]["created"].asInt(), 200);
  EXPECT_EQ(a.v["data"]["failedRow"].asInt(), 241);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM products"), 200);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM products WHERE name = 'Товар 201'"), 0);
  // One stock move and one barcode row per kept product, undone together with the failed chunk.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM stock_moves"), 200);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM product_barcodes"), 200);
  // The audit row is written even though the import failed, and records the failing sheet row and
  // the count created.
  auto audit = s.text("SELECT details FROM audit_logs WHERE action = ?", "products.import");
  EXPECT_NE(audit.find("\"failedRow\":241"), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"created\":200"), std::string::npos) << audit;
  // Every internal barcode is distinct.
  EXPECT_EQ(s.count("SELECT COUNT(DISTINCT barcode) FROM products"), 200);
}

TEST(ProductImport, UploadFaultsAndOtherShapes) {
  Shop s;
  // A body holding only the closing boundary gives 400 "file not received" from the import route.
  auto a = s.post("/api/products/import", "--ImpB--\r\n", "multipart/form-data; boundary=ImpB");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.v["message"].asString(), "Файл не получен");
  // JSON is not ours: the old server (here the offline back end) answers.
  a = s.post("/api/products/import", "{}", "application/json");
  EXPECT_EQ(a.v["code"].asString(), "core_unsupported") << a.body;
}

// The product template and product list downloads through the real service:
// the sheet layout read back by our reader and by LibreOffice, the options of
// select attributes, the export's cells and its size limit.
#include <gtest/gtest.h>

#include "catalog/core/owns.h"
#include "catalog_exports/shop.h"
#include "xlsx/localc.h"
#include "xlsx/zipkit.h"

namespace {

using extest::cellText;
using extest::Shop;

void attribute(Shop& s, const std::string& id, const std::string& code, const std::string& label,
               const std::string& type, const char* options, const char* dict, bool required, int order) {
  std::vector<zktest::Col> cols{{"id", id},        {"branch_id", "b1"},     {"code", code},
                                {"label", label},  {"type", type},          {"required", required},
                                {"sort_order", order}, {"updated_at", "2024-01-01 00:00:00.000"}};
  if (options) cols.push_back({"options", sqlitedb::RawJson{options}});
  if (dict) cols.push_back({"dictionary_key", std::string(dict)});
  extest::insertRow(s.st.db, "product_attributes", cols);
}

TEST(XlsxRoutes, OwnedRequests) {
  struct {
    const char* method;
    const char* path;
    bool owned;
  } cases[] = {
      {"GET", "/api/products/template", true},
      {"GET", "/api/products/export/", true},
      {"POST", "/api/products/export", false},
      {"GET", "/api/products/export//", false},
      {"GET", "/api/inventory/inv1/export", true},
      {"GET", "/api/inventory/inv1/export/", true},
      {"GET", "/api/inventory//export", false},
      {"GET", "/api/inventory/a/b/export", false},
      {"GET", "/api/inventory/export", false},
      {"GET", "/api/reports/offline-work/act.xlsx", true},
      {"GET", "/api/integrations/varad/economics.xlsx/", true},
      {"GET", "/api/products/varad/links/bot-params.xlsx", true},
      {"HEAD", "/api/products/template", false},
  };
  for (const auto& c : cases) {
    net::Request r = cattest::req(c.method, c.path);
    EXPECT_EQ(catalog::OwnsXlsxExports(r), c.owned) << c.method << " " << c.path;
  }
}

TEST(XlsxRoutes, HeaderStyleWidths) {
  catalog::xlBook book;
  catalog::xlSheet& sh = book.addSheet("x");
  std::string longLabel;
  for (int i = 0; i < 30; ++i) longLabel += "Ж";
  catalog::styleHeader(sh, {{"a", "", longLabel, "", false},
                            {"b", "", "Имя", "", true},
                            {"c", "", "Цена продажи", "number", false}});
  EXPECT_EQ(sh.column(1).width, 28);
  EXPECT_EQ(sh.column(2).width, 12);
  EXPECT_EQ(sh.column(3).width, 16);
  EXPECT_EQ(sh.autoFilter, "A1:C1");
  EXPECT_EQ(sh.frozenY, 1);
  EXPECT_EQ(sh.row(1).height, 22);
  auto& req = sh.row(1).cell(2);
  EXPECT_EQ(std::get<std::string>(req.value.v), "Имя *");
  EXPECT_EQ(req.style().Fill, "FFFFE39A");
  EXPECT_EQ(req.style().Font->Color, "FF7A4D00");
  EXPECT_EQ(sh.row(1).cell(1).style().Fill, "FFEFF2F7");
  EXPECT_EQ(sh.row(1).cell(1).style().BorderBot, "FFB0B7C3");
}

TEST(XlsxRoutes, TemplateLayoutAndValidations) {
  Shop s;
  auto a = s.get("/api/products/template");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  const std::string cd = a.headers.get("Content-Disposition");
  EXPECT_EQ(cd.rfind("attachment; filename=\"import_template_", 0), 0u) << cd;
  EXPECT_EQ(cd.substr(cd.size() - 6), ".xlsx\"");
  EXPECT_EQ(a.headers.get("Content-Length"), std::to_string(a.body.size()));
  auto sh = catalog::readXlsx(a.body);
  EXPECT_EQ(cellText(sh, 1, 1), "Наименование *");
  EXPECT_EQ(cellText(sh, 1, 13), "Цена продажи *");
  EXPECT_EQ(cellText(sh, 1, 17), "Мин. остаток");
  EXPECT_EQ(cellText(sh, 1, 18), "");  // the built-in fields are product columns
  EXPECT_EQ(cellText(sh, 2, 1), "Пример: Футболка детская");
  EXPECT_EQ(cellText(sh, 2, 6), "Девочки");
  EXPECT_EQ(cellText(sh, 2, 13), "3990");
  EXPECT_EQ(sh.cell(2, 13).kind, 'n');
  EXPECT_EQ(sh.cell(1, 2).fmt, "@");  // code columns are text
  EXPECT_EQ(sh.cell(2, 2).fmt, "@");

  // Custom fields: a select with its own options (a quote in one), one from a
  // store dictionary, a reserved code, one with too many options.
  attribute(s, "a1", "material", "Материал", "select", R"(["Хлопок","Шерсть \"мерино\"",12.5,null])", nullptr, true,
            1);
  attribute(s, "a2", "brand", "Бренд", "select", R"(["x"])", nullptr, false, 2);
  attribute(s, "a3", "fit", "Посадка", "select", nullptr, "fits", false, 3);
  std::string many = "[";
  for (int i = 0; i < 201; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  attribute(s, "a4", "shade", "Оттенок", "select", (many + "]").c_str(), nullptr, false, 4);
  attribute(s, "a5", "note", "Заметка", "string", nullptr, nullptr, false, 5);
  attribute(s, "a6", "sz", "Размерный ряд", "select", nullptr, "sizes", false, 6);  // the default dictionary
  zktest::insert(s.st.db, "settings", {{"id", "s-fits"},
                                        {"branch_id", "b1"},
                                        {"key", "dict.fits"},
                                        {"value", sqlitedb::RawJson{R"(["Свободная","Узкая"])"}},
                                        {"updated_at", "2024-01-01 00:00:00.000"}});
  a = s.get("/api/products/template/");
  ASSERT_EQ(a.status, 200) << a.body;
  sh = catalog::readXlsx(a.body);
  EXPECT_EQ(cellText(sh, 1, 18), "Материал *");
  EXPECT_EQ(cellText(sh, 1, 19), "Посадка");
  EXPECT_EQ(cellText(sh, 1, 20), "Оттенок");
  EXPECT_EQ(cellText(sh, 1, 21), "Заметка");
  EXPECT_EQ(cellText(sh, 1, 22), "Размерный ряд");
  EXPECT_EQ(cellText(sh, 1, 23), "");

  NEED_SOFFICE(soffice);
  auto o = localc::open(soffice, a.body, "template");
  ASSERT_FALSE(o.fods.empty()) << o.log;
  ASSERT_EQ(o.csv.count("Товары"), 1u);
  const std::string& csv = o.csv["Товары"];
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            R"("Наименование *","Штрихкод","Старый код","GTIN","Категория","Для кого","Подборка","Бренд","Сезон",)"
            R"("Размер","Цвет","Цена закупки","Цена продажи *","Оптовая цена","Скидка %","Остаток","Мин. остаток",)"
            R"("Материал *","Посадка","Оттенок","Заметка","Размерный ряд")");
  const std::string& x = o.fods;
  EXPECT_NE(x.find("Товары.A1:Товары.V1"), std::string::npos) << "auto-filter over the header";
  EXPECT_NE(x.find("table:display-filter-buttons=\"true\""), std::string::npos);
  // LibreOffice keeps no view settings when converting headless: the frozen
  // row is read from the sheet itself.
  EXPECT_NE(zipkit::read(a.body, "xl/worksheets/sheet1.xml")
                .find("<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"),
            std::string::npos);
  // Validations: the audience list, the material list with the quote made an
  // apostrophe and the blank refused (required), the dictionary's list.
  EXPECT_NE(x.find("&quot;Хлопок&quot;;&quot;Шерсть &apos;мерино&apos;&quot;;&quot;12.5&quot;;&quot;null&quot;"),
            std::string::npos);
  EXPECT_NE(x.find("&quot;Свободная&quot;;&quot;Узкая&quot;"), std::string::npos);
  EXPECT_NE(x.find("&quot;Девочки&quot;"), std::string::npos);
  EXPECT_NE(x.find("&quot;S&quot;;&quot;M&quot;"), std::string::npos);
  EXPECT_EQ(x.find("&quot;200&quot;"), std::string::npos) << "201 options: no list";
  EXPECT_NE(x.find("table:allow-empty-cell=\"false\""), std::string::npos);
  EXPECT_NE(x.find("fo:font-style=\"italic\""), std::string::npos);
  EXPECT_NE(x.find("fo:color=\"#9aa3af\""), std::string::npos);
  EXPECT_NE(x.find("fo:background-color=\"#ffe39a\""), std::string::npos);
}

void product(Shop& s, const std::string& id, std::vector<zktest::Col> extra) {
  std::vector<zktest::Col> cols{{"id", id}, {"branch_id", "b1"}, {"updated_at", "2024-01-01 00:00:00.000"}};
  for (auto& c : extra) cols.push_back(std::move(c));
  extest::insertRow(s.st.db, "products", cols);
}

TEST(XlsxRoutes, ExportCells) {
  Shop s;
  attribute(s, "a1", "material", "Материал", "string", nullptr, nullptr, false, 1);
  zktest::insert(s.st.db, "categories", {{"id", "cat1"}, {"branch_id", "b1"}, {"name", "Летняя"}});
  product(s, "p1", {{"name", "Брюки"},
                    {"barcode", "0012345"},
                    {"price_in", 1200},
                    {"price_out", 2500.5},
                    {"price_wholesale", 0},
                    {"qty", 3},
                    {"category_id", "cat1"},
                    {"catalog_key", "nope"},
                    {"attributes", sqlitedb::RawJson{R"({"material":"Лён","other":1})"}}});
  product(s, "p2", {{"name", "Анорак"},
                    {"price_wholesale", 900},
                    {"size", "XL"},
                    {"attributes", sqlitedb::RawJson{R"({"material":42})"}}});
  product(s, "p3", {{"name", "Архив"}, {"is_active", false}});
  auto a = s.get("/api/products/export");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.headers.get("Content-Disposition").find("filename=\"products_"), std::string::npos);
  auto sh = catalog::readXlsx(a.body);
  EXPECT_EQ(cellText(sh, 1, 18), "Материал");
  EXPECT_EQ(cellText(sh, 2, 1), "Анорак");  // by name
  EXPECT_EQ(cellText(sh, 2, 10), "XL");
  EXPECT_EQ(cellText(sh, 2, 14), "900");
  EXPECT_EQ(cellText(sh, 2, 12), "0");
  EXPECT_EQ(sh.cell(2, 12).kind, 'n');
  EXPECT_EQ(cellText(sh, 2, 18), "42");
  EXPECT_EQ(cellText(sh, 3, 1), "Брюки");
  EXPECT_EQ(cellText(sh, 3, 2), "0012345");
  EXPECT_EQ(cellText(sh, 3, 5), "");  // a key the tree lacks
  EXPECT_EQ(cellText(sh, 3, 7), "Летняя");
  EXPECT_EQ(cellText(sh, 3, 12), "1200");
  EXPECT_EQ(cellText(sh, 3, 13), "2500.5");
  EXPECT_EQ(cellText(sh, 3, 14), "");  // wholesale 0: empty
  EXPECT_EQ(sh.cell(3, 14).kind, 's');
  EXPECT_EQ(cellText(sh, 3, 18), "Лён");
  EXPECT_EQ(cellText(sh, 4, 1), "");  // the inactive product is not listed
  EXPECT_EQ(sh.cell(2, 2).fmt, "");   // no text formats in the export

  // The list's filters apply; a refused query is the fallback's.
  sh = catalog::readXlsx(s.get("/api/products/export/?search=%D0%B1%D1%80%D1%8E").body);
  EXPECT_EQ(cellText(sh, 2, 1), "Брюки");
  EXPECT_EQ(cellText(sh, 3, 1), "");
  EXPECT_EQ(s.get("/api/products/export?page=1&page=2").status, 299);
  EXPECT_EQ(s.fb.calls, 1);

  // An attribute value that is a list: the whole download is the fallback's.
  product(s, "p4", {{"name", "Жилет"}, {"attributes", sqlitedb::RawJson{R"({"material":["a"]})"}}});
  EXPECT_EQ(s.get("/api/products/export").status, 299);

  // Another user's permissions.
  EXPECT_EQ(s.get("/api/products/export", "cashier").status, 403);

  NEED_SOFFICE(soffice);
  s.st.db.exec(cattest::bg(), "DELETE FROM products WHERE id = 'p4'");
  auto o = localc::open(soffice, s.get("/api/products/export").body, "export");
  ASSERT_EQ(o.csv.count("Товары"), 1u) << o.log;
  const std::string& csv = o.csv["Товары"];
  // (LibreOffice holds an empty text as an empty cell.)
  EXPECT_NE(csv.find("\n\"Анорак\",,,,,,,,,\"XL\",,0,0,900,0,0,0,42\n\"Брюки\",\"0012345\",,,,,\"Летняя\",,,,,1200,"
                     "2500.5,,0,3,0,\"Лён\"\n"),
            std::string::npos)
      << csv;
  EXPECT_NE(o.fods.find("Товары.A1:Товары.R1"), std::string::npos);
}

TEST(XlsxRoutes, ExportSizeLimit) {
  Shop s;
  auto fill = [&](int n) {
    s.st.db.exec(cattest::bg(), "DELETE FROM products");
    auto tx = s.st.db.begin(cattest::bg());
    for (int i = 0; i < n; ++i)
      tx.exec(cattest::bg(), "INSERT INTO products (id, branch_id, name, updated_at) VALUES (?, 'b1', ?, ?)",
              "p" + std::to_string(i), "Товар " + std::to_string(i), "2024-01-01 00:00:00.000");
    tx.commit();
  };
  fill(20001);
  auto a = s.get("/api/products/export");
  EXPECT_EQ(a.status, 400);
  auto v = json::parse(a.body);
  EXPECT_EQ(v["message"].asString(),
            "В выгрузку попало 20\u00a0001 товаров — это больше 20\u00a0000 строк. Сузьте фильтр (категория, вид "
            "товара, «в наличии») и выгрузите частями.");
  EXPECT_EQ(v["success"].asBool(), false);
  s.st.db.exec(cattest::bg(), "DELETE FROM products WHERE id = 'p0'");
  a = s.get("/api/products/export");
  ASSERT_EQ(a.status, 200);
  auto sh = catalog::readXlsx(a.body);
  EXPECT_EQ(sh.rowCount, 20001);
}

}  // namespace

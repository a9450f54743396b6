// Invoice import: workbooks saved by LibreOffice Calc read into the grid,
// and invoice photos recognised by the fake cloud over real HTTP.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "catalog/arrivals/invoiceparse.h"
#include "catalog/core/errors.h"
#include "catalog_sales/shop.h"
#include "fakes/fake_cloud.h"

namespace {

using authtest::Answer;
using saletest::Shop;

// Reads a whole fixture file in binary from the fixtures directory under ZK_SOURCE_DIR. A missing
// file and an empty file both give an empty string, so any empty result counts as a missing
// fixture, except for empty.csv, which is meant to be empty. The failure is recorded and the empty
// string is still returned, so the calling test goes on and fails on its own checks.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(ZK_SOURCE_DIR) + "/tests/catalog_arrivals/fixtures/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  if (ss.str().empty() && name != "empty.csv") ADD_FAILURE() << "missing fixture " << name;
  return ss.str();
}

// One workbook is checked in full as marshalled JSON, with keys in sorted order; the others are
// checked one field at a time for the head fields, size limits and single-row sheets.
TEST(InvoiceGrid, HeadSupplierHeaderRowAndColumns) {
  json::Value g = catalog::parseInvoiceGrid(fixture("invoice.xlsx"));
  // The empty third row is not kept; the cell of column 101 and the cell of
  // spaces are no values; 0 is one.
  EXPECT_EQ(json::marshal(g),
            R"({"columns":["A","B","C","D"],"date":"05.03.2024","headerRow":2,"invoiceNo":"123","rows":[)"
            R"(["Накладная № 123 от 05.03.2024",null,null,null],["Поставщик:","ТОО Альфа",null,null],)"
            R"(["Наименование","Количество","Цена","Сумма"],["Молоко",2,350,700],["Хлеб",1,0,0],)"
            R"(["Сыр",3,1200,3600]],"supplierName":"ТОО Альфа"})");

  // The supplier, number and date are taken as text from the head rows, so a date written in words
  // comes back unchanged rather than as dd.mm.yyyy.
  g = catalog::parseInvoiceGrid(fixture("head.xlsx"));
  EXPECT_EQ(g["supplierName"].asString(), "ТОО Бета");
  EXPECT_EQ(g["invoiceNo"].asString(), "А-17");
  EXPECT_EQ(g["date"].asString(), "5 марта 2024");
  EXPECT_EQ(g["headerRow"].asInt(), 0);  // no row of three texts

  // All 3000 rows are kept, with the last at index 2999. With no head text, invoiceNo and
  // supplierName come back as JSON null, not as empty strings.
  g = catalog::parseInvoiceGrid(fixture("big.xlsx"));
  EXPECT_EQ(g["rows"].size(), 3000u);
  EXPECT_EQ(g["rows"][2999][0].asString(), "Товар 3000");
  EXPECT_TRUE(g["invoiceNo"].isNull());
  EXPECT_TRUE(g["supplierName"].isNull());

  // A sheet with only one row still parses. The upload route below refuses the same file with a
  // 400, so that refusal comes from the route and not from the parser.
  EXPECT_EQ(catalog::parseInvoiceGrid(fixture("one.xlsx"))["rows"].size(), 1u);
}

// A CSV file and an empty CSV are both refused as HttpError 400. The message only has to start
// with the .xlsx hint, because rfind at position 0 can match only at the start of the string.
TEST(InvoiceGrid, UnreadableAndEmptyFiles) {
  for (const char* name : {"invoice.csv", "empty.csv"}) {
    try {
      catalog::parseInvoiceGrid(fixture(name));
      ADD_FAILURE() << name;
    } catch (const catalog::HttpError& e) {
      EXPECT_EQ(e.status, 400) << name;
      EXPECT_EQ(e.msg.rfind("Файл не прочитался. Нужен Excel в формате .xlsx", 0), 0u) << name;
    }
  }
  // An empty .xlsx is a readable file whose sheet holds nothing. The parser must throw a plain
  // runtime_error with the sheet message. HttpError is caught first and counted as a failure, so
  // an "unreadable file" answer cannot pass as the empty-sheet case.
  try {
    catalog::parseInvoiceGrid(fixture("empty.xlsx"));
    ADD_FAILURE() << "empty sheet";
  } catch (const catalog::HttpError&) {
    ADD_FAILURE() << "empty sheet read as unreadable";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Лист пустой");
  }
}

// The upload route over real HTTP with bodies made by curl -F.
TEST(InvoiceUpload, GridOverHttp) {
  Shop shop;
  // Builds a shell command for curl. -s silences progress, and -w prints a newline and the HTTP
  // status after the body, so the status is always the last line. --interface is added only when
  // the shop's server has a source address set. -F sends the fixture as a multipart part named by
  // part.
  auto upload = [&](const std::string& part, const std::string& file, const std::string& path) {
    std::string cmd = "curl -s -w '\\n%{http_code}' -H 'Authorization: Bearer " + shop.owner + "'";
    if (!shop.s->from.empty()) cmd += " --interface " + shop.s->from;
    cmd += " -F '" + part + "=@" + std::string(ZK_SOURCE_DIR) + "/tests/catalog_arrivals/fixtures/" + file + "' " +
           shop.s->base + path;
    return cmd;
  };
  struct Case {
    std::string part, file, path;
    int status;
    std::string message;
  } cases[] = {
      {"file", "invoice.xlsx", "/api/stock/arrivals/parse-invoice", 200, "OK"},
      {"file", "invoice.xlsx", "/api/stock/arrivals/parse-invoice/", 200, "OK"},
      {"file", "one.xlsx", "/api/stock/arrivals/parse-invoice", 400, "В файле не нашлось таблицы товаров"},
      {"file", "empty.xlsx", "/api/stock/arrivals/parse-invoice", 400, "Не удалось прочитать накладную: Лист пустой"},
      {"file", "invoice.csv", "/api/stock/arrivals/parse-invoice", 400,
       "Файл не прочитался. Нужен Excel в формате .xlsx: откройте файл в Excel и сохраните как «Книга Excel (*.xlsx)»."},
  };
  // The cases check that the route accepts a trailing "/", that a one-row grid is refused as
  // having no table of goods, that the parser's empty-sheet text is shown after a fixed prefix,
  // and that a CSV gets the full .xlsx hint.
  for (const auto& c : cases) {
    const std::string cmd = upload(c.part, c.file, c.path);
    // popen runs the command through the shell. Its stdout is read in 4096-byte chunks until fread
    // returns 0.
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_TRUE(f);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    pclose(f);
    // The last newline is the one curl's -w added, so everything before it is the JSON body and
    // the text after it is the status code.
    const size_t nl = out.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    EXPECT_EQ(std::atoi(out.c_str() + nl + 1), c.status) << c.file << c.path << out;
    auto v = json::tryParse(out.substr(0, nl));
    ASSERT_TRUE(v) << out;
    EXPECT_EQ((*v)["message"].asString(), c.message) << c.file;
    // A 200 answer carries the same grid as invoice.xlsx in the first test: number 123, header row
    // 2 and six kept rows.
    if (c.status == 200) {
      EXPECT_EQ((*v)["data"]["invoiceNo"].asString(), "123");
      EXPECT_EQ((*v)["data"]["headerRow"].asInt(), 2);
      EXPECT_EQ((*v)["data"]["rows"].size(), 6u);
    }
  }
}

// Fixture for the photo route. SetUp installs a cloud resolver that captures this and returns
// target on each request, so a case can change or clear target after SetUp and the next request
// sees it. TearDown removes the resolver and puts the OCR time limit back to 75 seconds, so a
// shorter limit set by one case does not carry into later tests.
class InvoicePhoto : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog::setInvoiceCloud([this](const platform::Context&, const std::string&) { return target; });
  }
  void TearDown() override {
    catalog::setInvoiceCloud(nullptr);
    catalog::setInvoiceOcrLimit(std::chrono::seconds(75));
  }
  // Sends {"image": image} as JSON to the photo route as the shop owner. image may be any JSON
  // value, so the non-text cases go through this helper too.
  Answer photo(const json::Value& image) {
    return shop.call("POST", "/api/stock/arrivals/parse-photo", shop.owner, json::marshal(json::Map{{"image", image}}));
  }

  Shop shop;
  fakes::FakeCloud cloud;
  // By default the route reaches the fake cloud with the store key sk-store-1 in the x-store-key
  // header. ocrInvoice in the tests answers only for the key it is given.
  std::optional<catalog::InvoiceCloud> target = catalog::InvoiceCloud{cloud.url(), "x-store-key", "sk-store-1"};
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
};

// The cloud items are a row with an empty barcode and mismatch 1, a complete row, then null and 7,
// which are not objects. Each item becomes a row numbered n from 1, so null and 7 become rows 3
// and 4 holding only defaults and dropped stays 0. An empty barcode turns into null, mismatch
// becomes a bool, article defaults to "", and price and sum appear only when the cloud sent them.
// date is "" because the cloud gave none.
TEST_F(InvoicePhoto, RowsFromTheCloud) {
  cloud.ocrInvoice("sk-store-1", R"({"items":[{"name":"Молоко","qty":2,"barcode":"","mismatch":1},)"
                                 R"({"name":"Хлеб","qty":1,"price":80,"sum":80,"barcode":"4870001","article":"Х-1"},)"
                                 R"(null,7],"invoiceNo":"Н-5","supplier":"ТОО Гамма","usedToday":3,"dailyLimit":50})");
  Answer a = photo(png);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::marshal(a.v["data"]),
            R"({"dailyLimit":50,"date":"","dropped":0,"invoiceNo":"Н-5","rows":[)"
            R"({"article":"","barcode":null,"mismatch":true,"n":1,"name":"Молоко","qty":2},)"
            R"({"article":"Х-1","barcode":"4870001","mismatch":false,"n":2,"name":"Хлеб","price":80,"qty":1,"sum":80},)"
            R"({"article":"","barcode":null,"mismatch":false,"n":3},)"
            R"({"article":"","barcode":null,"mismatch":false,"n":4}],)"
            R"("supplierName":"ТОО Гамма","unreadableRows":0,"usedToday":3})");
  // Exactly one request reaches the cloud. It carries the header name and key from target, and it
  // forwards the data URL unchanged.
  auto sent = cloud.requests("POST /api/ocr/invoice");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.get("x-store-key"), "sk-store-1");
  EXPECT_EQ(json::parse(sent[0].body)["image"].asString(), png);
}

TEST_F(InvoicePhoto, RefusalsAndCloudFailures) {
  // The two run lengths sit on either side of the size limit. The larger one is refused with 413
  // before the cloud is asked. The smaller one, with a jpg subtype, reaches the cloud and gets the
  // 422 for an empty item list.
  const std::string big(2000004, 'A'), fits(2000001, 'A');
  struct Case {
    const char* what;
    std::function<void()> setUp;
    json::Value image;
    int status;
    std::string message;
  } cases[] = {
      {"gif", [] {}, "data:image/gif;base64,R0lGOD", 400, "Нужен снимок накладной в формате JPEG, PNG или WEBP"},
      {"not text", [] {}, 5, 400, "Нужен снимок накладной в формате JPEG, PNG или WEBP"},
      {"line break", [] {}, "data:image/jpeg;base64,AA\nBB", 400, "Нужен снимок накладной в формате JPEG, PNG или WEBP"},
      {"too large", [] {}, "data:image/webp;base64," + big, 413,
       "Снимок слишком большой. Сфотографируйте накладную прямо в программе — она сожмёт кадр сама"},
      {"no target", [&] { target.reset(); }, png, 503,
       "Распознавание работает через облако, а связи с ним сейчас нет. Подключение проверяется в Настройках → Облако"},
      {"api key only", [&] { target = catalog::InvoiceCloud{cloud.url(), "x-api-key", "k"}; }, png, 503,
       "Магазин не подключён к облаку по ключу — распознавание накладных недоступно"},
      {"wrong key", [&] { cloud.ocrInvoice("sk-other", R"({"items":[]})"); }, png, 401, "Неверный ключ магазина"},
      {"500 with message", [&] { cloud.fail("POST /api/ocr/invoice", 500, "Сбой распознавания"); }, png, 502,
       "Сбой распознавания"},
      {"429 with message", [&] { cloud.fail("POST /api/ocr/invoice", 429, "Лимит на сегодня исчерпан"); }, png, 429,
       "Лимит на сегодня исчерпан"},
      {"failure page", [&] { cloud.html("POST /api/ocr/invoice", 500); }, png, 503,
       "Не удалось связаться с облаком — проверьте интернет и повторите"},
      {"bad JSON", [&] { cloud.badJSON("POST /api/ocr/invoice", 200); }, png, 502,
       "Облако вернуло непонятный ответ — попробуйте ещё раз"},
      {"no items list", [&] { cloud.ok("POST /api/ocr/invoice", R"({"rows":[]})"); }, png, 502,
       "Облако вернуло непонятный ответ — попробуйте ещё раз"},
      {"no items", [&] { cloud.ok("POST /api/ocr/invoice", R"({"items":[]})"); }, png, 422,
       "На снимке не нашлось ни одной строки товара"},
      {"largest picture", [&] { cloud.ok("POST /api/ocr/invoice", R"({"items":[]})"); },
       "data:image/jpg;base64," + fits, 422, "На снимке не нашлось ни одной строки товара"},
      {"slow", [&] {
         // The fake stays silent for 5 seconds while the limit is cut to 300 ms, so the route
         // gives up with 504 long before the fake would answer.
         cloud.silent("POST /api/ocr/invoice", std::chrono::seconds(5));
         catalog::setInvoiceOcrLimit(std::chrono::milliseconds(300));
       }, png, 504, "Распознавание не уложилось в отведённое время — попробуйте снять накладную ещё раз"},
      {"unreachable", [&] {
         // The limit is put back to 75 seconds first, because the slow case just before this one
         // lowered it. A refused URL then gives the connection message with 503.
         catalog::setInvoiceOcrLimit(std::chrono::seconds(75));
         target = catalog::InvoiceCloud{fakes::FakeCloud::refusedURL(), "x-store-key", "sk-store-1"};
       }, png, 503, "Не удалось связаться с облаком — проверьте интернет и повторите"},
  };
  for (auto& c : cases) {
    // target is reset before every case, because earlier setUp lambdas clear it or replace it with
    // other headers or URLs.
    target = catalog::InvoiceCloud{cloud.url(), "x-store-key", "sk-store-1"};
    c.setUp();
    Answer a = photo(c.image);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.v["message"].asString(), c.message) << c.what;
    // Every refusal, whether it comes from input checks or from cloud failures, answers with
    // success false.
    EXPECT_FALSE(a.v["success"].asBool()) << c.what;
  }
}

}  // namespace

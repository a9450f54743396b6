// The barcode rules of models against a real store, and the hand-over of
// unsupported steps.
#include <gtest/gtest.h>

#include <atomic>

#include "catalog/core/errors.h"
#include "catalog/core/handover.h"
#include "catalog/models/modelcodes.h"
#include "catalog/product/internalcode.h"
#include "catalog_models/shop.h"
#include "net/body.h"

namespace {

using mdtest::rid;
using mdtest::Shop;

// Rows in branch b1, one for each barcode rule: an active model with general code G1, model m2
// whose variant v1 holds OWN, an inactive model with OLDG, a product with its own code, one whose
// only code is the extra code EXTRA, one with only a GTIN, an inactive product, and a product with
// a code in branch b2.
struct Codes : Shop {
  Codes() {
    model(rid("m", 1), {{"name", "Модель"}, {"barcode", "G1"}});
    model(rid("m", 2), {{"name", "Своя"}});
    model(rid("m", 3), {{"name", "Снятая"}, {"barcode", "OLDG"}, {"is_active", false}});
    product(rid("p", 1), {{"name", "Товар"}, {"barcode", "P1CODE"}});
    product(rid("p", 2), {{"name", "С доп. кодом"}});
    product(rid("p", 3), {{"name", "С GTIN"}, {"gtin", "GTINX"}});
    product(rid("p", 4), {{"name", "Снятый"}, {"barcode", "DEAD"}, {"is_active", false}});
    product(rid("v", 1), {{"name", "Своя 42"}, {"barcode", "OWN"}, {"model_id", rid("m", 2)}});
    product(rid("p", 5), {{"name", "Чужой филиал"}, {"barcode", "B2CODE"}}, "b2");
    st.db.exec(cattest::bg(), "INSERT INTO product_barcodes (id, product_id, barcode) VALUES ('pb1', ?, 'EXTRA')",
               rid("p", 2));
  }
  // Returns the message of the first broken rule, or empty when every code is free. checkBarcodes
  // takes exceptProduct before general, the reverse of this helper's parameter order.
  std::string check(const std::string& variants, const std::string& modelId = "", const std::string& general = "",
                    const std::string& exceptProduct = "") {
    return catalog::checkBarcodes(cattest::bg(), catalog::dbtx(st.db), "b1", json::parse(variants).asArray(),
                                  modelId, exceptProduct, general);
  }
};

// As the cases show, codes are trimmed and matched against the store case-insensitively, and the
// message echoes the stored code (g1 reports G1). The in-matrix duplicate check trims but is
// case-sensitive, so a and A pass. Empty and duplicate codes are found across all variants before
// the store is asked, so in the first ordered case the duplicate beats P1CODE being taken. A
// model's general code beats an earlier extra code.
TEST(ModelCodes, MatrixRulesFirstFailingWins) {
  Codes s;
  struct {
    const char* variants;
    const char* general;
    const char* model;
    const char* want;
  } cases[] = {
      {R"([{"barcode":"  ","size":42,"color":"red"}])", "", "", "У варианта «42 red» не заполнен штрихкод"},
      {R"([{"size":"","color":0}])", "", "", "У варианта «—» не заполнен штрихкод"},
      {R"([{"barcode":" A "},{"barcode":"A"}])", "", "", "Штрихкод A повторяется в матрице дважды"},
      {R"([{"barcode":"X1"},{"barcode":"x2"}])", " x2", "",
       "Штрихкод  x2 — генеральный код модели, у варианта должен быть свой"},
      {R"([{"barcode":"g1"}])", "", "", "Штрихкод G1 — генеральный код модели «Модель»"},
      {R"([{"barcode":"p1code"}])", "", "", "Штрихкод P1CODE уже занят товаром «Товар»"},
      {R"([{"barcode":"EXTRA"}])", "", "", "Штрихкод EXTRA уже занят как дополнительный у другого товара"},
      // The first failing rule wins.
      {R"([{"barcode":"P1CODE"},{"barcode":"P1CODE"},{"barcode":""}])", "", "", "Штрихкод P1CODE повторяется в матрице дважды"},
      {R"([{"barcode":"P1CODE"},{"barcode":""},{"barcode":"P1CODE"}])", "", "", "У варианта «—» не заполнен штрихкод"},
      {R"([{"barcode":"EXTRA"},{"barcode":"G1"}])", "", "", "Штрихкод G1 — генеральный код модели «Модель»"},
      // Free: another product's GTIN, an inactive product's or model's code,
      // another branch's code, codes that differ only in case.
      {R"([{"barcode":"GTINX"},{"barcode":"DEAD"},{"barcode":"OLDG"},{"barcode":"B2CODE"},{"barcode":"a"},{"barcode":"A"}])",
       "", "", ""},
      // The model's own variants do not block; its stored general code does.
      {R"([{"barcode":"OWN"}])", "", "m2", ""},
      {R"([{"barcode":"OWN"}])", "", "", "Штрихкод OWN уже занят товаром «Своя 42»"},
      {R"([{"barcode":4600000000017}])", "", "", ""},
  };
  for (const auto& c : cases) {
    // Only the marker m2 becomes a real model id; every other case checks without a model.
    const std::string model = std::string(c.model) == "m2" ? rid("m", 2) : "";
    EXPECT_EQ(s.check(c.variants, model, c.general), c.want) << c.variants;
  }
  // The excepted product's own code does not block, so a product being split can keep its code for
  // a variant.
  EXPECT_EQ(s.check(R"([{"barcode":"P1CODE"}])", "", "", rid("p", 1)), "");  // the product being split
  // A fractional, array or object barcode throws ErrUnsupported instead of giving a message, while
  // an integer such as 4600000000017 above is accepted.
  for (const char* bad : {R"([{"barcode":1.5}])", R"([{"barcode":["1"]}])", R"([{"barcode":{}}])"})
    EXPECT_THROW(s.check(bad), catalog::ErrUnsupported) << bad;
}

// Unlike checkBarcodes, this check counts GTINs, extra codes (matched case-insensitively, echoed
// as typed) and a model's own variants as taken. The model or product passed as excepted is
// skipped, and an inactive product's code and a blank code are free.
TEST(ModelCodes, GeneralCode) {
  Codes s;
  auto inUse = [&](const std::string& code, const std::string& exceptModel = "", const std::string& exceptProduct = "") {
    return catalog::generalCodeInUse(cattest::bg(), catalog::dbtx(s.st.db), "b1", code, exceptModel, exceptProduct);
  };
  EXPECT_EQ(inUse(" GTINX "), "Штрихкод GTINX уже занят товаром «С GTIN»");
  EXPECT_EQ(inUse("extra"), "Штрихкод extra уже занят товаром «С доп. кодом»");
  EXPECT_EQ(inUse("OWN"), "Штрихкод OWN уже занят товаром «Своя 42»");
  EXPECT_EQ(inUse("G1"), "Штрихкод G1 — генеральный код модели «Модель»");
  EXPECT_EQ(inUse("G1", rid("m", 1)), "");
  EXPECT_EQ(inUse("P1CODE", "", rid("p", 1)), "");
  EXPECT_EQ(inUse("DEAD"), "");
  EXPECT_EQ(inUse("   "), "");
}

// The digit hook is called six times per candidate, and returning 0 each time makes every
// candidate the same 13-character code starting with 20. Once an inactive product holds that code,
// all 25 attempts fail (25 × 6 = 150 hook calls) and a runtime_error is thrown, so here an
// inactive product's code counts as taken.
TEST(ModelCodes, FreshInternalCode) {
  Codes s;
  std::atomic<int> digits{0};
  catalog::setBarcodeDigits([&] {
    ++digits;
    return 0;
  });
  const std::string code = catalog::freshInternalBarcode(*s.p, cattest::bg(), catalog::dbtx(s.st.db), "b1");
  EXPECT_EQ(code.size(), 13u);
  EXPECT_EQ(code.substr(0, 2), "20");
  EXPECT_EQ(digits.load(), 6);
  // Taken by an inactive product: every candidate is the same, 25 are tried.
  s.product(rid("p", 9), {{"barcode", code}, {"is_active", false}});
  digits = 0;
  try {
    catalog::freshInternalBarcode(*s.p, cattest::bg(), catalog::dbtx(s.st.db), "b1");
    ADD_FAILURE() << "a code was found";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Не удалось подобрать свободный штрихкод");
  }
  EXPECT_EQ(digits.load(), 25 * 6);
  // Resets the hook so later tests in the process do not get the all-zero digits.
  catalog::setBarcodeDigits(nullptr);
}

// In-memory writer: only the first status sticks, and a write before any header sets 200.
struct Recorder : net::ResponseWriter {
  net::Headers h;
  int st = 0;
  std::string body;
  net::Headers& header() override { return h; }
  void writeHeader(int s) override {
    if (!st) st = s;
  }
  bool write(std::string_view d) override {
    if (!st) st = 200;
    body += d;
    return true;
  }
  bool wroteHeader() const override { return st != 0; }
  int status() const override { return st; }
};

// legacyIfUnsupported runs the step and reports whether it answered the request. No throw leaves
// the writer untouched, ErrUnsupported hands the request to the fallback (recorded as 299), a
// plain error gives 500, and SQL error 1062 gives 409.
TEST(ModelCodes, HandOverOfUnsupportedSteps) {
  Shop s;
  // One spooled body is shared by every case; the fallback must receive it unchanged.
  auto raw = std::make_shared<net::BodySpool>();
  raw->append(R"({"name":"как есть"})");
  struct {
    std::function<void()> step;
    bool answered;
    int status;
  } cases[] = {
      {[] {}, false, 0},
      {[] { throw catalog::ErrUnsupported(); }, true, 299},
      {[] { throw std::runtime_error("диск"); }, true, 500},
      {[] { throw sqlitedb::SqlError(1062, "UNIQUE constraint failed"); }, true, 409},
  };
  for (auto& c : cases) {
    Recorder w;
    net::Request r = net::makeRequest("POST", "/api/product-models", "");
    EXPECT_EQ(catalog::legacyIfUnsupported(*s.p, w, r, raw, c.step), c.answered);
    EXPECT_EQ(w.st, c.status) << w.body;
  }
  // Only the ErrUnsupported case reached the fallback, and it got the spooled body byte for byte.
  EXPECT_EQ(s.fb.calls, 1);
  EXPECT_EQ(s.fb.body, R"({"name":"как есть"})");
  Recorder w;
  net::Request r = net::makeRequest("POST", "/api/product-models", "");
  // The 500 answer wraps the thrown text in a JSON message with success false.
  catalog::legacyIfUnsupported(*s.p, w, r, raw, [] { throw std::runtime_error("диск"); });
  EXPECT_EQ(w.body, "{\"message\":\"База кассы не ответила: диск\",\"success\":false}\n");
}

}  // namespace

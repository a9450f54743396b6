// National-catalogue codes captured from the operator's print form of a
// recent receipt, written through the card's code writer (a recording one).
#include <gtest/gtest.h>

#include "catalog/fiscal/codecapture.h"
#include "catalog/product/cardseams.h"
#include "fiscal/store.h"

namespace {

using fakes::Reply;
using fiscaltest::Store;
using saletest::bg;

// Records only the applyCodes calls made during capture; the other members do nothing, so the card
// itself is never changed.
class RecordingCodes : public catalog::NktCodes {
 public:
  void applyCodes(catalog::Products&, const platform::Context&, const std::string& productID, const json::Map& codes,
                  const catalog::CodeOpts& opts) override {
    // Codes are kept as marshalled JSON so a test can compare them as one exact string.
    calls.push_back({productID, json::marshal(json::Value(codes)), opts.source});
  }
  void addSelectedOktruQuiet(catalog::Products&, const platform::Context&, const std::string&,
                             const std::string&) override {}
  std::string catalogKeyForOktru(catalog::Products&, const json::Value&) override { return ""; }
  void autoCatalogFromNkt(catalog::Products&, const platform::Context&, sqlitedb::Tx*, const std::string&,
                          const json::Value&) override {}
  struct Call {
    std::string product, codes, source;
  };
  std::vector<Call> calls;
};

TEST(CodeCapture, FromThePrintForm) {
  Store s;
  auto codes = std::make_shared<RecordingCodes>();
  // Installing the recorder makes captureCodesFromSales write its codes through it.
  s.p().nkt = codes;
  for (const char* id : {saletest::kWater, saletest::kCigs})
    s.db().exec(bg(), "UPDATE products SET needs_nkt_reg = 1, ntin = NULL, xtin = NULL WHERE id = ?", id);
  // The form line "ВОДА питьевая 1,5 л" differs from this name in case and spacing, yet the water
  // product must still be matched.
  s.db().exec(bg(), "UPDATE products SET name = 'Вода   питьевая 1,5 л' WHERE id = ?", saletest::kWater);
  const std::string sale = s.sale({{saletest::kWater, 1, 500, 500}, {saletest::kCigs, 1, 1000, 1000}}, {{"cash", 1500}});
  // The sale must be fiscalised with a check number before capture will ask for its print form.
  s.db().exec(bg(), "UPDATE sales SET is_fiscalized = 1, webkassa_check_no = '9' WHERE id = ?", sale);
  // Five answers are scripted, but only one request is expected, since one form covers both
  // products. The cigarettes line has no NTIN, so only water is updated.
  s.wk.failNext("/api/v4/Ticket/PrintFormat",
                Reply::json(200, R"({"Data":{"Lines":[{"Value":"Чек №9"},{"Value":"1. ВОДА питьевая 1,5 л"},)"
                                 R"({"Value":"   NTIN: 0212345678901"},{"Value":"2. Сигареты"},{"Value":"ИТОГО: 1500"}]},"Errors":[]})"),
                5);
  auto [checked, updated] = catalog::captureCodesFromSales(s.p(), bg());
  EXPECT_EQ(checked, 2);
  EXPECT_EQ(updated, 1);
  ASSERT_EQ(codes->calls.size(), 1u);
  EXPECT_EQ(codes->calls[0].product, saletest::kWater);
  // The form gives no XTIN, so it is written as null rather than left out.
  EXPECT_EQ(codes->calls[0].codes, R"({"ntin":"0212345678901","xtin":null})");
  EXPECT_EQ(codes->calls[0].source, "webkassa-pf");
  EXPECT_EQ(s.wk.count("/api/v4/Ticket/PrintFormat"), 1u);  // one form for both products
  auto ev = s.events->of("nkt:codes_captured");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].room, "");
  EXPECT_EQ(ev[0].payload["count"].asInt(), 1);
}

TEST(CodeCapture, OnlyWithALiveWebkassa) {
  // With Store(false) capture finds nothing to check and asks for no forms.
  Store s(false);
  auto [checked, updated] = catalog::captureCodesFromSales(s.p(), bg());
  EXPECT_EQ(checked, 0);
  EXPECT_EQ(updated, 0);
}

}  // namespace

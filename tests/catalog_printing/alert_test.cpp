// The alert receipt picture of a sale, decoded back from its JPEG.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "catalog/printing/alertreceipt.h"
#include "catalog_printing/printshop.h"
#include "imagepipe/imagepipe.h"
#include "imagepipe/text.h"

namespace {

using printtest::Line;
using printtest::PrintShop;

// Non-breaking space, which arMoney puts between thousands groups, as the expectations below show.
const std::string nb = "\u00A0";

// Rows of the picture holding a dark pixel.
int inkRows(const imagepipe::Image& p) {
  // Looks only at each pixel's first channel; the break counts a row once, however many dark
  // pixels it holds.
  int n = 0;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x)
      if (p.row(y)[x * p.channels] < 100) {
        ++n;
        break;
      }
  return n;
}

}  // namespace

TEST(AlertReceipt, SaleAsAGrayPicture) {
  PrintShop shop;
  const std::string tee = shop.product("Футболка с очень длинным названием, которое не помещается в одну строку "
                                       "картинки чека и переносится",
                                       1000);
  // One active line of 2 × 900 = 1800 plus a removed line; the payments of cash 1000 and transfer
  // 800 sum to the 1800 total.
  const std::string sale = shop.sale("R-77", {Line{tee, 2, 900, 1800}, Line{tee, 1, 1000, 1000, "removed"}},
                                     {{"cash", 1000}, {"transfer", 800}}, 1800,
                                     "total_discount = 200, discount_percent = 0");
  // Sets the base price and discount on every item of this sale.
  shop.st.db.exec(platform::Context::background(),
                  "UPDATE sale_items SET price_out_base = 1000, discount_actual = 10 WHERE sale_id = ?", sale);
  auto products = catalog::NewProducts(shop.st.db, &shop.s->g->legacyClient(), {}, shop.st.install);
  const std::string jpeg = catalog::alertReceiptJPEG(*products, platform::Context::background(),
                                                     shop.st.branch, sale);
  ASSERT_FALSE(jpeg.empty());
  // Every JPEG begins with the bytes FF D8 FF.
  ASSERT_EQ(jpeg.substr(0, 3), "\xff\xd8\xff");
  // Setting ZK_KEEP_ALERT_JPEG to a path writes the picture there for inspection.
  if (const char* keep = std::getenv("ZK_KEEP_ALERT_JPEG")) std::ofstream(keep, std::ios::binary) << jpeg;
  const imagepipe::Image pic = imagepipe::decode(jpeg);
  EXPECT_EQ(pic.w, 720);
  EXPECT_GT(pic.h, 300);
  ASSERT_EQ(pic.channels, 3);
  // Gray: every pixel has equal channels; white margins; ink inside.
  for (std::size_t i = 0; i < pic.px.size(); i += 3) {
    ASSERT_EQ(pic.px[i], pic.px[i + 1]);
    ASSERT_EQ(pic.px[i], pic.px[i + 2]);
  }
  // The top 20 rows must all be near white, which checks the top margin.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < pic.w; ++x) ASSERT_GT(pic.row(y)[x * 3], 200);
  EXPECT_GT(inkRows(pic), 100);

  // The sale of another branch, an unknown id, a sale without active lines.
  const std::string other = shop.branch("Второй");
  // A sale asked for under another branch, and an unknown id, each yield an empty result instead
  // of a picture.
  EXPECT_TRUE(catalog::alertReceiptJPEG(*products, platform::Context::background(), other, sale).empty());
  EXPECT_TRUE(
      catalog::alertReceiptJPEG(*products, platform::Context::background(), shop.st.branch, "x").empty());
  // A sale whose only line is removed has no active lines, so no picture is made.
  const std::string gone = shop.sale("R-78", {Line{tee, 1, 1000, 1000, "removed"}}, {}, 0);
  EXPECT_TRUE(
      catalog::alertReceiptJPEG(*products, platform::Context::background(), shop.st.branch, gone).empty());
}

TEST(AlertReceipt, MoneyAndWrapping) {
  EXPECT_TRUE(imagepipe::docFonts().tenge);  // the built-in fonts have the sign
  // 1500 is grouped as "1 500"; true selects the ₸ sign and false the "тг" text.
  EXPECT_EQ(catalog::arMoney(1500, true), "1" + nb + "500 ₸");
  EXPECT_EQ(catalog::arMoney(1500, false), "1" + nb + "500 тг");
  // 11 pt at 150 dpi: 11 × 150 / 72 ≈ 22.9 pixels.
  imagepipe::Face face(imagepipe::docFonts().reg, 11 * 150.0 / 72);
  // Empty text still yields one empty line.
  EXPECT_EQ(imagepipe::wrap(face, "", 664), std::vector<std::string>{""});
  // The 200-character run of W is wider than 664 px, so it is split over several lines. "слово"
  // stays alone on the first line and " конец" ends the last.
  const auto lines = imagepipe::wrap(face, "слово " + std::string(200, 'W') + " конец", 664);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "слово");
  EXPECT_TRUE(lines.back().ends_with(" конец")) << lines.back();
  for (const auto& l : lines) EXPECT_LE(face.measure(l), 664);
  EXPECT_GT(face.measure("ИТОГО"), face.measure("И"));
  EXPECT_EQ(face.lineHeight() > 0 && face.ascent() > 0 && face.ascent() < face.lineHeight(), true);
}

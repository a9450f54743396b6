// Pictures on the receipt printer: the till's own receipt picture over real
// HTTP, decoded from the fake printer, and the store logo as a raster.
#include <gtest/gtest.h>

#include <fstream>

#include "catalog/printing/printlogo.h"
#include "catalog_printing/printshop.h"
#include "fakes/binary.h"
#include "fakes/escpos.h"
#include "fakes/fake_printer.h"

namespace {

using printtest::Answer;
using printtest::handedOver;
using printtest::PrintShop;
using printtest::q;

std::string b64(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  // The 2 or 4 leftover bits are shifted up so they fill a 6-bit group whose low bits are zero.
  if (bits) out += a[(acc << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

// Builds the receipt-raster request body with the width fixed at 384 dots. When rb is given, it
// replaces the numeric rowBytes, so a test can send a rowBytes of another JSON type, such as the
// string "48".
json::Map rasterBody(int rowBytes, int height, const std::string& bits, json::Value rb = {}) {
  return json::Map{{"raster", json::Map{{"dataB64", b64(bits)},
                                        {"rowBytes", rb.isNull() ? json::Value(static_cast<double>(rowBytes)) : rb},
                                        {"heightPx", static_cast<double>(height)},
                                        {"widthPx", 384.0}}}};
}

}  // namespace


// The till's picture is 48 bytes per row over 300 rows, so 14400 bits bytes. The job is 14432
// bytes: 2 for the opening ESC @, 6 for the closing feed of 3 lines plus the cut, and the other 24
// for the framing of the three bands.
TEST(ReceiptRaster, TillPictureInBands) {
  PrintShop shop;
  fakes::FakePrinter pr;
  shop.store("receipt.printer_enabled", "true");
  shop.store("receipt.printer_interface", q(pr.address()));
  const std::string sale = shop.sale("R-1", {}, {}, 0);
  std::string bits(14400, '\0');
  // Bytes run through i*7, so nearly every byte differs from its neighbours and any shift or loss
  // shows in the decoded bits.
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<char>(i * 7);
  // The trailing "surplus" lies past 48 × 300 bytes; the decoded image still equals bits, so data
  // beyond rowBytes × heightPx is dropped.
  json::Map body = rasterBody(48, 300, bits + "surplus");
  body.set("saleId", sale);
  Answer a = shop.post("/api/print/receipt-raster", body, shop.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"data":{"bytes":14432,"interface":")" + pr.address() +
                        R"(","printed":true},"message":"Чек напечатан","success":true})" "\n");
  ASSERT_TRUE(pr.waitJobs(1));
  const std::string job = pr.jobs()[0];
  EXPECT_EQ(job.size(), 14432u);
  EXPECT_EQ(job.substr(0, 2), "\x1b\x40");
  EXPECT_EQ(job.substr(job.size() - 6), std::string("\x1b\x64\x03\x1d\x56\x00", 6));
  const fakes::Printed got = fakes::decodeEscPos(job);
  ASSERT_EQ(got.images.size(), 1u);
  EXPECT_EQ(got.images[0].bands, (std::vector<int>{128, 128, 44}));
  EXPECT_EQ(got.images[0].bits, bits);
  EXPECT_EQ(got.feedLines, 3);
  EXPECT_EQ(got.cuts, 1);
  // A first print of the sale sets its first flag and leaves the second one 0.
  EXPECT_EQ(shop.flags(sale), "1,0");

  // One byte per row and 129 rows splits into bands of 128 and 1, which shows a band holds at most
  // 128 rows. This body carries no saleId and still prints.
  a = shop.post("/api/print/receipt-raster", rasterBody(1, 129, std::string(129, '\x01')), shop.cashier);
  ASSERT_TRUE(pr.waitJobs(2));
  EXPECT_EQ(fakes::decodeEscPos(pr.jobs()[1]).images[0].bands, (std::vector<int>{128, 1}));

  // Refusals.
  json::Value zero = rasterBody(48, 0, "");
  EXPECT_EQ(shop.post("/api/print/receipt-raster", zero, shop.cashier).message(), "Нет снимка чека для печати");
  // rowBytes is sent as the string "48" rather than a number. The request is handed over instead
  // of being refused here.
  json::Map text = rasterBody(48, 1, std::string(48, 'x'), "48");
  EXPECT_TRUE(handedOver(shop.post("/api/print/receipt-raster", text, shop.cashier)));

  // Too short: 502, an audit row, nothing sent.
  json::Map shortBody = rasterBody(48, 2, std::string(50, 'x'));
  shortBody.set("saleId", 5.0);
  a = shop.post("/api/print/receipt-raster", shortBody, shop.cashier);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.message(), "Снимок чека повреждён (не хватает данных)");
  auto failed = shop.audits("print.receipt_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(json::marshal(failed[0]), R"j({"error":"Снимок чека повреждён (не хватает данных)","interface":")j" +
                                          pr.address() + R"(","saleId":5})");

  // Printer choice: "usb" is none; a till's active entry prints even with
  // the branch's printer switched off.
  shop.store("receipt.printer_interface", q("usb"));
  // An interface of "usb" counts as no printer chosen.
  EXPECT_EQ(shop.post("/api/print/receipt-raster", rasterBody(1, 1, "x"), shop.cashier).message(),
            "Чековый принтер не выбран в настройках");
  // With the branch printer switched off, the answer is still a success, carrying mock true and
  // printed false.
  shop.store("receipt.printer_enabled", "false");
  a = shop.post("/api/print/receipt-raster", rasterBody(1, 1, "x"), shop.cashier);
  EXPECT_EQ(a.body, R"j({"data":{"mock":true,"printed":false},"message":"Чековый принтер выключен в настройках","success":true})j" "\n");
  fakes::FakePrinter till;
  // Both entries are for t1. The first is marked inactive; the second has no active field and is
  // used. The job reaches the till even though receipt.printer_enabled is false.
  shop.store("printers.list", R"([{"deviceId":"t1","active":false,"interface":"tcp://127.0.0.1:1"},)"
                              R"({"deviceId":"t1","interface":")" + till.address() + R"("}])");
  json::Map dev = rasterBody(1, 1, "x");
  dev.set("deviceId", "t1");
  a = shop.post("/api/print/receipt-raster", dev, shop.cashier);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(till.waitJobs(1));
  // A list holding only null cannot be read here, so a request naming a deviceId is handed over.
  shop.store("printers.list", R"([null])");
  EXPECT_TRUE(handedOver(shop.post("/api/print/receipt-raster", dev, shop.cashier)));
}

// The expected sizes fit inside 60% of the dot width and 160 rows, keep the picture's proportion
// and drop fractions. For example, 1000×100 at 576 dots gives 576 × 0.6 = 345.6, so 345 wide, and
// 100 × 345 / 1000 = 34.5, so 34 tall. For 4×4 only rowBytes is checked, so any width from 1 to 8
// meets wantW 8.
TEST(LogoRaster, SizesAndDots) {
  const std::string dir = fakes::tempDir("logo");
  auto file = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return dir + "/" + name;
  };
  struct Case {
    int w, h, dots, wantW, wantH;
  } cases[] = {{1000, 200, 384, 230, 46}, {100, 1000, 384, 16, 160}, {4, 4, 384, 8, 4}, {1000, 1000, 384, 160, 160},
               {1000, 100, 576, 345, 34}};
  for (const auto& c : cases) {
    const catalog::Dots d =
        catalog::logoRaster(file("s.png", printtest::grayPng(c.w, c.h, [](int, int) { return 0; })), c.dots);
    // A row takes whole bytes, so the width rounds up to a multiple of 8 dots.
    EXPECT_EQ(d.rowBytes, (c.wantW + 7) / 8) << c.w << "x" << c.h;
    EXPECT_EQ(d.h, c.wantH) << c.w << "x" << c.h;
    EXPECT_EQ(d.bits.size(), static_cast<std::size_t>(d.rowBytes * d.h));
  }
  // Unscaled, the dots are the picture's dark pixels exactly.
  auto pattern = [](int x, int y) { return ((x * 3 + y * 5) % 7 < 3) ? 20 : 240; };
  const catalog::Dots d = catalog::logoRaster(file("p.png", printtest::grayPng(37, 11, pattern)), 384);
  ASSERT_EQ(d.rowBytes, 5);
  ASSERT_EQ(d.h, 11);
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 40; ++x) {
      const bool set = (static_cast<unsigned char>(d.bits[y * 5 + x / 8]) >> (7 - x % 8)) & 1;
      EXPECT_EQ(set, x < 37 && pattern(x, y) < 128) << x << "," << y;
    }
  // Both a file that is not a picture and a missing file must throw.
  EXPECT_THROW(catalog::logoRaster(file("t.txt", "not a picture"), 384), std::exception);
  EXPECT_THROW(catalog::logoRaster(dir + "/missing.png", 384), std::exception);
}

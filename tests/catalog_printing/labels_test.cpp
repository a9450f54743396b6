// Label jobs: pictures the till drew and text labels of products, on a fake
// label printer over real HTTP.
#include <gtest/gtest.h>

#include "catalog/printing/labels.h"
#include "catalog_printing/printshop.h"
#include "fakes/fake_printer.h"

namespace {

using printtest::Answer;
using printtest::handedOver;
using printtest::PrintShop;
using printtest::q;

// Standard base64 encoder for request bodies. Each byte adds 8 bits to acc, and each full 6 bits
// emit a character; leftover bits are padded with zeros, and '=' fills to a multiple of four.
// Example: "\x0f" emits index 3 ('D'), then the 2 remaining bits shifted left by 4 give 48 ('w'),
// so "Dw==". Only the low bits of acc are read, so its growing high bits do no harm.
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
  if (bits) out += a[(acc << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

// Switches the branch's label printer on, with the given type, at this shop's own fake printer.
class LabelShop : public PrintShop {
 public:
  // The body runs after pr is constructed, so its address is ready to store.
  explicit LabelShop(const std::string& type = "tspl") {
    store("barcode.printer_enabled", "true");
    store("barcode.printer_type", q(type));
    store("barcode.printer_interface", q(pr.address()));
  }
  fakes::FakePrinter pr;
};

}  // namespace

// toAscii transliterates Cyrillic and Kazakh letters and turns '"' into '\''. A tab, an invalid
// byte or an unspelled character becomes '?', and the emoji gives two.
TEST(LabelText, AsciiFieldsAndLayouts) {
  struct {
    std::string in, want;
  } ascii[] = {{"ЖУК", "ZHUK"},      {"ЩИ", "SCHI"},         {"съешь", "sesh"}, {"\t", "?"},
               {"a\"b", "a'b"},      {"😀", "??"},            {"Әңгіме", "Angime"}, {"日", "?"},
               {"Ёлка Қ", "Elka Q"}, {std::string("\xff"), "?"}};
  for (const auto& c : ascii) EXPECT_EQ(catalog::toAscii(c.in), c.want) << c.in;

  // A 30-character name, a size, a barcode, price 0 and no copies. In ZPL the name is cut to 24
  // characters and the size gets a "Razmer: " line. Price 0 leaves its field empty, and no copies
  // prints one (^PQ1). Lines are joined by "\n" with no last newline.
  catalog::TextLabel l{json::Value(std::string(30, 'A')), json::Value("XL"), json::Value("460"), 0, json::Value()};
  auto zpl = catalog::buildTextLabels({l}, nullptr, "zpl", 58);
  ASSERT_TRUE(zpl);
  EXPECT_EQ(*zpl, "^XA\n^FO20,20^A0N,28,28^FD" + std::string(24, 'A') +
                      "^FS\n^FO20,55^A0N,24,24^FDRazmer: XL^FS\n^FO20,90^BCN,60,Y,N,N^FD460^FS\n"
                      "^FO20,180^A0N,30,30^FD^FS\n^PQ1\n^XZ");
  // Price 1990 prints as "1990 tg" and copies 3 as PRINT 3; two labels are joined by one "\n".
  l.price = 1990;
  l.copies = 3.0;
  auto tspl = catalog::buildTextLabels({l, l}, nullptr, "tspl", 58);
  ASSERT_TRUE(tspl);
  const std::string one = "SIZE 58 mm, 40 mm\nGAP 2 mm, 0 mm\nDIRECTION 1\nCLS\nTEXT 10,10,\"2\",0,1,1,\"" +
                          std::string(24, 'A') +
                          "\"\nTEXT 10,40,\"2\",0,1,1,\"Razmer: XL\"\nBARCODE 10,70,\"128\",60,1,0,2,2,\"460\"\n"
                          "TEXT 10,140,\"3\",0,1,1,\"1990 tg\"\nPRINT 3";
  EXPECT_EQ(*tspl, one + "\n" + one);
  // No labels give an empty job, not an empty optional.
  EXPECT_EQ(*catalog::buildTextLabels({}, nullptr, "tspl", 58), "");

  // Values that would end a command: a barcode with '"' CR LF stays on its
  // line (TSPL), "^" and "~" leave every ZPL field.
  catalog::TextLabel bad{json::Value("a^b~c"), json::Value(), json::Value("12\"\r\nPRINT 99"), 5, json::Value()};
  auto t = catalog::buildTextLabels({bad}, nullptr, "tspl", 58);
  EXPECT_NE(t->find("BARCODE 10,70,\"128\",60,1,0,2,2,\"12'??PRINT 99\"\n"), std::string::npos) << *t;
  EXPECT_EQ(std::count(t->begin(), t->end(), '\n'), 8);
  auto z = catalog::buildTextLabels({bad}, nullptr, "zpl", 58);
  EXPECT_NE(z->find("^FDabc^FS"), std::string::npos) << *z;
  EXPECT_NE(z->find("^FD12\"??PRINT 99^FS"), std::string::npos) << *z;

  // Media of a template: its size, else the width given, 40 and 2; gap 0 stays.
  json::Value media = json::Map{{"widthMm", "61"}, {"heightMm", 0.0}, {"gapMm", 0.0}};
  auto m = catalog::buildTextLabels({l}, &media, "tspl", 58);
  // The string "61" is read as the width, and heightMm 0 falls back to 40; the 33 characters are
  // the SIZE and GAP lines.
  EXPECT_EQ(m->substr(0, 33), "SIZE 61 mm, 40 mm\nGAP 0 mm, 0 mm\n");
}

// Pictures drawn by the till, sent as base64 bit rows and printed as ZPL and TSPL jobs. Jobs that
// reach the printer end each line with CR LF.
TEST(PrintLabels, RasterJobsInZplAndTspl) {
  LabelShop shop("zpl");
  // Builds one raster entry; a null rowBytes or copies leaves that key out.
  auto raster = [](const std::string& bytes, json::Value rowBytes, json::Value height, json::Value copies = {}) {
    json::Map m{{"dataB64", b64(bytes)}, {"heightPx", height}};
    if (!rowBytes.isNull()) m.set("rowBytes", rowBytes);
    if (!copies.isNull()) m.set("copies", copies);
    return json::Value(std::move(m));
  };
  // Four bytes at 2 bytes a row and 2 rows go out as one ^GFA field: total 4, row 2, data in hex.
  Answer a = shop.post("/api/print/labels",
                       json::Map{{"rasters", json::Array{raster(std::string("\xff\x00\x0f\xf0", 4), 2.0, 2.0)}},
                                 {"widthMm", 58.0},
                                 {"heightMm", 40.0}},
                       shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"data":{"format":"zpl","interface":")" + shop.pr.address() +
                        R"(","labels":1,"printed":true},"message":"Этикетки напечатаны","success":true})" + "\n");
  ASSERT_TRUE(shop.pr.waitJobs(1));
  EXPECT_EQ(shop.pr.jobs()[0], "^XA\r\n^FO0,0^GFA,4,4,2,FF000FF0^FS\r\n^PQ1\r\n^XZ\r\n");

  shop.store("barcode.printer_type", q("tspl"));
  // Traced: in TSPL the byte 0x0f goes out as the raw byte 0xf0 after BITMAP, and copies 3 give
  // PRINT 3,1. In the second body, a raster without rowBytes writes "undefined" as its width, and
  // copies 0 and "" both print once. widthMm "58" reads as a number, and gapMm 0 is kept.
  struct Case {
    json::Value body;
    std::string job;
  } cases[] = {
      {json::Map{{"rasters", json::Array{raster("\x0f", 1.0, 1.0, 3.0)}}, {"widthMm", 58.0}, {"heightMm", 40.0}},
       "SIZE 58 mm, 40 mm\r\nGAP 2 mm, 0 mm\r\nDIRECTION 1\r\nREFERENCE 0,0\r\nCLS\r\nBITMAP 0,0,1,1,0,\xf0\r\nPRINT 3,1\r\n"},
      {json::Map{{"rasters", json::Array{raster("", json::Value(), 1.0, 0.0), raster("", 1.0, 1.0, "")}},
                 {"widthMm", "58"},
                 {"heightMm", 30.0},
                 {"gapMm", 0.0}},
       "SIZE 58 mm, 30 mm\r\nGAP 0 mm, 0 mm\r\nDIRECTION 1\r\nREFERENCE 0,0\r\nCLS\r\nBITMAP 0,0,undefined,1,0,\r\nPRINT 1,1\r\n"
       "SIZE 58 mm, 30 mm\r\nGAP 0 mm, 0 mm\r\nDIRECTION 1\r\nREFERENCE 0,0\r\nCLS\r\nBITMAP 0,0,1,1,0,\r\nPRINT 1,1\r\n"},
  };
  // The ZPL job is already on the printer.
  std::size_t jobs = 1;
  for (const auto& c : cases) {
    a = shop.post("/api/print/labels", c.body, shop.owner);
    ASSERT_EQ(a.status, 200) << a.body;
    // Each request must add exactly one job.
    ASSERT_TRUE(shop.pr.waitJobs(++jobs));
    EXPECT_EQ(shop.pr.jobs().back(), c.job);
  }

  // Refusals: 400 for the till's mistakes; what cannot be written goes to
  // the older server before anything is sent.
  struct Refusal {
    json::Value body;
    std::string message;  // "" = handed over
  } refusals[] = {
      {json::Map{{"rasters", json::Array{}}, {"widthMm", 58.0}, {"heightMm", 40.0}}, "Нет этикеток для печати"},
      {json::Map{{"rasters", json::Array{raster("", 1.0, 1.0)}}, {"widthMm", 58.0}}, "Не указан размер этикетки"},
      {json::Map{{"rasters", json::Array{raster("", 1.0, 1.0), 5.0}}, {"widthMm", 58.0}, {"heightMm", 40.0}}, ""},
      {json::Map{{"rasters", json::Array{json::Map{{"dataB64", "QQ=A"}}}}, {"widthMm", 58.0}, {"heightMm", 40.0}}, ""},
      {json::Map{{"rasters", json::Array{raster("", 1.0, 1.0)}}, {"widthMm", "58 mm\"\r\nPRINT 9"}, {"heightMm", 40.0}},
       ""},
      {json::Map{{"rasters", json::Array{raster("", 1.0, 1.0, "1~")}}, {"widthMm", 58.0}, {"heightMm", 40.0}}, ""},
  };
  // Empty rasters and a missing height get 400. These are handed over: a non-object raster, base64
  // with '=' before its end, a width carrying CR LF and a command, and copies "1~".
  for (const auto& r : refusals) {
    a = shop.post("/api/print/labels", r.body, shop.owner);
    if (r.message.empty()) {
      EXPECT_TRUE(handedOver(a)) << a.body;
    } else {
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_EQ(a.v["message"], json::Value(r.message));
    }
  }
  // No refusal reached the printer, so a further job never arrives.
  EXPECT_FALSE(shop.pr.waitJobs(jobs + 1));

  // Switched off: the length of the job that would have been sent.
  shop.store("barcode.printer_enabled", "false");
  a = shop.post("/api/print/labels", cases[0].body, shop.owner);
  // bytes is the length of the first case's job: 19+16+13+15+5+20+11 = 99, counting each CR LF and
  // the one bitmap byte.
  EXPECT_EQ(a.body, R"j({"data":{"bytes":99,"format":"tspl","labels":1,"mock":true,"printed":false},)j"
                    R"j("message":"Превью (принтер выкл.)","success":true})j" "\n");
  // A printer that refuses: answered 200 with the error.
  shop.store("barcode.printer_enabled", "true");
  // A refusing fake printer: the print fails, but the answer is still 200, with printed false and
  // the error both in data and after the message prefix.
  fakes::FakePrinter refusing(fakes::FakePrinter::Mode::Refuse);
  shop.store("barcode.printer_interface", q(refusing.address()));
  a = shop.post("/api/print/labels", cases[0].body, shop.owner);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.v["data"]["printed"], json::Value(false));
  EXPECT_EQ(a.message(), "Ошибка печати: " + a.v["data"]["error"].asString());
  // Label printing is the owner's: the cashier gets 403.
  EXPECT_EQ(shop.post("/api/print/labels", cases[0].body, shop.cashier).status, 403);
}

// Labels are built only for products of the caller's branch; another branch's product in the list
// is skipped.
TEST(PrintBarcodes, ProductLabelsOfTheBranch) {
  LabelShop shop;
  const std::string mine = shop.product("Футболка", 1990, "4600000000017", "M");
  const std::string other = shop.product("Чужой", 10, "1", "", shop.branch("Второй"));
  Answer a = shop.post("/api/print/barcodes",
                       json::Map{{"items", json::Array{json::Map{{"productId", other}},
                                                       json::Map{{"productId", mine}, {"copies", 3.0}}}}},
                       shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Этикетки напечатаны");
  EXPECT_EQ(a.v["data"]["printed"], json::Value(true));
  ASSERT_TRUE(shop.pr.waitJobs(1));
  // The name is transliterated to "Futbolka", price and size go on their lines, and copies 3 give
  // PRINT 3.
  EXPECT_EQ(shop.pr.jobs()[0],
            "SIZE 58 mm, 40 mm\r\nGAP 2 mm, 0 mm\r\nDIRECTION 1\r\nCLS\r\nTEXT 10,10,\"2\",0,1,1,\"Futbolka\"\r\n"
            "TEXT 10,40,\"2\",0,1,1,\"Razmer: M\"\r\nBARCODE 10,70,\"128\",60,1,0,2,2,\"4600000000017\"\r\n"
            "TEXT 10,140,\"3\",0,1,1,\"1990 tg\"\r\nPRINT 3\r\n");

  // Nothing of the branch found: nothing is sent, nothing called printed.
  a = shop.post("/api/print/barcodes", json::Map{{"items", json::Array{json::Map{{"productId", other}}}}}, shop.owner);
  // The only product belongs to another branch, so no item is left: 400, and nothing is sent. A
  // numeric productId is handed over.
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.message(), "Укажите товары");
  EXPECT_TRUE(handedOver(
      shop.post("/api/print/barcodes", json::Map{{"items", json::Array{json::Map{{"productId", 5.0}}}}}, shop.owner)));
  // Still only the first job on the printer.
  EXPECT_FALSE(shop.pr.waitJobs(2));

  // With the printer off, a ZPL preview is returned; copies 0 still print one (^PQ1).
  shop.store("barcode.printer_type", q("zpl"));
  shop.store("barcode.printer_enabled", "false");
  a = shop.post("/api/print/barcodes", json::Map{{"items", json::Array{json::Map{{"productId", mine}, {"copies", 0.0}}}}},
                shop.owner);
  EXPECT_EQ(a.message(), "Превью этикеток (принтер выкл.)");
  EXPECT_EQ(a.v["data"]["mock"], json::Value(true));
  EXPECT_NE(a.v["data"]["preview"].asString().find("\n^PQ1\n^XZ"), std::string::npos) << a.body;
}

// The test label takes its media from the active template, which for a fresh store gives 61 by 30
// mm.
TEST(PrintBarcodes, TestLabelInTheActiveTemplateSize) {
  LabelShop shop;
  Answer a = shop.post("/api/print/barcodes/test", json::Map{}, shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Тестовая этикетка напечатана");
  ASSERT_TRUE(shop.pr.waitJobs(1));
  EXPECT_EQ(shop.pr.jobs()[0].substr(0, 35), "SIZE 61 mm, 30 mm\r\nGAP 2 mm, 0 mm\r\n");
  EXPECT_NE(shop.pr.jobs()[0].find("\"TEST PRINT OK\""), std::string::npos);

  // With no templates, the default 58 by 40 mm is used.
  shop.store("label.templates", "[]");
  a = shop.post("/api/print/barcodes/test", json::Map{}, shop.owner);
  ASSERT_TRUE(shop.pr.waitJobs(2));
  EXPECT_EQ(shop.pr.jobs()[1].substr(0, 35), "SIZE 58 mm, 40 mm\r\nGAP 2 mm, 0 mm\r\n");
  // A template with only a width keeps the default height of 40; the null entry does not stop the
  // lookup.
  shop.store("label.templates", R"([{"id":"b","widthMm":30},null])");
  shop.store("label.active_id", q("b"));
  a = shop.post("/api/print/barcodes/test", json::Map{}, shop.owner);
  ASSERT_TRUE(shop.pr.waitJobs(3));
  EXPECT_EQ(shop.pr.jobs()[2].substr(0, 19), "SIZE 30 mm, 40 mm\r\n");
  // An active id that matches no template is handed over.
  shop.store("label.active_id", q("zzz"));
  EXPECT_TRUE(handedOver(shop.post("/api/print/barcodes/test", json::Map{}, shop.owner)));

  // A printer in the body: checked, always on, TSPL unless it says.
  shop.store("label.templates", "[]");
  // A printer in the body is checked as the drawer's is, and used although the branch printer is
  // off and set to zpl.
  shop.store("barcode.printer_type", q("zpl"));
  shop.store("barcode.printer_enabled", "false");
  a = shop.post("/api/print/barcodes/test", json::Map{{"printer", json::Map{{"interface", "tcp://192.168.1.2:8080"}}}},
                shop.owner);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "Порт 8080 не похож на порт принтера (обычно 9100)");
  // The answer carries an error for this device and a preview, in TSPL although the branch type is
  // zpl.
  a = shop.post("/api/print/barcodes/test", json::Map{{"printer", json::Map{{"interface", "printer:/dev/usb/lp977"}}}},
                shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Превью этикетки (принтер выкл.)");
  EXPECT_FALSE(a.v["data"]["error"].asString().empty()) << a.body;
  EXPECT_EQ(a.v["data"]["preview"].asString().substr(0, 5), "SIZE ");
  // A non-string type in the body's printer is handed over.
  EXPECT_TRUE(handedOver(shop.post("/api/print/barcodes/test",
                                   json::Map{{"printer", json::Map{{"interface", "printer:x"}, {"type", 5.0}}}},
                                   shop.owner)));
}

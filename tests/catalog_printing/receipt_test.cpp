// Text receipts: the receipt record, the text layout, and the ESC/POS job
// of a sale over real HTTP, read back from the fake printer as printed.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "catalog/printing/printtext.h"
#include "catalog/printing/receipt.h"
#include "catalog_printing/printshop.h"
#include "fakes/escpos.h"
#include "fakes/fake_printer.h"
#include "legacy/legacy.h"

namespace {

using printtest::Answer;
using printtest::handedOver;
using printtest::Line;
using printtest::PrintShop;
using printtest::q;

// ruNum groups thousands with a no-break space, not a plain space.
const std::string nb = "\u00A0";

// Wraps a fixed map as a settings reader. A key that is not in the map reads as a null JSON value.
catalog::SettingsReader table(std::map<std::string, json::Value> m) {
  return [m = std::move(m)](std::string_view k) {
    auto it = m.find(std::string(k));
    return it == m.end() ? json::Value() : it->second;
  };
}

// total is always qty × price. kitName is set only when a kit group is given, and every item made
// here without a status is active.
catalog::RcptItem item(const char* name, double qty, double price, const char* kit = "", double unit = 0,
                       const char* status = "active") {
  catalog::RcptItem i;
  i.name = name;
  i.qty = qty;
  i.price = price;
  i.total = qty * price;
  i.kitGroup = kit;
  i.kitName = *kit ? json::Value("Комплект") : json::Value();
  i.kitUnitQty = unit;
  i.status = status;
  return i;
}

// Splits on every newline and keeps the piece after the last one. "a\n" gives {"a", ""}, so a
// trailing newline would show up as an empty last element.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    auto nl = s.find('\n', from);
    out.push_back(s.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) return out;
    from = nl + 1;
  }
}

// Each shop starts with receipt printing switched on and aimed at its own fake printer. tee and
// cap hold the ids of products priced 1000 and 500.
class ReceiptShop : public PrintShop {
 public:
  ReceiptShop() {
    store("receipt.printer_enabled", "true");
    store("receipt.printer_interface", q(pr.address()));
    tee = product("Футболка", 1000);
    cap = product("Кепка", 500);
  }
  // Posts with an empty body. query is appended as is, e.g. "?copy=true".
  Answer print(const std::string& sale, const std::string& query = "") {
    return s->call("POST", "/api/print/receipt/" + sale + query, "", cashier);
  }
  fakes::FakePrinter pr;
  std::string tee, cap;
};

}  // namespace

TEST(ReceiptData, NumbersKitsAndNames) {
  struct {
    double in;
    std::string want;
  } nums[] = {{7654321.125, "7" + nb + "654" + nb + "321,125"}, {999.9996, "1" + nb + "000"}, {12.30, "12,3"},
              {-5, "-5"},          {-0.0, "-0"},  {0.1 + 0.2, "0,3"},  {1.0005, "1,001"}, {1.00049, "1"},
              {5678.5, "5" + nb + "678,5"},  {321, "321"}, {0.0000001, "0"}};
  for (const auto& c : nums) EXPECT_EQ(catalog::ruNum(c.in), c.want) << c.in;
  EXPECT_EQ(catalog::money(std::nan("")), "0 тг");
  EXPECT_EQ(catalog::money(-0.0), "0 тг");
  // A payment method with no known name is printed under its own key.
  EXPECT_EQ(catalog::payName("transfer"), "transfer");
  EXPECT_EQ(catalog::payName("halyk_qr"), "Halyk QR");
  EXPECT_EQ(catalog::itemName(json::Value()), "Товар");
  EXPECT_EQ(catalog::itemName(json::Value(5.0)), "5");

  // Kits: at their first active member, quantity rounded half up, at least 1.
  auto kits = catalog::groupKitLines({item("A", 3, 100, "k1", 2), item("x", 1, 10, "", 0, "returned"),
                                      item("B", 1, 5), item("C", 3, 50, "k1", 0), item("D", 1, 7, "k2"),
                                      item("E", 0, 1, "k3", 2)});
  ASSERT_EQ(kits.size(), 4u);
  EXPECT_TRUE(kits[0].kit);
  EXPECT_EQ(kits[0].members.size(), 2u);
  EXPECT_EQ(kits[0].qty, 2);      // 3 / 2 = 1.5 → 2
  EXPECT_EQ(kits[0].price, 250);  // 2 × 100 + 1 × 50
  EXPECT_EQ(kits[0].total, 450);
  EXPECT_EQ(kits[0].name, "Комплект");
  EXPECT_FALSE(kits[1].kit);
  EXPECT_EQ(kits[2].qty, 1);
  EXPECT_EQ(kits[3].qty, 1);  // 0 → at least 1
  EXPECT_TRUE(catalog::groupKitLines({item("x", 1, 1, "", 0, "cancelled")}).empty());
}

TEST(ReceiptText, LayoutRules) {
  // The time zone is fixed so the timestamp prints as 09:07:09 on any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  catalog::RcptSale s;
  s.receiptNo = "A-1";
  s.items = {item("Футболка", 3, 1000), item("Ремень", 1, 200, "k", 0)};
  s.payments = {{"cash", 3200}};
  s.totalNet = 3200;
  s.cashGiven = 5000;
  s.userName = "Борис";
  s.hasUser = true;
  s.when = catalog::JsTime(std::chrono::milliseconds(1772701629000));  // 2026-03-05 09:07:09 UTC
  // Width 58 gives 32 columns, counted in characters rather than UTF-8 bytes. "Чек:" + 25 spaces +
  // "A-1" makes 32. The blank header line comes out as a centred empty string of 16 spaces. A null
  // show_phone still shows the phone, and copy=true puts the КОПИЯ line first.
  auto text = catalog::buildReceiptText(s, table({{"receipt.width", 58.0},
                                                  {"receipt.show_logo", true},
                                                  {"store.name", "Магазин"},
                                                  {"store.phone", "777"},
                                                  {"receipt.show_phone", json::Value()},
                                                  {"receipt.header_text", "Добро\n\nok"},
                                                  {"receipt.footer_text", "Спасибо!"},
                                                  {"receipt.show_cashier", true}}),
                                        true);
  ASSERT_TRUE(text);
  const std::vector<std::string> want = {
      "         *** КОПИЯ ***",
      "            Магазин",
      "           Тел.: 777",
      "             Добро",
      std::string(16, ' '),
      "               ok",
      std::string(32, '-'),
      "Чек:" + std::string(25, ' ') + "A-1",
      std::string(32, '-'),
      "Футболка",
      "  3 x 1" + nb + "000 тг" + std::string(10, ' ') + "3" + nb + "000 тг",
      "Набор: Комплект",
      "  1 x 200 тг" + std::string(14, ' ') + "200 тг",
      "    - Ремень x1",
      std::string(32, '-'),
      "ИТОГО:" + std::string(18, ' ') + "3" + nb + "200 тг",
      "Наличные" + std::string(16, ' ') + "3" + nb + "200 тг",
      "Получено наличными:" + std::string(5, ' ') + "5" + nb + "000 тг",
      "Сдача:" + std::string(18, ' ') + "1" + nb + "800 тг",
      std::string(32, '-'),
      "Кассир: Борис",
      "05.03.2026, 09:07:09",
      "",
      "            Спасибо!",
  };
  EXPECT_EQ(split(*text), want);

  // 48 columns for 80 mm (number or text); hidden phone and cashier; the
  // change from all payments when no cash was handed over.
  s.cashGiven.reset();
  s.payments = {{"cash", 1500}, {"transfer", 1700.01}};
  text = catalog::buildReceiptText(s, table({{"receipt.width", "80"},
                                             {"store.phone", "1"},
                                             {"receipt.show_phone", false},
                                             {"receipt.show_cashier", json::Value()}}),
                                   false);
  auto lines = split(*text);
  // With no store name or header set, the divider is the first line.
  EXPECT_EQ(lines[0], std::string(48, '-'));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Сдача:" + std::string(35, ' ') + "0,01 тг"), 1) << *text;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.find("Кассир") != std::string::npos; }), 0);
  EXPECT_EQ(lines.back(), "05.03.2026, 09:07:09");
  // substr counts bytes here: "Чек:" is three two-byte letters plus a colon, 7 bytes.
  EXPECT_EQ(lines[1].substr(0, 7), "Чек:");
  // A long name runs past the width with one space.
  s.payments = {{"cash", 3200}};
  // A 40-character name is longer than the line, so it stands alone on its line. The quantity line
  // no longer fits its columns and joins its two amounts with one space.
  s.items = {item(std::string(40, 'N').c_str(), 1, 1)};
  s.items[0].total = s.items[0].price = 123456789;
  text = catalog::buildReceiptText(s, table({{"receipt.width", 76.0}}), false);
  EXPECT_NE(text->find("\n" + std::string(40, 'N') + "\n"), std::string::npos);
  EXPECT_NE(text->find("  1 x 123" + nb + "456" + nb + "789 тг 123" + nb + "456" + nb + "789 тг"), std::string::npos) << *text;
  // A header that is a number, or a footer that is an array, makes the whole build give no text.
  EXPECT_FALSE(catalog::buildReceiptText(s, table({{"receipt.header_text", 5.0}}), false));
  EXPECT_FALSE(catalog::buildReceiptText(s, table({{"receipt.footer_text", json::Array{}}}), false));
}

// The kit "Летний" is a cap and a tee, one of each, and the returned cap is left out. Payments of
// 2000 + 1500 match the total of 3500, and the fiscal number FN-42 should come out both as a QR
// code and as an "ОФД" line.
TEST(PrintReceipt, OwnLayoutAsPrinted) {
  ReceiptShop shop;
  const std::string sale = shop.sale(
      "R-0001",
      {Line{shop.tee, 2, 1000, 2000}, Line{shop.cap, 1, 500, 500, "active", "k1", "Летний", 1},
       Line{shop.tee, 1, 1000, 1000, "active", "k1", "Летний", 1}, Line{shop.cap, 1, 500, 500, "returned"}},
      {{"cash", 2000}, {"halyk", 1500}}, 3500, "webkassa_check_no = 'FN-42'");
  Answer a = shop.print(sale);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"data":{"printed":true,"source":"own"},"message":"Чек напечатан","success":true})" "\n");
  ASSERT_TRUE(shop.pr.waitJobs(1));
  const std::string job = shop.pr.jobs()[0];
  // ESC @ resets the printer, FS . leaves Kanji mode, and ESC t 17 selects code table 17, the
  // value the charset probe lists for CP866.
  EXPECT_EQ(job.substr(0, 7), std::string("\x1b\x40\x1c\x2e\x1b\x74\x11", 7));
  // The job ends with GS V 0, a full cut, and then one more ESC @ reset.
  EXPECT_EQ(job.substr(job.size() - 5), std::string("\x1d\x56\x00\x1b\x40", 5));
  const fakes::Printed got = fakes::decodeEscPos(job);
  EXPECT_FALSE(got.undecodable);
  EXPECT_TRUE(got.unknown.empty()) << got.unknown[0];
  EXPECT_EQ(got.qr, std::vector<std::string>{"FN-42"});
  EXPECT_EQ(got.code128, std::vector<std::string>{"R-0001"});
  EXPECT_EQ(got.cuts, 1);
  const std::string text = got.text();
  for (const char* want : {"Мой магазин", "Чек: R-0001", "ОФД: FN-42", "Футболка", "Набор: Летний", "    - Кепка x1",
                           "    - Футболка x1", "Наличные", "Halyk Карта", "Кассир: Кассир Борис",
                           "Спасибо за покупку!", "Обмен и возврат"})
    EXPECT_NE(got.find(want), -1) << want << "\n" << text;
  ASSERT_NE(got.find("Мой магазин"), -1);
  EXPECT_EQ(got.lines[got.find("Мой магазин")].align, 1);
  const int total = got.find("ИТОГО");
  ASSERT_NE(total, -1);
  EXPECT_TRUE(got.lines[total].bold);
  EXPECT_TRUE(got.lines[total].text.ends_with(" 3" + nb + "500 тг")) << got.lines[total].text;
  EXPECT_EQ(got.find("Сдача"), -1);  // on paper: no change line
  EXPECT_EQ(shop.flags(sale), "1,0");

  // Reprints: only "true" exactly.
  a = shop.print(sale, "?copy=TRUE");
  ASSERT_TRUE(shop.pr.waitJobs(2));
  EXPECT_EQ(fakes::decodeEscPos(shop.pr.jobs()[1]).find("КОПИЯ"), -1);
  EXPECT_EQ(shop.flags(sale), "1,0");
  a = shop.print(sale, "?copy=true");
  ASSERT_TRUE(shop.pr.waitJobs(3));
  const fakes::Printed copy = fakes::decodeEscPos(shop.pr.jobs()[2]);
  // A true copy puts the bold КОПИЯ banner on the first line and sets the second flag.
  ASSERT_EQ(copy.find("*** КОПИЯ ***"), 0);
  EXPECT_TRUE(copy.lines[0].bold);
  EXPECT_EQ(shop.flags(sale), "1,1");

  // An unknown sale id gives 404 and a Russian "not found" message.
  EXPECT_EQ(shop.print("nope").status, 404);
  EXPECT_EQ(shop.print("nope").message(), "Чек не найден");
}

TEST(PrintReceipt, FailuresPreviewsAndHandOvers) {
  ReceiptShop shop;
  const std::string sale = shop.sale("R-2", {Line{shop.tee, 1, 1000, 1000}}, {{"cash", 1000}}, 1000);

  // A printer that refuses: answered as a preview, the sale stays unprinted.
  fakes::FakePrinter refusing(fakes::FakePrinter::Mode::Refuse);
  shop.store("receipt.printer_interface", q(refusing.address()));
  Answer a = shop.print(sale);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Превью чека (принтер выкл.)");
  EXPECT_EQ(a.v["data"]["printed"], json::Value(false));
  EXPECT_EQ(a.v["data"]["interface"], json::Value(refusing.address()));
  EXPECT_NE(a.v["data"]["error"].asString().find("127.0.0.1"), std::string::npos);
  EXPECT_NE(a.v["data"]["preview"].asString().find("Чек:"), std::string::npos);
  EXPECT_EQ(shop.flags(sale), "0,0");

  // Switched off: the preview, and the sale counts as printed.
  shop.store("receipt.printer_enabled", "false");
  a = shop.print(sale);
  EXPECT_EQ(a.v["data"]["mock"], json::Value(true));
  EXPECT_EQ(shop.flags(sale), "1,0");

  // "usb": no printer chosen.
  shop.store("receipt.printer_enabled", "true");
  // " USB " with spaces and capitals is still taken as "usb", so a 400 asks the user to choose a
  // printer.
  shop.store("receipt.printer_interface", q(" USB "));
  a = shop.print(sale);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(),
            "Принтер чеков не выбран: Настройки → Принтеры → «Подключение» — выберите принтер из списка и нажмите "
            "«Сохранить»");

  // What this server does not print goes to the fallback unchanged.
  shop.store("receipt.printer_interface", q(shop.pr.address()));
  // Each of these cases goes to the fallback and must give the same status as this sale: a name in
  // Kazakh letters, a repeated copy parameter, printer type "star", a COM port interface, and a
  // deviceId with an unreadable list.
  const std::string odd = shop.sale("R-3", {Line{shop.product("Әже шай", 10), 1, 10, 10}}, {{"cash", 10}}, 10);
  const Answer fellBack = shop.print(odd);
  EXPECT_EQ(fellBack.status, 404) << fellBack.body;  // the offline back end's answer
  EXPECT_EQ(shop.print(sale, "?copy=1&copy=2").status, fellBack.status);
  shop.store("receipt.printer_type", q("star"));
  EXPECT_EQ(shop.print(sale).status, fellBack.status);
  shop.store("receipt.printer_type", q("epson"));
  shop.store("receipt.printer_interface", q("COM3"));
  EXPECT_EQ(shop.print(sale).status, fellBack.status);
  shop.store("receipt.printer_interface", q(shop.pr.address()));
  shop.store("printers.list", "[null]");
  EXPECT_EQ(shop.print(sale, "?deviceId=t1").status, fellBack.status);
  // None of these fallbacks may reach the shop's printer, and the odd sale stays unprinted.
  EXPECT_FALSE(shop.pr.waitJobs(1));
  EXPECT_EQ(shop.flags(odd), "0,0");

  // A till's own printer: the first active entry with an interface, as
  // "epson", even with the shop's printer off.
  fakes::FakePrinter till;
  shop.store("receipt.printer_enabled", "false");
  // For t1, the entry with an empty interface is skipped and so is the inactive one. The third
  // entry prints even though the shop printer is off. t2 has no entry, so it falls back to the
  // switched-off shop printer and gets a mock answer.
  shop.store("printers.list", R"([{"deviceId":"t1","interface":""},{"deviceId":"t1","active":false,"interface":"x"},)"
                              R"({"deviceId":"t1","interface":")" + till.address() + R"("}])");
  a = shop.print(sale, "?deviceId=t1");
  EXPECT_EQ(a.message(), "Чек напечатан") << a.body;
  EXPECT_TRUE(till.waitJobs(1));
  a = shop.print(sale, "?deviceId=t2");
  EXPECT_EQ(a.v["data"]["mock"], json::Value(true));
}

TEST(PrintReceipt, OperatorFormAndLogo) {
  ReceiptShop shop;
  const std::string sale = shop.sale("R-5", {Line{shop.tee, 1, 1000, 1000}}, {{"cash", 1000}}, 1000);
  // The fiscal operator's print form, as the fiscal service would answer.
  std::string asked;
  // The bridge stub records the request body and returns a form whose third line is 60 '='
  // characters.
  shop.s->g->legacyClient().HandleBridge(
      "print-form", [&asked](const platform::Context&, const std::string&, const std::string& body) {
        asked = body;
        return std::string(R"({"eligible":true,"success":true,"text":"ФИСКАЛЬНЫЙ ЧЕК\n\n)") + std::string(60, '=') +
               "\"}";
      });
  Answer a = shop.print(sale);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["source"], json::Value("webkassa"));
  EXPECT_EQ(json::parse(asked)["saleId"], json::Value(sale));
  ASSERT_TRUE(shop.pr.waitJobs(1));
  const fakes::Printed form = fakes::decodeEscPos(shop.pr.jobs()[0]);
  // The form is printed at 48 columns, so the 60 '=' wrap into 48 and 12. The form's own blank
  // line survives as an empty text line.
  ASSERT_GE(form.lines.size(), 5u);
  EXPECT_EQ(form.lines[0].text, "Мой магазин");  // the shop's name stands for the logo
  EXPECT_EQ(form.lines[1].text, "ФИСКАЛЬНЫЙ ЧЕК");
  EXPECT_EQ(form.lines[1].align, 0);
  EXPECT_EQ(form.lines[2].text, "");
  EXPECT_EQ(form.lines[3].text, std::string(48, '='));  // 48 columns whatever the paper
  EXPECT_EQ(form.lines[4].text, std::string(12, '='));
  shop.store("receipt.source", q("own"));
  a = shop.print(sale);
  EXPECT_EQ(a.v["data"]["source"], json::Value("own"));
  shop.store("receipt.source", q("webkassa"));
  // An eligible form with empty text falls back to the own layout.
  shop.s->g->legacyClient().HandleBridge("print-form", [](const platform::Context&, const std::string&, const std::string&) {
    return std::string(R"({"eligible":true,"success":true,"text":""})");
  });
  EXPECT_EQ(shop.print(sale).v["data"]["source"], json::Value("own"));

  // The store's logo from the install folder, dot for dot; a name leading
  // out of it prints the shop's name instead.
  namespace fs = std::filesystem;
  // store.logo "/uploads/logo.png" is found under the install's server/uploads folder. The pattern
  // is a checkerboard of 4-pixel columns and 3-pixel rows. At 64×30 it is within 60% of the width
  // and 160 rows, so it prints unscaled with 8 bytes per row.
  fs::create_directories(shop.st.install + "/server/uploads");
  auto pattern = [](int x, int y) { return (x / 4 + y / 3) % 2 ? 0 : 255; };
  std::ofstream(shop.st.install + "/server/uploads/logo.png", std::ios::binary)
      << printtest::grayPng(64, 30, pattern);
  std::ofstream(shop.st.install + "/outside.png", std::ios::binary) << printtest::grayPng(64, 30, pattern);
  shop.store("store.logo", q("/uploads/logo.png"));
  shop.store("receipt.source", q("own"));
  a = shop.print(sale);
  // Jobs 2 and 3 came from the own-source print and from the empty-form print before it, so the
  // logo job is the fourth.
  ASSERT_TRUE(shop.pr.waitJobs(4));
  const fakes::Printed withLogo = fakes::decodeEscPos(shop.pr.jobs()[3]);
  ASSERT_EQ(withLogo.images.size(), 1u);
  const auto& img = withLogo.images[0];
  ASSERT_EQ(img.rowBytes, 8);
  ASSERT_EQ(img.h, 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(img.dot(x, y), pattern(x, y) == 0) << x << "," << y;
  // With a logo printed, the shop's name line is left out.
  EXPECT_EQ(withLogo.find("Мой магазин"), -1);
  // "../outside.png" resolves outside the uploads folder. No image is printed and the shop's name
  // comes back.
  shop.store("store.logo", q("../outside.png"));
  a = shop.print(sale);
  ASSERT_TRUE(shop.pr.waitJobs(5));
  const fakes::Printed named = fakes::decodeEscPos(shop.pr.jobs()[4]);
  EXPECT_TRUE(named.images.empty());
  EXPECT_NE(named.find("Мой магазин"), -1);
}

// The owner's test print uses the demo sale TEST-000. It gets a Code 128 barcode but no QR code,
// since there is no fiscal number.
TEST(PrintTestReceipt, DemoReceiptOnTheChosenPrinter) {
  ReceiptShop shop;
  Answer a = shop.post("/api/print/test", json::Map{}, shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.message(), "Тест напечатан");
  ASSERT_TRUE(shop.pr.waitJobs(1));
  const fakes::Printed got = fakes::decodeEscPos(shop.pr.jobs()[0]);
  EXPECT_NE(got.find("Чек: TEST-000"), -1) << got.text();
  EXPECT_NE(got.find("Тестовый товар"), -1);
  EXPECT_NE(got.find("Кассир: Тест"), -1);
  EXPECT_EQ(got.code128, std::vector<std::string>{"TEST-000"});
  EXPECT_TRUE(got.qr.empty());

  shop.store("receipt.printer_enabled", "false");
  a = shop.post("/api/print/test", json::Map{}, shop.owner);
  EXPECT_EQ(a.message(), "Превью (принтер выкл.)");
  EXPECT_NE(a.v["data"]["preview"].asString().find("TEST-000"), std::string::npos);

  // A body printer on a public address is refused with a hint to use a private IP.
  a = shop.post("/api/print/test", json::Map{{"printer", json::Map{{"interface", "tcp://8.8.8.8:9100"}}}}, shop.owner);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.message(), "Сетевой принтер должен быть в локальной сети — укажите частный IP (например 192.168.0.50:9100)");

  // printerId: strict equality, inactive entries still count.
  fakes::FakePrinter other;
  // The entry's id is the string "5". The number 5 does not match it and falls back to the
  // switched-off shop printer, while "5" matches even though the entry is inactive.
  shop.store("printers.list", R"([{"id":"5","active":false,"interface":")" + other.address() + R"("}])");
  a = shop.post("/api/print/test", json::Map{{"printerId", 5.0}}, shop.owner);
  EXPECT_EQ(a.message(), "Превью (принтер выкл.)");
  a = shop.post("/api/print/test", json::Map{{"printerId", "5"}}, shop.owner);
  EXPECT_EQ(a.message(), "Тест напечатан") << a.body;
  EXPECT_TRUE(other.waitJobs(1));
  fakes::FakePrinter refusing(fakes::FakePrinter::Mode::Refuse);
  shop.store("printers.list", R"([{"id":"r","interface":")" + refusing.address() + R"("}])");
  // A refusing printer turns the answer's message into "Не напечатано: " followed by the
  // connection error.
  a = shop.post("/api/print/test", json::Map{{"printerId", "r"}}, shop.owner);
  EXPECT_TRUE(a.message().starts_with("Не напечатано: Нет связи с принтером")) << a.body;
  shop.store("printers.list", "[null]");
  EXPECT_TRUE(handedOver(shop.post("/api/print/test", json::Map{{"printerId", "r"}}, shop.owner)));
  // A cashier may not run the test print.
  EXPECT_EQ(shop.post("/api/print/test", json::Map{}, shop.cashier).status, 403);
}

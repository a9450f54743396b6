// The printer configuration, the drawer and the printer list over real HTTP
// on a fresh store, with a fake network printer on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "catalog/core/errors.h"
#include "catalog/printing/printconfig.h"
#include "catalog/printing/printraw.h"
#include "catalog_auth/harness.h"
#include "catalog_printing/printshop.h"
#include "fakes/fake_printer.h"
#include "legacy/legacy.h"
#include "mysqldb/ids.h"

namespace {

using authtest::Answer;

using printtest::PrintShop;
using printtest::q;


}  // namespace

// Feeds catalog::printerCfg an environment map and a branch settings map, then compares the
// marshalled result. A key the environment lacks reads as an empty string.
TEST(PrinterConfig, ConfigurationUnderTheBranchSettings) {
  using Env = std::map<std::string, std::string>;
  // Wraps the map as the getter printerCfg calls and marshals the result, so each case is matched
  // as text. The expected text lists keys in alphabetical order.
  auto cfg = [](const Env& env, const json::Map& settings) {
    return json::marshal(catalog::printerCfg(
        [&env](const std::string& k) {
          auto it = env.find(k);
          return it == env.end() ? std::string() : it->second;
        },
        settings));
  };
  // Numbers parse as doubles and objects as maps, and the result is taken as a map, so each case's
  // settings must be a JSON object.
  auto set = [](const std::string& raw) { return json::parse(raw, {json::Numbers::Double, json::Objects::Map}).asMap(); };
  // With no environment and no settings, both printers are off on "usb". The barcode printer is
  // "tspl" at width 58, and the receipt printer is "epson" with its default charset.
  const std::string fresh =
      R"({"barcode":{"enabled":false,"interface":"usb","type":"tspl","width":58},)"
      R"("receipt":{"charset":"PC866_CYRILLIC2","enabled":false,"interface":"usb","type":"epson"}})";
  EXPECT_EQ(cfg({}, {}), fresh);
  // want is only a fragment searched for in the output. Traced: "80mm" gives width 80, and "mm"
  // gives null. Uppercase "TRUE" leaves the receipt printer off. A setting of "false" or 1
  // overrides an environment "true", while null or "" keeps it. Width "0" or "abc" falls back to
  // 58, and " 62.5" gives 62. A numeric interface keeps "usb", and an object one passes through.
  struct Case {
    Env env;
    std::string settings, want;
  } cases[] = {
      {{{"BARCODE_PRINTER_WIDTH", "80mm"}}, "{}", R"("width":80)"},
      {{{"BARCODE_PRINTER_WIDTH", "mm"}}, "{}", R"("width":null)"},
      {{{"RECEIPT_PRINTER_ENABLED", "TRUE"}}, "{}", R"("receipt":{"charset":"PC866_CYRILLIC2","enabled":false)"},
      {{{"RECEIPT_PRINTER_ENABLED", "true"}, {"RECEIPT_PRINTER_INTERFACE", "tcp://10.0.0.9"}},
       R"({"receipt.charset":"WPC1251_CYRILLIC"})",
       R"("receipt":{"charset":"WPC1251_CYRILLIC","enabled":true,"interface":"tcp://10.0.0.9","type":"epson"})"},
      {{{"BARCODE_PRINTER_ENABLED", "true"}}, R"({"barcode.printer_enabled":"false"})", R"("barcode":{"enabled":false)"},
      {{{"BARCODE_PRINTER_ENABLED", "true"}}, R"({"barcode.printer_enabled":1})", R"("barcode":{"enabled":false)"},
      {{{"BARCODE_PRINTER_ENABLED", "true"}}, R"({"barcode.printer_enabled":null})", R"("barcode":{"enabled":true)"},
      {{{"BARCODE_PRINTER_ENABLED", "true"}}, R"({"barcode.printer_enabled":""})", R"("barcode":{"enabled":true)"},
      {{}, R"({"barcode.printer_enabled":"true"})", R"("barcode":{"enabled":true)"},
      {{}, R"({"barcode.printer_width":"0"})", R"("width":58)"},
      {{}, R"({"barcode.printer_width":"abc"})", R"("width":58)"},
      {{}, R"({"barcode.printer_width":" 62.5"})", R"("width":62)"},
      {{}, R"({"barcode.printer_type":"zpl","barcode.printer_interface":0})",
       R"("barcode":{"enabled":false,"interface":"usb","type":"zpl","width":58})"},
      {{}, R"({"receipt.printer_interface":{"a":1}})", R"("interface":{"a":1})"},
  };
  // The message shows the settings and the whole output, since the fragment alone does not show
  // what differed.
  for (const auto& c : cases) {
    const std::string got = cfg(c.env, set(c.settings));
    EXPECT_NE(got.find(c.want), std::string::npos) << c.settings << " → " << got;
  }
}

// A stored branch setting appears in the "printer-config" answer the legacy client gives in
// process; every other field keeps its default.
TEST(PrinterConfig, ServedInProcessFromTheFirstBranch) {
  PrintShop shop;
  auto ctx = platform::Context::background();
  // store takes raw JSON, so q quotes the charset as a JSON string.
  shop.store("receipt.charset", q("KZ1048_KAZAKHSTAN"));
  const json::Value got = json::parse(shop.s->g->legacyClient().BridgeGet(ctx, "printer-config"));
  EXPECT_EQ(got["receipt"]["charset"], json::Value("KZ1048_KAZAKHSTAN"));
  EXPECT_EQ(got["receipt"]["interface"], json::Value("usb"));
  EXPECT_EQ(got["barcode"]["width"], json::Value(58.0));
}

TEST(PrintDrawer, OpensThroughTheReceiptPrinter) {
  PrintShop shop;
  fakes::FakePrinter pr;
  // The branch's printer is the default "usb": no printer to open it with.
  shop.store("receipt.printer_enabled", "true");
  Answer a = shop.drawer(json::Map{}, shop.cashier);
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.v["message"], json::Value("Чековый принтер не выбран в настройках — денежный ящик открывается через него"));

  // The fake printer's loopback address is stored as a JSON string, which gives the drawer a
  // printer to open it with.
  shop.store("receipt.printer_interface", q(pr.address()));
  a = shop.drawer(json::Map{{"reason", "sale"}, {"saleId", "s1"}}, shop.cashier);
  ASSERT_EQ(a.status, 200) << a.body;
  // The whole body is compared, including the newline that ends the answer.
  EXPECT_EQ(a.body, R"({"data":{"interface":")" + pr.address() +
                        R"(","opened":true},"message":"Ящик открыт","success":true})" + "\n");
  // waitJobs waits until the fake printer has received that many jobs. The one job is exactly the
  // drawerKick bytes.
  ASSERT_TRUE(pr.waitJobs(1));
  EXPECT_EQ(pr.jobs()[0], std::string(catalog::drawerKick));
  // Exactly one audit row, holding the interface used together with the body's reason and saleId.
  auto opened = shop.audits("cash.drawer_open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(json::marshal(opened[0]), R"({"interface":")" + pr.address() + R"(","reason":"sale","saleId":"s1"})");

  // A cashier's own printer is ignored; an owner's public address is refused.
  a = shop.drawer(json::Map{{"printer", json::Map{{"interface", "tcp://8.8.8.8:9100"}}}, {"reason", "x"}}, shop.cashier);
  EXPECT_EQ(a.status, 200) << a.body;
  // The cashier's reason "x" is not kept: the newest audit row records "manual".
  EXPECT_EQ(shop.audits("cash.drawer_open").back()["reason"], json::Value("manual"));
  a = shop.drawer(json::Map{{"printer", json::Map{{"interface", "tcp://8.8.8.8:9100"}}}}, shop.owner);
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.v["message"],
            json::Value("Сетевой принтер должен быть в локальной сети — укажите частный IP (например 192.168.0.50:9100)"));
  // Two jobs: the sale open and the cashier's open. The owner's refused request sent nothing.
  EXPECT_TRUE(pr.waitJobs(2));
  EXPECT_EQ(pr.jobs().size(), 2u);

  // A till's own printer: the active entry of its device; an inactive one
  // or a device id of another JSON type falls back to the branch's printer.
  fakes::FakePrinter till;
  // The entries are: a null, device 7 with no "active" key, "t2" with active false, and "t3" with
  // active "no". All of them point at the till printer.
  shop.store("printers.list", R"([null,{"deviceId":7,"interface":")" + till.address() + R"("},)"
                              R"({"deviceId":"t2","active":false,"interface":")" + till.address() + R"("},)"
                              R"({"deviceId":"t3","active":"no","interface":")" + till.address() + R"("}])");
  // Traced: 7.0 matches the number 7. "7" is a string, so it falls back to the branch printer, and
  // so does the inactive "t2". "t3" reaches the till, since only active false switches an entry
  // off.
  struct Case {
    json::Value device;
    bool toTill;
  } cases[] = {{7.0, true}, {"7", false}, {"t2", false}, {"t3", true}};
  // shopJobs starts at 2, the jobs the branch printer already received above.
  std::size_t tillJobs = 0, shopJobs = 2;
  for (const auto& c : cases) {
    a = shop.drawer(json::Map{{"deviceId", c.device}}, shop.cashier);
    ASSERT_EQ(a.status, 200) << a.body;
    (c.toTill ? tillJobs : shopJobs)++;
    // The case's counter was just raised; the answer must name the printer that case should reach.
    EXPECT_EQ(a.v["data"]["interface"], json::Value(c.toTill ? till.address() : pr.address())) << json::marshal(c.device);
  }
  EXPECT_TRUE(till.waitJobs(tillJobs));
  EXPECT_TRUE(pr.waitJobs(shopJobs));
}

// A stalling fake printer: the drawer request waits out the whole limit, at least eight seconds,
// before failing with 502.
TEST(PrintDrawer, SilentPrinterFailsAfterTheFullLimit) {
  PrintShop shop;
  fakes::FakePrinter pr(fakes::FakePrinter::Mode::Stall);
  shop.store("receipt.printer_enabled", "true");
  shop.store("receipt.printer_interface", q(pr.address()));
  const auto t0 = std::chrono::steady_clock::now();
  Answer a = shop.drawer(json::Map{{"reason", "test"}}, shop.cashier);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  EXPECT_EQ(a.status, 502) << a.body;
  const std::string timeout =
      "Принтер 127.0.0.1:" + std::to_string(pr.port()) + " не отвечает (таймаут). Проверьте IP-адрес и сеть.";
  EXPECT_EQ(a.v["message"], json::Value("Ящик не открылся: " + timeout));
  auto failed = shop.audits("cash.drawer_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], json::Value(timeout));
  EXPECT_EQ(failed[0]["reason"], json::Value("test"));
  // A failed open writes no cash.drawer_open row.
  EXPECT_TRUE(shop.audits("cash.drawer_open").empty());
}

// Only the owner may list this computer's printers. The answer holds the platform "win32", an
// array of printers and a non-empty runningAs; the cashier gets 403.
TEST(PrintPrinters, ListsThisComputersPrinters) {
  PrintShop shop;
  Answer a = shop.s->call("GET", "/api/print/printers", "", shop.owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.v["data"]["platform"], json::Value("win32"));
  EXPECT_TRUE(a.v["data"]["printers"].isArray());
  EXPECT_FALSE(a.v["data"]["runningAs"].asString().empty());
  EXPECT_EQ(shop.s->call("GET", "/api/print/printers", "", shop.cashier).status, 403);
}

TEST(PrintRawHelpers, BodyAddressesAndConversions) {
  struct Case {
    json::Value in;
    std::string iface, error;
  } cases[] = {
      {" printer:XP-80 ", "printer:XP-80", ""},
      {"PRINTER:x", "PRINTER:x", ""},
      {"TCP://192.168.0.50", "TCP://192.168.0.50", ""},
      {"tcp://010.0.0.1:9106/x", "tcp://010.0.0.1:9106/x", ""},
      {"tcp://172.32.0.5:9100", "", "Сетевой принтер должен быть в локальной сети — укажите частный IP (например 192.168.0.50:9100)"},
      {"tcp://127.0.0.1:9100", "", "Сетевой принтер должен быть в локальной сети — укажите частный IP (например 192.168.0.50:9100)"},
      {"tcp://192.168.1.2:8080", "", "Порт 8080 не похож на порт принтера (обычно 9100)"},
      {"usb", "", "Неверный адрес принтера: ожидается printer:Имя или tcp://IP:9100"},
      {0.0, "", ""},
      {"", "", ""},
      {"  ", "", ""},
  };
  for (const auto& c : cases) {
    auto got = catalog::safeBodyInterface(c.in);
    EXPECT_EQ(got.iface.value_or(""), c.iface) << json::marshal(c.in);
    EXPECT_EQ(got.error, c.error) << json::marshal(c.in);
  }
  // This seventeen-digit port throws ErrUnsupported instead of returning an error text.
  EXPECT_THROW(catalog::safeBodyInterface(json::Value("tcp://10.0.0.1:10000000000000001")), catalog::ErrUnsupported);

  // jsTpl matches JavaScript's string conversion: a null inside an array becomes empty, an object
  // becomes "[object Object]" and null becomes "null". tplOf of a missing key gives "undefined".
  EXPECT_EQ(catalog::jsTpl(json::Array{nullptr, 1.0, "a"}), ",1,a");
  EXPECT_EQ(catalog::jsTpl(json::Map{{"a", 1.0}}), "[object Object]");
  EXPECT_EQ(catalog::jsTpl(json::Value()), "null");
  EXPECT_EQ(catalog::tplOf(json::Map{}, "x"), "undefined");
  // latin1 keeps the low byte of each code point, so U+0416 becomes 0x16.
  EXPECT_EQ(catalog::latin1("\u0416A"), "\x16" "A");
  // strictB64 accepts input with or without padding. It returns an empty optional for a length of
  // 5, which no encoding has, and for a space inside.
  EXPECT_EQ(catalog::strictB64("QQ"), "A");
  EXPECT_EQ(catalog::strictB64("QQ=="), "A");
  EXPECT_EQ(catalog::strictB64(""), "");
  EXPECT_EQ(catalog::strictB64("QUJDRA"), "ABCD");
  EXPECT_FALSE(catalog::strictB64("QUJDR"));
  EXPECT_FALSE(catalog::strictB64("QQ =="));
  // jsStrictEq is false across types, and the test expects false for two null values as well.
  EXPECT_TRUE(catalog::jsStrictEq(5.0, 5.0));
  EXPECT_FALSE(catalog::jsStrictEq(5.0, "5"));
  EXPECT_FALSE(catalog::jsStrictEq(json::Value(), json::Value()));
}

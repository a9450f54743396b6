// The remote request guard as a table of requests and verdicts.
#include <gtest/gtest.h>

#include "tunnel/guard.h"

namespace {

const char* const kShop = "Эта операция доступна только в магазине (касса, деньги, печать)";
const char* const kPath = "Путь запроса не распознан — удалённо такой запрос не выполняется";
const char* const kFile = "Файлом удалённо нельзя менять настройки и карточку товара — отправьте форму";

}  // namespace

TEST(Guard, Check) {
  struct {
    const char *method, *path, *body;
    bool allowed;
    const char* reasonOrBody;  // the reason when refused, the body sent on when allowed
  } cases[] = {
      {"GET", "/api/sales?from=2024-01-01", "", true, ""},
      {"POST", "/api/sales", "{}", false, kShop},
      {"POST", "/API/Sales/", "{}", false, kShop},
      {"post", "/api/sales/42/layaway/pay", "{\"a\":1}", true, "{\"a\":1}"},
      {"POST", "/api/sales/42/debt/pay/", "", true, ""},
      {"POST", "/api/sales/42/items", "", false, kShop},
      {"POST", "/api/reports/daily-close", "", true, ""},
      {"POST", "/api/reports/daily-close/x", "", false, kShop},
      {"GET", "/api/reports/daily-close/x", "", true, ""},
      {"GET", "/api/pos/current-sale", "", false, kShop},
      {"GET", "/api/payments", "", false, kShop},
      {"GET", "/api/print/printers", "", false, kShop},
      {"GET", "/api/print/labels", "", true, ""},
      {"", "/api/shifts/current", "", true, ""},
      {"DELETE", "/api/shifts/1", "", false, kShop},
      {"POST", "/api/products/1/adjust-qty", "", false, kShop},
      {"PUT", "/api/settings/devices", "", false, kShop},
      {"POST", "/api/auth/pin", "", false, kShop},
      {"POST", "/api/integrations/webkassa/money-operation", "", false, kShop},
      // The store copy and move never from afar, not even to read.
      {"GET", "/api/setup/export-lite?pin=123456789012", "", false, kShop},
      {"POST", "/api/setup/import-lite", "", false, kShop},
      {"POST", "/api/setup/import-lite/qr", "", false, kShop},
      {"GET", "/api/setup/import-lite/state", "", false, kShop},
      {"GET", "/API/Setup/Export-Lite/", "", false, kShop},
      {"GET", "/api/setup/%65xport-lite", "", false, kShop},
      // Paths that are not plain.
      {"GET", "/api/../api/sales", "", false, kPath},
      {"GET", "/api//sales", "", false, kPath},
      {"GET", "/api/%2E%2E/x", "", false, kPath},
      {"GET", "/api/%2f/x", "", false, kPath},
      {"GET", "/api\\sales", "", false, kPath},
      {"GET", "/api/%zz", "", false, kPath},
      {"GET", "/api/%4", "", false, kPath},
      {"GET", "http:/api/sales", "", false, kPath},
      {"POST", "/api/%73ales", "", false, kShop},
      {"GET", "/api/%73ales", "", true, ""},
      {"POST", "/api/./sales", "", false, kShop},
      {"POST", "/api/print/labels#x", "b", true, "b"},
      // Settings keys.
      {"PUT", "/api/settings", "{\"printers.main\":\"x\",\"shop.name\":\"Y\"}", true, "{\"shop.name\":\"Y\"}"},
      {"PATCH", "/api/settings", "{\"terminals.a\":1,\"cloud.url\":\"u\"}", false,
       "Удалённо нельзя менять: terminals.a, cloud.url"},
      {"PUT", "/api/settings", "{\"webkassa.login\":1,\"webkassa.loginx\":2}", true, "{\"webkassa.loginx\":2}"},
      {"PUT", "/api/settings", "{\"receipt.printer_width\":1,\"receipt.footer\":2}", true, "{\"receipt.footer\":2}"},
      {"PUT", "/api/settings", "{\"sync.a\":1,\"devices.b\":2,\"barcode.printer_x\":3}", false,
       "Удалённо нельзя менять: sync.a, devices.b, barcode.printer_x"},
      {"PUT", "/api/settings", "[1,2]", true, "[1,2]"},
      {"PUT", "/api/settings", "not json", true, "not json"},
      {"POST", "/api/settings", "{\"cloud.url\":1}", true, "{\"cloud.url\":1}"},
      // Product writes.
      {"PATCH", "/api/products/17", "{\"qty\":5,\"name\":\"n\"}", true, "{\"name\":\"n\"}"},
      {"PUT", "/api/products/17", "{\"qty\":5}", true, "{}"},
      {"POST", "/api/products", "{\"name\":\"n\",\"qty\":1}", true, "{\"name\":\"n\"}"},
      {"POST", "/api/products/import", "{\"qty\":5}", true, "{\"qty\":5}"},
      {"DELETE", "/api/clients/5", "", true, ""},
  };
  for (const auto& c : cases) {
    auto v = tunnel::Check(c.method, c.path, c.body);
    EXPECT_EQ(v.allowed, c.allowed) << c.method << " " << c.path;
    EXPECT_EQ(c.allowed ? v.body : v.reason, c.reasonOrBody) << c.method << " " << c.path;
  }
}

TEST(Guard, CheckRaw) {
  struct {
    const char *method, *path;
    bool allowed;
    const char* reason;
  } cases[] = {
      {"POST", "/api/products", false, kFile},
      {"PUT", "/api/settings", false, kFile},
      {"PATCH", "/api/products/5", false, kFile},
      {"POST", "/api/products/import", true, ""},
      {"POST", "/api/sales", false, kShop},
      {"POST", "/api/setup/import-lite", false, kShop},
  };
  for (const auto& c : cases) {
    auto v = tunnel::CheckRaw(c.method, c.path);
    EXPECT_EQ(v.allowed, c.allowed) << c.path;
    EXPECT_EQ(v.reason, c.reason) << c.path;
  }
}

TEST(Guard, NormalizedPaths) {
  std::string out;
  ASSERT_TRUE(tunnel::normalizePath("/API/Sales///?x=1", out) == false);
  ASSERT_TRUE(tunnel::normalizePath("/API/Sales/?x=..//", out));
  EXPECT_EQ(out, "/api/sales");
  ASSERT_TRUE(tunnel::normalizePath("/", out));
  EXPECT_EQ(out, "/");
  ASSERT_TRUE(tunnel::normalizePath("", out));
  EXPECT_EQ(out, "/");
}

TEST(Guard, CabinetAuth) {
  struct {
    const char* value;
    bool cabinet;
  } cases[] = {
      {"Bearer zc.abc", true},   {"bearer   ZC.abc", true}, {"BEARER\tzC.x", true},
      {"Bearer zcx.abc", false}, {"Bearer eyJ.abc", false}, {"Bearerzc.abc", false},
      {"Basic zc.abc", false},   {"", false},               {"Bearer zc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel::cabinetAuth(c.value, "zc."), c.cabinet) << c.value;
}

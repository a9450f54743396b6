// The code page probe over real HTTP with a fake network printer.
#include <gtest/gtest.h>

#include "catalog_auth/harness.h"
#include "fakes/fake_printer.h"
#include "mysqldb/ids.h"
#include "printer/thermal.h"

namespace {

void store(authtest::Store& st, const std::string& key, const std::string& raw) {
  st.db.exec(platform::Context::background(),
             "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, "
             "UTC_TIMESTAMP(3)) ON DUPLICATE KEY UPDATE value = VALUES(value)",
             mysqldb::NewID(), st.branch, key, sqlitedb::RawJson{raw});
}

}  // namespace

TEST(CharsetProbe, PrintsTheProbePageOnTheReceiptPrinter) {
  authtest::Store st;
  authtest::Served s(st);
  const std::string owner = s.access(st.owner);
  const std::string path = "/api/print/charset-probe";

  auto a = s.call("POST", path, "{}", owner);
  EXPECT_EQ(a.status, 400) << a.body;  // the default interface is "usb"
  EXPECT_EQ(a.v["message"], json::Value("Сначала выберите чековый принтер в настройках"));

  fakes::FakePrinter pr;
  // The printer list, the type and the enabled flag are not consulted.
  store(st, "receipt.printer_enabled", "false");
  store(st, "receipt.printer_interface", json::marshal(json::Value(pr.address())));
  a = s.call("POST", path, "", owner);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"data":{"interface":")" + pr.address() +
                        R"(","printed":true,"variants":[)"
                        R"({"cmd":17,"enc":"CP866","key":"PC866_CYRILLIC2","label":"CP866","n":1},)"
                        R"({"cmd":46,"enc":"WIN1251","key":"WPC1251_CYRILLIC","label":"Windows-1251","n":2},)"
                        R"({"cmd":34,"enc":"CP855","key":"PC855_CYRILLIC","label":"CP855","n":3}]},)"
                        R"("message":"Образец напечатан — выберите в настройках ту строку, что читается по-русски",)"
                        R"("success":true})"
                        "\n");
  ASSERT_TRUE(pr.waitJobs(1));
  EXPECT_EQ(pr.jobs()[0], printer::CharsetProbe());

  // "USB" in capitals is tried and refused by the transport.
  store(st, "receipt.printer_interface", R"("USB")");
  a = s.call("POST", path, "{}", owner);
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_EQ(a.v["message"].asString().rfind("Принтер не настроен.", 0), 0u) << a.body;

  // A body printer is checked; a public address is refused.
  a = s.call("POST", path, R"({"printer":{"interface":"tcp://8.8.8.8"}})", owner);
  EXPECT_EQ(a.status, 400) << a.body;
  // A cashier without the settings right is refused.
  EXPECT_EQ(s.call("POST", path, "{}", s.access(st.cashier)).status, 403);
}

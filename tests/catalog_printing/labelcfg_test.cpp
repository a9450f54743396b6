// The label printer configuration as the label routes read it.
#include <gtest/gtest.h>

#include "catalog/printing/printraw.h"
#include "catalog_auth/harness.h"
#include "legacy/legacy.h"

// barcodeConfig reads the label printer from the "printer-config" bridge answer; resolveLabelCfg
// then lays a request's printer over that result.
TEST(LabelPrinter, ConfigurationAndOverride) {
  authtest::Store st;
  authtest::Served s(st);
  auto p = catalog::NewProducts(st.db, &s.g->legacyClient(), nullptr, st.install);
  auto ctx = platform::Context::background();
  // The in-process "printer-config" of a fresh store.
  catalog::BarcodeCfg c = catalog::barcodeConfig(*p, ctx);
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.Type, "tspl");
  EXPECT_EQ(c.Width, 58);
  EXPECT_EQ(c.Interface, json::Value("usb"));

  // The first answer is accepted despite "BARCODE", "Enabled" and "TYPE" being in other case;
  // width null reads as 0 and an object interface is kept. The rest throw runtime_error with one
  // fixed message: barcode null or missing, enabled not a boolean, or no JSON at all.
  struct Case {
    std::string answer;
    bool ok;
  } answers[] = {
      {R"({"BARCODE":{"Enabled":true,"TYPE":"zpl","width":null,"interface":{"a":1}}})", true},
      {R"({"barcode":null})", false},
      {R"({"receipt":{}})", false},
      {R"({"barcode":{"enabled":"yes"}})", false},
      {"not json", false},
  };
  for (const auto& a : answers) {
    s.g->legacyClient().HandleBridge("printer-config", [&a](const platform::Context&, const std::string&,
                                                            const std::string&) { return a.answer; });
    try {
      c = catalog::barcodeConfig(*p, ctx);
      EXPECT_TRUE(a.ok) << a.answer;
      EXPECT_TRUE(c.Enabled);
      EXPECT_EQ(c.Type, "zpl");
      EXPECT_EQ(c.Width, 0);
      EXPECT_EQ(json::marshal(c.Interface), R"({"a":1})");
    } catch (const legacy::BridgeError&) {
      // A bad answer must raise only runtime_error; a BridgeError fails the case.
      ADD_FAILURE() << a.answer;
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(a.ok) << a.answer;
      EXPECT_STREQ(e.what(), "мост printer-config: нет конфига этикеток");
    }
  }
  // A failure of the bridge itself propagates as BridgeError.
  s.g->legacyClient().HandleBridge("printer-config", [](const platform::Context&, const std::string&,
                                                        const std::string&) -> std::string {
    throw legacy::BridgeError(503, "занято");
  });
  EXPECT_THROW(catalog::barcodeConfig(*p, ctx), legacy::BridgeError);

  catalog::BarcodeCfg cfg;
  cfg.Enabled = false;
  cfg.Type = "tspl";
  cfg.Interface = "usb";
  // Traced: null keeps the base, and an empty interface is no override. Any other interface
  // switches the printer on unless enabled is the boolean false, so "no" still enables it. An
  // empty type keeps "tspl", and a numeric interface is taken as it stands.
  struct Over {
    std::string over;
    bool enabled;
    std::string typ, iface;
  } overs[] = {
      {"null", false, "tspl", R"("usb")"},
      {R"({"interface":""})", false, "tspl", R"("usb")"},
      {R"({"interface":"printer:Zebra","enabled":"no"})", true, "tspl", R"("printer:Zebra")"},
      {R"({"interface":"tcp://10.0.0.2","enabled":false,"type":"zpl"})", false, "zpl", R"("tcp://10.0.0.2")"},
      {R"({"interface":7,"type":""})", true, "tspl", "7"},
  };
  for (const auto& o : overs) {
    const json::Value v = json::parse(o.over);
    const catalog::LabelCfg l = catalog::resolveLabelCfg(cfg, v.isNull() ? nullptr : &v);
    EXPECT_EQ(l.enabled, o.enabled) << o.over;
    EXPECT_EQ(l.typ, o.typ) << o.over;
    EXPECT_EQ(json::marshal(l.iface), o.iface) << o.over;
  }
}

// Which print requests the native code serves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "catalog/core/owns.h"
#include "net/http.h"

// OwnsPrintRaw and OwnsPrintText choose requests by method and exact path. A receipt takes exactly
// one id segment, with a query allowed; a trailing slash or an extra segment is refused.
TEST(PrintModules, RequestsServedNatively) {
  struct Case {
    const char *method, *target;
    bool raw, text;
  } cases[] = {
      {"POST", "/api/print/drawer", true, false},
      {"POST", "/api/print/labels", true, false},
      {"GET", "/api/print/labels", false, false},
      {"POST", "/api/print/barcodes", true, false},
      {"POST", "/api/print/barcodes/test", true, false},
      {"POST", "/api/print/receipt-raster", true, false},
      {"GET", "/api/print/printers", true, false},
      {"POST", "/api/print/printers", false, false},
      {"GET", "/api/print/label-templates", true, false},
      {"PUT", "/api/print/label-templates", true, false},
      {"POST", "/api/print/labels/", false, false},
      {"POST", "/api/print/receipt/abc", false, true},
      {"POST", "/api/print/receipt/abc?copy=true", false, true},
      {"POST", "/api/print/receipt/", false, false},
      {"POST", "/api/print/receipt/a/b", false, false},
      {"GET", "/api/print/receipt/abc", false, false},
      {"POST", "/api/print/test", false, true},
      {"POST", "/api/print/test/", false, false},
      {"POST", "/api/print/charset-probe", false, true},
  };
  // Checks ZENK_DEMO unset, "true", "01" and "1": only exactly "1" switches both off.
  for (const char* demo : {"", "true", "01", "1"}) {
    if (*demo)
      setenv("ZENK_DEMO", demo, 1);
    else
      unsetenv("ZENK_DEMO");
    const bool off = std::string(demo) == "1";
    for (const auto& c : cases) {
      const net::Request r = net::makeRequest(c.method, c.target);
      EXPECT_EQ(catalog::OwnsPrintRaw(r), c.raw && !off) << c.method << " " << c.target << " demo=" << demo;
      EXPECT_EQ(catalog::OwnsPrintText(r), c.text && !off) << c.method << " " << c.target << " demo=" << demo;
    }
  }
  // Leaves the variable unset so later tests do not see it.
  unsetenv("ZENK_DEMO");
}

#pragma once
// A bare catalog service over a test store for the download tests: branch
// "b1" with its card, the category tree the server ships with, the recording
// fallback, and the files read back (our reader for the first sheet,
// LibreOffice for every sheet and the layout).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "catalog/core/xlsxread.h"
#include "catalog/exports/exportsources.h"
#include "catalog/exports/xlsxexports.h"
#include "catalog/harness.h"
#include "fakes/fake_bridge.h"
#include "catalog/refdata/attributes.h"
#include "sqlitedb/helpers.h"

namespace extest {

using cattest::bg;

// A row of columns gathered at run time.
inline void insertRow(const sqlitedb::DB& db, const std::string& table, const std::vector<zktest::Col>& cols) {
  zktest::insert(db, table, cols);
}

struct Shop {
  Shop() : st("off") {
    ::setenv("TZ", "<+05>-5", 1);
    catalog::resetSystemChecked();
    zktest::insert(st.db, "branches", {{"id", "b1"},
                                       {"name", "Магазин на Абая"},
                                       {"city", "Алматы"},
                                       {"address", "Абая, 10"},
                                       {"bin", "123456789012"},
                                       {"phone", "+77010000000"},
                                       {"updated_at", "2024-01-01 00:00:00.000"}});
    zktest::insert(st.db, "branches", {{"id", "b2"}, {"name", "Второй"}, {"updated_at", "2024-01-01 00:00:00.000"}});
    const std::string install = st.dir + "/install";
    std::filesystem::create_directories(install + "/server/src/data");
    std::filesystem::copy_file(std::string(ZK_SOURCE_DIR) + "/server/src/data/categoryTree.json",
                               install + "/server/src/data/categoryTree.json");
    // The built-in defaults: one store dictionary.
    bridge.reply("default-settings", R"({"dict.sizes":["S","M"],"products.low_stock_threshold":3})");
    p = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), install);
    srv = std::make_unique<cattest::Served>(catalog::asHandler(p));
  }
  ~Shop() { ::setenv("TZ", "UTC", 1); }
  catalog::ExportSources& sources() { return catalog::exportSources(*p); }
  std::string scalar(const std::string& sql) const {
    auto row = st.db.queryRow(bg(), sql);
    return !row ? "-" : (*row)[0].isNull() ? "NULL" : (*row)[0].asText();
  }
  net::ClientResponse get(const std::string& path, const std::string& token = "owner") {
    return srv->call("GET", path, token);
  }
  cattest::Store st;
  fakes::FakeBridge bridge{*st.lg};
  cattest::Fallback fb;
  std::shared_ptr<catalog::Products> p;
  std::unique_ptr<cattest::Served> srv;
};

// A cell as our reader gives it: text, a number in ECMAScript form, "" when
// absent.
inline std::string cellText(const catalog::xsheet& sh, int r, int c) { return sh.cell(r, c).text(); }

}  // namespace extest

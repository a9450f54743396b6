/*
 * Test fixture shared by the import and bulk tests. Shop fixes the time zone and copies the source
 * tree's categoryTree.json into the store's install directory before the served app is built. It
 * then signs in as the owner. After that it offers direct product inserts, text and count queries,
 * and HTTP calls made as the owner. book writes rows into an xlBook workbook, and multipart wraps
 * its bytes as a single "file" form part that upload posts to the import route.
 */
#pragma once
// The import tests' shop: the sign-in tests' fresh store behind the real
// offline gateway, with the shipped category tree, and workbooks made by our
// own XLSX writer sent as uploads.
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "catalog/core/xlsxwrite.h"
#include "catalog_auth/harness.h"
#include "json/json.h"
#include "net/client.h"
#include "sqlitedb/helpers.h"

namespace imptest {

using authtest::Answer;

// Background context for the direct database calls.
inline platform::Context bg() { return platform::Context::background(); }

// A workbook of rows (the first one the titles).
inline std::string book(const std::vector<std::vector<catalog::xlValue>>& rows) {
  // The first row becomes sheet row 1, so data starts at row 2, as the import's row numbers
  // expect.
  catalog::xlBook b;
  auto& s = b.addSheet("Товары");
  for (const auto& r : rows) s.addRow(r);
  return b.bytes();
}

// The boundary must match the Content-Type that upload sends; both use ImpB.
inline std::string multipart(const std::string& file, const std::string& boundary = "ImpB") {
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"products.xlsx\"\r\n"
         "Content-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\r\n\r\n" +
         file + "\r\n--" + boundary + "--\r\n";
}

class Shop {
 public:
  Shop() {
    // TZ is set for the whole process and reloaded with tzset, so local times are the same on
    // every machine.
    setenv("TZ", "Asia/Almaty", 1);
    tzset();
    // The tree file is in place before Served is created, so catalog keys such as dairy:milk
    // resolve.
    std::filesystem::create_directories(st.install + "/server/src/data");
    std::filesystem::copy_file(std::string(ZK_SOURCE_DIR) + "/server/src/data/categoryTree.json",
                               st.install + "/server/src/data/categoryTree.json");
    s = std::make_unique<authtest::Served>(st);
    owner = s->access(st.owner);
  }

  // id, branch_id and a fixed updated_at come first, then cols. Values are bound through one "?"
  // each, while column names are pasted into the SQL as given.
  void product(const std::string& id, std::initializer_list<zktest::Col> cols) {
    std::vector<zktest::Col> all{{"id", id}, {"branch_id", st.branch}, {"updated_at", "2024-01-01 00:00:00.000"}};
    all.insert(all.end(), cols.begin(), cols.end());
    std::string names, qs;
    sqlitedb::Args args;
    for (const auto& [n, v] : all) {
      // The comma operator appends a separator to both lists, and only after the first column.
      if (!names.empty()) names += ", ", qs += ", ";
      names += n;
      qs += "?";
      args.push_back(v);
    }
    st.db.execv(bg(), "INSERT INTO products (" + names + ") VALUES (" + qs + ")", args);
  }

  // POSTs a body with its own Content-Type.
  Answer post(const std::string& path, const std::string& body, const std::string& type) {
    net::ClientOptions o;
    // Allows 30 seconds per request, for large uploads.
    o.timeout = std::chrono::seconds(30);
    net::HttpClient c(o);
    net::ClientRequest r;
    r.method = "POST";
    r.url = s->base + path;
    r.headers.set("Content-Type", type);
    r.headers.set("Authorization", "Bearer " + owner);
    r.body = body;
    auto resp = c.send(r);
    Answer a;
    a.status = resp.status;
    a.body = resp.body;
    a.headers = resp.headers;
    // A body that is not JSON leaves a.v at its default; callers can still read a.body.
    if (auto v = json::tryParse(resp.body)) a.v = std::move(*v);
    return a;
  }
  Answer upload(const std::string& file, bool preview) {
    // preview adds ?preview=true; otherwise the import is applied.
    return post(std::string("/api/products/import") + (preview ? "?preview=true" : ""), multipart(file),
                "multipart/form-data; boundary=ImpB");
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    return s->call(method, path, body, owner);
  }

  int64_t count(const std::string& sql, const std::string& arg = "") { return st.count(sql, arg); }
  std::string text(const std::string& sql, const std::string& arg) {
    auto r = st.db.queryRow(bg(), sql, arg);
    // A missing row and a NULL value both read as "<null>".
    return r && !(*r)[0].isNull() ? (*r)[0].asText() : std::string("<null>");
  }

  authtest::Store st;
  std::unique_ptr<authtest::Served> s;
  std::string owner;
};

}  // namespace imptest

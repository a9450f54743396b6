/*
 * Builds the catalog service over a fresh test store holding branches b1 and b2 and serves it
 * through a test server. Tests add rows straight into the store with model and product, then drive
 * the HTTP API with call and read single values back with scalar. Both row makers fill id, branch
 * and a fixed updated_at, and give a row its id as name when no name is passed.
 */
#pragma once
// A bare catalog service over a test store for the model tests: branches
// "b1" and "b2", the recording fallback, and small row makers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "catalog/core/products.h"
#include "catalog/harness.h"
#include "json/json.h"
#include "sqlitedb/helpers.h"

namespace mdtest {

using cattest::bg;

// Pads tag plus number with zeros to 20 characters: rid("m", 1) is m1 followed by 18 zeros. A
// longer string is kept as it is.
inline std::string rid(const std::string& tag, int n) {
  std::string s = tag + std::to_string(n);
  return s + std::string(20 - std::min<size_t>(20, s.size()), '0');
}

inline void insertRow(const sqlitedb::DB& db, const std::string& table, const std::vector<zktest::Col>& cols) {
  zktest::insert(db, table, cols);
}

struct Shop {
  Shop() : st("off") {
    for (const char* b : {"b1", "b2"})
      zktest::insert(st.db, "branches", {{"id", b}, {"name", b}, {"updated_at", "2024-01-01 00:00:00.000"}});
    p = catalog::NewProducts(st.db, st.lg.get(), fb.handler(), st.dir + "/install");
    srv = std::make_unique<cattest::Served>(catalog::asHandler(p));
  }
  // Caller columns follow the defaults, and a caller-given name suppresses the default one.
  void model(const std::string& id, std::vector<zktest::Col> cols, const std::string& branch = "b1") {
    std::vector<zktest::Col> all{{"id", id}, {"branch_id", branch}, {"updated_at", "2024-01-01 00:00:00.000"}};
    for (auto& c : cols) all.push_back(std::move(c));
    if (std::none_of(all.begin(), all.end(), [](const zktest::Col& c) { return std::string(c.first) == "name"; }))
      all.push_back({"name", id});
    insertRow(st.db, "product_models", all);
  }
  void product(const std::string& id, std::vector<zktest::Col> cols, const std::string& branch = "b1") {
    std::vector<zktest::Col> all{{"id", id}, {"branch_id", branch}, {"updated_at", "2024-01-01 00:00:00.000"}};
    for (auto& c : cols) all.push_back(std::move(c));
    if (std::none_of(all.begin(), all.end(), [](const zktest::Col& c) { return std::string(c.first) == "name"; }))
      all.push_back({"name", id});
    insertRow(st.db, "products", all);
  }
  // Answers - when there is no row and NULL for a null value, so both cases compare as text.
  std::string scalar(const std::string& sql) const {
    auto row = st.db.queryRow(bg(), sql);
    return !row ? "-" : (*row)[0].isNull() ? "NULL" : (*row)[0].asText();
  }
  struct Answer {
    int status;
    std::string body;
    json::Value v;
  };
  // Acts as the owner by default and sends a JSON content type only when there is a body. v stays
  // empty when the answer is not JSON.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "owner") {
    auto a = srv->call(method, path, token, body, body.empty() ? "" : "application/json");
    Answer out{a.status, a.body, {}};
    if (auto v = json::tryParse(a.body)) out.v = std::move(*v);
    return out;
  }
  // Declared first because members are built in declaration order and the constructor builds the
  // service from the store.
  cattest::Store st;
  cattest::Fallback fb;
  std::shared_ptr<catalog::Products> p;
  std::unique_ptr<cattest::Served> srv;
};

}  // namespace mdtest

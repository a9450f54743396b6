/*
 * Pairs the sign-in tests' fresh store with the gateway that serves it, one pair per Shop. The
 * constructor clears the system-check flag before the gateway is built, then takes tokens for
 * owner, manager and cashier. Requests go through call, which picks the token. The row and setting
 * helpers bypass the gateway and write straight into st.db on the store's branch, so the next
 * request sees what they wrote.
 */
#pragma once
// The reference-data tests' shop: the sign-in tests' fresh store (owner,
// manager, cashier) behind the real offline gateway, with helpers to put
// rows in place and to read them back.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "catalog/refdata/attributes.h"
#include "catalog_auth/harness.h"
#include "json/json.h"
#include "mysqldb/ids.h"
#include "sqlitedb/helpers.h"

namespace refdatatest {

using authtest::Answer;
using zktest::Col;

inline platform::Context bg() { return platform::Context::background(); }

class Shop {
 public:
  Shop() {
    catalog::resetSystemChecked();
    s = std::make_unique<authtest::Served>(st);
    owner = s->access(st.owner);
    manager = s->access(st.manager);
    cashier = s->access(st.cashier);
  }

  // An empty token means the owner's, "-" means none, and any other string is sent as given.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "", net::Headers h = {}) {
    // "-": no sign-in at all.
    return s->call(method, path, body, token == "-" ? std::string() : token.empty() ? owner : token, h);
  }
  Answer get(const std::string& path, const std::string& token = "") { return call("GET", path, "", token); }
  Answer send(const std::string& method, const std::string& path, const json::Value& body,
              const std::string& token = "") {
    return call(method, path, json::marshal(body), token);
  }

  void insert(const std::string& table, std::initializer_list<Col> cols) { zktest::insert(st.db, table, cols); }
  // A product of the shop's branch (or another); id is "cp" + tag padded.
  std::string product(const std::string& tag, std::initializer_list<Col> cols, const std::string& branch = "") {
    // Pads with zeros to 20 characters after "cp": tag "u1" gives "cp", then "u1", then eighteen
    // zeros.
    std::string id = "cp" + tag + std::string(20 - tag.size(), '0');
    std::string names = "id, branch_id, updated_at", marks = "?, ?, UTC_TIMESTAMP(3)";
    sqlitedb::Args args{sqlitedb::Arg(id), sqlitedb::Arg(branch.empty() ? st.branch : branch)};
    // Column names are spliced into the SQL, while values are bound through placeholders in the
    // same order.
    for (const auto& [name, value] : cols) {
      names += std::string(", ") + name;
      marks += ", ?";
      args.push_back(value);
    }
    st.db.execv(bg(), "INSERT INTO products (" + names + ") VALUES (" + marks + ")", args);
    return id;
  }
  // Returns the first column of the first row as text, or an empty string when there is no row or
  // the value is NULL. A null Arg means the query runs without a parameter.
  std::string one(const std::string& sql, sqlitedb::Arg a = sqlitedb::Arg()) {
    auto r = a.isNull() ? st.db.queryRow(bg(), sql) : st.db.queryRow(bg(), sql, a);
    return r && !(*r)[0].isNull() ? (*r)[0].asText() : std::string();
  }
  std::string setting(const std::string& key) {
    auto r = st.db.queryRow(bg(), "SELECT value FROM settings WHERE branch_id = ? AND `key` = ?", st.branch, key);
    return r ? (*r)[0].asText() : std::string();
  }
  // raw is JSON text, so a string setting needs its own quotes. An existing key is overwritten in
  // place, and the new id is used only when the row is new.
  void setSetting(const std::string& key, const std::string& raw) {
    st.db.exec(bg(),
               "INSERT INTO settings (id, branch_id, `key`, value, updated_at) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(3)) "
               "ON DUPLICATE KEY UPDATE value = VALUES(value)",
               mysqldb::NewID(), st.branch, key, sqlitedb::RawJson{raw});
  }
  void dropSetting(const std::string& key) {
    st.db.exec(bg(), "DELETE FROM settings WHERE branch_id = ? AND `key` = ?", st.branch, key);
  }
  std::string otherBranch() {
    std::string id = mysqldb::NewID();
    insert("branches", {{"id", id}, {"name", "Второй"}, {"updated_at", "2024-01-01 00:00:00.000"}});
    return id;
  }

  authtest::Store st;
  std::unique_ptr<authtest::Served> s;
  std::string owner, manager, cashier;
};

}  // namespace refdatatest

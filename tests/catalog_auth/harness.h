#pragma once
// A fresh store (schema, first data and a few staff) behind the real
// gateway in this process, served on a loopback port.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "catalog/auth/authsession.h"
#include "catalog/auth/perms.h"
#include "fakes/binary.h"
#include "gateway/gateway.h"
#include "gateway/served.h"
#include "json/json.h"
#include "mysqldb/ids.h"
#include "net/client.h"
#include "net/server.h"
#include "sqlitedb/db.h"
#include "sqlitedb/seed.h"

namespace authtest {

inline const char* const kAccess = "test-access-secret";
inline const char* const kRefresh = "test-refresh-secret";
inline const char* const kOwnerPassword = "4321";

using gwtest::Answer;

struct Staff {
  std::string id, login, password, role;
};

class Store {
 public:
  Store() {
    // The environment every sign-in reads through the gateway's lookup.
    setenv("JWT_ACCESS_SECRET", kAccess, 1);
    setenv("JWT_REFRESH_SECRET", kRefresh, 1);
    setenv("BCRYPT_ROUNDS", "4", 1);
    setenv("INITIAL_OWNER_PASSWORD", kOwnerPassword, 1);
    unsetenv("ZENK_SMOKE");
    unsetenv("CORE_NATIVE");
    catalog::resetAuthSessionState();
    catalog::resetPermsCache();

    data = fakes::tempDir("auth-data");
    install = fakes::tempDir("auth-install");
    file = data + "/store.db";
    db = sqlitedb::Open(file);
    platform::Context ctx = platform::Context::background();
    sqlitedb::Seed(ctx, db, 4);
    branch = (*db.queryRow(ctx, "SELECT id FROM branches LIMIT 1"))[0].asText();
    owner = Staff{(*db.queryRow(ctx, "SELECT id FROM users WHERE login = 'owner'"))[0].asText(), "owner",
                  kOwnerPassword, "owner"};
    db.exec(ctx, "UPDATE users SET qr_code = 'OWNER777' WHERE id = ?", owner.id);
    manager = add("manager1", "manager-pass", "manager", "Менеджер Анна", "87011234567", "MGR001");
    cashier = add("cashier1", "cashier-pass", "cashier", "Кассир Борис", "", "QWE123");
  }

  Staff add(const std::string& login, const std::string& password, const std::string& role, const std::string& name,
            const std::string& phone = "", const std::string& qr = "") {
    std::string id = mysqldb::NewID();
    std::string normPhone;
    if (!phone.empty()) normPhone = "7" + phone.substr(phone.size() - 10);
    db.exec(platform::Context::background(),
            "INSERT INTO users (id, branch_id, name, login, password_hash, role, phone, qr_code, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(3))",
            id, branch, name, login, sqlitedb::bcryptHash(password, 4), role,
            normPhone.empty() ? sqlitedb::Arg() : sqlitedb::Arg(normPhone), qr.empty() ? sqlitedb::Arg() : sqlitedb::Arg(qr));
    return Staff{id, login, password, role};
  }

  int64_t count(const std::string& sql, const std::string& arg = "") {
    auto ctx = platform::Context::background();
    auto r = arg.empty() ? db.queryRow(ctx, sql) : db.queryRow(ctx, sql, arg);
    return r ? (*r)[0].asInt() : -1;
  }

  std::string data, install, file, branch;
  sqlitedb::DB db;
  Staff owner, manager, cashier;
};

// The offline gateway over the store (DATABASE_URL), closers run at the end.
class Served : public gwtest::Served {
 public:
  explicit Served(const Store& st) : gwtest::Served(configFor(st)) { runClosers = true; }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "", net::Headers h = {}) {
    return ask(method, path, body, token, std::move(h));
  }

  // Signs in by login; the answer's data.
  json::Value login(const Staff& s) {
    Answer a = call("POST", "/api/auth/login",
                    json::marshal(json::Map{{"login", s.login}, {"password", s.password}}));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.v["data"];
  }
  std::string access(const Staff& s) { return login(s)["accessToken"].asString(); }

 private:
  static gateway::Config configFor(const Store& st) {
    setenv("DATABASE_URL", ("sqlite:" + st.file).c_str(), 1);
    gateway::Config c;
    c.Listen = "127.0.0.1:0";
    c.Legacy = "off";
    c.DataDir = st.data;
    c.InstallPath = st.install;
    return c;
  }
};

}  // namespace authtest
